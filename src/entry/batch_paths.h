// How the batch probe looks the files of a batch up: paths in a row that lie in one directory
// are looked up from it, opened once, so that the kernel walks the directory's part of the path
// once for all of them rather than once for every file.
#ifndef FORMATPROBE_ENTRY_BATCH_PATHS_H
#define FORMATPROBE_ENTRY_BATCH_PATHS_H

#include <cstddef>

namespace formatprobe {

// The parts of a path of a batch.
struct PathParts {
  std::size_t directoryLength;  // of its directory's part ("/" for "/name"); 0 for none
  const char* name;             // its last component
};

// Splits `path`; false when it should rather go to formatprobe_identify_path as it is: null,
// longer than a path can be (which the single-path probe reports), or ending in "/".
bool SplitBatchPath(const char* path, PathParts* parts);

// Whether `path` (may be null) lies in the directory that is the first `length` bytes of
// `directory`, itself and not in a directory below it.
bool LiesIn(const char* path, const char* directory, std::size_t length);

// The first `length` bytes of `path` opened as a directory to look names up in (O_PATH where
// the system has it); -1 when it cannot be.
int OpenDirectoryOf(const char* path, std::size_t length);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_BATCH_PATHS_H
