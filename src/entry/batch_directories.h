// How the batch probe looks the files of a batch up: paths in a row that lie in one directory
// are looked up from it, opened once, so that the kernel walks the directory's part of the path
// once for all of them rather than once for every file. Both ways of the batch, one path after
// another and many in flight, keep their directories in a DirectoryTable.
#ifndef FORMATPROBE_ENTRY_BATCH_DIRECTORIES_H
#define FORMATPROBE_ENTRY_BATCH_DIRECTORIES_H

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

// A directory that files of the batch are looked up in.
struct BatchDirectory {
  const char* path;    // the start of a path of the batch that lies in it; null: a free entry
  std::size_t length;  // of the directory's part of that path
  int descriptor;      // OpenDirectoryOf's; -1 when it could not be opened
  unsigned users;      // files looked up in it whose lookup is still to come (see Leave)
};

// The directories of a batch: the newest, which the next paths may share, and those that files
// still to be looked up hold. `entries` has one entry for each file that may hold one at a time,
// and one more for the newest.
struct DirectoryTable {
  BatchDirectory* entries;
  unsigned count;
  int newest;  // where the last path was, or -1
};

// A table over `count` free entries at `entries`.
DirectoryTable MakeDirectoryTable(BatchDirectory* entries, unsigned count);

// What DirectoryOf answers beside an entry of the table.
constexpr int kAsItIs = -1;       // look the path up as it is (from the current directory)
constexpr int kToPathProbe = -2;  // give the path to formatprobe_identify_path

// Where `path` is looked up: an entry of the table, opened unless it is the newest already,
// with the path's last component in `name`; kAsItIs for a path in the current directory or in
// a directory that `next` (the batch's next path, or null) does not share, `name` then being
// the path; kToPathProbe when SplitBatchPath refuses the path or its directory cannot be
// opened. The newest directory is closed when a path elsewhere follows it and no file holds it.
int DirectoryOf(DirectoryTable& table, const char* path, const char* next, const char** name);

// The descriptor a file of `directory` (an entry, or kAsItIs) is looked up from: the entry's,
// or AT_FDCWD.
int DescriptorOf(const DirectoryTable& table, int directory);

// A file will be looked up in `directory` later, which is to stay open until it Leaves it.
void Hold(DirectoryTable& table, int directory);
// That file has been looked up: the entry is closed unless another file holds it or it is the
// newest. Nothing for kAsItIs.
void Leave(DirectoryTable& table, int directory);

// Closes every directory of the table.
void CloseDirectories(DirectoryTable& table);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_BATCH_DIRECTORIES_H
