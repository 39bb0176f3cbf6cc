// The two exported functions as a host calls them: exactly which bytes of the caller's buffers
// they write, their failure messages, and that no call leaves a descriptor open or blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_calls.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;

constexpr unsigned char kSentinel = 0x7E;
constexpr std::size_t kBufferSize = 64;  // more than either function may write

// A caller's buffer, filled with the sentinel, that tells which of its bytes were written.
struct Buffer {
  Buffer() { std::memset(bytes, kSentinel, sizeof bytes); }
  // `text` and its NUL, then the sentinel in every byte after them.
  void ExpectHolds(const std::string& text) const {
    EXPECT_EQ(std::string(bytes, text.size()), text);
    EXPECT_EQ(bytes[text.size()], '\0');
    for (std::size_t i = text.size() + 1; i < sizeof bytes; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(bytes[i]), kSentinel) << "byte " << i;
    }
  }
  void ExpectUntouched() const {
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(bytes[i]), kSentinel) << "byte " << i;
    }
  }
  char bytes[kBufferSize];
};

// A directory of files, one for each way a probe can end.
class ProbedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    Write("scan.tif", fixtures::Tiff());
    Write("scan.dat", fixtures::Tiff());
    Write("x.dat", fixtures::FormIlbm(16));  // the longest name
    Write("clip.mov", fixtures::KvaMovie());
    Write("picture.pict", fixtures::Pict());
    Write("composition.omf", fixtures::Omf());
    Write("empty.tif", {});
    Write("notes.txt", fixtures::Text("Shopping list: bread, milk, 12 eggs.\n"));
    std::filesystem::create_directory(dir_.Path("folder.tif"));
    ASSERT_EQ(mkfifo(dir_.Path("pipe.tif").c_str(), 0600), 0);
  }

  void Write(const std::string& name, const Bytes& bytes) { dir_.Write(name, bytes); }
  std::string PathOf(const std::string& name) const { return dir_.Path(name); }

  TempDirectory dir_;
};

class EntryPoints : public ProbedFiles, public ::testing::WithParamInterface<Via> {};

struct Named {
  const char* file;
  const char* format;
};
const Named kNamed[] = {
    {"scan.tif", "TIFF"},     {"scan.dat", "TIFF"},     {"x.dat", "FRAMESTORE"},
    {"clip.mov", "KVAMovie"}, {"picture.pict", "PICT"}, {"composition.omf", "OMF"},
};
// Missing, empty, unknown content, a directory, a FIFO without a writer.
const char* const kUnknown[] = {"missing.tif", "empty.tif", "notes.txt", "folder.tif", "pipe.tif"};

TEST_P(EntryPoints, SuccessWritesTheNameLineFeedAndNulOnly) {
  for (const Named& named : kNamed) {
    SCOPED_TRACE(named.file);
    Buffer format;
    Buffer message;
    EXPECT_TRUE(
        CallEntryPoint(GetParam(), PathOf(named.file).c_str(), format.bytes, message.bytes));
    format.ExpectHolds(std::string(named.format) + "\n");
    message.ExpectUntouched();
  }
}

TEST_P(EntryPoints, FailureWritesTheMessageOnly) {
  const Watchdog watchdog(10, "a probe blocked");
  for (const char* file : kUnknown) {
    SCOPED_TRACE(file);
    Buffer format;
    Buffer message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(CallEntryPoint(GetParam(), PathOf(file).c_str(), format.bytes, message.bytes));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    message.ExpectHolds("unknown file type");
    format.ExpectUntouched();

    Buffer untouched;
    EXPECT_FALSE(CallEntryPoint(GetParam(), PathOf(file).c_str(), untouched.bytes, nullptr));
    untouched.ExpectUntouched();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, EntryPoints, ::testing::Values(Via::kString, Via::kObject),
                         [](const ::testing::TestParamInfo<Via>& info) {
                           return std::string(info.param == Via::kString ? "String" : "Object");
                         });

TEST(EntryPoint, NullPathIsOutOfMemory) {
  Buffer format;
  Buffer message;
  EXPECT_FALSE(VORN_L_UniversalLoader(nullptr, format.bytes, message.bytes));
  message.ExpectHolds("Out of memory while detecting file format");
  format.ExpectUntouched();
  EXPECT_FALSE(VORN_L_UniversalLoader(nullptr, format.bytes, nullptr));
  format.ExpectUntouched();
}

// Every way out, many times over: the process holds no more descriptors afterwards.
TEST_F(ProbedFiles, ManyCallsLeaveNoDescriptorOpen) {
  const Watchdog watchdog(60, "a probe blocked");
  const int before = OpenDescriptorCount();
  ASSERT_GT(before, 0);
  std::vector<std::string> paths;
  for (const Named& named : kNamed) paths.push_back(PathOf(named.file));
  for (const char* file : kUnknown) paths.push_back(PathOf(file));
  int calls = 0;
  for (int round = 0; calls < 2000; ++round) {
    for (const std::string& path : paths) {
      Buffer format;
      Buffer message;
      const Via via = round % 2 == 0 ? Via::kString : Via::kObject;
      CallEntryPoint(via, path.c_str(), format.bytes, round % 3 == 0 ? nullptr : message.bytes);
      ++calls;
    }
    Buffer format;
    VORN_L_UniversalLoader(nullptr, format.bytes, nullptr);
    ++calls;
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
