// The progress line's text: files and their rate always, and on a hashing run the bytes read
// and their rate too.
#include <gtest/gtest.h>

#include "report.h"

namespace {

TEST(ProgressText, FilesAlwaysAndBytesOnHashingRuns) {
  EXPECT_EQ(cli::ProgressText(1000, 3, false, 5ull << 30, 2.0),
            "formatprobe: 1000 files, 3 not named, 500 files/s");
  EXPECT_EQ(cli::ProgressText(1000, 3, true, 5ull << 30, 2.0),
            "formatprobe: 1000 files, 3 not named, 500 files/s, 5.0 GiB hashed, 2.5 GiB/s");
  EXPECT_EQ(cli::ProgressText(1, 0, true, 700, 0.5),
            "formatprobe: 1 file, 0 not named, 2 files/s, 700 B hashed, 1.4 KiB/s");
  EXPECT_EQ(cli::ProgressText(0, 0, true, 0, 0),
            "formatprobe: 0 files, 0 not named, 0 files/s, 0 B hashed, 0 B/s");
}

}  // namespace
