// The progress line's text: files and their rate always, on a hashing run the bytes read
// and their rate too, and the objects at URLs read with the bytes they hold.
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

// A run that reads objects at URLs says how many, and the bytes they hold.
TEST(ProgressText, ObjectsAtUrlsAndTheirBytes) {
  EXPECT_EQ(cli::ProgressText(1200, 0, false, 6ull << 30, 2.0, 2, 3ull << 30),
            "formatprobe: 1200 files, 0 not named, 600 files/s, 2 objects of 3.0 GiB");
  EXPECT_EQ(cli::ProgressText(1, 1, false, 700, 1.0, 1, 700),
            "formatprobe: 1 file, 1 not named, 1 files/s, 1 object of 700 B");
}

}  // namespace
