// Containers at URLs, through the scan library with archives opened: archives and compressed
// files made by tar, gzip, zstd, xz and cpio, served by nginx, give the records of the same
// files on disk (every field but the path and the object's own HTTP status), each object read
// once (its first bytes, then the rest), and a zip those of its file too; a scripted server that
// cuts the rest a third of the way through, then answers the resumed range, gives the same records;
// an object replaced between the cut and the resumption ends in an error record, with nothing of
// the new version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "describe_record.h"
#include "formatprobe_scan.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using remote_servers::LogLine;
using remote_servers::Nginx;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;

std::vector<std::string> Scan(const std::string& source) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags |= FORMATPROBE_SCAN_ARCHIVES;
  formatprobe_scan* scan = formatprobe_scan_open_path(source.c_str(), &options);
  std::vector<std::string> records;
  if (scan == nullptr) return records;
  formatprobe_scan_record record;
  while (formatprobe_scan_next(scan, &record, 1) == 1)
    records.push_back(remote_servers::DescribeRecord(record));
  formatprobe_scan_close(scan);
  return records;
}

bool Shell(const TempDirectory& directory, const std::string& command) {
  return std::system(("cd '" + directory.Directory() + "' && " + command).c_str()) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of files to pack, and the containers made of it by real tools.
const std::vector<std::string> kContainers = {"files.tar",    "files.tar.gz", "files.tar.zst",
                                              "files.tar.xz", "files.cpio",   "photo.jpg.gz"};

bool MakeContainers(const TempDirectory& directory) {
  return Shell(directory,
               "mkdir -p in && cp '" FORMATPROBE_SAMPLES_DIR "'/scan.tif '" FORMATPROBE_SAMPLES_DIR
               "'/photo.jpg '" FORMATPROBE_SAMPLES_DIR "'/layers.psd '" FORMATPROBE_SAMPLES_DIR
               "'/notes.txt in/ && head -c 300000 /dev/urandom > in/noise.bin && "
               "tar cf files.tar -C in . && gzip -c files.tar > files.tar.gz && "
               "zstd -q -c files.tar > files.tar.zst && xz -c files.tar > files.tar.xz && "
               "(cd in && ls | cpio -o --quiet > ../files.cpio) && "
               "gzip -c in/photo.jpg > photo.jpg.gz && gzip -c in/noise.bin > noise.bin.gz");
}

TEST(RemoteContainerTest, ContainersOverHttpGiveTheRecordsOfTheirFiles) {
  if (!remote_servers::HaveProgram(Nginx::kProgram)) GTEST_SKIP() << "nginx is not installed";
  for (const char* tool : {"tar", "gzip", "zstd", "xz", "cpio"})
    if (!remote_servers::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDirectory directory("formatprobe-remote-containers");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(MakeContainers(directory));
  TempDirectory site("formatprobe-remote-containers-site");
  ASSERT_TRUE(site.Made());
  Nginx nginx;
  ASSERT_TRUE(
      nginx.Start(site.Directory(), "server { listen 127.0.0.1:@PORT@; location /c/ { alias " +
                                        directory.Directory() + "/; } }"));
  std::vector<std::string> containers = kContainers;
  // Made where the tools are: an ar archive, an lz4 file, and web archives that wget writes of
  // pages this nginx serves (gzipped and plain).
  if (remote_servers::HaveProgram("ar") &&
      Shell(directory, "cd in && ar rc ../files.a scan.tif photo.jpg notes.txt"))
    containers.push_back("files.a");
  if (remote_servers::HaveProgram("lz4") && Shell(directory, "lz4 -q files.tar files.tar.lz4"))
    containers.push_back("files.tar.lz4");
  if (remote_servers::HaveProgram("wget")) {
    std::string urls;
    for (const char* file : {"scan.tif", "photo.jpg", "notes.txt", "noise.bin"})
      urls += " " + nginx.Url(std::string("/c/in/") + file);
    ASSERT_TRUE(Shell(directory, "wget -q --warc-file=crawl -O /dev/null" + urls +
                                     " && wget -q --no-warc-compression --warc-file=plain -O "
                                     "/dev/null" +
                                     urls));
    containers.push_back("crawl.warc.gz");
    containers.push_back("plain.warc");
  }
  for (const std::string& name : containers) {
    const std::size_t before = nginx.AccessLog().size();
    const std::vector<std::string> local = Scan(directory.Path(name));
    const std::vector<std::string> remote = Scan(nginx.Url("/c/" + name));
    ASSERT_GT(local.size(), 1u) << name;
    EXPECT_EQ(remote, local) << name;
    // The first bytes once, then the rest once: the object's size in all.
    std::vector<LogLine> lines;
    for (int wait = 0; wait < 50; ++wait) {
      std::vector<std::string> log = nginx.AccessLog();
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
      lines = remote_servers::ParseAccessLog(log);
      if (!lines.empty() && (lines.back().range == "bytes=2048-" ||
                             Read(directory.Path(name)).size() <= FORMATPROBE_MAX_HEAD_BYTES))
        break;
      usleep(20000);
    }
    const long long size = static_cast<long long>(Read(directory.Path(name)).size());
    long long body = 0;
    for (const LogLine& line : lines) body += line.body_bytes;
    // The last bytes too, where the probe of the object asked for them; an object within its
    // first bytes is read by the first request alone.
    EXPECT_LE(body, size + FORMATPROBE_TAIL_BYTES) << name;
    if (size <= FORMATPROBE_MAX_HEAD_BYTES) {
      EXPECT_EQ(lines.size(), 1u) << name;
    } else {
      EXPECT_GE(lines.size(), 2u) << name;
      EXPECT_LE(lines.size(), 3u) << name;
    }
    if (lines.size() >= 2) {
      EXPECT_EQ(lines.front().range, "bytes=0-2047") << name;
      EXPECT_EQ(lines.back().range, "bytes=2048-") << name;
    }
  }
  // A zip is read by its central directory, through ranges (ranged_test.cpp): the records of
  // the file on disk too.
  if (remote_servers::HaveProgram("zip")) {
    ASSERT_TRUE(Shell(directory, "cd in && zip -q ../files.zip scan.tif photo.jpg noise.bin"));
    const std::vector<std::string> local = Scan(directory.Path("files.zip"));
    ASSERT_GT(local.size(), 1u);
    EXPECT_EQ(Scan(nginx.Url("/c/files.zip")), local);
  }
}

// The object at `version` with its ETag, each request answered for its range; the rest's first
// answer is cut a third of the way through when `cut`. A request whose precondition does not
// hold for the object as it is now is refused with 412: If-Match compares strongly, so a weak
// ETag ("W/...") never matches, and If-Unmodified-Since holds while the version is the same.
struct Served {
  std::vector<std::string> versions;
  std::size_t version = 0;
  bool cut = true;
  bool weak = false;  // the ETag is weak
  bool dated = true;  // answers carry a Last-Modified
  int rests = 0;
};

std::string Date(std::size_t version) {
  return "Mon, 04 Jan 2027 1" + std::to_string(version) + ":00:00 GMT";
}

Reply Serve(Served& served, const std::string& request) {
  const std::string& object = served.versions[served.version];
  const std::string etag = (served.weak ? "W/\"v" : "\"v") + std::to_string(served.version) + "\"";
  const std::string match = RequestHeader(request, "If-Match");
  const std::string since = RequestHeader(request, "If-Unmodified-Since");
  if ((!match.empty() && (served.weak || match != etag)) ||
      (!since.empty() && since != Date(served.version)))
    return {"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  long long first = 0, last = -1;
  const std::string range = RequestHeader(request, "Range");
  const int given = sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last);
  if (given < 1) return {"HTTP/1.1 400 x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  const long long size = static_cast<long long>(object.size());
  if (last < 0 || last >= size) last = size - 1;
  std::string body = object.substr(first, last - first + 1);
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\n" +
      (served.dated ? "Last-Modified: " + Date(served.version) + "\r\n" : std::string()) +
      "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
      std::to_string(size) + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  if (given == 1 && served.rests++ == 0 && served.cut) {
    body.resize(object.size() / 3);
    return {head + body, true};
  }
  return {head + body};
}

// The rest of the object, once cut and resumed, is asked on the validator that holds for its
// kind of ETag: If-Match with a strong one; If-Unmodified-Since with a weak one, which If-Match
// would never match (every resumption refused); nothing with a weak one and no date, the ETag of
// each answer still compared with the first.
struct ResumeCase {
  const char* label;
  bool weak, dated;
  const char* if_match;  // of every request for the rest
  const char* if_unmodified_since;
};

TEST(RemoteContainerTest, ACutIsResumedAndAChangedObjectIsAnError) {
  if (!remote_servers::HaveProgram("tar") || !remote_servers::HaveProgram("gzip"))
    GTEST_SKIP() << "tar and gzip are needed";
  TempDirectory directory("formatprobe-remote-resume");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(MakeContainers(directory));
  const std::vector<std::string> versions = {Read(directory.Path("files.tar.gz")),
                                             Read(directory.Path("files.tar.xz"))};
  const std::vector<std::string> local = Scan(directory.Path("files.tar.gz"));
  const std::vector<ResumeCase> cases = {
      {"strong ETag", false, true, "\"v0\"", ""},
      {"weak ETag and a date", true, true, "", "Mon, 04 Jan 2027 10:00:00 GMT"},
      {"weak ETag alone", true, false, "", ""},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    {
      Served served;
      served.versions = versions;
      served.weak = c.weak;
      served.dated = c.dated;
      ScriptedServer server(
          [&](const std::string& request, int) { return Serve(served, request); });
      ASSERT_TRUE(server.Started());
      EXPECT_EQ(Scan(server.Url("/files.tar.gz")), local);
      // The rest asked for on the object's validator, then again from where the cut left it
      // (the probe's own ranges, of the first and the last bytes, are closed).
      std::vector<std::string> rests;
      for (const std::string& request : server.Requests())
        if (RequestHeader(request, "Range").back() == '-') rests.push_back(request);
      ASSERT_EQ(rests.size(), 2u);
      EXPECT_EQ(RequestHeader(rests[0], "Range"), "bytes=2048-");
      long long resumed = 0;
      EXPECT_EQ(sscanf(RequestHeader(rests[1], "Range").c_str(), "bytes=%lld-", &resumed), 1);
      EXPECT_GT(resumed, 2048);
      for (const std::string& rest : rests) {
        EXPECT_EQ(RequestHeader(rest, "If-Match"), c.if_match);
        EXPECT_EQ(RequestHeader(rest, "If-Unmodified-Since"), c.if_unmodified_since);
      }
    }
    // Replaced after the cut: the resumption is refused (or answered with the new version's
    // ETag), and the records end with an error.
    Served served;
    served.versions = versions;
    served.weak = c.weak;
    served.dated = c.dated;
    ScriptedServer server([&](const std::string& request, int) {
      Reply reply = Serve(served, request);
      if (reply.reset) served.version = 1;
      return reply;
    });
    ASSERT_TRUE(server.Started());
    const std::vector<std::string> records = Scan(server.Url("/files.tar.gz"));
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("changed since its first bytes were read"), std::string::npos)
        << records.back();
    EXPECT_NE(records.back().find(" errno=" + std::to_string(ESTALE) + " "), std::string::npos)
        << records.back();
    // Every member record before it is one of the first version's.
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      EXPECT_NE(std::find(local.begin(), local.end(), records[i]), local.end()) << records[i];
  }
}

}  // namespace
