// Archives stored as the payloads of web-archive records (a zip a crawled site served, a
// tar.gz, a zip inside a zip, a WARC file): opened to the depth as any member that is an
// archive, from the payload as the server meant it (chunked framing and content codings undone),
// their members named URI#MEMBER and answered as the same archive on disk answers them; within
// the archive limits, the payload decoder's output counted too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "archive_scan.h"
#include "fixtures.h"
#include "temp_directory.h"
#include "test_names.h"
#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "gzipped.h"
#endif

namespace {

using fixtures::Bytes;

bool Shell(const std::string& directory, const std::string& command) {
  const std::string line = "cd '" + directory + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string WarcRecord(const std::string& type, const std::string& uri, const std::string& block,
                       const std::string& contentType) {
  return "WARC/1.1\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
         "\r\nWARC-Record-ID: <urn:uuid:" + std::to_string(uri.size()) +
         ">\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(block.size()) + "\r\n\r\n" + block + "\r\n\r\n";
}

std::string ArcRecord(const std::string& url, const std::string& block) {
  return url + " 127.0.0.1 20240101000000 application/octet-stream " +
         std::to_string(block.size()) + "\n" + block + "\n";
}

std::string ArcFile(const std::string& records) {
  const std::string version =
      "1 0 formatprobe-test\nURL IP-address Archive-date Content-type Archive-length\n";
  return "filedesc://test.arc 0.0.0.0 20240101000000 text/plain " + std::to_string(version.size()) +
         "\n" + version + "\n" + records;
}

std::string Response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
using scan_tests::Gzipped;

// `body` gzip-coded and sent in chunks of 1000 bytes, as a server with compression on sends it.
std::string ChunkedGzipResponse(const std::string& body) {
  const std::string coded = Gzipped(body);
  std::string chunks;
  char line[32];
  for (std::size_t at = 0; at < coded.size(); at += 1000) {
    const std::size_t length = std::min<std::size_t>(1000, coded.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", length);
    chunks += line + coded.substr(at, length) + "\r\n";
  }
  return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         chunks + "0\r\n\r\n";
}
#endif

struct Scanned {
  fpscan::ArchiveScan scan;
  std::vector<fpscan::ArchiveMember> members;
};

Scanned ScanPath(const std::string& path, const fpscan::ArchiveLimits& limits) {
  Scanned scanned;
  scanned.scan = fpscan::ScanArchivePath(
      path, [&](const fpscan::ArchiveMember& member) { scanned.members.push_back(member); },
      limits);
  return scanned;
}

fpscan::ArchiveLimits Deep() {
  fpscan::ArchiveLimits limits;
  limits.depth = 4;
  limits.hashes = FORMATPROBE_SCAN_HASH_SHA256;
  return limits;
}

// Every field of a member but its name and depth.
void ExpectSameRecord(const fpscan::ArchiveMember& got, const fpscan::ArchiveMember& want) {
  SCOPED_TRACE(got.name);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.result.status, want.result.status);
  EXPECT_STREQ(got.result.name, want.result.name);
  EXPECT_EQ(got.result.row, want.result.row);
  EXPECT_EQ(got.result.by_extension, want.result.by_extension);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.container, want.container);
  EXPECT_EQ(got.nestedArchive, want.nestedArchive);
  EXPECT_EQ(got.truncated, want.truncated);
  EXPECT_EQ(got.hashes, want.hashes);
}

struct Wrapping {
  std::string label;
  std::string file;  // w.warc or w.arc
  // The web archive holding `payload` under the URI `uri`, with a record after it.
  std::string (*make)(const std::string& uri, const std::string& payload);
};

std::string After() { return "a record after the archive"; }

std::vector<Wrapping> Wrappings() {
  std::vector<Wrapping> ways = {
      {"WARC resource", "w.warc",
       [](const std::string& uri, const std::string& payload) {
         return WarcRecord("resource", uri, payload, "application/octet-stream") +
                WarcRecord("resource", "http://example.com/after.txt", After(), "text/plain");
       }},
      {"WARC response", "w.warc",
       [](const std::string& uri, const std::string& payload) {
         return WarcRecord("response", uri, Response(payload),
                           "application/http; msgtype=response") +
                WarcRecord("resource", "http://example.com/after.txt", After(), "text/plain");
       }},
      {"ARC", "w.arc",
       [](const std::string& uri, const std::string& payload) {
         return ArcFile(ArcRecord(uri, Response(payload)) +
                        ArcRecord("http://example.com/after.txt", Response(After())));
       }},
  };
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  ways.push_back(
      {"WARC chunked gzip coded", "w.warc", [](const std::string& uri, const std::string& payload) {
         return WarcRecord("response", uri, ChunkedGzipResponse(payload),
                           "application/http; msgtype=response") +
                WarcRecord("resource", "http://example.com/after.txt", After(), "text/plain");
       }});
  ways.push_back(
      {"ARC chunked gzip coded", "w.arc", [](const std::string& uri, const std::string& payload) {
         return ArcFile(ArcRecord(uri, ChunkedGzipResponse(payload)) +
                        ArcRecord("http://example.com/after.txt", Response(After())));
       }});
#endif
  return ways;
}

struct Archived {
  std::string label;
  std::string file;     // made in the scratch directory from scan.tif and dot.png
  std::string command;  // makes it
  std::string container;
};

std::vector<Archived> ArchivedKinds() {
  return {
      {"zip", "a.zip", "zip -q a.zip scan.tif dot.png", "zip"},
      {"tar gz", "a.tar.gz", "tar czf a.tar.gz scan.tif dot.png", "tar.gz"},
      {"zip in zip", "a.zip", "zip -q inner.zip scan.tif && zip -q a.zip inner.zip dot.png", "zip"},
      {"gzip file", "scan.tif.gz", "gzip -kn scan.tif", "gzip"},
      // A disc image, whose mark lies 32 KiB in: its system area of zeros as image makers
      // write it, and a hybrid one whose first sector is a master boot record.
      {"ISO", "a.iso", "genisoimage -quiet -o a.iso scan.tif dot.png", "iso9660"},
      {"hybrid ISO", "a.iso",
       "genisoimage -quiet -o a.iso scan.tif dot.png && "
       "(head -c 510 /dev/zero | tr '\\0' '\\220'; printf '\\125\\252') | "
       "dd of=a.iso conv=notrunc status=none",
       "iso9660"},
  };
}

struct NestedCase {
  Wrapping wrapping;
  Archived archived;
};

void PrintTo(const NestedCase& c, std::ostream* out) {
  *out << c.wrapping.label << ", " << c.archived.label;
}

std::vector<NestedCase> NestedCases() {
  std::vector<NestedCase> cases;
  for (const Wrapping& wrapping : Wrappings()) {
    for (const Archived& archived : ArchivedKinds()) cases.push_back({wrapping, archived});
  }
  return cases;
}

class ArchiveInRecord : public ::testing::TestWithParam<NestedCase> {
 protected:
  void SetUp() override {
    if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  }
};

TEST_P(ArchiveInRecord, IsOpenedAndItsMembersAnswerAsOnDisk) {
  const NestedCase& c = GetParam();
  TempDirectory scratch("formatprobe-warc-archive");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  scratch.Write("dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Directory(), c.archived.command));
  const std::string archive = ReadText(scratch.Path(c.archived.file));
  const std::string uri = "http://example.com/files/" + c.archived.file;
  scratch.Write(c.wrapping.file, fixtures::Text(c.wrapping.make(uri, archive)));

  const Scanned onDisk = ScanPath(scratch.Path(c.archived.file), Deep());
  ASSERT_EQ(onDisk.scan.error, "");
  ASSERT_GE(onDisk.members.size(), c.archived.container == "gzip" ? 1u : 2u);
  const Scanned scanned = ScanPath(scratch.Path(c.wrapping.file), Deep());
  EXPECT_EQ(scanned.scan.error, "");
  // The archive's members, then the record itself, then the record after it.
  ASSERT_EQ(scanned.members.size(), onDisk.members.size() + 2);
  for (std::size_t i = 0; i < onDisk.members.size(); ++i) {
    const fpscan::ArchiveMember& member = scanned.members[i];
    EXPECT_EQ(member.name, uri + "#" + onDisk.members[i].name);
    EXPECT_EQ(member.depth, onDisk.members[i].depth + 1) << member.name;
    ASSERT_NE(member.prefixEnds, nullptr);
    ExpectSameRecord(member, onDisk.members[i]);
  }
  const fpscan::ArchiveMember& record = scanned.members[onDisk.members.size()];
  EXPECT_EQ(record.name, uri);
  EXPECT_EQ(record.depth, 1);
  EXPECT_EQ(record.error, "");
  EXPECT_EQ(record.container, c.archived.container);
  EXPECT_FALSE(record.nestedArchive);
  EXPECT_EQ(record.size, static_cast<long long>(archive.size()));
  // The record's digest is of its payload: the archive's bytes.
  fpscan::ArchiveLimits once = Deep();
  once.depth = 1;
  fpscan::ArchiveMember alone;
  scratch.Write("alone.warc", fixtures::Text(WarcRecord("resource", "x", archive, "a/b")));
  fpscan::ScanArchivePath(
      scratch.Path("alone.warc"), [&](const fpscan::ArchiveMember& member) { alone = member; },
      once);
  bool digested = false;
  for (const std::string& text : alone.hashes) digested = digested || !text.empty();
  EXPECT_TRUE(digested);
  EXPECT_EQ(record.hashes, alone.hashes);
  EXPECT_EQ(scanned.members.back().name, "http://example.com/after.txt");
  EXPECT_EQ(scanned.members.back().size, static_cast<long long>(After().size()));
}

INSTANTIATE_TEST_SUITE_P(Made, ArchiveInRecord, ::testing::ValuesIn(NestedCases()),
                         [](const ::testing::TestParamInfo<NestedCase>& info) {
                           return test_names::FromLabel(info.param.wrapping.label + " " +
                                                        info.param.archived.label);
                         });

// At depth 1 the record is not opened: it is marked as an archive nested deeper than the scan
// goes, and nothing of it is listed.
TEST(ArchiveInRecordAtDepthOne, IsMarkedNotOpened) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-depth");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  ASSERT_TRUE(Shell(scratch.Directory(), "zip -q a.zip scan.tif"));
  const std::string archive = ReadText(scratch.Path("a.zip"));
  for (const Wrapping& wrapping : Wrappings()) {
    SCOPED_TRACE(wrapping.label);
    scratch.Write(wrapping.file, fixtures::Text(wrapping.make("http://h/a.zip", archive)));
    fpscan::ArchiveLimits limits;
    limits.depth = 1;
    const Scanned scanned = ScanPath(scratch.Path(wrapping.file), limits);
    ASSERT_EQ(scanned.members.size(), 2u);
    EXPECT_EQ(scanned.members[0].name, "http://h/a.zip");
    EXPECT_TRUE(scanned.members[0].nestedArchive);
    EXPECT_EQ(scanned.members[0].container, "");
    EXPECT_EQ(scanned.members[0].size, static_cast<long long>(archive.size()));
  }
}

// A compressed file in a record holds one member, named from the path of the record's URI
// without its query and the compression's suffix, as a file on disk is named.
TEST(ArchiveInRecordCompressedFile, IsNamedFromTheUrisPath) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-gzip");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Directory(), "gzip -kn dot.png"));
  const std::string uri = "http://example.com/dl/dot.png.gz?session=1#top";
  scratch.Write("w.warc",
                fixtures::Text(Wrappings()[0].make(uri, ReadText(scratch.Path("dot.png.gz")))));
  const Scanned scanned = ScanPath(scratch.Path("w.warc"), Deep());
  ASSERT_EQ(scanned.members.size(), 3u);
  EXPECT_EQ(scanned.members[0].name, uri + "#dot.png");
  EXPECT_STREQ(scanned.members[0].result.name, "PNG");
  EXPECT_EQ(scanned.members[1].name, uri);
  EXPECT_EQ(scanned.members[1].container, "gzip");
}

// A web archive that ends inside an archive stored in its last record: the members whose bytes
// are there are listed with their answers, then the one cut short and the record, each with its
// error.
TEST(ArchiveInRecordCutShort, ListsTheMembersThatAreThere) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-cut");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  scratch.Write("dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Directory(), "zip -q0 a.zip scan.tif dot.png"));
  const std::string archive = ReadText(scratch.Path("a.zip"));
  const std::size_t second = archive.find("PK\3\4", 4);
  ASSERT_NE(second, std::string::npos);
  const Scanned onDisk = ScanPath(scratch.Path("a.zip"), Deep());
  ASSERT_EQ(onDisk.members.size(), 2u);
  for (const Wrapping& wrapping : Wrappings()) {
    SCOPED_TRACE(wrapping.label);
    const std::string whole = wrapping.make("http://h/a.zip", archive);
    // Cut 40 bytes into the second member's local header: in the ways that store the zip as
    // it is (a coded payload holds no byte of it as it is).
    const std::size_t start = whole.find("PK\3\4");
    if (start == std::string::npos) continue;
    scratch.Write(wrapping.file, fixtures::Text(whole.substr(0, start + second + 40)));
    const Scanned scanned = ScanPath(scratch.Path(wrapping.file), Deep());
    ASSERT_GE(scanned.members.size(), 2u);
    EXPECT_EQ(scanned.members[0].name, "http://h/a.zip#scan.tif");
    ExpectSameRecord(scanned.members[0], onDisk.members[0]);
    EXPECT_EQ(scanned.members.back().name, "http://h/a.zip");
    EXPECT_NE(scanned.members.back().error, "");
    EXPECT_NE(scanned.scan.error, "");
  }
}

// A 7z payload cannot be read from a stream: its record says why, and the records after it
// are read.
TEST(ArchiveInRecord7z, SaysWhyItIsNotRead) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-7z");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  ASSERT_TRUE(Shell(scratch.Directory(), "7z a -bd a.7z scan.tif"));
  const std::string archive = ReadText(scratch.Path("a.7z"));
  scratch.Write("w.warc", fixtures::Text(Wrappings()[1].make("http://h/a.7z", archive)));
  const Scanned scanned = ScanPath(scratch.Path("w.warc"), Deep());
  ASSERT_EQ(scanned.members.size(), 2u);
  EXPECT_EQ(scanned.members[0].name, "http://h/a.7z");
  EXPECT_NE(scanned.members[0].error.find("7z archive: "), std::string::npos)
      << scanned.members[0].error;
  EXPECT_EQ(scanned.members[0].size, static_cast<long long>(archive.size()));
  EXPECT_EQ(scanned.members[1].name, "http://example.com/after.txt");
  EXPECT_EQ(scanned.scan.error, "");
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A decompression bomb in a record stops at the archive's limits: a zip of zeros, and a stored
// zip that the payload's own gzip coding inflates (the decoder's output counts too).
TEST(ArchiveInRecordBombs, StopAtTheLimits) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-bomb");
  ASSERT_TRUE(scratch.Made());
  ASSERT_TRUE(Shell(scratch.Directory(),
                    "head -c 50000000 /dev/zero > zeros.bin && zip -q bomb.zip zeros.bin && "
                    "zip -q0 stored.zip zeros.bin"));
  const std::string bomb = ReadText(scratch.Path("bomb.zip"));
  const std::string stored = ReadText(scratch.Path("stored.zip"));
  ASSERT_LT(bomb.size(), 1000000u);
  struct Case {
    const char* label;
    std::string warc;
  };
  const Case cases[] = {
      {"zip of zeros", WarcRecord("response", "http://h/bomb.zip", Response(bomb),
                                  "application/http; msgtype=response")},
      {"stored zip under a gzip coding",
       WarcRecord("response", "http://h/bomb.zip", ChunkedGzipResponse(stored),
                  "application/http; msgtype=response")},
  };
  for (const Case& c : cases) {
    for (const bool byRatio : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (byRatio ? ", by the inflation ratio" : ", by bytes"));
      scratch.Write("w.warc", fixtures::Text(c.warc + WarcRecord("resource", "http://h/after.txt",
                                                                 After(), "text/plain")));
      fpscan::ArchiveLimits limits = Deep();
      if (byRatio) {
        // Twice the web archive's bytes, and 4 MiB at least: the floor decides.
        limits.inflationRatio = 2;
        limits.inflationFloor = 4 << 20;
      } else {
        limits.maxBytes = 4 << 20;
      }
      const Scanned scanned = ScanPath(scratch.Path("w.warc"), limits);
      ASSERT_FALSE(scanned.members.empty());
      bool stopped = scanned.scan.error.find("more than 4194304 bytes") != std::string::npos;
      for (const fpscan::ArchiveMember& member : scanned.members) {
        EXPECT_LT(member.size, 8ll << 20) << member.name;
        stopped = stopped || member.error.find("more than 4194304 bytes") != std::string::npos;
      }
      EXPECT_TRUE(stopped) << scanned.scan.error;
    }
  }
}
#endif

}  // namespace

namespace {

// A reader given up in the middle of an archive stored in a record (the first of its members
// taken, the rest not) ends at once, and frees all it had, whatever the web archive.
TEST(ArchiveInRecordGivenUp, EndsWithoutReadingOn) {
  if (!fpscan::ArchivesSupported()) GTEST_SKIP() << fpscan::ArchiveSupportText();
  TempDirectory scratch("formatprobe-warc-given-up");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  scratch.Write("dot.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch.Directory(), "zip -q a.zip scan.tif dot.png"));
  const std::string archive = ReadText(scratch.Path("a.zip"));
  for (const Wrapping& wrapping : Wrappings()) {
    SCOPED_TRACE(wrapping.label);
    scratch.Write(wrapping.file, fixtures::Text(wrapping.make("http://h/a.zip", archive)));
    for (int taken = 0; taken < 4; ++taken) {
      auto reader = fpscan::ArchiveReader::OpenPath(scratch.Path(wrapping.file), Deep());
      fpscan::ArchiveMember member;
      for (int i = 0; i < taken; ++i) ASSERT_TRUE(reader->Next(member));
      if (taken > 0) {
        EXPECT_EQ(member.name.rfind("http://", 0), 0u);
      }
    }
  }
}

}  // namespace
