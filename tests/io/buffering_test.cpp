// The POSIX service's buffering, swept over every file size up to past the probe's 2048-byte
// header: however much of the file's start the handle keeps, and wherever that ends, the
// probe's own sequence of calls answers what an unbuffered file answers. The sequence: prime
// 512 bytes, grow the header by 14, read the last 24 bytes and seek back (twice, as two passes
// do), fail to seek before the start, then read on to the end in pieces that cross every
// boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "io/file_service.h"
#include "temp_directory.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 131 + 17) >> 2);
  return b;
}

// Runs the sequence on a file of `size` bytes; the first difference from a plain file fails.
void ExpectPlainFileAnswers(const TempDirectory& dir, long long size) {
  SCOPED_TRACE("size " + std::to_string(size));
  const Bytes bytes = Pattern(static_cast<std::size_t>(size));
  const std::string name = dir.Write("f" + std::to_string(size), bytes);
  XPPath path;
  ASSERT_TRUE(path.SetPath(name.c_str()));
  BFileHandle* f = BOpenFile(path, kOpenForReading);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(BFileSize64(f), size);

  unsigned char buffer[1024];
  long long position = 0;
  // Reads `count` bytes at the current position and checks them against the file.
  const auto read = [&](int count) {
    const long long expected = std::max(0LL, std::min<long long>(count, size - position));
    const int got = BRead(f, buffer, count);
    ASSERT_EQ(got, expected) << "read " << count << " at " << position;
    ASSERT_TRUE(std::equal(buffer, buffer + got, bytes.begin() + position)) << "at " << position;
    position += got;
    ASSERT_EQ(BSeek64(f, 0, kSeekFromCurrent), position);
  };

  read(512);
  if (size >= 526) read(14);
  for (int pass = 0; pass < 2 && size >= 24; ++pass) {
    const long long saved = BSeek64(f, 0, kSeekFromCurrent);
    ASSERT_EQ(saved, position);
    ASSERT_EQ(BSeek64(f, -24, kSeekFromEnd), size - 24);
    const long long here = position;
    position = size - 24;
    read(24);
    ASSERT_EQ(BSeek64(f, saved, kSeekFromStart), saved);
    position = here;
  }
  // A failed seek leaves the position where the next read starts.
  ASSERT_LT(BSeek64(f, -(size + 1), kSeekFromEnd), 0);
  ASSERT_LT(BSeek64(f, -(position + 1), kSeekFromCurrent), 0);
  ASSERT_EQ(BSeek64(f, 0, kSeekFromCurrent), position);
  // On to the end in pieces of 1, 7, 100 and 333 bytes, then nothing more.
  const int pieces[] = {1, 7, 100, 333};
  int piece = 0;
  while (position < size) read(pieces[piece++ % 4]);  // each read moves `position` on
  read(100);
  ASSERT_EQ(BRead(f, buffer, 100), 0);
  BClose(f);
}

TEST(Buffering, EverySizeAnswersAsAPlainFile) {
  const TempDirectory dir("formatprobe-buffering");
  ASSERT_TRUE(dir.Made());
  for (long long size = 0; size <= 2100; ++size) {
    ExpectPlainFileAnswers(dir, size);
    if (HasFatalFailure()) break;
  }
  for (long long size : {4095LL, 4096LL, 4097LL, 70000LL}) ExpectPlainFileAnswers(dir, size);
}

}  // namespace
