// Many threads probing the same files at once through the exported functions: every answer is
// the one a lone caller gets, since each call keeps its state in its own frame.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_calls.h"
#include "temp_directory.h"

namespace {

// Sixteen threads, started together so that their probes overlap, each making 10,000 calls of
// `probe(thread, call)`, which answers "" when the call got the serial answer and what it got
// otherwise; every thread must have got the serial answer every time.
void ProbeFromSixteenThreads(const std::function<std::string(int, int)>& probe) {
  constexpr int kThreads = 16;
  constexpr int kProbesPerThread = 10000;
  std::atomic<int> ready{0};
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::string> firstMismatch(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kProbesPerThread; ++i) {
        std::string mismatch = probe(t, i);
        if (!mismatch.empty() && mismatches[t]++ == 0) firstMismatch[t] = std::move(mismatch);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << ", first: " << firstMismatch[t];
  }
}

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    DIR* samples = opendir(FORMATPROBE_SAMPLES_DIR);
    ASSERT_NE(samples, nullptr);
    while (const dirent* entry = readdir(samples)) {
      if (entry->d_name[0] != '.')
        paths_.push_back(std::string(FORMATPROBE_SAMPLES_DIR "/") + entry->d_name);
    }
    closedir(samples);

    // The fixtures again under names that change the answer or send the search elsewhere: no
    // extension, a competing extension, a missing file.
    ASSERT_TRUE(dir_.Made());
    int n = 0;
    for (const fixtures::Sample& sample : fixtures::Samples()) {
      if (sample.bytes.size() > 4096) continue;  // the YUV frame is in samples/ already
      paths_.push_back(dir_.Write("bare-" + std::to_string(n++), sample.bytes));
    }
    const std::pair<const char*, fixtures::Bytes> named[] = {
        {"framestore.iff", fixtures::FormIlbm(16)},
        {"kva.mov", fixtures::KvaMovie()},
        {"empty.png", {}},
        {"chyron.", fixtures::Chyron()},
    };
    for (const auto& file : named) paths_.push_back(dir_.Write(file.first, file.second));
    paths_.push_back(dir_.Path("missing.tif"));
  }

  std::vector<std::string> paths_;
  TempDirectory dir_{"formatprobe-threads"};
};

TEST_F(Concurrency, SixteenThreadsGetTheSerialAnswers) {
  ASSERT_GT(paths_.size(), 40u);
  std::vector<Answer> serial;
  for (const std::string& path : paths_) serial.push_back(ProbeAnswer(path));
  // The serial answers are real ones: both kinds occur.
  int named = 0;
  for (const Answer& answer : serial) named += answer.named ? 1 : 0;
  ASSERT_GT(named, 30);
  ASSERT_LT(named, static_cast<int>(serial.size()));

  ProbeFromSixteenThreads([&](int t, int i) -> std::string {
    // Each thread walks the files from its own starting point, alternating entry points.
    const std::size_t index = static_cast<std::size_t>(t * 7 + i) % paths_.size();
    const Answer answer =
        ProbeAnswer(paths_[index], (i + t) % 2 == 0 ? Via::kString : Via::kObject);
    return answer == serial[index] ? std::string() : paths_[index] + ": " + answer.text;
  });
}

// The formatprobe_ ways in at once, over the same files: each thread turns between the path,
// one descriptor per file shared by every thread (positioned reads leave it usable by all), the
// file's bytes in memory and a reader over them, and every result is the serial path result.
long long ReadFromBuffer(void* context, long long offset, void* destination, size_t count) {
  const fixtures::Bytes& bytes = *static_cast<const fixtures::Bytes*>(context);
  std::memcpy(destination, bytes.data() + offset, count);
  return static_cast<long long>(count);
}

bool SameResult(const formatprobe_result& a, const formatprobe_result& b) {
  return a.status == b.status && a.name == b.name && a.row == b.row &&
         a.by_extension == b.by_extension && a.size == b.size;
}

TEST_F(Concurrency, EveryWayInFromSixteenThreadsGetsTheSerialResults) {
  struct File {
    std::string path;
    fixtures::Bytes bytes;
    int fd;
    formatprobe_reader reader;
    formatprobe_result serial;
  };
  std::vector<File> files;
  files.reserve(paths_.size());
  for (const std::string& path : paths_) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // the missing file has no descriptor nor bytes
    std::ifstream in(path, std::ios::binary);
    File file{path, fixtures::Bytes(std::istreambuf_iterator<char>(in), {}), fd, {}, {}};
    files.push_back(std::move(file));
  }
  int named = 0;
  for (File& file : files) {
    file.reader = {static_cast<long long>(file.bytes.size()), &file.bytes, ReadFromBuffer};
    formatprobe_identify_path(file.path.c_str(), &file.serial);
    named += file.serial.status == FORMATPROBE_NAMED ? 1 : 0;
  }
  ASSERT_GT(named, 30);
  ASSERT_LT(named, static_cast<int>(files.size()));

  ProbeFromSixteenThreads([&](int t, int i) -> std::string {
    const File& file = files[static_cast<std::size_t>(t * 7 + i) % files.size()];
    const int way = (i + t) % 4;
    const char* name = file.path.c_str();
    formatprobe_result result;
    if (way == 0) {
      formatprobe_identify_path(name, &result);
    } else if (way == 1) {
      formatprobe_identify_fd(file.fd, name, &result);
    } else if (way == 2) {
      formatprobe_identify_memory(file.bytes.data(), file.bytes.size(), name, &result);
    } else {
      formatprobe_identify_reader(&file.reader, name, &result);
    }
    if (SameResult(result, file.serial)) return std::string();
    return file.path + " by way " + std::to_string(way) + ": " +
           (result.name != nullptr ? result.name : "(none)");
  });
  for (const File& file : files) {
    // Every descriptor still at offset 0: the probes read at positions.
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 0) << file.path;
    close(file.fd);
  }
}

}  // namespace
