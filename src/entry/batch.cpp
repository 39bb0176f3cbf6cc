// formatprobe_identify_paths: many paths in one call, through io_uring where the kernel allows
// it and one after another otherwise; every path's result is the single-path probe's.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "batch_paths.h"
#include "batch_probe.h"
#include "formatprobe.h"
#include "probe_source.h"

namespace {

// FORMATPROBE_NO_URING set to anything but "" or "0" keeps every batch off io_uring.
bool UringRefusedByEnvironment() {
  const char* value = std::getenv("FORMATPROBE_NO_URING");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// One path after another on the calling thread, each answered as formatprobe_identify_path
// answers it; the files of a directory that paths in a row share are looked up from it.
void IdentifyPathsInTurn(const char* const* paths, std::size_t count, formatprobe_result* results) {
  const char* directoryPath = nullptr;  // the start of a path that lies in the directory
  std::size_t directoryLength = 0;
  int directory = -1;  // open as that directory, or -1 when it could not be
  for (std::size_t i = 0; i < count; ++i) {
    const char* path = paths[i];
    formatprobe::PathParts parts;
    if (!formatprobe::SplitBatchPath(path, &parts) || parts.directoryLength == 0) {
      formatprobe_identify_path(path, &results[i]);
      continue;
    }
    if (directoryPath == nullptr || parts.directoryLength != directoryLength ||
        std::memcmp(directoryPath, path, directoryLength) != 0) {
      if (directory >= 0) close(directory);
      directoryPath = nullptr;
      directory = -1;
      // A directory pays for its descriptor only when the next path lies in it too.
      if (i + 1 < count && formatprobe::LiesIn(paths[i + 1], path, parts.directoryLength)) {
        directoryPath = path;
        directoryLength = parts.directoryLength;
        directory = formatprobe::OpenDirectoryOf(path, directoryLength);
      }
    }
    if (directory >= 0) {
      formatprobe::IdentifyAt(directory, parts.name, path, &results[i]);
    } else {
      formatprobe_identify_path(path, &results[i]);
    }
  }
  if (directory >= 0) close(directory);
}

}  // namespace

extern "C" FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths(
    const char* const* paths, size_t count, formatprobe_result* results, unsigned flags) {
  if ((flags & ~(FORMATPROBE_BATCH_NO_URING | FORMATPROBE_BATCH_MANY_THREADS)) != 0 ||
      (count != 0 && (paths == nullptr || results == nullptr)))
    return FORMATPROBE_BATCH_INVALID;
  if (count > 1 && (flags & FORMATPROBE_BATCH_NO_URING) == 0 && !UringRefusedByEnvironment()) {
    switch (formatprobe::IdentifyPathsInFlight(paths, count, results,
                                               (flags & FORMATPROBE_BATCH_MANY_THREADS) == 0)) {
      case formatprobe::InFlight::kThroughTheRing:
        return FORMATPROBE_BATCH_URING;
      case formatprobe::InFlight::kWithoutTheRing:
        return FORMATPROBE_BATCH_SEQUENTIAL;
      case formatprobe::InFlight::kCannotRun:
        break;
    }
  }
  IdentifyPathsInTurn(paths, count, results);
  return FORMATPROBE_BATCH_SEQUENTIAL;
}
