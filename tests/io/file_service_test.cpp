// The POSIX file service on real files: what it opens, the counts and positions its reads and
// seeks answer, and that it leaves no descriptor behind.
#include "io/file_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;

// Since 31 shares no factor with the prime 251, any 251 consecutive bytes are all different. The
// pattern repeats only every 251 bytes, so data taken from an offset wrong by 512 or 2048 cannot
// match. Byte 0 is 7, byte 1 is 38, byte 8 is 255 % 251 = 4.
Bytes Pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 31 + 7) % 251);
  return b;
}

// Checks no bounds: `from + count` must not pass the end of `bytes`, so callers pass counts
// already clamped to the file's size.
Bytes Slice(const Bytes& bytes, long long from, long long count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

class FileService : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without its directory.
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }

  std::string Write(const std::string& name, const Bytes& bytes) { return dir_.Write(name, bytes); }
  std::string Fifo(const std::string& name) {
    const std::string path = dir_.Path(name);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // The caller owns the handle and must pass it to BClose. The path is expected to be accepted
  // even when empty, so a null answer comes from BOpenFile.
  static BFileHandle* Open(const std::string& name, long mode = kOpenForReading) {
    XPPath path;
    EXPECT_TRUE(path.SetPath(name.c_str()));
    return BOpenFile(path, mode);
  }

  TempDirectory dir_;
};

TEST_F(FileService, OpensOnlyReadableFilesInReadMode) {
  const std::string file = Write("f", Pattern(10));
  // Taken after the file is written, so that a descriptor left by any of the refused opens below
  // shows as a difference.
  const std::set<int> before = OpenDescriptors();
  for (long mode : {0L, 1L, 3L, -2L}) EXPECT_EQ(Open(file, mode), nullptr) << mode;
  EXPECT_EQ(Open(dir_.Path("missing")), nullptr);
  EXPECT_EQ(Open(dir_.Directory()), nullptr);
  EXPECT_EQ(Open(""), nullptr);
  EXPECT_EQ(OpenDescriptors(), before);

  // The same file opens in reading mode, so the refusals above were due to the mode and not to the
  // file.
  BFileHandle* handle = Open(file);
  ASSERT_NE(handle, nullptr);
  BClose(handle);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileService, DescriptorIsCloseOnExecAndClosedByBClose) {
  const std::string file = Write("f", Pattern(10));
  const std::set<int> before = OpenDescriptors();
  BFileHandle* handle = Open(file);
  ASSERT_NE(handle, nullptr);
  std::set<int> added = OpenDescriptors();
  // Removing what was open before leaves the handle's own descriptor; the size check must come
  // before `*added.begin()`, which needs a non-empty set.
  for (int fd : before) added.erase(fd);
  ASSERT_EQ(added.size(), 1u);
  const int flags = fcntl(*added.begin(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  BClose(handle);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The probe's own sequence: prime 512, grow by 14, read the tail and come back, read on to the
// end. Sizes on both sides of the service's 2048-byte read-ahead.
class ProbeSequence : public FileService, public ::testing::WithParamInterface<long long> {};

TEST_P(ProbeSequence, CountsAndPositionsAreThoseOfAPlainFile) {
  const long long size = GetParam();
  const Bytes bytes = Pattern(static_cast<std::size_t>(size));
  BFileHandle* f = Open(Write("f", bytes));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(BFileSize64(f), size);

  unsigned char buffer[4096];
  // The two clamped counts give the position: size 100 primes 100 and grows by 0, 525 gives 512
  // and 13, and 526 is the smallest size that fills both reads.
  const long long primed = std::min(512LL, size);
  ASSERT_EQ(BRead(f, buffer, 512), primed);
  EXPECT_EQ(Bytes(buffer, buffer + primed), Slice(bytes, 0, primed));
  // The position must count the bytes handed out, not the further ones the service may have read
  // ahead.
  EXPECT_EQ(BSeek64(f, 0, kSeekFromCurrent), primed);

  const long long grown = std::min(14LL, size - primed);
  ASSERT_EQ(BRead(f, buffer, 14), grown);
  EXPECT_EQ(Bytes(buffer, buffer + grown), Slice(bytes, primed, grown));
  long long position = primed + grown;

  // Failing seeks answer negative and leave the position alone.
  EXPECT_LT(BSeek64(f, -1, kSeekFromStart), 0);
  // Both this offset and the next one aim at byte -1, the nearest target that has to be refused.
  EXPECT_LT(BSeek64(f, -(position + 1), kSeekFromCurrent), 0);
  EXPECT_LT(BSeek64(f, -(size + 1), kSeekFromEnd), 0);
  EXPECT_LT(BSeek64(f, 0, 3), 0);
  EXPECT_EQ(BSeek64(f, 0, kSeekFromCurrent), position);

  // A shorter file has no 24-byte tail, and the seek would land before its start. The second pass
  // begins where the first one's restoring seek left the handle.
  if (size >= 24) {
    for (int twice = 0; twice < 2; ++twice) {
      const long long saved = BSeek64(f, 0, kSeekFromCurrent);
      ASSERT_EQ(saved, position);
      ASSERT_EQ(BSeek64(f, -24, kSeekFromEnd), size - 24);
      ASSERT_EQ(BRead(f, buffer, 24), 24);
      EXPECT_EQ(Bytes(buffer, buffer + 24), Slice(bytes, size - 24, 24));
      ASSERT_EQ(BSeek64(f, saved, kSeekFromStart), saved);
    }
  }

  // On to the end in odd-sized pieces; then 0, and 0 again.
  Bytes rest;
  // A read error also ends this loop, but then `rest` is too short and the comparison fails. With
  // 2049 bytes the pieces after position 526 are 700, 700 and 123, the last one crossing byte
  // 2048.
  for (int got; (got = BRead(f, buffer, 700)) > 0;) rest.insert(rest.end(), buffer, buffer + got);
  EXPECT_EQ(rest, Slice(bytes, position, size - position));
  EXPECT_EQ(BRead(f, buffer, 700), 0);
  EXPECT_EQ(BSeek64(f, 0, kSeekFromCurrent), size);

  // Seeks from each origin answer the new position and reads continue there.
  if (size >= 100) {
    EXPECT_EQ(BSeek64(f, 40, kSeekFromStart), 40);
    EXPECT_EQ(BSeek64(f, 10, kSeekFromCurrent), 50);
    ASSERT_EQ(BRead(f, buffer, 4), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Slice(bytes, 50, 4));
    EXPECT_EQ(BSeek64(f, -60, kSeekFromEnd), size - 60);
    ASSERT_EQ(BRead(f, buffer, 4), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Slice(bytes, size - 60, 4));
  }
  BClose(f);
}

// The sizes sit on either side of each limit: 24 for the tail, 526 for prime plus growth, 2048 for
// the read-ahead.
INSTANTIATE_TEST_SUITE_P(Sizes, ProbeSequence,
                         ::testing::Values(0, 1, 23, 24, 100, 525, 526, 600, 2047, 2048, 2049, 3000,
                                           100000),
                         [](const ::testing::TestParamInfo<long long>& info) {
                           return std::to_string(info.param) + "_bytes";
                         });

// Any mix of reads and seeks answers what a plain file would, whatever the service holds in
// memory.
TEST_F(FileService, RandomReadsAndSeeksMatchThePlainFile) {
  // A fixed seed repeats the same operations on every run, so a failure's size and operation
  // number can be reproduced.
  unsigned state = 12345;
  auto next = [&state](unsigned bound) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator have short cycles; bit 0 merely alternates, so without the
    // shift `next(2)` would strictly alternate reads and seeks.
    return (state >> 8) % bound;
  };
  for (long long size : {0LL, 24LL, 511LL, 2047LL, 2048LL, 2049LL, 5000LL}) {
    SCOPED_TRACE(size);
    const Bytes bytes = Pattern(static_cast<std::size_t>(size));
    BFileHandle* f = Open(Write("r" + std::to_string(size), bytes));
    ASSERT_NE(f, nullptr);
    // The model of the handle's position, moved only by reads and successful seeks; a refused seek
    // that moved the handle would show in a later operation.
    long long position = 0;
    unsigned char buffer[3000];
    const int counts[] = {1, 14, 24, 64, 65, 100, 512, 2048, 3000};
    for (int op = 0; op < 400; ++op) {
      SCOPED_TRACE(op);
      if (next(2) == 0) {
        const int count = counts[next(9)];
        const long long expected = std::max(0LL, std::min<long long>(count, size - position));
        ASSERT_EQ(BRead(f, buffer, count), expected);
        ASSERT_EQ(Bytes(buffer, buffer + expected), Slice(bytes, position, expected));
        position += expected;
      } else {
        // A target between 50 bytes before the start and the end.
        const long long target =
            static_cast<long long>(next(static_cast<unsigned>(size) + 51)) - 50;
        const int whence = static_cast<int>(next(3));
        // The target is chosen first and the offset derived from it, so all three origins must
        // give the same answer. With size 24, position 10 and target 20, the offsets are 20, 10
        // and -4.
        const long long origin = whence == 0 ? 0 : whence == 1 ? position : size;
        const long long answer = BSeek64(f, target - origin, whence);
        if (target < 0) {
          ASSERT_LT(answer, 0);
        } else {
          ASSERT_EQ(answer, target);
          position = target;
        }
      }
    }
    BClose(f);
  }
}

// A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here. The
// watchdog covers a hang, and the clock check also fails an open that is merely slow.
TEST_F(FileService, FifoWithoutWriterOpensAndReadsNothingPromptly) {
  const std::string fifo = Fifo("pipe");
  const std::set<int> before = OpenDescriptors();
  const auto start = std::chrono::steady_clock::now();
  {
    const Watchdog watchdog(10, "a file operation blocked");
    BFileHandle* f = Open(fifo);
    ASSERT_NE(f, nullptr);
    unsigned char buffer[512];
    const int got = BRead(f, buffer, 512);
    // End of file and an error are both accepted; neither may move the position from 0.
    EXPECT_TRUE(got == 0 || got == -1) << got;
    EXPECT_EQ(BSeek64(f, 0, kSeekFromCurrent), 0);
    EXPECT_LT(BSeek64(f, -24, kSeekFromEnd), 0);
    BClose(f);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(OpenDescriptors(), before);
}

// Each round makes three opens that succeed and two that are refused, so even one descriptor lost
// per round would add up to 500.
TEST_F(FileService, ManyOpensLeaveNoDescriptor) {
  const std::string small = Write("small", Pattern(100));
  const std::string big = Write("big", Pattern(5000));
  const std::string fifo = Fifo("pipe");
  const std::set<int> before = OpenDescriptors();
  const Watchdog watchdog(30, "a file operation blocked");
  unsigned char buffer[512];
  for (int round = 0; round < 500; ++round) {
    for (const std::string& name : {small, big, fifo}) {
      BFileHandle* f = Open(name);
      ASSERT_NE(f, nullptr);
      // The count is ignored: the read is there so that each handle is closed after use, with a
      // file shorter than the request, a longer one and an empty pipe.
      BRead(f, buffer, 512);
      BClose(f);
    }
    ASSERT_EQ(Open(dir_.Directory()), nullptr);
    ASSERT_EQ(Open(small, 1), nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
