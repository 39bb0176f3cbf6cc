// The central directory of a zip file, read for what the archive library does not say: where
// each entry's bytes lie, so that entries that share bytes are found. No zip writer makes such
// entries; a file whose entries overlap makes a few hundred KB inflate to many GiB, and unzip
// refuses it.
#ifndef FORMATPROBE_SCAN_ZIP_DIRECTORY_H
#define FORMATPROBE_SCAN_ZIP_DIRECTORY_H

#include <cstddef>
#include <functional>
#include <string>

namespace fpscan {

// Reads up to `count` bytes at `offset` of the file into `data`; answers how many (0 past the
// end), or -1 on failure.
using ZipReadAt = std::function<long long(long long offset, void* data, std::size_t count)>;

// The most central-directory entries whose places are compared: a directory past them is
// checked for its first ones only, in a bounded amount of memory.
constexpr std::size_t kZipEntriesChecked = std::size_t{1} << 17;

struct ZipOverlap {
  bool found = false;
  // The two entries that share bytes: their places in the directory (from 0) and their names
  // as stored.
  long long firstIndex = -1;
  long long secondIndex = -1;
  std::string firstName;
  std::string secondName;
};

// Looks for two entries of the zip file of `size` bytes whose bytes overlap: an entry spans at
// least its local header's 30 fixed bytes and its compressed data from the offset the
// directory gives. Finds nothing when none do, or when the directory cannot be read (the
// archive library then says why), or for an archive split over several disks.
ZipOverlap FindZipOverlap(const ZipReadAt& read, long long size);

// The sentence a zip archive's error gives for `overlap`.
std::string DescribeZipOverlap(const ZipOverlap& overlap);

}  // namespace fpscan

#endif
