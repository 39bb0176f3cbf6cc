// Every kind of archive in the dispatch table, read every way the scan takes bytes in: as a
// file, as a member of a zip and of a tar, on a pipe, and on a socket as the service hands an
// upload to the scan (?archives=1). Each way must give the same members with the same answers;
// a kind that can be read only from a file gives, from a stream, the same reason each way. And
// a web archive is that web archive whatever its last bytes hold.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_kinds.h"
#include "archive_scan.h"
#include "fixtures.h"
#include "formatprobe_scan.h"
#include "temp_directory.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;

bool Shell(const std::string& directory, const std::string& command) {
  const std::string line = "cd '" + directory + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes WarcRecord(const std::string& uri, const std::string& type, const Bytes& block) {
  return Concat({Of("WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: " + uri +
                    "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n"),
                 block, Of("\r\n\r\n")});
}

// An ARC record; one of an http: URL holds the HTTP response, as crawlers write them.
Bytes ArcRecord(const std::string& url, const std::string& type, const Bytes& document) {
  const Bytes body =
      url.compare(0, 5, "http:") == 0
          ? Concat({Of("HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\n\r\n"), document})
          : document;
  return Concat(
      {Of(url + " 192.0.2.7 20260102030405 " + type + " " + std::to_string(body.size()) + "\n"),
       body, Of("\n")});
}

// A web archive of two documents and then `last` (a zip, a tar or a gzip file whose end is the
// file's end but for the record's own closing bytes).
Bytes WebArchive(bool warc, const Bytes& last, const std::string& lastType) {
  if (warc) {
    return Concat({WarcRecord("http://example.com/scan.tif", "image/tiff", fixtures::Tiff()),
                   WarcRecord("http://example.com/dot.png", "image/png", fixtures::Png()),
                   WarcRecord("http://example.com/last", lastType, last)});
  }
  const Bytes header =
      Of("1 1 Test crawler\nURL IP-address Archive-date Content-type "
         "Archive-length\n");
  return Concat({ArcRecord("filedesc://w.arc", "text/plain", header),
                 ArcRecord("http://example.com/scan.tif", "image/tiff", fixtures::Tiff()),
                 ArcRecord("http://example.com/dot.png", "image/png", fixtures::Png()),
                 ArcRecord("http://example.com/last", lastType, last)});
}

struct Sample {
  std::string label;
  std::string kind;     // the dispatch table's name for it
  std::string file;     // made in the scratch directory
  std::string command;  // makes it from m/scan.tif and m/dot.png, run in "m"; empty: written
};

// The samples of every kind: each of the table's kinds must have one here.
std::vector<Sample> Samples() {
  return {
      {"zip", "zip", "a.zip", "zip -q ../a.zip scan.tif dot.png"},
      {"tar", "tar", "a.tar", "tar cf ../a.tar scan.tif dot.png"},
      {"tar v7", "tar", "v7.tar", "tar --format=v7 -cf ../v7.tar scan.tif dot.png"},
      {"7z", "7z", "a.7z", "7z a -bd ../a.7z scan.tif dot.png"},
      {"cpio", "cpio", "a.cpio", "ls scan.tif dot.png | cpio -o -H newc > ../a.cpio"},
      {"cpio odc", "cpio", "odc.cpio", "ls scan.tif dot.png | cpio -o -H odc > ../odc.cpio"},
      {"ar", "ar", "a.a", "ar rc ../a.a scan.tif dot.png"},
      {"iso9660", "iso9660", "a.iso", "genisoimage -quiet -R -o ../a.iso scan.tif dot.png"},
      {"tar gzip", "gzip", "a.tar.gz", "tar czf ../a.tar.gz scan.tif dot.png"},
      {"tar bzip2", "bzip2", "a.tar.bz2", "tar cjf ../a.tar.bz2 scan.tif dot.png"},
      {"tar xz", "xz", "a.tar.xz", "tar cJf ../a.tar.xz scan.tif dot.png"},
      {"tar zstd", "zstd", "a.tar.zst", "tar --zstd -cf ../a.tar.zst scan.tif dot.png"},
      {"tar lz4", "lz4", "a.tar.lz4", "tar cf - scan.tif dot.png | lz4 -q > ../a.tar.lz4"},
      {"gzip", "gzip", "scan.tif.gz", "gzip -c scan.tif > ../scan.tif.gz"},
      {"lz4", "lz4", "scan.tif.lz4", "lz4 -q -c scan.tif > ../scan.tif.lz4"},
      {"warc", "warc", "w.warc", ""},
      {"warc zip at its end", "warc", "wz.warc", ""},
      {"warc tar at its end", "warc", "wt.warc", ""},
      {"warc gzip at its end", "warc", "wg.warc", ""},
      {"warc gzip", "warc", "w.warc.gz", "gzip -c ../w.warc > ../w.warc.gz"},
      {"arc", "arc", "w.arc", ""},
      {"arc zip at its end", "arc", "wz.arc", ""},
      {"arc tar at its end", "arc", "wt.arc", ""},
      {"arc gzip at its end", "arc", "wg.arc", ""},
  };
}

// Writes the members, the archives the web archives end with, and the web archives.
void WriteInputs(const TempDirectory& scratch) {
  ASSERT_TRUE(Shell(scratch.Directory(), "mkdir -p m tails"));
  scratch.Write("m/scan.tif", fixtures::Tiff());
  scratch.Write("m/dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Path("m"),
                    "zip -q ../tails/t.zip scan.tif dot.png && tar cf ../tails/t.tar scan.tif "
                    "dot.png && gzip -c scan.tif > ../tails/t.gz"));
  for (const bool warc : {true, false}) {
    const std::string suffix = warc ? ".warc" : ".arc";
    scratch.Write("w" + suffix, WebArchive(warc, fixtures::Png(), "image/png"));
    scratch.Write("wz" + suffix,
                  WebArchive(warc, ReadAll(scratch.Path("tails/t.zip")), "application/zip"));
    scratch.Write("wt" + suffix,
                  WebArchive(warc, ReadAll(scratch.Path("tails/t.tar")), "application/x-tar"));
    scratch.Write("wg" + suffix,
                  WebArchive(warc, ReadAll(scratch.Path("tails/t.gz")), "application/gzip"));
  }
}

struct Record {
  std::string member;
  bool hasMember = false;
  std::string answer;  // the format, or the status word; "error: REASON" for an error
  long long size = -1;
  std::string container;
};

Record Copy(const formatprobe_scan_record& record) {
  Record copy;
  copy.hasMember = record.member != nullptr;
  if (copy.hasMember) copy.member.assign(record.member, record.member_length);
  copy.answer = record.error != nullptr    ? std::string("error: ") + record.error
                : record.format != nullptr ? record.format
                                           : formatprobe_status_name(record.status);
  copy.size = record.size;
  if (record.container != nullptr) copy.container = record.container;
  return copy;
}

std::vector<Record> Drain(formatprobe_scan* scan) {
  std::vector<Record> all;
  formatprobe_scan_record records[16];
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records, 16)) > 0) {
    for (std::size_t i = 0; i < count; ++i) all.push_back(Copy(records[i]));
  }
  formatprobe_scan_close(scan);
  return all;
}

formatprobe_scan_options Archives() {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  return options;
}

// The members of an archive read one way: by their names below the archive ("scan.tif", or a
// record's URI), each with its answer and size; and the archive's own container name.
struct Members {
  std::map<std::string, std::string> answers;
  std::string container;
  std::string self;  // the archive's own answer
};

std::string Show(const Members& members) {
  std::string text = "container " + members.container + "\n";
  for (const auto& [name, answer] : members.answers) text += "  " + name + ": " + answer + "\n";
  return text;
}

// Members whose names begin with `prefix`, the prefix taken off; the container of the record
// named `self` (the archive's own, once its members are read).
Members Below(const std::vector<Record>& records, const std::string& prefix,
              const std::string& self, bool selfIsPath) {
  Members members;
  for (const Record& record : records) {
    const bool isSelf = selfIsPath ? !record.hasMember : record.member == self;
    if (isSelf) {
      members.container = record.container;
      members.self = record.answer;
    } else if (record.hasMember && record.member.compare(0, prefix.size(), prefix) == 0) {
      members.answers[record.member.substr(prefix.size())] =
          record.answer + " (" + std::to_string(record.size) + " bytes)";
    }
  }
  return members;
}

// The bytes of `path` written to one end of `ends` from a thread, the other end scanned.
std::vector<Record> ScanStream(const std::string& path, const std::string& name, int ends[2]) {
  const Bytes bytes = ReadAll(path);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = write(ends[1], bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(ends[1]);
  });
  const formatprobe_scan_options options = Archives();
  std::vector<Record> records = Drain(formatprobe_scan_open_fd(ends[0], name.c_str(), &options));
  writer.join();
  close(ends[0]);
  return records;
}

class ArchiveWays : public ::testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  }
};

TEST(ArchiveWays, EveryKindOfTheTableHasASample) {
  std::set<std::string> sampled;
  for (const Sample& sample : Samples()) sampled.insert(sample.kind);
  for (const fpscan::ArchiveKind& kind : fpscan::ArchiveKinds()) {
    EXPECT_EQ(sampled.count(kind.name), 1u) << kind.name << " has no sample here";
  }
}

TEST_P(ArchiveWays, GiveTheSameMembersEveryWay) {
  const Sample& sample = GetParam();
  const fpscan::ArchiveKind* kind = fpscan::KindNamed(sample.kind);
  if (kind == nullptr) GTEST_SKIP() << sample.kind << " is not opened by this build";
  TempDirectory scratch("formatprobe-ways");
  ASSERT_TRUE(scratch.Made());
  WriteInputs(scratch);
  if (!sample.command.empty()) {
    ASSERT_TRUE(Shell(scratch.Path("m"), sample.command)) << sample.command;
  }
  const std::string file = sample.file;
  ASSERT_TRUE(Shell(scratch.Directory(), "cp " + file + " m/ && cd m && zip -q ../outer.zip " +
                                             file + " && tar cf ../outer.tar " + file));
  const formatprobe_scan_options options = Archives();

  std::map<std::string, Members> ways;
  ways["file"] =
      Below(Drain(formatprobe_scan_open_path(scratch.Path(file).c_str(), &options)), "", "", true);
  for (const char* outer : {"outer.zip", "outer.tar"}) {
    ways[std::string("member of ") + outer] =
        Below(Drain(formatprobe_scan_open_path(scratch.Path(outer).c_str(), &options)), file + "#",
              file, false);
  }
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ways["pipe"] = Below(ScanStream(scratch.Path(file), file, pipeEnds), "", "", true);
  // The service hands an upload to the scan through a socket pair, named by its file name.
  int socketEnds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
  ways["service"] = Below(ScanStream(scratch.Path(file), file, socketEnds), "", "", true);

  const Members& onDisk = ways["file"];
  ASSERT_FALSE(onDisk.answers.empty()) << Show(onDisk);
  EXPECT_NE(onDisk.container, "");
  for (const auto& [name, answer] : onDisk.answers) {
    EXPECT_EQ(answer.find("error"), std::string::npos) << name << ": " << answer;
  }
  if (kind->role == fpscan::ArchiveKind::kWebArchive) {
    // Its own records, whatever its last one holds.
    EXPECT_EQ(onDisk.container.compare(0, sample.kind.size(), sample.kind), 0) << Show(onDisk);
    EXPECT_EQ(onDisk.answers.count("http://example.com/scan.tif"), 1u) << Show(onDisk);
    EXPECT_EQ(onDisk.answers.count("http://example.com/last"), 1u) << Show(onDisk);
  }
  const Members* streamed = nullptr;
  for (const auto& [way, members] : ways) {
    if (way == "file") continue;
    SCOPED_TRACE(way);
    if (!kind->needsSeeking) {
      EXPECT_EQ(members.container, onDisk.container);
      EXPECT_EQ(Show(members), Show(onDisk));
      continue;
    }
    // Read only from a file: from a stream no member, and the same reason each way.
    if (streamed == nullptr) streamed = &members;
    EXPECT_EQ(members.self, streamed->self);
    EXPECT_NE(members.self.find("read only from a file"), std::string::npos) << members.self;
    EXPECT_TRUE(members.answers.empty()) << Show(members);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ArchiveWays, ::testing::ValuesIn(Samples()),
                         [](const ::testing::TestParamInfo<Sample>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

}  // namespace
