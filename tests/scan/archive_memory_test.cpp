// An archive reader that runs out of memory while it opens a file: whatever allocation fails,
// the file it opened is closed. A program of its own, since it replaces operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "archive_scan.h"
#include "failing_allocations.h"
#include "fixtures.h"
#include "hostile_zips.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

// The allocation this many allocations from now (1: the next) fails, as do those after it, up to
// 500,000 bytes each (the reader's large buffers still come).
std::atomic<long> failAfter{0};

bool CountedDown(std::size_t size) {
  return size < 500000 && failAfter.fetch_sub(1, std::memory_order_relaxed) <= 1;
}

TEST(ArchiveReaderMemory, OpeningAFileClosesItWhereverMemoryRunsOut) {
  if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer owns the allocator";
  TempDirectory scratch("formatprobe-archive-memory");
  ASSERT_TRUE(scratch.Made());
  const std::string paths[] = {
      scratch.Write("one.zip", hostile::StoredZip({{"dot.png", fixtures::Png()}}, 0)),
      scratch.Write("dot.png", fixtures::Png()),
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const int before = OpenDescriptorCount();
    ASSERT_GT(before, 0);
    int failures = 0;
    // The first allocation of the opening fails, then the second, and so on, until one opening
    // takes none that fails.
    for (long nth = 1; nth < 200; ++nth) {
      bool failed = false;
      failAfter = nth;
      try {
        const failing_allocations::Failing failing(CountedDown);
        std::unique_ptr<fpscan::ArchiveReader> reader =
            fpscan::ArchiveReader::OpenPath(path, fpscan::ArchiveLimits());
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      EXPECT_EQ(OpenDescriptorCount(), before) << "allocation " << nth << " failed";
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << "no allocation of the opening failed";
  }
}

}  // namespace
