// Files a host may hand the library that are not plain files, or not small ones: each probe
// through the exported function ends at once, with the right answer, and leaves no descriptor
// open. Then many calls over all of them leave the process's descriptors and heap as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_calls.h"
#include "process_checks.h"
#include "temp_directory.h"

// The address sanitizer's own count of heap bytes in use (its allocator replaces the C
// library's). Only called under that sanitizer.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

namespace {

using fixtures::Bytes;

constexpr long long k4GiB = 1LL << 32;
constexpr long long kYuvSize = 720 * 486 * 2;

// Bytes in use on the heap: the sanitizer's count when it owns the heap, else the C library's.
std::size_t HeapInUse() {
  if constexpr (kUnderAddressSanitizer) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

struct Case {
  std::string label;
  std::string path;
  std::string answer;  // the format's name, or "" for "unknown file type"
};

// The format's name without its line feed, "" for "unknown file type", and anything else marked.
std::string Probe(const std::string& path) {
  const Answer answer = ProbeAnswer(path);
  if (answer.named) {
    const std::string& format = answer.text;
    return !format.empty() && format.back() == '\n' ? format.substr(0, format.size() - 1)
                                                    : "malformed:" + format;
  }
  return answer.text == "unknown file type" ? "" : "message:" + answer.text;
}

class SpecialFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_.emplace("formatprobe-special");
    ASSERT_TRUE(dir_->Made());
    cases_.clear();

    Add("missing file", dir_->Path("missing.png"), "");
    ASSERT_EQ(mkdir(dir_->Path("directory.tif").c_str(), 0755), 0);
    Add("directory", dir_->Path("directory.tif"), "");
    Add("empty file", dir_->Write("empty.png", {}), "");
    Add("/dev/null", "/dev/null", "");
    Add("/dev/zero", "/dev/zero", "");
    // A regular file whose size says 0 while reads give text.
    Add("/proc/self/status", "/proc/self/status", "");

    ASSERT_EQ(mkfifo(dir_->Path("no-writer").c_str(), 0600), 0);
    Add("FIFO without a writer", dir_->Path("no-writer"), "");
    // A descriptor open for reading and writing keeps a writer on the FIFO without blocking.
    ASSERT_EQ(mkfifo(dir_->Path("signature").c_str(), 0600), 0);
    signatureWriter_ = open(dir_->Path("signature").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(signatureWriter_, 0);
    Add("FIFO whose writer sent a PNG signature", dir_->Path("signature"), "PNG");
    ASSERT_EQ(mkfifo(dir_->Path("silent").c_str(), 0600), 0);
    silentWriter_ = open(dir_->Path("silent").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(silentWriter_, 0);
    Add("FIFO whose writer sent nothing", dir_->Path("silent"), "");

    const std::string socketPath = dir_->Path("socket.png");
    socket_ = BindUnixSocket(socketPath);
    ASSERT_GE(socket_, 0);
    Add("Unix socket", socketPath, "");

    ASSERT_EQ(symlink(dir_->Path("nowhere.png").c_str(), dir_->Path("dangling.png").c_str()), 0);
    Add("dangling symbolic link", dir_->Path("dangling.png"), "");
    Add("path longer than PATH_MAX", dir_->Path(LongPath(PATH_MAX + 16)), "");
    Add("name longer than NAME_MAX", dir_->Path(std::string(NAME_MAX + 1, 'n') + ".png"), "");

    // Sparse files past 4 GiB. Each size, taken modulo 2^32, would name (or fail to name) the
    // file differently, so the answer shows that the whole 64-bit size is used.
    if (!Sparse(dir_->Path("big.yuv"), fixtures::Text("not a video frame"), k4GiB + kYuvSize)) {
      sparseUnsupported_ = true;
      return;
    }
    Add("4 GiB + a YUV frame's size", dir_->Path("big.yuv"), "");
    const Bytes qrt = fixtures::Qrt();  // 2 x 3 pixels: 28 bytes
    ASSERT_TRUE(Sparse(dir_->Path("big.qrt"), Bytes(qrt.begin(), qrt.begin() + 4),
                       k4GiB + static_cast<long long>(qrt.size())));
    Add("4 GiB + a QRT image's size", dir_->Path("big.qrt"), "");
    ASSERT_TRUE(Sparse(dir_->Path("big.pict"), fixtures::Pict(), k4GiB + 100));
    Add("picture opcode past 512 bytes, 4 GiB + 100", dir_->Path("big.pict"), "PICT");
    const Bytes omf = fixtures::Omf();  // the signature opens its last 24 bytes
    ASSERT_TRUE(Sparse(dir_->Path("big.omf"), fixtures::Text("composition"), k4GiB + 10,
                       Bytes(omf.end() - 24, omf.end())));
    Add("signature in the last 24 bytes, 4 GiB + 10", dir_->Path("big.omf"), "OMF");
  }

  static void TearDownTestSuite() {
    if (signatureWriter_ >= 0) close(signatureWriter_);
    if (silentWriter_ >= 0) close(silentWriter_);
    if (socket_ >= 0) close(socket_);
    signatureWriter_ = silentWriter_ = socket_ = -1;
    dir_.reset();
  }

  static void Add(std::string label, std::string path, std::string answer) {
    cases_.push_back({std::move(label), std::move(path), std::move(answer)});
  }

  // `start` at offset 0 and `tail` at the end of a file of `size` bytes, the rest a hole.
  static bool Sparse(const std::string& path, const Bytes& start, long long size,
                     const Bytes& tail = {}) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = write(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size()) &&
                   ftruncate(fd, size) == 0;
    if (written && !tail.empty()) {
      written = pwrite(fd, tail.data(), tail.size(), size - static_cast<long long>(tail.size())) ==
                static_cast<ssize_t>(tail.size());
    }
    close(fd);
    return written;
  }

  // Directories of 200-character names, `length` characters in all.
  static std::string LongPath(std::size_t length) {
    std::string path;
    while (path.size() < length) path += std::string(200, 'd') + "/";
    return path + "image.png";
  }

  // A probe that refills the FIFO first when its writer is to have sent the signature.
  static std::string ProbeCase(const Case& c) {
    if (c.path == dir_->Path("signature")) {
      const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
      if (write(signatureWriter_, png, sizeof png) != static_cast<ssize_t>(sizeof png)) {
        return "FIFO write failed";
      }
    }
    return Probe(c.path);
  }

  static std::optional<TempDirectory> dir_;
  static std::vector<Case> cases_;
  static int signatureWriter_;
  static int silentWriter_;
  static int socket_;
  static bool sparseUnsupported_;
};

std::optional<TempDirectory> SpecialFiles::dir_;
std::vector<Case> SpecialFiles::cases_;
int SpecialFiles::signatureWriter_ = -1;
int SpecialFiles::silentWriter_ = -1;
int SpecialFiles::socket_ = -1;
bool SpecialFiles::sparseUnsupported_ = false;

TEST_F(SpecialFiles, EachEndsAtOnceWithTheRightAnswerAndNoDescriptorLeft) {
  ASSERT_FALSE(cases_.empty());
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.label);
    // A probe that blocks ends the test binary rather than hanging it.
    const Watchdog watchdog(20, "a probe blocked");
    const int before = OpenDescriptorCount();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = ProbeCase(c);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer, c.answer);
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  if (sparseUnsupported_) GTEST_SKIP() << "this file system keeps no sparse files past 4 GiB";
}

TEST_F(SpecialFiles, ManyCallsLeaveDescriptorsAndHeapAsTheyWere) {
  ASSERT_FALSE(cases_.empty());
  // A warm-up round first: whatever the C library sets up once is not growth.
  for (const Case& c : cases_) ProbeCase(c);
  const int descriptors = OpenDescriptorCount();
  const std::size_t heap = HeapInUse();

  constexpr int kCalls = 100000;
  int wrong = 0;
  std::string firstWrong;
  for (int call = 0; call < kCalls; ++call) {
    const Case& c = cases_[static_cast<std::size_t>(call) % cases_.size()];
    if (ProbeCase(c) != c.answer) {
      if (wrong++ == 0) firstWrong = c.label;
    }
  }
  const std::size_t heapAfter = HeapInUse();
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
  EXPECT_EQ(heapAfter, heap);
  EXPECT_EQ(wrong, 0) << "first wrong answer: " << firstWrong;
}

}  // namespace
