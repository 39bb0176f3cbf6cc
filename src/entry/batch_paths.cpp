#include "batch_paths.h"

#include <fcntl.h>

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

}  // namespace formatprobe
