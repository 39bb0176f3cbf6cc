// formatprobe_identify_paths: many paths in one call, through io_uring where the kernel allows
// it and one after another otherwise; every path's result is the single-path probe's.
#include <cstdlib>
#include <cstring>

#include "batch_probe.h"
#include "formatprobe.h"

namespace {

// FORMATPROBE_NO_URING set to anything but "" or "0" keeps every batch off io_uring.
bool UringRefusedByEnvironment() {
  const char* value = std::getenv("FORMATPROBE_NO_URING");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

extern "C" FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths(
    const char* const* paths, size_t count, formatprobe_result* results, unsigned flags) {
  if ((flags & ~FORMATPROBE_BATCH_NO_URING) != 0 ||
      (count != 0 && (paths == nullptr || results == nullptr)))
    return FORMATPROBE_BATCH_INVALID;
  if (count > 1 && (flags & FORMATPROBE_BATCH_NO_URING) == 0 && !UringRefusedByEnvironment() &&
      formatprobe::IdentifyPathsInFlight(paths, count, results))
    return FORMATPROBE_BATCH_URING;
  for (size_t i = 0; i < count; ++i) formatprobe_identify_path(paths[i], &results[i]);
  return FORMATPROBE_BATCH_SEQUENTIAL;
}
