// The batch probe's way for cached files: a file whose path is in the kernel's lookup cache and
// whose start is in the page cache is probed at once, by ordinary system calls that refuse to
// wait, rather than through the ring.
#ifndef FORMATPROBE_ENTRY_BATCH_CACHED_H
#define FORMATPROBE_ENTRY_BATCH_CACHED_H

#include "formatprobe.h"
#include "probe_source.h"

namespace formatprobe {

// What ProbeCached did.
enum class Cached {
  kProbed,     // the result is written
  kWouldWait,  // nothing written: the file is to go through the ring
  kCannotTell  // nothing written, and the kernel or the file system cannot open or read
               // without waiting: no later file of the call need be tried
};

// Probes `path` at once, if its path and start are cached, as formatprobe_identify_path would
// with `base` as the current directory (see IdentifyFrom): its file is `name` looked up from
// the directory open as `directory` (`base`: `name` is `path`). The open (RESOLVE_CACHED) fails
// rather than wait for a lookup, and the read of the start (RWF_NOWAIT) rather than wait for the
// disk; the size is the opened file's own.
Cached ProbeCached(int base, int directory, const char* name, const char* path,
                   formatprobe_result* result, const HeadSink* head = nullptr);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_BATCH_CACHED_H
