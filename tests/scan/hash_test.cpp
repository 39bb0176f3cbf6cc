// Digests beside the answers, through the scan library's C interface: every digest equals the
// one the system's own tools compute from the same bytes (md5sum, sha1sum, sha256sum, sha512sum,
// and 7z's CRC32), for loose files, members of archives the archivers made, web-archive
// payloads and streams; the answers are those of a scan without digests; and bytes that could
// not all be read give no digest at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe_scan.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;

constexpr unsigned kAll = FORMATPROBE_SCAN_HASH_MD5 | FORMATPROBE_SCAN_HASH_SHA1 |
                          FORMATPROBE_SCAN_HASH_SHA256 | FORMATPROBE_SCAN_HASH_SHA512 |
                          FORMATPROBE_SCAN_HASH_CRC32;

// The output of a shell command, or "" when it failed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

bool Shell(const std::string& directory, const std::string& command) {
  return std::system(("cd '" + directory + "' && { " + command + " ; } >/dev/null 2>&1").c_str()) ==
         0;
}

// The digests of a file by the system's tools, in the order of the hashes[] indices.
std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT> ToolDigests(const std::string& path) {
  std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT> digests;
  const char* tools[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum"};
  for (int i = 0; i < 4; ++i) {
    const std::string line = Output(std::string(tools[i]) + " '" + path + "'");
    digests[i] = line.substr(0, line.find(' '));
  }
  // 7z prints the CRC32 in capitals on the line of the file: "CRC32  for data: 1A2B3C4D".
  const std::string crc = Output("7z h -scrcCRC32 '" + path + "' | sed -n 's/.*for data: *//p'");
  for (char c : crc) {
    if (c != '\n' && c != '\r' && c != ' ') digests[4] += static_cast<char>(std::tolower(c));
  }
  return digests;
}

// Bytes no row names and no compressor shrinks.
Bytes Noise(std::size_t length, unsigned seed) {
  Bytes bytes(length);
  unsigned long long state = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (unsigned char& byte : bytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<unsigned char>(state >> 56);
  }
  return bytes;
}

struct Seen {
  std::string path;
  std::string member;
  formatprobe_status status;
  std::string format;
  int row;
  std::string pass;
  long long size;
  std::string error;
  std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT> hashes;
  std::array<bool, FORMATPROBE_SCAN_HASH_COUNT> present;

  std::string Answer() const {
    return path + "|" + member + "|" + formatprobe_status_name(status) + "|" + format + "|" +
           std::to_string(row) + "|" + pass + "|" + std::to_string(size);
  }
};

std::vector<Seen> Drain(formatprobe_scan* scan) {
  std::vector<Seen> seen;
  formatprobe_scan_record records[7];
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records, 7)) > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const formatprobe_scan_record& r = records[i];
      Seen s{};
      if (r.path != nullptr) s.path = r.path;
      if (r.member != nullptr) s.member.assign(r.member, r.member_length);
      s.status = r.status;
      if (r.format != nullptr) s.format = r.format;
      s.row = r.row;
      if (r.pass != nullptr) s.pass = r.pass;
      s.size = r.size;
      if (r.error != nullptr) s.error = r.error;
      for (int k = 0; k < FORMATPROBE_SCAN_HASH_COUNT; ++k) {
        s.present[k] = r.hashes[k] != nullptr;
        if (r.hashes[k] != nullptr) s.hashes[k] = r.hashes[k];
      }
      seen.push_back(s);
    }
  }
  formatprobe_scan_close(scan);
  return seen;
}

std::vector<Seen> ScanPath(const std::string& path, unsigned hashes, unsigned jobs = 1,
                           bool archives = false) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.hashes = hashes;
  options.jobs = jobs;
  if (archives) options.flags |= FORMATPROBE_SCAN_ARCHIVES;
  return Drain(formatprobe_scan_open_path(path.c_str(), &options));
}

TEST(ScanHash, NamesFollowTheBits) {
  const char* expected[] = {"md5", "sha1", "sha256", "sha512", "crc32"};
  for (unsigned i = 0; i < FORMATPROBE_SCAN_HASH_COUNT; ++i) {
    EXPECT_STREQ(formatprobe_scan_hash_name(i), expected[i]);
  }
  EXPECT_EQ(formatprobe_scan_hash_name(FORMATPROBE_SCAN_HASH_COUNT), nullptr);
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  EXPECT_EQ(options.hashes, 0u);
}

// Sizes around the probe's head and tail, and past one read of the hasher, with one job and
// with several: each file's digests are the tools' and its answer the one without digests.
TEST(ScanHash, LooseFilesMatchTheSystemsTools) {
  TempDirectory scratch("scan-hash");
  ASSERT_TRUE(scratch.Made());
  const std::size_t sizes[] = {0, 1, 23, 2047, 2048, 2049, (3u << 20) + 5};
  std::map<std::string, std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT>> expected;
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    const std::string path =
        scratch.Write("n" + std::to_string(size) + ".bin", Noise(size, seed++));
    expected[path] = ToolDigests(path);
  }
  const std::string tiff = scratch.Write("scan.tif", fixtures::Tiff());
  expected[tiff] = ToolDigests(tiff);
  ASSERT_EQ(expected[tiff][2].size(), 64u) << "sha256sum did not run";
  ASSERT_EQ(expected[tiff][4].size(), 8u) << "7z did not give a CRC32";

  const std::vector<Seen> plain = ScanPath(scratch.Directory(), 0);
  for (unsigned jobs : {1u, 4u}) {
    const std::vector<Seen> hashed = ScanPath(scratch.Directory(), kAll, jobs);
    ASSERT_EQ(hashed.size(), plain.size());
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      EXPECT_EQ(hashed[i].Answer(), plain[i].Answer());
      for (int k = 0; k < FORMATPROBE_SCAN_HASH_COUNT; ++k) {
        EXPECT_EQ(hashed[i].hashes[k], expected[hashed[i].path][k])
            << hashed[i].path << " " << formatprobe_scan_hash_name(k) << " jobs " << jobs;
      }
    }
    EXPECT_EQ(hashed.back().format, "TIFF");
  }
  // Only the digests asked for are there.
  for (const Seen& seen : ScanPath(scratch.Directory(), FORMATPROBE_SCAN_HASH_SHA256)) {
    EXPECT_TRUE(seen.present[2]);
    EXPECT_FALSE(seen.present[0] || seen.present[1] || seen.present[3] || seen.present[4]);
  }
  for (const Seen& seen : plain) {
    for (bool present : seen.present) EXPECT_FALSE(present);
  }
}

// The samples' answers, every one of them, are the same with digests as without.
TEST(ScanHash, AnswersDoNotChange) {
  const std::vector<Seen> plain = ScanPath(FORMATPROBE_SAMPLES_DIR, 0);
  const std::vector<Seen> hashed = ScanPath(FORMATPROBE_SAMPLES_DIR, kAll, 3);
  ASSERT_EQ(plain.size(), hashed.size());
  ASSERT_GT(plain.size(), 10u);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(hashed[i].Answer(), plain[i].Answer());
}

// Members of archives made by the archivers: each member's digests are those of the file it was
// made from, whatever the archive's compression.
TEST(ScanHash, MembersAreHashedFromTheirBytes) {
  TempDirectory scratch("scan-hash-members");
  ASSERT_TRUE(scratch.Made());
  ASSERT_TRUE(Shell(scratch.Directory(), "mkdir d"));
  std::map<std::string, std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT>> expected;
  const std::pair<const char*, Bytes> files[] = {{"big.bin", Noise((1u << 20) + 77, 7)},
                                                 {"scan.tif", fixtures::Tiff()},
                                                 {"zeros.bin", fixtures::Zeros(300000)},
                                                 {"empty.txt", Bytes()}};
  for (const auto& [name, bytes] : files) {
    expected[name] = ToolDigests(scratch.Write(std::string("d/") + name, bytes));
  }
  struct Case {
    const char* archive;
    const char* command;
  };
  const Case cases[] = {{"a.zip", "cd d && zip -q ../a.zip *"},
                        {"a.tar.gz", "cd d && bsdtar -czf ../a.tar.gz *"},
                        {"a.7z", "cd d && 7z a -bd ../a.7z ."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    ASSERT_TRUE(Shell(scratch.Directory(), c.command));
    std::size_t members = 0;
    for (const Seen& seen : ScanPath(scratch.Path(c.archive), kAll, 1, true)) {
      if (seen.member.empty()) continue;
      ++members;
      ASSERT_TRUE(expected.count(seen.member)) << seen.member;
      for (int k = 0; k < FORMATPROBE_SCAN_HASH_COUNT; ++k) {
        EXPECT_EQ(seen.hashes[k], expected[seen.member][k])
            << seen.member << " " << formatprobe_scan_hash_name(k);
      }
    }
    EXPECT_EQ(members, 4u);
  }
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A web-archive response whose body is chunked: its record's digest is that of the payload the
// server meant, the framing undone.
TEST(ScanHash, WebArchivePayloadIsHashedDecoded) {
  TempDirectory scratch("scan-hash-warc");
  ASSERT_TRUE(scratch.Made());
  const Bytes tiff = fixtures::Tiff();
  const std::string body(tiff.begin(), tiff.end());
  const std::string expected = ToolDigests(scratch.Write("payload.tif", tiff))[2];
  std::string http =
      "HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::size_t half = body.size() / 2;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", half);
  http += size + body.substr(0, half) + "\r\n";
  std::snprintf(size, sizeof size, "%zx\r\n", body.size() - half);
  http += size + body.substr(half) + "\r\n0\r\n\r\n";
  const std::string warc =
      "WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:1>\r\n"
      "WARC-Target-URI: http://example.test/a.tif\r\n"
      "Content-Type: application/http; msgtype=response\r\n"
      "Content-Length: " +
      std::to_string(http.size()) + "\r\n\r\n" + http + "\r\n\r\n";
  const std::string path = scratch.Write("a.warc", Bytes(warc.begin(), warc.end()));
  const std::vector<Seen> seen = ScanPath(path, FORMATPROBE_SCAN_HASH_SHA256, 1, true);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].member, "http://example.test/a.tif");
  EXPECT_EQ(seen[1].format, "TIFF");
  EXPECT_EQ(seen[1].hashes[2], expected);
  // The web archive's own record: the digest of its file.
  EXPECT_EQ(seen[0].hashes[2], ToolDigests(path)[2]);
}
#endif

// A stream read from a pipe to its end: its digests are those of the bytes written to it.
TEST(ScanHash, StreamFromAPipe) {
  TempDirectory scratch("scan-hash-pipe");
  ASSERT_TRUE(scratch.Made());
  const Bytes bytes = Noise((2u << 20) + 3, 11);
  const std::string path = scratch.Write("same.bin", bytes);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t put = write(ends[1], bytes.data() + at, bytes.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    close(ends[1]);
  });
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.hashes = kAll;
  const std::vector<Seen> seen = Drain(formatprobe_scan_open_fd(ends[0], "x.bin", &options));
  writer.join();
  close(ends[0]);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size, static_cast<long long>(bytes.size()));
  const auto expected = ToolDigests(path);
  for (int k = 0; k < FORMATPROBE_SCAN_HASH_COUNT; ++k) EXPECT_EQ(seen[0].hashes[k], expected[k]);
}

// Bytes that could not all be read give an unreadable record and no digest of what came first:
// a reader whose callback fails past its first megabyte, a file whose size is not what it
// holds (a procfs file says 0 and holds more), a directory's descriptor.
TEST(ScanHash, NoDigestOfPartOfTheBytes) {
  struct Failing {
    static long long ReadAt(void*, long long offset, void* destination, std::size_t count) {
      if (offset >= (1 << 20)) return -1;
      std::memset(destination, 'a', count);
      return static_cast<long long>(count);
    }
  };
  formatprobe_reader reader{};
  reader.size = 4 << 20;
  reader.read_at = Failing::ReadAt;
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.hashes = kAll;
  std::vector<Seen> seen = Drain(formatprobe_scan_open_reader(&reader, "r.bin", &options));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, FORMATPROBE_UNREADABLE);
  EXPECT_NE(seen[0].error.find("no digest"), std::string::npos) << seen[0].error;
  for (bool present : seen[0].present) EXPECT_FALSE(present);

  seen = ScanPath("/proc/self/status", kAll);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, FORMATPROBE_UNREADABLE);
  EXPECT_NE(seen[0].error.find("changed size"), std::string::npos) << seen[0].error;
  for (bool present : seen[0].present) EXPECT_FALSE(present);

  // A web archive in a gzip stream that fails past its start: the file's own record is
  // unreadable, and has no digest though its bytes were all read.
  {
    TempDirectory scratch("scan-hash-broken");
    ASSERT_TRUE(scratch.Made());
    std::ifstream seed(FORMATPROBE_BROKEN_GZIP, std::ios::binary);
    const Bytes broken((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(broken.empty());
    const std::string path = scratch.Write("web.warc.gz", broken);
    std::size_t unreadable = 0;
    for (const Seen& record : ScanPath(path, kAll, 1, true)) {
      if (record.status != FORMATPROBE_UNREADABLE) continue;
      ++unreadable;
      for (bool present : record.present) EXPECT_FALSE(present) << record.Answer();
    }
    EXPECT_GT(unreadable, 0u);
    // Through a reader, as a stream: the file's own record comes last, after the failure.
    reader.size = static_cast<long long>(broken.size());
    reader.context = const_cast<Bytes*>(&broken);
    reader.read_at = [](void* context, long long offset, void* destination, std::size_t count) {
      const Bytes& bytes = *static_cast<const Bytes*>(context);
      std::memcpy(destination, bytes.data() + offset, count);
      return static_cast<long long>(count);
    };
    formatprobe_scan_options archives = options;
    archives.flags |= FORMATPROBE_SCAN_ARCHIVES;
    for (const Seen& record :
         Drain(formatprobe_scan_open_reader(&reader, "w.warc.gz", &archives))) {
      if (record.status != FORMATPROBE_UNREADABLE) continue;
      for (bool present : record.present) EXPECT_FALSE(present) << record.Answer();
    }
  }

  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  seen = Drain(formatprobe_scan_open_fd(directory, "root", &options));
  close(directory);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, FORMATPROBE_UNREADABLE);
  for (bool present : seen[0].present) EXPECT_FALSE(present);
}

}  // namespace
