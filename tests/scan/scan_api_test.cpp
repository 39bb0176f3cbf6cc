// The scan library's C interface, as a host sees it: records in input order whatever the
// threads and the batch size, nested archives read as streams to the depth asked, the limit on
// the bytes read from an archive, streams by the one rule, the basis of a member from the name
// its probe took, bad input that ends one archive and nothing else, and bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failing_allocations.h"
#include "fixtures.h"
#include "formatprobe_scan.h"
#include "hostile_zips.h"
#include "process_checks.h"
#include "temp_directory.h"
#include "test_names.h"

// Allocations of 90,000 to 500,000 bytes fail: a scan's memory running out where a member's name
// of 100 KB is stored, and not where the buffers of reading are.
bool NameSized(std::size_t size) { return size >= 90000 && size < 500000; }

namespace {

using fixtures::Bytes;

// A record with its strings copied, to outlive the next call.
struct Seen {
  std::string path;
  bool hasPath = false;
  std::string member;
  bool hasMember = false;
  int depth = 0;
  formatprobe_status status = FORMATPROBE_UNKNOWN;
  std::string format;
  int row = -1;
  std::string pass;
  std::string extension;
  bool hasExtension = false;
  bool mismatch = false;
  bool nested = false;
  std::string container;
  long long size = -1;
  std::string error;
  int httpStatus = 0;
  std::string declaredType;
  bool hasDeclaredType = false;
  bool declaredMismatch = false;

  // One line that says all of it, for comparisons whose failure shows what differs.
  std::string Line() const {
    return (hasPath ? path : "(none)") + " | " + (hasMember ? member : "-") + " | " +
           std::to_string(depth) + " | " + formatprobe_status_name(status) + " | " + format +
           " | " + std::to_string(row) + " | " + pass + " | " +
           (hasExtension ? extension : "(none)") + " | " + (mismatch ? "mismatch" : "") + " | " +
           (nested ? "nested" : "") + " | " + container + " | " + std::to_string(size) + " | " +
           error;
  }
};

Seen Copy(const formatprobe_scan_record& record) {
  Seen seen;
  seen.hasPath = record.path != nullptr;
  if (seen.hasPath) seen.path = record.path;
  seen.hasMember = record.member != nullptr;
  if (seen.hasMember) seen.member.assign(record.member, record.member_length);
  seen.depth = record.depth;
  seen.status = record.status;
  if (record.format != nullptr) seen.format = record.format;
  seen.row = record.row;
  if (record.pass != nullptr) seen.pass = record.pass;
  seen.hasExtension = record.extension != nullptr;
  if (seen.hasExtension) seen.extension = record.extension;
  seen.mismatch = record.extension_mismatch;
  seen.nested = record.nested_archive;
  if (record.container != nullptr) seen.container = record.container;
  seen.size = record.size;
  if (record.error != nullptr) seen.error = record.error;
  seen.httpStatus = record.http_status;
  seen.hasDeclaredType = record.declared_type != nullptr;
  if (seen.hasDeclaredType) seen.declaredType = record.declared_type;
  seen.declaredMismatch = record.declared_mismatch;
  return seen;
}

// Every record of a scan, pulled `capacity` at a time; the handle is closed.
std::vector<Seen> Drain(formatprobe_scan* scan, std::size_t capacity = 64) {
  std::vector<Seen> all;
  std::vector<formatprobe_scan_record> records(capacity);
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records.data(), capacity)) > 0) {
    for (std::size_t i = 0; i < count; ++i) all.push_back(Copy(records[i]));
  }
  formatprobe_scan_close(scan);
  return all;
}

formatprobe_scan_options Options(unsigned flags = 0, int depth = 0, long long limit = 0,
                                 unsigned jobs = 1) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = flags;
  options.depth = depth;
  options.archive_byte_limit = limit;
  options.jobs = jobs;
  return options;
}

std::vector<Seen> ScanPath(const std::string& path, const formatprobe_scan_options& options,
                           std::size_t capacity = 64) {
  return Drain(formatprobe_scan_open_path(path.c_str(), &options), capacity);
}

bool Shell(const std::string& directory, const std::string& command) {
  const std::string line = "cd '" + directory + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

#define SKIP_WITHOUT_ARCHIVES()                                            \
  do {                                                                     \
    const char* text = nullptr;                                            \
    if (!formatprobe_scan_archives_supported(&text)) GTEST_SKIP() << text; \
  } while (false)

std::string Lines(const std::vector<Seen>& records) {
  std::string text;
  for (const Seen& seen : records) text += seen.Line() + "\n";
  return text;
}

// A tree of samples in nested directories, with a link, a FIFO and a missing link target.
void MakeTree(const TempDirectory& scratch) {
  std::system(("mkdir -p '" + scratch.Path("t/b/c") + "' '" + scratch.Path("t/a") + "'").c_str());
  scratch.Write("t/a/scan.tif", fixtures::Tiff());
  scratch.Write("t/b/dot.png", fixtures::Png());
  scratch.Write("t/b/c/photo.jpg", fixtures::Jpeg());
  scratch.Write("t/b/c/empty", Bytes());
  scratch.Write("t/z.omf", fixtures::Omf());
  for (int i = 0; i < 300; ++i) {
    scratch.Write("t/b/many" + std::to_string(1000 + i) + ".tif", fixtures::Tiff());
  }
  symlink("a", scratch.Path("t/link-to-a").c_str());
  symlink("missing", scratch.Path("t/dangling").c_str());
  mkfifo(scratch.Path("t/fifo").c_str(), 0600);
}

TEST(ScanRecords, OfATreeComeInWalkOrderWhateverTheThreadsAndTheBatches) {
  TempDirectory scratch("formatprobe-scan-tree");
  ASSERT_TRUE(scratch.Made());
  MakeTree(scratch);
  const std::vector<Seen> first = ScanPath(scratch.Path("t"), Options());
  ASSERT_EQ(first.size(), 308u) << Lines(first);
  // Byte order of the names, depth first; every loose file at depth 0, with no member.
  EXPECT_EQ(first[0].path, scratch.Path("t/a/scan.tif"));
  EXPECT_EQ(first[1].path, scratch.Path("t/b/c/empty"));
  EXPECT_EQ(first[3].path, scratch.Path("t/b/dot.png"));
  for (const Seen& seen : first) {
    EXPECT_FALSE(seen.hasMember) << seen.Line();
    EXPECT_EQ(seen.depth, 0);
    // The same record as the probe of that path alone.
    if (seen.error.empty()) {
      formatprobe_result alone;
      formatprobe_identify_path(seen.path.c_str(), &alone);
      EXPECT_EQ(seen.status, alone.status) << seen.Line();
      EXPECT_EQ(seen.row, alone.row) << seen.Line();
      EXPECT_EQ(seen.size, alone.size) << seen.Line();
    }
  }
  const auto find = [&](const std::string& name) {
    for (const Seen& seen : first) {
      if (seen.path == scratch.Path(name)) return seen;
    }
    return Seen();
  };
  EXPECT_EQ(find("t/link-to-a").error, "symbolic link to a directory, not followed");
  EXPECT_EQ(find("t/fifo").error, "not a regular file (FIFO), not probed");
  EXPECT_EQ(find("t/dangling").status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(find("t/b/c/empty").status, FORMATPROBE_EMPTY);
  EXPECT_EQ(find("t/z.omf").format, "OMF");
  EXPECT_EQ(find("t/a/scan.tif").pass, "extension");
  EXPECT_EQ(find("t/a/scan.tif").extension, "tif");

  for (const unsigned jobs : {2u, 3u, 8u}) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
      EXPECT_EQ(Lines(ScanPath(scratch.Path("t"), Options(0, 0, 0, jobs), capacity)), Lines(first))
          << jobs << " jobs, " << capacity << " records a call";
    }
  }
}

TEST(ScanRecords, OfAListOfPathsComeInItsOrder) {
  TempDirectory scratch("formatprobe-scan-list");
  ASSERT_TRUE(scratch.Made());
  const std::string tif = scratch.Write("b.tif", fixtures::Tiff());
  const std::string png = scratch.Write("a.png", fixtures::Png());
  const std::string missing = scratch.Path("missing");
  const char* paths[] = {tif.c_str(), missing.c_str(), png.c_str(), tif.c_str()};
  const formatprobe_scan_options options = Options();
  const std::vector<Seen> seen = Drain(formatprobe_scan_open_paths(paths, 4, &options), 2);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].format, "TIFF");
  EXPECT_EQ(seen[1].status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(seen[1].error, "No such file or directory");
  EXPECT_EQ(seen[2].format, "PNG");
  EXPECT_EQ(seen[3].Line(), seen[0].Line());
}

TEST(ScanRecords, NeedAHandleAndRoom) {
  formatprobe_scan_record record;
  EXPECT_EQ(formatprobe_scan_next(nullptr, &record, 1), 0u);
  formatprobe_scan* scan = formatprobe_scan_open_path(FORMATPROBE_SAMPLES_DIR, nullptr);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(formatprobe_scan_next(scan, nullptr, 1), 0u);
  EXPECT_EQ(formatprobe_scan_next(scan, &record, 0), 0u);
  EXPECT_EQ(formatprobe_scan_next(scan, &record, 1), 1u) << "nothing was lost";
  formatprobe_scan_close(scan);
  formatprobe_scan_close(nullptr);
  EXPECT_EQ(formatprobe_scan_open_path(nullptr, nullptr), nullptr);
  EXPECT_EQ(formatprobe_scan_open_fd(-1, nullptr, nullptr), nullptr);
  EXPECT_EQ(formatprobe_scan_open_reader(nullptr, nullptr, nullptr), nullptr);
}

// A reader over bytes in memory, served in pieces.
struct MemoryReader {
  const Bytes* bytes;
  static long long ReadAt(void* context, long long offset, void* destination, size_t count) {
    const Bytes& bytes = *static_cast<MemoryReader*>(context)->bytes;
    if (offset < 0 || static_cast<std::size_t>(offset) > bytes.size()) return -1;
    const std::size_t length =
        std::min<std::size_t>({count, bytes.size() - static_cast<std::size_t>(offset), 777});
    std::copy_n(bytes.begin() + offset, length, static_cast<unsigned char*>(destination));
    return static_cast<long long>(length);
  }
};

// Archives nested three deep: outer.tar holds mid.zip and a TIFF; mid.zip holds inner.tar.gz
// and a PNG; inner.tar.gz holds a JPEG.
class NestedArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_ARCHIVES();
    if (!Have("zip") || !Have("tar")) GTEST_SKIP() << "zip and tar are needed";
    ASSERT_TRUE(scratch_.Made());
    const std::string d = scratch_.Directory();
    scratch_.Write("photo.jpg", fixtures::Jpeg());
    scratch_.Write("dot.png", fixtures::Png());
    scratch_.Write("scan.tif", fixtures::Tiff());
    ASSERT_TRUE(Shell(d,
                      "tar czf inner.tar.gz photo.jpg && zip -q mid.zip inner.tar.gz dot.png"
                      " && tar cf outer.tar mid.zip scan.tif"));
  }
  std::string Outer() const { return scratch_.Path("outer.tar"); }
  TempDirectory scratch_{"formatprobe-scan-nested"};
};

TEST_F(NestedArchives, AreReadAsStreamsToTheDepthAsked) {
  const std::vector<Seen> all = ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES));
  ASSERT_EQ(all.size(), 6u) << Lines(all);
  EXPECT_EQ(all[0].container, "tar");
  EXPECT_FALSE(all[0].hasMember);
  EXPECT_EQ(all[1].member, "mid.zip#inner.tar.gz#photo.jpg");
  EXPECT_EQ(all[1].depth, 3);
  EXPECT_EQ(all[1].format, "JPEG");
  EXPECT_EQ(all[1].extension, "jpg");
  // An inner archive's record follows its members, with the size of all its bytes.
  EXPECT_EQ(all[2].member, "mid.zip#inner.tar.gz");
  EXPECT_EQ(all[2].container, "tar.gz");
  EXPECT_EQ(all[2].depth, 2);
  EXPECT_EQ(all[3].member, "mid.zip#dot.png");
  EXPECT_EQ(all[3].format, "PNG");
  EXPECT_EQ(all[4].member, "mid.zip");
  EXPECT_EQ(all[4].container, "zip");
  std::ifstream mid(scratch_.Path("mid.zip"), std::ios::binary | std::ios::ate);
  EXPECT_EQ(all[4].size, static_cast<long long>(mid.tellg()));
  EXPECT_EQ(all[5].member, "scan.tif");
  for (const Seen& seen : all) {
    EXPECT_EQ(seen.path, Outer());
    EXPECT_EQ(seen.error, "") << seen.Line();
    EXPECT_FALSE(seen.nested) << seen.Line();
  }
}

TEST_F(NestedArchives, PastTheDepthGetARecordSayingSo) {
  const std::vector<Seen> two = ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES, 2));
  ASSERT_EQ(two.size(), 5u) << Lines(two);
  EXPECT_EQ(two[1].member, "mid.zip#inner.tar.gz");
  EXPECT_TRUE(two[1].nested) << "not opened, and said so";
  EXPECT_EQ(two[1].container, "");
  const std::vector<Seen> one = ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES, 1));
  ASSERT_EQ(one.size(), 3u) << Lines(one);
  EXPECT_EQ(one[1].member, "mid.zip");
  EXPECT_TRUE(one[1].nested);
  // Without archives opened, the archive is a file like any other.
  const std::vector<Seen> none = ScanPath(Outer(), Options());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].container, "");
}

TEST_F(NestedArchives, EndAtTheByteLimitWithAReason) {
  // The TIFF member's bytes are the last ones read: a limit below the total stops before it.
  const std::vector<Seen> all = ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES, 0, 200));
  ASSERT_FALSE(all.empty());
  bool said = false;
  for (const Seen& seen : all) {
    said = said || seen.error.find("more than 200 bytes read") != std::string::npos;
    EXPECT_NE(seen.member, "scan.tif") << "nothing is read past the limit";
  }
  EXPECT_TRUE(said) << Lines(all);
  // A limit above the total changes nothing.
  EXPECT_EQ(Lines(ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES, 0, 1 << 30))),
            Lines(ScanPath(Outer(), Options(FORMATPROBE_SCAN_ARCHIVES))));
}

TEST_F(NestedArchives, ArriveOnAPipeAsOnDisk) {
  // A stream that is an archive: its members first, then its own record.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::thread writer([&] {
    std::ifstream in(Outer(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = write(pipeEnds[1], bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(pipeEnds[1]);
  });
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  const std::vector<Seen> piped =
      Drain(formatprobe_scan_open_fd(pipeEnds[0], "outer.tar", &options));
  writer.join();
  close(pipeEnds[0]);
  const std::vector<Seen> onDisk = ScanPath(Outer(), options);
  ASSERT_EQ(piped.size(), onDisk.size()) << Lines(piped);
  for (std::size_t i = 1; i < onDisk.size(); ++i) {
    EXPECT_EQ(piped[i - 1].member, onDisk[i].member);
    EXPECT_EQ(piped[i - 1].format, onDisk[i].format);
    EXPECT_EQ(piped[i - 1].size, onDisk[i].size);
  }
  EXPECT_EQ(piped.back().path, "outer.tar");
  EXPECT_FALSE(piped.back().hasMember);
  EXPECT_EQ(piped.back().container, "tar");
  EXPECT_EQ(piped.back().size, onDisk[0].size);
  EXPECT_EQ(piped.back().status, onDisk[0].status);
}

Bytes SampleBytes(const std::string& name) {
  std::ifstream in(std::string(FORMATPROBE_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream rule: the bytes of a pipe answer as a file of those bytes, whatever their length,
// the OMF sample (whose mark is in its last bytes) among them.
TEST(ScanStreams, AnswerAsAFileOfTheSameBytes) {
  const Bytes omf = SampleBytes("composition.omf");
  formatprobe_result sample;
  formatprobe_identify_memory(omf.data(), omf.size(), nullptr, &sample);
  EXPECT_STREQ(sample.name, "OMF");
  for (const Bytes& bytes : {omf, fixtures::Tiff(), Bytes(), fixtures::Zeros(70000)}) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::thread writer([&] {
      if (!bytes.empty()) {
        const ssize_t wrote = write(pipeEnds[1], bytes.data(), bytes.size());
        EXPECT_EQ(wrote, static_cast<ssize_t>(bytes.size()));
      }
      close(pipeEnds[1]);
    });
    const std::vector<Seen> seen = Drain(formatprobe_scan_open_fd(pipeEnds[0], nullptr, nullptr));
    writer.join();
    close(pipeEnds[0]);
    ASSERT_EQ(seen.size(), 1u);
    formatprobe_result expected;
    formatprobe_identify_memory(bytes.data(), bytes.size(), nullptr, &expected);
    EXPECT_EQ(seen[0].status, expected.status) << bytes.size() << " bytes";
    EXPECT_EQ(seen[0].row, expected.row) << bytes.size() << " bytes";
    EXPECT_EQ(seen[0].size, static_cast<long long>(bytes.size()));
    EXPECT_FALSE(seen[0].hasPath);
  }
}

// A FIFO named as a path, whose writer is slow: the scan waits for it and reads it to its end,
// as the command does, and its members with archives opened (its own record after them, as a
// stream's); the paths around it keep their order. One no process holds open is empty; one met in a
// walk is reported (MakeTree's).
TEST(ScanStreams, AFifoNamedAsAPathIsWaitedForAndRead) {
  TempDirectory scratch("formatprobe-scan-fifo");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("a.tif", fixtures::Tiff());
  scratch.Write("dot.png", fixtures::Png());
  const bool tar = Shell(scratch.Directory(), "tar cf dot.tar dot.png");
  const std::string fifo = scratch.Path("slow");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> paths = {scratch.Path("a.tif"), fifo, scratch.Path("a.tif")};
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  for (const unsigned flags : {0u, unsigned{FORMATPROBE_SCAN_ARCHIVES}}) {
    for (const unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE("flags " + std::to_string(flags) + ", jobs " + std::to_string(jobs));
      const bool members = flags != 0 && tar && formatprobe_scan_archives_supported(nullptr);
      std::ifstream in(scratch.Path(members ? "dot.tar" : "dot.png"), std::ios::binary);
      const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Held open for writing before the scan starts, written a little later.
      const int writing = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writing, 0);
      std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(write(writing, written.data(), written.size()),
                  static_cast<ssize_t>(written.size()));
        close(writing);
      });
      const formatprobe_scan_options options = Options(flags, 0, 0, jobs);
      const std::vector<Seen> seen =
          Drain(formatprobe_scan_open_paths(names.data(), names.size(), &options));
      writer.join();
      std::vector<std::string> got;
      for (const Seen& record : seen) {
        got.push_back(record.path.substr(scratch.Directory().size() + 1) + " " +
                      (record.hasMember ? record.member : "-") + " " +
                      formatprobe_status_name(record.status) + " " + record.format + " " +
                      record.container + record.error);
      }
      const std::vector<std::string> want =
          members ? std::vector<std::string>{"a.tif - named TIFF ", "slow dot.png named PNG ",
                                             "slow - unknown  tar", "a.tif - named TIFF "}
                  : std::vector<std::string>{"a.tif - named TIFF ", "slow - named PNG ",
                                             "a.tif - named TIFF "};
      EXPECT_EQ(got, want);
    }
  }
  // A writer that opens it only after the scan has begun (`producer > fifo &` racing the
  // scan): waited for, not taken for an empty FIFO. One that opens it and closes it without a
  // byte: empty. And none at all: empty, after the wait for one.
  std::ifstream in(scratch.Path("dot.png"), std::ios::binary);
  const Bytes png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const bool writes : {true, false}) {
    SCOPED_TRACE(writes ? "a late writer" : "a writer of nothing");
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Without blocking, so that a scan that gave up before it came fails this test rather
      // than leave it waiting for a reader: a FIFO opened for writing with none is ENXIO.
      int writing = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while ((writing = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
             errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(writing, 0) << "no reader waited for the writer";
      const int flags = fcntl(writing, F_GETFL);
      fcntl(writing, F_SETFL, flags & ~O_NONBLOCK);
      if (writes) {
        EXPECT_EQ(write(writing, png.data(), png.size()), static_cast<ssize_t>(png.size()));
      }
      close(writing);
    });
    const std::vector<Seen> alone = ScanPath(fifo, Options());
    late.join();
    ASSERT_EQ(alone.size(), 1u);
    if (writes) {
      EXPECT_EQ(alone[0].format, "PNG") << alone[0].Line();
    } else {
      EXPECT_EQ(alone[0].status, FORMATPROBE_EMPTY) << alone[0].Line();
    }
  }
  const std::vector<Seen> none = ScanPath(fifo, Options());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].status, FORMATPROBE_EMPTY) << none[0].Line();
}

TEST(ScanReaders, AnswerAsTheProbeOfTheReader) {
  const Bytes tiff = fixtures::Tiff();
  MemoryReader context{&tiff};
  const formatprobe_reader reader = {static_cast<long long>(tiff.size()), &context,
                                     MemoryReader::ReadAt};
  const std::vector<Seen> seen =
      Drain(formatprobe_scan_open_reader(&reader, "in/scan.tif", nullptr));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "in/scan.tif");
  EXPECT_EQ(seen[0].format, "TIFF");
  EXPECT_EQ(seen[0].pass, "extension");
}

TEST_F(NestedArchives, FromAReaderAsFromTheFile) {
  std::ifstream in(Outer(), std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MemoryReader context{&bytes};
  const formatprobe_reader reader = {static_cast<long long>(bytes.size()), &context,
                                     MemoryReader::ReadAt};
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  const std::vector<Seen> read = Drain(formatprobe_scan_open_reader(&reader, nullptr, &options));
  const std::vector<Seen> onDisk = ScanPath(Outer(), options);
  ASSERT_EQ(read.size(), onDisk.size()) << Lines(read);
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_FALSE(read[i].hasPath);
    EXPECT_EQ(read[i].member, onDisk[i].member);
    EXPECT_EQ(read[i].format, onDisk[i].format);
    EXPECT_EQ(read[i].size, onDisk[i].size);
    EXPECT_EQ(read[i].container, onDisk[i].container);
  }
}

// Writes a tar with Python's tarfile: members from a list of (name, bytes) given as Python, each
// name written as the bytes it stands for (a lone surrogate \udcXX as the byte XX).
bool PythonTar(const std::string& path, const std::string& members) {
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT,\n"
      "                 encoding='utf-8', errors='surrogateescape')\n"
      "for name, data in " +
      members +
      ":\n"
      "    i = tarfile.TarInfo(name); i.size = len(data)\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "t.close()\n";
  const std::string file = path + ".py";
  std::ofstream(file) << script;
  return std::system(("/usr/bin/python3 '" + file + "' '" + path + "'").c_str()) == 0;
}

TEST(ScanMembers, KeepTheirNamesAsStoredAndTheBasisOfTheNameProbed) {
  SKIP_WITHOUT_ARCHIVES();
  if (!Have("/usr/bin/python3")) GTEST_SKIP() << "Python is needed to write the tar";
  TempDirectory scratch("formatprobe-scan-names");
  ASSERT_TRUE(scratch.Made());
  const std::string tif = "b'II*\\x00\\x08\\x00\\x00\\x00' + bytes(64)";
  const std::string path = scratch.Path("names.tar");
  ASSERT_TRUE(PythonTar(path, "[('c:scan.tif#1', " + tif + "), ('new\\nline.tif', " + tif +
                                  "), ('ctl\\x01\\x7f.tif', " + tif + "), ('x' * 65536 + '.tif', " +
                                  tif + "), ('bad\\udcff\\udcc3.tif', " + tif + ")]"));
  const std::vector<Seen> all = ScanPath(path, Options(FORMATPROBE_SCAN_ARCHIVES));
  ASSERT_EQ(all.size(), 6u) << Lines(all);
  // The probe took the member's own name: its extension is "tif#1", not "tif".
  EXPECT_EQ(all[1].member, "c:scan.tif#1");
  EXPECT_EQ(all[1].extension, "tif#1");
  EXPECT_EQ(all[1].pass, "content");
  EXPECT_EQ(all[2].member, "new\nline.tif");
  EXPECT_EQ(all[3].member, "ctl\x01\x7f.tif");
  EXPECT_EQ(all[4].member.size(), 65540u);
  EXPECT_EQ(all[5].member, "bad\xff\xc3.tif") << "the bytes as stored, not valid UTF-8";
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].format, "TIFF") << i;
}

// A web archive's responses carry the status and the type their server declared, and whether
// that type is not the answer's; other records carry neither.
TEST(ScanMembers, OfWebArchivesCarryTheStatusAndTheDeclaredType) {
#ifndef FORMATPROBE_SCAN_HAVE_WEB
  GTEST_SKIP() << "built without the web-archive payload decoder";
#endif
  struct Case {
    const char* label;
    std::string body;
    const char* declared;  // the Content-Type field's value; NULL for none
    int status;
    bool mismatch;
  };
  const Bytes pngBytes = fixtures::Png();
  const std::string png(pngBytes.begin(), pngBytes.end());
  const std::vector<Case> cases = {
      {"its own type", png, "image/png", 200, false},
      {"with parameters and in capitals", png, " IMAGE/PNG ; q=1", 200, false},
      {"another type", png, "text/html; charset=utf-8", 200, true},
      {"a page that names nothing", "<html>gone</html>", "text/html", 404, false},
      {"no type declared", png, nullptr, 200, false},
  };
  std::string warc;
  for (const Case& c : cases) {
    std::string http = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
    if (c.declared != nullptr) http += std::string("Content-Type: ") + c.declared + "\r\n";
    http += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    warc += "WARC/1.1\r\nWARC-Type: response\r\nWARC-Target-URI: http://h/" + std::string(c.label) +
            "\r\nContent-Type: application/http\r\nContent-Length: " + std::to_string(http.size()) +
            "\r\n\r\n" + http + "\r\n\r\n";
  }
  warc +=
      "WARC/1.1\r\nWARC-Type: resource\r\nWARC-Target-URI: urn:dot.png\r\n"
      "Content-Type: image/png\r\nContent-Length: " +
      std::to_string(png.size()) + "\r\n\r\n" + png + "\r\n\r\n";
  TempDirectory scratch("formatprobe-scan-declared");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("crawl.warc", Bytes(warc.begin(), warc.end()));
  const std::vector<Seen> all =
      ScanPath(scratch.Path("crawl.warc"), Options(FORMATPROBE_SCAN_ARCHIVES));
  ASSERT_EQ(all.size(), cases.size() + 2) << Lines(all);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Seen& seen = all[i + 1];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(seen.member, std::string("http://h/") + c.label);
    EXPECT_EQ(seen.httpStatus, c.status);
    EXPECT_EQ(seen.hasDeclaredType, c.declared != nullptr);
    if (c.declared != nullptr) {
      // As declared, the spaces around the field's value aside.
      EXPECT_EQ(seen.declaredType, std::string(c.declared).substr(c.declared[0] == ' ' ? 1 : 0));
    }
    EXPECT_EQ(seen.declaredMismatch, c.mismatch);
  }
  EXPECT_EQ(all[1].format, "PNG");
  // A resource record is no HTTP response: no status, no declared type.
  EXPECT_EQ(all.back().format, "PNG");
  EXPECT_EQ(all.back().httpStatus, 0);
  EXPECT_FALSE(all.back().hasDeclaredType);
}

// Memory that runs out in an archive ends that archive with a record saying so; the files after
// it are still scanned.
TEST(ScanMembers, OutOfMemoryEndsTheArchiveNotTheScan) {
  SKIP_WITHOUT_ARCHIVES();
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer owns the allocator";
  if (!Have("/usr/bin/python3")) GTEST_SKIP() << "Python is needed to write the tar";
  TempDirectory scratch("formatprobe-scan-memory");
  ASSERT_TRUE(scratch.Made());
  const std::string tif = "b'II*\\x00\\x08\\x00\\x00\\x00' + bytes(64)";
  const std::string path = scratch.Path("long.tar");
  // A member whose name takes 100 KB: storing it fails.
  ASSERT_TRUE(PythonTar(path, "[('a.tif', " + tif + "), ('x' * 100000 + '.tif', " + tif +
                                  "), ('b.tif', " + tif + ")]"));
  const std::string after = scratch.Write("after.tif", fixtures::Tiff());
  const char* paths[] = {path.c_str(), after.c_str()};
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  formatprobe_scan* scan = formatprobe_scan_open_paths(paths, 2, &options);
  ASSERT_NE(scan, nullptr);
  std::vector<formatprobe_scan_record> records(16);
  std::vector<Seen> all;
  {
    const failing_allocations::Failing failing(NameSized);
    for (std::size_t count; (count = formatprobe_scan_next(scan, records.data(), 16)) > 0;) {
      for (std::size_t i = 0; i < count; ++i) all.push_back(Copy(records[i]));
    }
  }
  formatprobe_scan_close(scan);
  ASSERT_EQ(all.size(), 4u) << Lines(all);
  EXPECT_EQ(all[1].member, "a.tif");
  EXPECT_EQ(all[2].path, path);
  EXPECT_FALSE(all[2].hasMember);
  EXPECT_EQ(all[2].error, "out of memory: the archive was read no further");
  EXPECT_EQ(all[3].path, after);
  EXPECT_EQ(all[3].format, "TIFF");
}

struct Fault {
  std::string label;
  std::string make;       // a shell command run in the scratch directory, making bad.*
  std::string file;       // the archive it makes
  std::string reason;     // part of the reason some record gives
  std::size_t goodFirst;  // error-free records that come first (the archive's own included)
};

std::vector<Fault> Faults() {
  return {
      {"truncated tar", "tar cf full.tar a.tif b.png big.bin && head -c 25000 full.tar > bad.tar",
       "bad.tar", "runcated", 3},
      {"truncated zip member",
       "zip -q full.zip a.tif b.png big.bin && head -c 9000 full.zip > bad.zip", "bad.zip", "", 3},
      {"truncated gzip", "tar czf full.tgz a.tif b.png big.bin && head -c 20000 full.tgz > bad.tgz",
       "bad.tgz", "truncated gzip", 2},
      {"truncated inner zip",
       "zip -q inner.zip a.tif big.bin && head -c 6000 inner.zip > cut.zip && "
       "tar cf bad.tar b.png cut.zip a.tif",
       "bad.tar", "truncated: the compressed data ends early", 2},
  };
}

// `size` bytes that no compressor shrinks, beginning with an "N" that starts no format's mark.
Bytes Incompressible(std::size_t size) {
  Bytes bytes(size);
  unsigned long long state = 88172645463325252ull;
  for (unsigned char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<unsigned char>(state);
  }
  bytes[0] = 'N';
  return bytes;
}

class ScanFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(ScanFaults, EndOneArchiveWithAReasonAndLeaveNoDescriptorOpen) {
  SKIP_WITHOUT_ARCHIVES();
  if (!Have("zip") || !Have("tar")) GTEST_SKIP() << "zip and tar are needed";
  const Fault& c = GetParam();
  TempDirectory scratch("formatprobe-scan-fault");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("a.tif", fixtures::Tiff());
  scratch.Write("b.png", fixtures::Png());
  // Bytes no compressor shrinks, so that a cut falls inside them.
  const Bytes big = Incompressible(40000);
  scratch.Write("big.bin", big);
  ASSERT_TRUE(Shell(scratch.Directory(), c.make)) << c.make;
  const std::string after = scratch.Write("after.tif", fixtures::Tiff());
  const std::string bad = scratch.Path(c.file);
  const char* paths[] = {bad.c_str(), after.c_str()};
  const int descriptors = OpenDescriptorCount();
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  const std::vector<Seen> all = Drain(formatprobe_scan_open_paths(paths, 2, &options), 3);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  ASSERT_GE(all.size(), 2u);
  std::size_t good = 0;
  while (good < all.size() && all[good].error.empty()) ++good;
  EXPECT_GE(good, c.goodFirst) << Lines(all);
  bool reasoned = false;
  for (const Seen& seen : all) {
    if (seen.status == FORMATPROBE_UNREADABLE) {
      EXPECT_FALSE(seen.error.empty()) << seen.Line();
      EXPECT_EQ(seen.error.find('\n'), std::string::npos) << seen.Line();
      reasoned = reasoned || seen.error.find(c.reason) != std::string::npos;
    }
  }
  EXPECT_TRUE(reasoned) << Lines(all);
  // The scan goes on: the file after the archive is there, last, as named.
  EXPECT_EQ(all.back().path, after);
  EXPECT_EQ(all.back().format, "TIFF");
}

INSTANTIATE_TEST_SUITE_P(Made, ScanFaults, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

// Every record of a scan of `bytes` arriving on a pipe named `name`.
std::vector<Seen> ScanPipe(const Bytes& bytes, const char* name,
                           const formatprobe_scan_options& options) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {};
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = write(pipeEnds[1], bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(pipeEnds[1]);
  });
  std::vector<Seen> all = Drain(formatprobe_scan_open_fd(pipeEnds[0], name, &options));
  writer.join();
  close(pipeEnds[0]);
  return all;
}

// A gzip stream whose trailer does not match its data, arriving on a pipe or inside an archive,
// is an error record, as a gzip file on disk is; the member read before the fault is kept.
struct GzipTrailerFault {
  std::string label;
  int offsetFromEnd;  // of the changed bytes: 8 the CRC, 4 the length
  std::string reason;
  bool nested;  // inside a tar, followed by a TIFF; else the tgz alone on a pipe
};

void PrintTo(const GzipTrailerFault& c, std::ostream* out) { *out << c.label; }

class GzipTrailerFaults : public ::testing::TestWithParam<GzipTrailerFault> {};

TEST_P(GzipTrailerFaults, AreErrorRecordsAndKeepWhatCameBefore) {
  SKIP_WITHOUT_ARCHIVES();
  if (!Have("tar") || !Have("gzip")) GTEST_SKIP() << "tar and gzip are needed";
  const GzipTrailerFault& c = GetParam();
  TempDirectory scratch("formatprobe-scan-gzip-trailer");
  ASSERT_TRUE(scratch.Made());
  scratch.Write("scan.tif", fixtures::Tiff());
  scratch.Write("after.tif", fixtures::Tiff());
  const Bytes noise = Incompressible(200000);
  scratch.Write("noise.bin", noise);
  const std::string change =
      "s=$(stat -c %s two.tgz) && printf 'XX' | dd of=two.tgz bs=1 seek=$((s - " +
      std::to_string(c.offsetFromEnd) + ")) conv=notrunc";
  ASSERT_TRUE(Shell(scratch.Directory(), "tar czf two.tgz scan.tif noise.bin && " + change +
                                             " && tar cf outer.tar two.tgz after.tif"));
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  std::ifstream in(scratch.Path(c.nested ? "outer.tar" : "two.tgz"), std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<Seen> all = ScanPipe(bytes, c.nested ? "outer.tar" : "two.tgz", options);
  ASSERT_FALSE(all.empty());
  const std::string first = c.nested ? "two.tgz#scan.tif" : "scan.tif";
  EXPECT_EQ(all[0].member, first) << Lines(all);
  EXPECT_EQ(all[0].format, "TIFF") << Lines(all);
  bool said = false;
  for (const Seen& seen : all) said = said || seen.error.find(c.reason) != std::string::npos;
  EXPECT_TRUE(said) << Lines(all);
  if (c.nested) {
    // The outer archive goes on past the inner one.
    bool after = false;
    for (const Seen& seen : all)
      after = after || (seen.member == "after.tif" && seen.format == "TIFF");
    EXPECT_TRUE(after) << Lines(all);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Made, GzipTrailerFaults,
    ::testing::Values(GzipTrailerFault{"CRC on a pipe", 8, "gzip CRC mismatch", false},
                      GzipTrailerFault{"length on a pipe", 4, "gzip length mismatch", false},
                      GzipTrailerFault{"CRC inside a tar", 8, "gzip CRC mismatch", true},
                      GzipTrailerFault{"length inside a tar", 4, "gzip length mismatch", true}),
    [](const ::testing::TestParamInfo<GzipTrailerFault>& info) {
      return test_names::FromLabel(info.param.label);
    });

// A gzip file of a gzip member of 1.2 GiB of one repeated byte: 16 KB that inflate past the
// floor of the inflation limit, and past 10,000 times their size. The inner member is built by
// hand (gzip would take seconds to write it), the outer by gzip.
std::string NestedGzipBomb(const TempDirectory& scratch) {
  const unsigned long long run = 1200ull << 20;
  scratch.Write("inner.gz",
                hostile::Gzip(hostile::DeflatedRun(run, 'A'), static_cast<std::uint32_t>(run)));
  if (!Shell(scratch.Directory(), "gzip -c inner.gz > bomb.gz")) return std::string();
  return scratch.Path("bomb.gz");
}

TEST(ScanInflation, EndsABombByDefaultAndTheScanGoesOn) {
  SKIP_WITHOUT_ARCHIVES();
  if (!Have("gzip")) GTEST_SKIP() << "gzip is needed";
  TempDirectory scratch("formatprobe-scan-bomb");
  ASSERT_TRUE(scratch.Made());
  const std::string bomb = NestedGzipBomb(scratch);
  ASSERT_FALSE(bomb.empty());
  const std::string after = scratch.Write("after.tif", fixtures::Tiff());
  const char* paths[] = {bomb.c_str(), after.c_str()};
  formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  EXPECT_EQ(options.max_inflation_ratio, FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO);
  const std::vector<Seen> stopped = Drain(formatprobe_scan_open_paths(paths, 2, &options));
  bool said = false;
  for (const Seen& seen : stopped) {
    if (seen.error.find("stopped as a likely decompression bomb") == std::string::npos) continue;
    said = true;
    EXPECT_EQ(seen.status, FORMATPROBE_UNREADABLE) << seen.Line();
    EXPECT_LE(seen.size, FORMATPROBE_SCAN_INFLATION_FLOOR + (4 << 20)) << seen.Line();
  }
  EXPECT_TRUE(said) << Lines(stopped);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back().path, after);
  EXPECT_EQ(stopped.back().format, "TIFF");
  // 0 lifts the limit: the member is read to its end.
  options.max_inflation_ratio = 0;
  const std::vector<Seen> whole = ScanPath(bomb, options);
  long long largest = 0;
  for (const Seen& seen : whole) {
    EXPECT_EQ(seen.error.find("decompression bomb"), std::string::npos) << seen.Line();
    if (seen.hasMember) largest = std::max(largest, seen.size);
  }
  EXPECT_EQ(largest, 1200ll << 20) << Lines(whole);
}

TEST(ScanInflation, ReadsAZipOfHundredsOfMegabytesOfZerosWhole) {
  SKIP_WITHOUT_ARCHIVES();
  if (!Have("zip")) GTEST_SKIP() << "zip is needed";
  TempDirectory scratch("formatprobe-scan-zeros");
  ASSERT_TRUE(scratch.Made());
  // 300 MB of zeros deflate a thousandfold, to 300 KB.
  ASSERT_TRUE(Shell(scratch.Directory(), "head -c 300000000 /dev/zero | zip -q zeros.zip -"));
  const std::vector<Seen> all =
      ScanPath(scratch.Path("zeros.zip"), Options(FORMATPROBE_SCAN_ARCHIVES));
  ASSERT_EQ(all.size(), 2u) << Lines(all);
  EXPECT_EQ(all[1].member, "-");
  EXPECT_EQ(all[1].error, "");
  EXPECT_EQ(all[1].size, 300000000);
}

// The resident memory of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(ScanMemory, StaysBoundedWhateverTheMemberCount) {
  SKIP_WITHOUT_ARCHIVES();
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  if (!Have("/usr/bin/python3")) GTEST_SKIP() << "Python is needed to write the tar";
  TempDirectory scratch("formatprobe-scan-many");
  ASSERT_TRUE(scratch.Made());
  // 300,000 empty members with long names: held as records, well over 100 MiB.
  const std::string path = scratch.Path("many.tar");
  ASSERT_TRUE(PythonTar(path, "(('member-%07d-' % i + 'n' * 300, b'') for i in range(300000))"));
  const formatprobe_scan_options options = Options(FORMATPROBE_SCAN_ARCHIVES);
  formatprobe_scan* scan = formatprobe_scan_open_path(path.c_str(), &options);
  ASSERT_NE(scan, nullptr);
  std::vector<formatprobe_scan_record> records(256);
  std::size_t count;
  std::size_t total = 0;
  long start = -1;
  long peak = 0;
  while ((count = formatprobe_scan_next(scan, records.data(), records.size())) > 0) {
    total += count;
    if (start < 0 && total > 10000) start = ResidentKiB();
    peak = std::max(peak, ResidentKiB());
  }
  formatprobe_scan_close(scan);
  EXPECT_EQ(total, 300001u);
  EXPECT_LT(peak - start, 16 * 1024) << "KiB grown over the scan";
}

}  // namespace

namespace {

// A web archive's responses whose declared types are those servers send: an alias of the
// answer's MIME type (nginx declares BMP as image/x-ms-bmp) is no mismatch, another type is.
TEST(ScanMimeAliases, ADeclaredAliasIsNoMismatch) {
  const std::string bmp(reinterpret_cast<const char*>(fixtures::Bmp().data()),
                        fixtures::Bmp().size());
  const struct {
    const char* declared;
    bool mismatch;
  } cases[] = {
      {"image/bmp", false},           {"image/x-ms-bmp", false}, {"IMAGE/X-MS-BMP; q=1", false},
      {"image/x-windows-bmp", false}, {"image/png", true},       {"image/x-ms-bmpx", true},
  };
  std::string warc;
  for (const auto& c : cases) {
    const std::string block = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.declared +
                              "\r\nContent-Length: " + std::to_string(bmp.size()) + "\r\n\r\n" +
                              bmp;
    warc += "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://h/" +
            std::string(c.declared) +
            ".bmp\r\nContent-Type: application/http; msgtype=response\r\nContent-Length: " +
            std::to_string(block.size()) + "\r\n\r\n" + block + "\r\n\r\n";
  }
  TempDirectory scratch("formatprobe-scan-aliases");
  ASSERT_TRUE(scratch.Made());
  const std::string path = scratch.Write("crawl.warc", fixtures::Text(warc));
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags |= FORMATPROBE_SCAN_ARCHIVES;
  formatprobe_scan* scan = formatprobe_scan_open_path(path.c_str(), &options);
  ASSERT_NE(scan, nullptr);
  formatprobe_scan_record records[16];
  const std::size_t count = formatprobe_scan_next(scan, records, 16);
  ASSERT_EQ(count, 1 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const formatprobe_scan_record& record = records[i + 1];
    ASSERT_STREQ(record.format, "BMP") << cases[i].declared;
    EXPECT_EQ(record.declared_mismatch, cases[i].mismatch) << cases[i].declared;
  }
  formatprobe_scan_close(scan);
}

// The table's rows are the format table's MIME types, each alias another type, and the list is
// reachable through the C API, whatever the case of the type asked for.
TEST(ScanMimeAliases, AreOfTheFormatTablesTypes) {
  int withAliases = 0;
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format* format = formatprobe_format_at(i);
    if (format->mime_type == nullptr) continue;
    const char* const* aliases = formatprobe_scan_mime_aliases(format->mime_type);
    ASSERT_NE(aliases, nullptr);
    if (aliases[0] != nullptr) ++withAliases;
    for (const char* const* alias = aliases; *alias != nullptr; ++alias) {
      EXPECT_STRCASENE(*alias, format->mime_type);
    }
  }
  EXPECT_GE(withAliases, 10);
  const char* const* bmp = formatprobe_scan_mime_aliases("Image/BMP");
  bool found = false;
  for (const char* const* alias = bmp; *alias != nullptr; ++alias) {
    found = found || std::string(*alias) == "image/x-ms-bmp";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(formatprobe_scan_mime_aliases("text/html")[0], nullptr);
  EXPECT_EQ(formatprobe_scan_mime_aliases(nullptr)[0], nullptr);
}

}  // namespace

// The layouts of the header before formatprobe_scan_options had its size: what a program built
// then passes and allocates.
struct OlderOptions {
  unsigned flags;
  int depth;
  long long archive_byte_limit;
  unsigned jobs;
  long long max_inflation_ratio;
  unsigned hashes;
};
constexpr std::size_t kOlderRecordSize = offsetof(formatprobe_scan_record, offset);

// Two pages of which the second cannot be touched: an object placed to end at the first
// page's end faults at the first byte read or written past it.
class GuardedPage {
 public:
  GuardedPage() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* block =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(block);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  bool Made() const { return base_ != nullptr; }
  // `size` bytes that end where the page ends, filled with `fill`.
  void* End(std::size_t size, unsigned char fill = 0xa5) {
    std::memset(base_, fill, page_);
    return base_ + page_ - size;
  }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
};

TEST(ScanOptionsSize, AProgramBuiltAgainstTheOlderHeaderKeepsWorking) {
  SKIP_WITHOUT_ARCHIVES();
  TempDirectory scratch("formatprobe-scan-older");
  ASSERT_TRUE(scratch.Made());
  ASSERT_EQ(mkdir(scratch.Path("in").c_str(), 0755), 0);
  scratch.Write("in/scan.tif", fixtures::Tiff());
  ASSERT_TRUE(Shell(scratch.Path("in"), "zip -q ../held.zip scan.tif"));
  GuardedPage optionsPage;
  GuardedPage recordsPage;
  ASSERT_TRUE(optionsPage.Made() && recordsPage.Made());
  // The older symbol writes the older structure and nothing past it.
  auto* older = static_cast<OlderOptions*>(optionsPage.End(sizeof(OlderOptions)));
  (formatprobe_scan_options_init)(reinterpret_cast<formatprobe_scan_options*>(older));
  EXPECT_EQ(older->flags, 0u);
  EXPECT_EQ(older->depth, FORMATPROBE_SCAN_DEFAULT_DEPTH);
  EXPECT_EQ(older->jobs, 1u);
  EXPECT_EQ(older->max_inflation_ratio, FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO);
  older->flags = FORMATPROBE_SCAN_ARCHIVES;
  const std::string zip = scratch.Path("held.zip");
  formatprobe_scan* scan = formatprobe_scan_open_path(
      zip.c_str(), reinterpret_cast<const formatprobe_scan_options*>(older));
  ASSERT_NE(scan, nullptr);
  // Records of the older size, the last of them at the end of the page.
  auto* records = static_cast<unsigned char*>(recordsPage.End(2 * kOlderRecordSize));
  ASSERT_EQ(formatprobe_scan_next(scan, reinterpret_cast<formatprobe_scan_record*>(records), 2),
            2u);
  const auto* archive = reinterpret_cast<const formatprobe_scan_record*>(records);
  const auto* member = reinterpret_cast<const formatprobe_scan_record*>(records + kOlderRecordSize);
  EXPECT_STREQ(archive->container, "zip");
  ASSERT_NE(member->member, nullptr);
  EXPECT_EQ(std::string(member->member, member->member_length), "scan.tif");
  EXPECT_STREQ(member->format, "TIFF");
  formatprobe_scan_close(scan);
}

TEST(ScanOptionsSize, TheLibraryReadsAndWritesNoMoreThanTheSizesSay) {
  GuardedPage optionsPage;
  GuardedPage recordsPage;
  ASSERT_TRUE(optionsPage.Made() && recordsPage.Made());
  // A structure that ends before record_size: its fields are read, the rest defaulted, and
  // records of the older size are written.
  // It is placed on its alignment, so that the bytes past it and up to the page's end are as
  // few as the alignment leaves: they must be left as they were.
  const std::size_t shorter = offsetof(formatprobe_scan_options, record_size);
  const std::size_t alignment = alignof(formatprobe_scan_options);
  const std::size_t placed = (shorter + alignment - 1) / alignment * alignment;
  auto* bytes = static_cast<unsigned char*>(optionsPage.End(placed));
  auto* options = reinterpret_cast<formatprobe_scan_options*>(bytes);
  formatprobe_scan_options_init_sized(options, shorter, sizeof(formatprobe_scan_record));
  for (std::size_t i = shorter; i < placed; ++i) EXPECT_EQ(bytes[i], 0xa5) << i;
  EXPECT_EQ(options->size, shorter);
  EXPECT_EQ(options->jobs, 1u);
  options->flags = FORMATPROBE_SCAN_NO_DEREFERENCE;
  formatprobe_scan* scan = formatprobe_scan_open_path(FORMATPROBE_SAMPLES_DIR "/scan.tif", options);
  ASSERT_NE(scan, nullptr);
  auto* record = static_cast<formatprobe_scan_record*>(recordsPage.End(kOlderRecordSize));
  ASSERT_EQ(formatprobe_scan_next(scan, record, 1), 1u);
  EXPECT_STREQ(record->format, "TIFF");
  formatprobe_scan_close(scan);

  // A whole structure whose records are the older size: the reason is not written.
  formatprobe_scan_options whole;
  formatprobe_scan_options_init(&whole);
  EXPECT_EQ(whole.size, sizeof whole);
  EXPECT_EQ(whole.record_size, sizeof(formatprobe_scan_record));
  whole.record_size = static_cast<unsigned>(kOlderRecordSize);
  scan = formatprobe_scan_open_path(FORMATPROBE_SAMPLES_DIR "/scan.tif", &whole);
  ASSERT_NE(scan, nullptr);
  record = static_cast<formatprobe_scan_record*>(recordsPage.End(kOlderRecordSize));
  ASSERT_EQ(formatprobe_scan_next(scan, record, 1), 1u);
  EXPECT_STREQ(record->format, "TIFF");
  formatprobe_scan_close(scan);

  // A caller's structure larger than the library's: the library's part set, the rest zero.
  std::vector<unsigned char> larger(sizeof(formatprobe_scan_options) + 64, 0xa5);
  auto* grown = reinterpret_cast<formatprobe_scan_options*>(larger.data());
  formatprobe_scan_options_init_sized(grown, larger.size(), sizeof(formatprobe_scan_record) + 16);
  EXPECT_EQ(grown->size, sizeof(formatprobe_scan_options));
  EXPECT_EQ(grown->record_size, sizeof(formatprobe_scan_record));
  for (std::size_t i = sizeof(formatprobe_scan_options); i < larger.size(); ++i) {
    EXPECT_EQ(larger[i], 0u) << i;
  }
}

// Every record of a scan as path, reason word and error, one line each.
std::string Reasons(formatprobe_scan* scan, const std::string& root) {
  std::string text;
  formatprobe_scan_record records[16];
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records, 16)) > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      std::string path = records[i].path != nullptr ? records[i].path : "(none)";
      if (path.rfind(root, 0) == 0) path = path.substr(root.size());
      text += path + " " + formatprobe_scan_reason_name(records[i].reason) + " " +
              (records[i].error != nullptr ? records[i].error
                                           : formatprobe_status_name(records[i].status)) +
              "\n";
    }
  }
  formatprobe_scan_close(scan);
  return text;
}

TEST(ScanReasons, SayWhyARecordIsNotAProbesAnswer) {
  TempDirectory scratch("formatprobe-scan-reasons");
  ASSERT_TRUE(scratch.Made());
  std::system(
      ("mkdir -p '" + scratch.Path("t/d/e") + "' '" + scratch.Path("t/locked") + "'").c_str());
  scratch.Write("t/d/e/scan.tif", fixtures::Tiff());
  symlink("d", scratch.Path("t/to-d").c_str());
  symlink("d/e/scan.tif", scratch.Path("t/to-tif").c_str());
  symlink("..", scratch.Path("t/d/up").c_str());
  mkfifo(scratch.Path("t/fifo").c_str(), 0600);
  chmod(scratch.Path("t/locked").c_str(), 0);
  const bool privileged = access(scratch.Path("t/locked").c_str(), R_OK) == 0;
  const std::string root = scratch.Directory() + "/";
  const std::string tree = scratch.Path("t");
  formatprobe_scan_options options = Options();
  std::string expected = std::string("t/d/e/scan.tif  named\n") +
                         "t/d/up directory_link symbolic link to a directory, not followed\n" +
                         "t/fifo not_regular not a regular file (FIFO), not probed\n";
  if (!privileged) {
    expected += "t/locked folder_not_listed cannot list the directory: Permission denied\n";
  }
  expected +=
      "t/to-d directory_link symbolic link to a directory, not followed\n"
      "t/to-tif  named\n";
  EXPECT_EQ(Reasons(formatprobe_scan_open_path(tree.c_str(), &options), root), expected);

  options.flags = FORMATPROBE_SCAN_NO_DEREFERENCE;
  const std::string link = scratch.Path("t/to-tif");
  EXPECT_EQ(Reasons(formatprobe_scan_open_path(link.c_str(), &options), root),
            "t/to-tif link_not_followed symbolic link, not followed\n");

  // Without recursion, a directory named is one record; a file named is probed as ever.
  options.flags = FORMATPROBE_SCAN_NO_RECURSION;
  const std::string file = scratch.Path("t/d/e/scan.tif");
  const char* both[] = {tree.c_str(), file.c_str()};
  EXPECT_EQ(Reasons(formatprobe_scan_open_paths(both, 2, &options), root),
            "t directory directory, not walked\nt/d/e/scan.tif  named\n");

  // Following links: each directory is walked once, by the first way in; the loop back up and
  // the second way into d are said, not walked.
  options.flags = FORMATPROBE_SCAN_FOLLOW_LINKS;
  expected = std::string("t/d/e/scan.tif  named\n") +
             "t/d/up walked_already directory walked already, not walked again\n" +
             "t/fifo not_regular not a regular file (FIFO), not probed\n";
  if (!privileged) {
    expected += "t/locked folder_not_listed cannot list the directory: Permission denied\n";
  }
  expected +=
      "t/to-d walked_already directory walked already, not walked again\n"
      "t/to-tif  named\n";
  EXPECT_EQ(Reasons(formatprobe_scan_open_path(tree.c_str(), &options), root), expected);
  chmod(scratch.Path("t/locked").c_str(), 0700);

  EXPECT_STREQ(formatprobe_scan_reason_name(FORMATPROBE_SCAN_REASON_NONE), "");
  EXPECT_EQ(formatprobe_scan_reason_name(FORMATPROBE_SCAN_REASON_COUNT), nullptr);
  EXPECT_EQ(formatprobe_scan_reason_name(-1), nullptr);
}

// A feed of the paths of a list, one by one; `flushEvery` paths it first says it has none at
// hand, and records how many records the scan had handed out by then.
struct ListFeed {
  std::vector<std::string> paths;
  std::size_t next = 0;
  std::size_t flushEvery = 0;
  bool flushed = false;
  std::size_t handedOut = 0;  // kept up to date by the test's loop
  std::vector<std::size_t> handedOutAtFlush;
  int calls = 0;

  static int Feed(void* context, const char** path) {
    ListFeed& feed = *static_cast<ListFeed*>(context);
    ++feed.calls;
    if (feed.next == feed.paths.size()) return FORMATPROBE_SCAN_FEED_END;
    if (feed.flushEvery != 0 && feed.next % feed.flushEvery == 0 && feed.next > 0 &&
        !feed.flushed) {
      feed.flushed = true;
      feed.handedOutAtFlush.push_back(feed.handedOut);
      return FORMATPROBE_SCAN_FEED_FLUSH;
    }
    feed.flushed = false;
    *path = feed.paths[feed.next++].c_str();
    return FORMATPROBE_SCAN_FEED_PATH;
  }
};

TEST(ScanFeed, TakesPathsAsTheyComeInTheirOrderAsAListWould) {
  TempDirectory scratch("formatprobe-scan-feed");
  ASSERT_TRUE(scratch.Made());
  MakeTree(scratch);
  const std::string tif = scratch.Write("b.tif", fixtures::Tiff());
  ListFeed feed;
  feed.paths = {tif, scratch.Path("t"), scratch.Path("missing"), tif};
  std::vector<const char*> list;
  for (const std::string& path : feed.paths) list.push_back(path.c_str());
  for (const unsigned jobs : {1u, 4u}) {
    const formatprobe_scan_options options = Options(0, 0, 0, jobs);
    const std::string fromList =
        Lines(Drain(formatprobe_scan_open_paths(list.data(), list.size(), &options), 5));
    feed.next = 0;
    EXPECT_EQ(Lines(Drain(formatprobe_scan_open_feed(&ListFeed::Feed, &feed, &options), 5)),
              fromList);
  }
  EXPECT_EQ(formatprobe_scan_open_feed(nullptr, nullptr, nullptr), nullptr);
}

TEST(ScanFeed, HandsOutWhatItHoldsWhenTheFeedHasNothingAtHand) {
  ListFeed feed;
  for (int i = 0; i < 10; ++i) feed.paths.push_back(FORMATPROBE_SAMPLES_DIR "/scan.tif");
  feed.flushEvery = 3;
  const formatprobe_scan_options options = Options();
  formatprobe_scan* scan = formatprobe_scan_open_feed(&ListFeed::Feed, &feed, &options);
  ASSERT_NE(scan, nullptr);
  formatprobe_scan_record records[64];
  std::size_t count;
  std::vector<std::size_t> calls;
  while ((count = formatprobe_scan_next(scan, records, 64)) > 0) {
    feed.handedOut += count;
    calls.push_back(count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_STREQ(records[i].format, "TIFF");
  }
  formatprobe_scan_close(scan);
  EXPECT_EQ(feed.handedOut, 10u);
  // Each flush (after 3, 6 and 9 paths) ends a call of formatprobe_scan_next with the records
  // of the paths before it, and the feed is asked again only in the next call: when it flushed,
  // everything fed before the last flush had been handed out.
  EXPECT_EQ(calls, (std::vector<std::size_t>{3, 3, 3, 1}));
  EXPECT_EQ(feed.handedOutAtFlush, (std::vector<std::size_t>{0, 3, 6}));
}
