// The batch probe against a path that another thread keeps replacing: every record must
// describe one file, its name from the bytes of the file that was opened and its size from that
// same file, as the path probe's always do. A TIFF and a 5,000-byte PNG swap places under one
// name while the path is probed tens of thousands of times in each way of the batch: a 14-byte
// TIFF, which the batch reads whole, and a 3,000-byte one, of which it reads the start and end.
// The same again with the name looked up from its directory's descriptor
// (formatprobe_identify_paths_at), as the walk hands its files over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "entry/batch_probe.h"
#include "fixtures.h"
#include "formatprobe.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;

// The ways a batch can go: the ring for every file, the ring only for the files that cannot be
// probed at once (both called directly, so that no file is left to the one-after-another start
// of the public call), and the public call with and without the flag for many threads; each
// also with the names relative to the directory's descriptor ("At").
enum class Way {
  kRing,
  kCachedFirst,
  kManyThreadsFlag,
  kDefault,
  kRingAt,
  kCachedFirstAt,
  kManyThreadsFlagAt,
  kDefaultAt
};

const char* NameOf(Way way) {
  switch (way) {
    case Way::kRing:
      return "Ring";
    case Way::kCachedFirst:
      return "CachedFirst";
    case Way::kManyThreadsFlag:
      return "ManyThreadsFlag";
    case Way::kDefault:
      return "Default";
    case Way::kRingAt:
      return "RingAt";
    case Way::kCachedFirstAt:
      return "CachedFirstAt";
    case Way::kManyThreadsFlagAt:
      return "ManyThreadsFlagAt";
    case Way::kDefaultAt:
      return "DefaultAt";
  }
  return "?";
}

// The batch both ways: whole paths, and names with their directories' descriptors.
struct Names {
  std::vector<const char*> paths;
  std::vector<const char*> names;
  std::vector<int> directories;
};
using Race = std::tuple<Way, std::size_t>;  // the way, and the TIFF's size

std::string RaceName(const ::testing::TestParamInfo<Race>& info) {
  return std::string(NameOf(std::get<0>(info.param))) + "_Tiff" +
         std::to_string(std::get<1>(info.param));
}

// Probes the batch the given way; false when that way cannot run here (no io_uring).
bool Probe(Way way, const Names& batch, std::vector<formatprobe_result>* out) {
  const std::vector<const char*>& paths = batch.paths;
  const std::vector<const char*>& names = batch.names;
  const int* directories = batch.directories.data();
  switch (way) {
    case Way::kRing:
    case Way::kCachedFirst:
      return formatprobe::IdentifyPathsInFlight(nullptr, paths.data(), paths.size(), out->data(),
                                                way == Way::kCachedFirst) !=
             formatprobe::InFlight::kCannotRun;
    case Way::kRingAt:
    case Way::kCachedFirstAt:
      return formatprobe::IdentifyPathsInFlight(directories, names.data(), names.size(),
                                                out->data(), way == Way::kCachedFirstAt) !=
             formatprobe::InFlight::kCannotRun;
    case Way::kManyThreadsFlag:
      return formatprobe_identify_paths(paths.data(), paths.size(), out->data(),
                                        FORMATPROBE_BATCH_MANY_THREADS) == FORMATPROBE_BATCH_URING;
    case Way::kManyThreadsFlagAt:
      return formatprobe_identify_paths_at(directories, names.data(), names.size(), out->data(),
                                           FORMATPROBE_BATCH_MANY_THREADS) ==
             FORMATPROBE_BATCH_URING;
    case Way::kDefault:
      formatprobe_identify_paths(paths.data(), paths.size(), out->data(), 0);
      return true;
    case Way::kDefaultAt:
      formatprobe_identify_paths_at(directories, names.data(), names.size(), out->data(), 0);
      return true;
  }
  return false;
}

class BatchRace : public ::testing::TestWithParam<Race> {
 protected:
  Way way() const { return std::get<0>(GetParam()); }
  std::size_t tiffSize() const { return std::get<1>(GetParam()); }
};

TEST_P(BatchRace, EveryRecordDescribesOneFile) {
  TempDirectory dir("formatprobe-batch-race");
  ASSERT_TRUE(dir.Made());
  Bytes tiff = fixtures::Tiff();
  ASSERT_LE(tiff.size(), tiffSize());
  tiff.resize(tiffSize(), 0x33);
  Bytes png = fixtures::Png();
  png.resize(5000, 0x55);
  // No extension: the content alone names either file.
  const std::string path = dir.Write("swapped", tiff);
  const std::string other = dir.Write("other", png);

  const int directory = open(dir.Directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  Names batch;
  batch.paths.assign(256, path.c_str());
  batch.names.assign(256, "swapped");
  batch.directories.assign(256, directory);
  std::vector<formatprobe_result> results(batch.paths.size());
  if (way() != Way::kDefault && way() != Way::kDefaultAt && !Probe(way(), batch, &results)) {
    close(directory);
    GTEST_SKIP() << "io_uring is not available to this process";
  }

  const int descriptors = OpenDescriptorCount();
  ASSERT_GE(descriptors, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) break;
      swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });
  long probes = 0;
  long tiffs = 0;
  long pngs = 0;
  long mixed = 0;
  std::string examples;
  for (int round = 0; round < 200; ++round) {
    Probe(way(), batch, &results);
    for (const formatprobe_result& r : results) {
      ++probes;
      const bool isTiff = r.name != nullptr && std::strcmp(r.name, "TIFF") == 0;
      const bool isPng = r.name != nullptr && std::strcmp(r.name, "PNG") == 0;
      tiffs += isTiff;
      pngs += isPng;
      if ((isTiff && r.size == static_cast<long long>(tiffSize())) || (isPng && r.size == 5000))
        continue;
      if (++mixed <= 5) {
        examples += std::string("\n  ") + formatprobe_status_name(r.status) + " " +
                    (r.name != nullptr ? r.name : "-") + " size " + std::to_string(r.size);
      }
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the batch left descriptors open";
  close(directory);
  ASSERT_GT(swaps.load(), 1000) << "the other thread could not swap the files";
  EXPECT_GT(tiffs, 0);
  EXPECT_GT(pngs, 0) << "the swaps were never seen: the race was not run";
  EXPECT_EQ(mixed, 0) << "of " << probes << " records (" << tiffs << " TIFF, " << pngs << " PNG), "
                      << mixed << " mix two files, such as:" << examples;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BatchRace,
    ::testing::Combine(::testing::Values(Way::kRing, Way::kCachedFirst, Way::kManyThreadsFlag,
                                         Way::kDefault, Way::kRingAt, Way::kCachedFirstAt,
                                         Way::kManyThreadsFlagAt, Way::kDefaultAt),
                       ::testing::Values(std::size_t{14}, std::size_t{3000})),
    RaceName);

}  // namespace
