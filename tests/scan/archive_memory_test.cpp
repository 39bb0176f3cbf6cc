// An archive reader that runs out of memory while it opens a file: whatever allocation fails,
// the file it opened is closed. A program of its own, since it replaces operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "archive_scan.h"
#include "fixtures.h"
#include "hostile_zips.h"
#include "process_checks.h"
#include "temp_directory.h"

#if !FORMATPROBE_TESTS_SANITIZED
// While not 0, the allocation this many allocations from now (1: the next) fails, as do those
// after it, up to 500,000 bytes each (the reader's large buffers still come).
static std::atomic<long> failAfter{0};

void* operator new(std::size_t size) {
  if (failAfter.load(std::memory_order_relaxed) > 0 && size < 500000 &&
      failAfter.fetch_sub(1, std::memory_order_relaxed) <= 1) {
    failAfter.store(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
#endif

namespace {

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
#if !FORMATPROBE_TESTS_SANITIZED
      failAfter = nth;
#endif
      try {
        std::unique_ptr<fpscan::ArchiveReader> reader =
            fpscan::ArchiveReader::OpenPath(path, fpscan::ArchiveLimits());
#if !FORMATPROBE_TESTS_SANITIZED
        failAfter = 0;
#endif
      } catch (const std::bad_alloc&) {
        failed = true;
      }
#if !FORMATPROBE_TESTS_SANITIZED
      failAfter = 0;
#endif
      EXPECT_EQ(OpenDescriptorCount(), before) << "allocation " << nth << " failed";
      if (!failed) break;
      ++failures;
    }
    EXPECT_GT(failures, 0) << "no allocation of the opening failed";
  }
}

}  // namespace
