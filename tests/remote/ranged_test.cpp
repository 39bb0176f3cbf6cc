// Archives read out of order at URLs, through the scan library with archives opened: a zip (read
// by its central directory), a 7z and an ISO 9660 image, made by zip, 7z and genisoimage and
// served by nginx (HTTP and HTTPS) and s3rver, give the records of the same files on disk (every
// field but the path and the object's own HTTP status), nested archives included; nginx's access
// log shows ranges that each ask for bytes no other asked for, the probe's first bytes never asked
// again, their bytes in all at most the object's size, and a zip's padding not read. A scripted
// server shows a cut range resumed, a weak ETag giving way to the object's date (or, with none, to
// the ETag compared), an object replaced between two ranges ending in an error record with nothing
// of the new version. The reader itself, over HTTPS and HTTP: any offset, one connection, a
// replaced file refused.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "describe_record.h"
#include "formatprobe_scan.h"
#include "parse.h"
#include "remote.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using remote_servers::LogLine;
using remote_servers::Nginx;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;

// The records of `source`, with archives opened to depth 2 and each member's SHA-256 (so that a
// member's bytes, not only its answer, are compared).
std::vector<std::string> Scan(const std::string& source, const std::string& ca_file = "") {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  if (!ca_file.empty()) options.ca_file = ca_file.c_str();
  options.flags |= FORMATPROBE_SCAN_ARCHIVES;
  options.depth = 2;
  options.hashes = FORMATPROBE_SCAN_HASH_SHA256;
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

// Files to pack: samples, 3 MB of noise (more than a block cache holds, so that a member's bytes
// come in several ranges), and a tar.gz of some of them to nest.
bool MakeInputs(const TempDirectory& directory) {
  return Shell(directory,
               "mkdir -p in && cp '" FORMATPROBE_SAMPLES_DIR "'/scan.tif '" FORMATPROBE_SAMPLES_DIR
               "'/photo.jpg '" FORMATPROBE_SAMPLES_DIR "'/layers.psd '" FORMATPROBE_SAMPLES_DIR
               "'/notes.txt in/ && head -c 3000000 /dev/urandom > in/noise.bin && "
               "tar czf in/inner.tar.gz -C in scan.tif notes.txt");
}

// The archives the machine's tools make of them: zip always (the test needs it), 7z and ISO 9660
// where 7z and genisoimage (or xorriso) are installed. A zip holding a zip, for the depth.
std::vector<std::string> MakeArchives(const TempDirectory& directory) {
  std::vector<std::string> made;
  if (Shell(directory,
            "cd in && zip -q -r ../files.zip . && zip -q -0 ../stored.zip noise.bin "
            "photo.jpg && cp ../stored.zip inner.zip && zip -q ../outer.zip inner.zip "
            "notes.txt && rm inner.zip && zip -q ../tiny.zip scan.tif photo.jpg")) {
    made.insert(made.end(), {"files.zip", "stored.zip", "outer.zip", "tiny.zip"});
  }
  if (remote_servers::HaveProgram("7z") && Shell(directory, "7z a -bd -bso0 files.7z ./in/*"))
    made.push_back("files.7z");
  if (remote_servers::HaveProgram("genisoimage") &&
      Shell(directory, "genisoimage -quiet -R -o files.iso in"))
    made.push_back("files.iso");
  else if (remote_servers::HaveProgram("xorriso") &&
           Shell(directory, "xorriso -as mkisofs -quiet -R -o files.iso in 2>/dev/null"))
    made.push_back("files.iso");
  // A hybrid image: the same, its first sector a master boot record.
  if (std::find(made.begin(), made.end(), "files.iso") != made.end() &&
      Shell(directory,
            "cp files.iso hybrid.iso && (head -c 510 /dev/zero | tr '\\0' '\\220'; "
            "printf '\\125\\252') | dd of=hybrid.iso conv=notrunc status=none"))
    made.push_back("hybrid.iso");
  return made;
}

// The access log's lines after the first `before` (the callers wait up to five seconds for the
// last request's); with `http1Only`, those of HTTP/1.1 alone: an HTTPS server's HTTP/2 lines
// may be written late, after the scan that made them has ended and the next has begun.
std::vector<LogLine> LinesAfter(const Nginx& nginx, std::size_t before, bool http1Only = false) {
  std::vector<std::string> log = nginx.AccessLog();
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())));
  std::vector<LogLine> lines = remote_servers::ParseAccessLog(log);
  if (http1Only) {
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const LogLine& line) { return line.protocol == "HTTP/2.0"; }),
                lines.end());
  }
  return lines;
}

TEST(RemoteRangedTest, ZipSevenZipAndIsoOverHttpAndHttpsGiveTheRecordsOfTheirFiles) {
  if (!remote_servers::HaveProgram(Nginx::kProgram)) GTEST_SKIP() << "nginx is not installed";
  for (const char* tool : {"zip", "tar", "gzip"})
    if (!remote_servers::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDirectory directory("formatprobe-remote-ranged");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(MakeInputs(directory));
  const std::vector<std::string> archives = MakeArchives(directory);
  ASSERT_GE(archives.size(), 3u);
  if (std::find(archives.begin(), archives.end(), "files.7z") == archives.end())
    std::cout << "note: 7z is not installed; no 7z archive was tried\n";
  if (std::find(archives.begin(), archives.end(), "files.iso") == archives.end())
    std::cout << "note: neither genisoimage nor xorriso is installed; no ISO image was tried\n";
  TempDirectory site("formatprobe-remote-ranged-site");
  ASSERT_TRUE(site.Made());
  // HTTPS (HTTP/2) too, where openssl makes the test's certificates.
  const bool tls = remote_servers::HaveProgram("openssl") &&
                   remote_servers::MakeTestCertificates(site.Directory());
  std::string servers =
      "server { listen 127.0.0.1:@PORT@; location /c/ { alias " + directory.Directory() + "/; } }";
  if (tls)
    servers +=
        "server { listen 127.0.0.1:@TLS_PORT@ ssl http2; ssl_certificate "
        "@DIR@/server.pem; ssl_certificate_key @DIR@/server.key; location /c/ { alias " +
        directory.Directory() + "/; } }";
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(site.Directory(), servers));
  for (const std::string& name : archives) {
    if (tls) {
      const std::string url =
          "https://localhost:" + std::to_string(nginx.tls_port()) + "/c/" + name;
      EXPECT_EQ(Scan(url, site.Path("ca.pem")), Scan(directory.Path(name))) << url;
    }
    const long long size = static_cast<long long>(Read(directory.Path(name)).size());
    const std::size_t before = nginx.AccessLog().size();
    const std::vector<std::string> local = Scan(directory.Path(name));
    const std::vector<std::string> remote = Scan(nginx.Url("/c/" + name));
    ASSERT_GE(local.size(), 3u) << name;
    EXPECT_EQ(remote, local) << name;
    EXPECT_NE(local[0].find("error=(null)"), std::string::npos) << local[0];
    // The HTTPS scan of the same archive, just before, may still be writing its lines.
    std::vector<LogLine> lines = LinesAfter(nginx, before, true);
    const std::size_t least = size <= FORMATPROBE_MAX_HEAD_BYTES ? 1 : 3;
    for (int wait = 0; wait < 250 && lines.size() < least; ++wait) {
      usleep(20000);
      lines = LinesAfter(nginx, before, true);
    }
    ASSERT_GE(lines.size(), least) << name;
    EXPECT_EQ(lines[0].range, "bytes=0-2047") << name;
    // An object within the probe's first bytes is read from them alone.
    if (size <= FORMATPROBE_MAX_HEAD_BYTES) {
      EXPECT_EQ(lines.size(), 1u) << name;
    }
    // Each later range is of bytes past the probe's first ones and overlaps no other (the
    // probe's tail aside): no byte of the object is fetched twice.
    std::vector<std::pair<long long, long long>> ranges;
    long long body = 0;
    for (const LogLine& line : lines) {
      body += line.body_bytes;
      EXPECT_EQ(line.status, 206) << name << " " << line.range;
      long long first = -1, last = -1;
      ASSERT_EQ(sscanf(line.range.c_str(), "bytes=%lld-%lld", &first, &last), 2)
          << name << " " << line.range;
      if (&line == &lines[0] || (last == size - 1 && last - first + 1 == FORMATPROBE_TAIL_BYTES))
        continue;
      EXPECT_GE(first, FORMATPROBE_MAX_HEAD_BYTES) << name << " " << line.range;
      ranges.emplace_back(first, last);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
      EXPECT_GT(ranges[i].first, ranges[i - 1].second) << name;
    EXPECT_LE(body, size + FORMATPROBE_TAIL_BYTES) << name;
    std::cout << name << ": " << size << " bytes, " << lines.size() << " requests, " << body
              << " body bytes\n";
  }
  // An object of zeros may be a disc image: the archive library reads its first block and its
  // last (where a zip's directory would end), and it is none, as on disk.
  ASSERT_TRUE(Shell(directory, "head -c 1000000 /dev/zero > zeros.bin"));
  const std::vector<std::string> local = Scan(directory.Path("zeros.bin"));
  const std::size_t before = nginx.AccessLog().size();
  EXPECT_EQ(Scan(nginx.Url("/c/zeros.bin")), local);
  EXPECT_EQ(local.size(), 1u);
  std::vector<LogLine> lines = LinesAfter(nginx, before);
  for (int wait = 0; wait < 250 && lines.size() < 2; ++wait) {
    usleep(20000);
    lines = LinesAfter(nginx, before);
  }
  long long body = 0;
  for (const LogLine& line : lines) body += line.body_bytes;
  EXPECT_LE(lines.size(), 4u);
  EXPECT_LE(body, 2 * 256 * 1024 + FORMATPROBE_TAIL_BYTES);
}

// A zip costs its tail and its entries: 20 MB of padding in front of a small zip (a
// self-extracting stub's place) are not fetched, but for the first block, which the archive
// library reads to tell the kind.
TEST(RemoteRangedTest, AZipCostsItsTailAndItsEntries) {
  if (!remote_servers::HaveProgram(Nginx::kProgram) || !remote_servers::HaveProgram("zip"))
    GTEST_SKIP() << "nginx and zip are needed";
  TempDirectory directory("formatprobe-remote-zip-cost");
  ASSERT_TRUE(directory.Made());
  // 20 MB of which the scan needs only the last bytes: a self-extracting stub in front of the
  // archive (zip -A adjusts the offsets), which no entry holds.
  ASSERT_TRUE(Shell(directory,
                    "cp '" FORMATPROBE_SAMPLES_DIR "'/scan.tif '" FORMATPROBE_SAMPLES_DIR
                    "'/notes.txt . && zip -q small.zip scan.tif notes.txt && "
                    "head -c 20000000 /dev/zero > padded.zip && cat small.zip >> padded.zip && "
                    "zip -q -A padded.zip"));
  TempDirectory site("formatprobe-remote-zip-cost-site");
  ASSERT_TRUE(site.Made());
  Nginx nginx;
  ASSERT_TRUE(
      nginx.Start(site.Directory(), "server { listen 127.0.0.1:@PORT@; location /c/ { alias " +
                                        directory.Directory() + "/; } }"));
  const long long size = static_cast<long long>(Read(directory.Path("padded.zip")).size());
  const std::vector<std::string> local = Scan(directory.Path("padded.zip"));
  const std::size_t before = nginx.AccessLog().size();
  const std::vector<std::string> remote = Scan(nginx.Url("/c/padded.zip"));
  ASSERT_GE(local.size(), 1u);
  EXPECT_EQ(remote, local);
  const std::vector<LogLine> lines = LinesAfter(nginx, before);
  long long body = 0;
  for (const LogLine& line : lines) body += line.body_bytes;
  std::cout << "padded.zip: " << size << " bytes, " << lines.size() << " requests, " << body
            << " body bytes\n";
  // Read as a zip from disk too (zip -A set its offsets): only the first block and the blocks
  // near its end are fetched, none of the padding past the first block.
  EXPECT_GT(local.size(), 2u);
  EXPECT_LT(body, 2 * 256 * 1024 + 2048 + FORMATPROBE_TAIL_BYTES) << "the padding was read";
}

// The object at `version` with its ETag, each request answered for its range; a request whose
// If-Match is not the ETag of the object as it is now is refused with 412. With `cut`, the
// first answer past the probe's is cut a third of the way through.
struct Served {
  std::vector<std::string> versions;
  std::size_t version = 0;
  bool cut = false;
  // A weak ETag with a Last-Modified: If-Match compares strongly, so it never matches (412),
  // and If-Unmodified-Since holds while the version is the same.
  bool weak = false;
  bool dated = true;  // answers carry a Last-Modified
  int ranges = 0;     // answers past the probe's
  // Called before each answer past the probe's, with its index from 0.
  std::function<void(Served&, int)> before;
};

Reply Serve(Served& served, const std::string& request) {
  long long first = 0, last = -1;
  const std::string range = RequestHeader(request, "Range");
  if (sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2)
    return {"HTTP/1.1 400 x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  const std::string match = RequestHeader(request, "If-Match");
  const std::string since = RequestHeader(request, "If-Unmodified-Since");
  // The probe's own requests carry no validator and ask for its first or its last bytes.
  const long long whole = static_cast<long long>(served.versions[served.version].size());
  const bool probe = match.empty() && since.empty() &&
                     ((first == 0 && last == FORMATPROBE_MAX_HEAD_BYTES - 1) ||
                      (first == whole - FORMATPROBE_TAIL_BYTES && last == whole - 1));
  int index = -1;
  if (!probe) {
    index = served.ranges++;
    if (served.before) served.before(served, index);
  }
  const std::string& object = served.versions[served.version];
  const std::string etag = (served.weak ? "W/\"v" : "\"v") + std::to_string(served.version) + "\"";
  const std::string date = "Mon, 04 Jan 2027 1" + std::to_string(served.version) + ":00:00 GMT";
  if ((!match.empty() && (served.weak || match != etag)) || (!since.empty() && since != date))
    return {"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  const long long size = static_cast<long long>(object.size());
  if (last >= size) last = size - 1;
  std::string body = object.substr(first, last - first + 1);
  const std::string head =
      "HTTP/1.1 206 Partial Content\r\nETag: " + etag + "\r\n" +
      (served.dated ? "Last-Modified: " + date + "\r\n" : std::string()) + "Content-Range: bytes " +
      std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (served.cut && index == 0) {
    body.resize(body.size() / 3);
    return {head + body, true};
  }
  return {head + body};
}

TEST(RemoteRangedTest, ACutRangeIsResumedAndAReplacedObjectIsAnError) {
  if (!remote_servers::HaveProgram("zip") || !remote_servers::HaveProgram("tar"))
    GTEST_SKIP() << "zip and tar are needed";
  TempDirectory directory("formatprobe-remote-ranged-resume");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(MakeInputs(directory));
  ASSERT_TRUE(Shell(directory,
                    "cd in && zip -q ../a.zip scan.tif photo.jpg noise.bin notes.txt && "
                    "zip -q ../b.zip layers.psd noise.bin photo.jpg"));
  const std::vector<std::string> local = Scan(directory.Path("a.zip"));
  ASSERT_GT(local.size(), 3u);
  {
    Served served;
    served.versions = {Read(directory.Path("a.zip"))};
    served.cut = true;
    ScriptedServer server([&](const std::string& request, int) { return Serve(served, request); });
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(Scan(server.Url("/a.zip")), local);
    // The cut range asked again from where it stopped, on the same ETag.
    std::vector<std::string> ranged;
    for (const std::string& request : server.Requests())
      if (!RequestHeader(request, "If-Match").empty()) ranged.push_back(request);
    ASSERT_GE(ranged.size(), 2u);
    long long first = 0, last = 0, resumed = 0, resumed_last = 0;
    ASSERT_EQ(sscanf(RequestHeader(ranged[0], "Range").c_str(), "bytes=%lld-%lld", &first, &last),
              2);
    ASSERT_EQ(sscanf(RequestHeader(ranged[1], "Range").c_str(), "bytes=%lld-%lld", &resumed,
                     &resumed_last),
              2);
    EXPECT_GT(resumed, first);
    EXPECT_LE(resumed, first + (last - first + 1) / 3);
    EXPECT_EQ(resumed_last, last);
    EXPECT_EQ(RequestHeader(ranged[1], "If-Match"), "\"v0\"");
  }
  // A weak ETag: the ranges are asked on the object's date instead, and give the same records.
  {
    Served served;
    served.versions = {Read(directory.Path("a.zip"))};
    served.weak = true;
    ScriptedServer server([&](const std::string& request, int) { return Serve(served, request); });
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(Scan(server.Url("/a.zip")), local);
    EXPECT_GE(served.ranges, 2);
    const long long size = static_cast<long long>(served.versions[0].size());
    const std::string tail =
        "bytes=" + std::to_string(size - FORMATPROBE_TAIL_BYTES) + "-" + std::to_string(size - 1);
    for (const std::string& request : server.Requests()) {
      // The probe's own requests, of its first and last bytes, carry no validator.
      const std::string range = RequestHeader(request, "Range");
      if (range == "bytes=0-2047" || range == tail) continue;
      EXPECT_EQ(RequestHeader(request, "If-Match"), "") << request;
      EXPECT_EQ(RequestHeader(request, "If-Unmodified-Since"), "Mon, 04 Jan 2027 10:00:00 GMT");
    }
  }
  // A weak ETag and no date: the ranges are asked on nothing (If-Match would never match), each
  // answer's ETag still compared with the first's; the same records, and a zip replaced after
  // its first range ends in an error record with nothing of the new version.
  {
    Served served;
    served.versions = {Read(directory.Path("a.zip"))};
    served.weak = true;
    served.dated = false;
    ScriptedServer server([&](const std::string& request, int) { return Serve(served, request); });
    ASSERT_TRUE(server.Started());
    EXPECT_EQ(Scan(server.Url("/a.zip")), local);
    for (const std::string& request : server.Requests()) {
      EXPECT_EQ(RequestHeader(request, "If-Match"), "") << request;
      EXPECT_EQ(RequestHeader(request, "If-Unmodified-Since"), "") << request;
    }
  }
  {
    Served served;
    served.weak = true;
    served.dated = false;
    served.versions = {Read(directory.Path("a.zip")), Read(directory.Path("b.zip"))};
    served.before = [](Served& s, int index) {
      if (index == 1) s.version = 1;
    };
    ScriptedServer server([&](const std::string& request, int) { return Serve(served, request); });
    ASSERT_TRUE(server.Started());
    const std::vector<std::string> records = Scan(server.Url("/a.zip"));
    ASSERT_FALSE(records.empty());
    bool said = false;
    for (const std::string& record : records) {
      if (record.find("changed since its first bytes were read") != std::string::npos) {
        said = true;
        EXPECT_NE(record.find(" errno=" + std::to_string(ESTALE) + " "), std::string::npos)
            << record;
        continue;
      }
      EXPECT_NE(std::find(local.begin(), local.end(), record), local.end()) << record;
    }
    EXPECT_TRUE(said) << records.back();
  }
  // Replaced by another zip after the first, second or third range: the next range is refused,
  // and the records end with an error; every member record before it is one of the first
  // version's. With a strong ETag and a weak one.
  for (int after : {1, 2, 3, -1, -2, -3}) {
    Served served;
    served.weak = after < 0;
    after = after < 0 ? -after : after;
    served.versions = {Read(directory.Path("a.zip")), Read(directory.Path("b.zip"))};
    served.before = [after](Served& s, int index) {
      if (index == after) s.version = 1;
    };
    ScriptedServer server([&](const std::string& request, int) { return Serve(served, request); });
    ASSERT_TRUE(server.Started());
    const std::vector<std::string> records = Scan(server.Url("/a.zip"));
    ASSERT_FALSE(records.empty());
    bool said = false;
    for (const std::string& record : records) {
      if (record.find("changed since its first bytes were read") != std::string::npos) {
        said = true;
        EXPECT_NE(record.find(" errno=" + std::to_string(ESTALE) + " "), std::string::npos)
            << record;
        continue;
      }
      EXPECT_NE(std::find(local.begin(), local.end(), record), local.end())
          << "after " << after << ": " << record;
    }
    EXPECT_TRUE(said) << "after " << after << ": " << records.back();
  }
}

// The reader itself, over HTTPS (HTTP/2) and plain HTTP from nginx: reads at offsets all over
// an object, in and out of order, give its bytes; its GETs are the ones the access log shows,
// over one kept-alive connection; and once the file behind the URL is replaced, the next range
// is refused by nginx on the ETag (412) and the read fails with ESTALE, while what is held still
// reads.
TEST(RemoteRangedTest, TheReaderReadsAnyOffsetAndRefusesAReplacedObject) {
  if (!remote_servers::HaveProgram(Nginx::kProgram)) GTEST_SKIP() << "nginx is not installed";
  TempDirectory site("formatprobe-remote-reader");
  ASSERT_TRUE(site.Made());
  ASSERT_EQ(mkdir(site.Path("www").c_str(), 0755), 0);
  std::string object(3 * 1000 * 1000 + 77, '\0');
  for (std::size_t i = 0; i < object.size(); ++i)
    object[i] = static_cast<char>((i * 2654435761u) >> 13);
  {
    std::ofstream out(site.Path("www/object.bin"), std::ios::binary);
    out << object;
  }
  const bool tls = remote_servers::HaveProgram("openssl") &&
                   remote_servers::MakeTestCertificates(site.Directory());
  std::string servers = "server { listen 127.0.0.1:@PORT@; root @DIR@/www; }";
  if (tls)
    servers +=
        "server { listen 127.0.0.1:@TLS_PORT@ ssl http2; ssl_certificate @DIR@/server.pem;"
        " ssl_certificate_key @DIR@/server.key; root @DIR@/www; }";
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(site.Directory(), servers));
  std::vector<std::string> urls = {nginx.Url("/object.bin")};
  if (tls) urls.push_back("https://localhost:" + std::to_string(nginx.tls_port()) + "/object.bin");
  formatprobe::remote::Options options;
  options.keep_head = true;
  options.retries = 0;
  if (tls) options.ca_file = site.Path("ca.pem");
  for (const std::string& url : urls) {
    const std::vector<formatprobe::remote::Record> records =
        formatprobe::remote::Probe({url}, options);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].head.size(), static_cast<std::size_t>(FORMATPROBE_MAX_HEAD_BYTES)) << url;
    const std::size_t before = nginx.AccessLog().size();
    std::unique_ptr<formatprobe::remote::ObjectReader> reader =
        formatprobe::remote::OpenObjectReader(records[0], options);
    ASSERT_TRUE(reader) << url;
    EXPECT_EQ(reader->Size(), static_cast<long long>(object.size()));
    // The end, the start, in order through the middle, then back and forth.
    std::vector<std::pair<long long, std::size_t>> reads = {
        {static_cast<long long>(object.size()) - 100, 4096}, {0, 100}, {1000, 300000}};
    for (long long at = 301000; at < 2000000; at += 65536) reads.emplace_back(at, 65536);
    for (long long at : {2900000LL, 40000LL, 1500000LL, 2999999LL, 123456LL})
      reads.emplace_back(at, 70000);
    reads.emplace_back(static_cast<long long>(object.size()), 10);
    for (const auto& [offset, count] : reads) {
      std::string out(count, '\0');
      const long long got = reader->ReadAt(offset, &out[0], count);
      const long long want = std::min<long long>(static_cast<long long>(count),
                                                 static_cast<long long>(object.size()) - offset);
      ASSERT_EQ(got, want) << url << " at " << offset << ": " << reader->Error();
      EXPECT_EQ(out.substr(0, static_cast<std::size_t>(got)),
                object.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(got)))
          << url << " at " << offset;
    }
    // The reader's lines: the probe's own (its first and last bytes) may be written after
    // `before`, as nginx writes an HTTP/2 stream's line when its connection is done with it.
    const std::string tail = "bytes=" + std::to_string(object.size() - FORMATPROBE_TAIL_BYTES) +
                             "-" + std::to_string(object.size() - 1);
    const auto reader_lines = [&] {
      std::vector<LogLine> lines = LinesAfter(nginx, before);
      lines.erase(std::remove_if(lines.begin(), lines.end(),
                                 [&](const LogLine& l) {
                                   return l.range == "bytes=0-2047" || l.range == tail;
                                 }),
                  lines.end());
      return lines;
    };
    std::vector<LogLine> lines = reader_lines();
    for (int wait = 0; wait < 250 && lines.size() < static_cast<std::size_t>(reader->Requests());
         ++wait) {
      usleep(20000);
      lines = reader_lines();
    }
    std::string shown;
    for (const LogLine& line : lines) shown += " " + line.range + "/" + line.protocol;
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(reader->Requests())) << url << shown;
    long long body = 0;
    std::set<long long> connections;
    for (const LogLine& line : lines) {
      EXPECT_EQ(line.status, 206) << line.range;
      EXPECT_EQ(line.protocol, url.rfind("https", 0) == 0 ? "HTTP/2.0" : "HTTP/1.1");
      body += line.body_bytes;
      connections.insert(line.connection);
    }
    EXPECT_EQ(body, reader->BodyBytes()) << url;
    EXPECT_EQ(connections.size(), 1u) << url;
    std::cout << url << ": " << lines.size() << " requests, " << body << " body bytes\n";
  }
  // Replaced (another modification time and size, so another ETag) while a reader is open.
  const std::vector<formatprobe::remote::Record> records =
      formatprobe::remote::Probe({urls[0]}, options);
  std::unique_ptr<formatprobe::remote::ObjectReader> reader =
      formatprobe::remote::OpenObjectReader(records[0], options);
  ASSERT_TRUE(reader);
  std::string out(1000, '\0');
  ASSERT_EQ(reader->ReadAt(5000, &out[0], out.size()), 1000);
  {
    std::ofstream replaced(site.Path("www/new.bin"), std::ios::binary);
    replaced << object.substr(0, object.size() - 1);
  }
  ASSERT_EQ(rename(site.Path("www/new.bin").c_str(), site.Path("www/object.bin").c_str()), 0);
  EXPECT_EQ(reader->ReadAt(2000000, &out[0], out.size()), -1);
  EXPECT_EQ(reader->ErrorNumber(), ESTALE);
  EXPECT_NE(reader->Error().find("changed since its first bytes were read"), std::string::npos)
      << reader->Error();
}

// The same archives as s3:// keys of s3rver, signed requests with their validators.
TEST(RemoteRangedTest, ZipSevenZipAndIsoOverS3GiveTheRecordsOfTheirFiles) {
  if (access(FORMATPROBE_S3RVER, R_OK) != 0 || !remote_servers::HaveProgram("node"))
    GTEST_SKIP() << "s3rver is not installed in the build tree (see remote.install_s3rver)";
  if (!remote_servers::HaveProgram("zip") || !remote_servers::HaveProgram("tar"))
    GTEST_SKIP() << "zip and tar are needed";
  TempDirectory directory("formatprobe-remote-ranged-s3");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(MakeInputs(directory));
  const std::vector<std::string> archives = MakeArchives(directory);
  ASSERT_GE(archives.size(), 3u);
  ASSERT_EQ(mkdir(directory.Path("data").c_str(), 0755), 0);
  remote_servers::Process s3rver;
  int port = -1;
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    port = remote_servers::FreePort();
    ASSERT_TRUE(
        s3rver.Start({"node", "--openssl-legacy-provider", FORMATPROBE_S3RVER, "--directory",
                      directory.Path("data"), "--address", "127.0.0.1", "--port",
                      std::to_string(port), "--silent", "--configure-bucket", "archives"},
                     directory.Path("s3rver.log")));
    started = remote_servers::WaitForPort(port, 20);
    if (!started) s3rver.Stop();
  }
  ASSERT_TRUE(started) << "s3rver did not start";
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  CURL* easy = curl_easy_init();
  for (const std::string& name : archives) {
    const std::string bytes = Read(directory.Path(name));
    const std::string url = endpoint + "/archives/" + name;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t one, size_t n, void*) { return one * n; });
    long status = 0;
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK) << name;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ASSERT_EQ(status, 200) << name;
  }
  curl_easy_cleanup(easy);
  setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
  setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
  for (const std::string& name : archives) {
    const std::vector<std::string> local = Scan(directory.Path(name));
    ASSERT_GE(local.size(), 3u) << name;
    EXPECT_EQ(Scan("s3://archives/" + name), local) << name;
  }
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
}

}  // namespace
