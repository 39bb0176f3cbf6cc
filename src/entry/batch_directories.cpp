#include "batch_directories.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace formatprobe {

namespace {

// Paths this long cannot be opened (PATH_MAX counts the final NUL); looked up from a directory
// their last component could be, so formatprobe_identify_path answers them and says why.
constexpr std::size_t kLongestPath = 4095;

}  // namespace

bool SplitBatchPath(const char* path, PathParts* parts) {
  if (path == nullptr) return false;
  const std::size_t length = std::strlen(path);
  if (length == 0 || length > kLongestPath || path[length - 1] == '/') return false;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    *parts = PathParts{0, path};
  } else {
    // "/name" lies in "/".
    *parts = PathParts{slash == path ? 1 : static_cast<std::size_t>(slash - path), slash + 1};
  }
  return true;
}

bool LiesIn(const char* path, const char* directory, std::size_t length) {
  if (path == nullptr || std::strncmp(path, directory, length) != 0) return false;
  const char* rest = path + length + (length == 1 && directory[0] == '/' ? 0 : 1);
  return rest[-1] == '/' && rest[0] != '\0' && std::strchr(rest, '/') == nullptr;
}

int OpenDirectoryOf(const char* path, std::size_t length) {
  char copy[kLongestPath + 1];
  std::memcpy(copy, path, length);
  copy[length] = '\0';
#if defined(O_PATH)
  return open(copy, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  // Without O_PATH, a directory that may be searched but not listed cannot be opened: its
  // paths then go to the path probe one by one.
  return open(copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

namespace {

void Close(BatchDirectory& directory) {
  if (directory.descriptor >= 0) close(directory.descriptor);
  directory.descriptor = -1;
  directory.path = nullptr;
}

}  // namespace

DirectoryTable MakeDirectoryTable(BatchDirectory* entries, unsigned count) {
  for (unsigned i = 0; i < count; ++i) entries[i] = BatchDirectory{nullptr, 0, -1, 0};
  return DirectoryTable{entries, count, -1};
}

int DirectoryOf(DirectoryTable& table, const char* path, const char* next, const char** name) {
  PathParts parts;
  if (!SplitBatchPath(path, &parts)) return kToPathProbe;
  *name = path;
  if (parts.directoryLength == 0) return kAsItIs;
  const std::size_t length = parts.directoryLength;
  if (table.newest >= 0) {
    BatchDirectory& newest = table.entries[table.newest];
    if (newest.length == length && std::memcmp(newest.path, path, length) == 0) {
      if (newest.descriptor < 0) return kToPathProbe;
      *name = parts.name;
      return table.newest;
    }
    if (newest.users == 0) Close(newest);
    table.newest = -1;
  }
  // A directory pays for its descriptor only when the next path lies in it too.
  if (!LiesIn(next, path, length)) return kAsItIs;
  // A free entry: there is always one, as at most one per file is held beside the newest.
  unsigned free = 0;
  while (table.entries[free].path != nullptr) ++free;
  BatchDirectory& directory = table.entries[free];
  directory.path = path;
  directory.length = length;
  directory.users = 0;
  directory.descriptor = OpenDirectoryOf(path, length);
  table.newest = static_cast<int>(free);
  if (directory.descriptor < 0) return kToPathProbe;
  *name = parts.name;
  return table.newest;
}

int DescriptorOf(const DirectoryTable& table, int directory) {
  return directory >= 0 ? table.entries[directory].descriptor : AT_FDCWD;
}

void Hold(DirectoryTable& table, int directory) {
  if (directory >= 0) ++table.entries[directory].users;
}

void Leave(DirectoryTable& table, int directory) {
  if (directory < 0) return;
  BatchDirectory& entry = table.entries[directory];
  if (--entry.users == 0 && directory != table.newest) Close(entry);
}

void CloseDirectories(DirectoryTable& table) {
  for (unsigned i = 0; i < table.count; ++i) Close(table.entries[i]);
  table.newest = -1;
}

}  // namespace formatprobe
