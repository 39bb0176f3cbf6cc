// Many threads probing the same files at once through the exported functions: every answer is
// the one a lone caller gets, since each call keeps its state in its own frame.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "probe_calls.h"
#include "temp_directory.h"

namespace {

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

  constexpr int kThreads = 16;
  constexpr int kProbesPerThread = 10000;
  std::atomic<int> ready{0};
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::string> firstMismatch(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so the probes overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kProbesPerThread; ++i) {
        // Each thread walks the files from its own starting point, alternating entry points.
        const std::size_t index = static_cast<std::size_t>(t * 7 + i) % paths_.size();
        const Answer answer =
            ProbeAnswer(paths_[index], (i + t) % 2 == 0 ? Via::kString : Via::kObject);
        if (!(answer == serial[index]) && mismatches[t]++ == 0) {
          firstMismatch[t] = paths_[index] + ": " + answer.text;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << ", first: " << firstMismatch[t];
  }
}

}  // namespace
