// The batch probe's engine: many files in flight at once on one thread.
#ifndef FORMATPROBE_ENTRY_BATCH_PROBE_H
#define FORMATPROBE_ENTRY_BATCH_PROBE_H

#include <cstddef>

#include "formatprobe.h"

namespace formatprobe {

// Probes paths[0..count) with many files in flight, writing results[i] for paths[i] exactly as
// formatprobe_identify_path would. False, with nothing written, when the engine cannot run here
// (built without it, or the kernel refuses it); the caller then probes one path at a time.
bool IdentifyPathsInFlight(const char* const* paths, std::size_t count,
                           formatprobe_result* results);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_BATCH_PROBE_H
