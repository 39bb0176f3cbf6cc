// The batch probe's engine: many files in flight at once on one thread.
#ifndef FORMATPROBE_ENTRY_BATCH_PROBE_H
#define FORMATPROBE_ENTRY_BATCH_PROBE_H

#include <cstddef>

#include "formatprobe.h"
#include "probe_source.h"

namespace formatprobe {

// What IdentifyPathsInFlight did.
enum class InFlight {
  kThroughTheRing,  // every result written; some files went through the ring
  kWithoutTheRing,  // every result written, one file after another: every file was cached, or
                    // the ring was refused when a file first needed it
  kCannotRun,       // nothing written: built without the engine, or the ring was refused
};

// Probes paths[0..count) with many files in flight, writing results[i] for paths[i] exactly as
// formatprobe_identify_path would; with `bases`, as it would with the directory open as
// bases[i] for its current directory (each path then looked up from it as it is). With
// `cachedFirst`, a file whose path and start are cached is probed at once, without the ring, and
// the ring is set up only when some file needs it; without, every file goes through the ring, and
// the call cannot run where the ring is refused (the caller then probes one path at a time).
// With `heads`, each file's first bytes as the probe read them, as
// formatprobe_identify_paths_at_heads hands them back.
struct Heads {
  unsigned char* bytes;  // head_size bytes for each path
  std::size_t size;
  std::size_t* lengths;
};

InFlight IdentifyPathsInFlight(const int* bases, const char* const* paths, std::size_t count,
                               formatprobe_result* results, bool cachedFirst,
                               const Heads* heads = nullptr);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_BATCH_PROBE_H
