// The probe behind every formatprobe_identify_ function: the format table searched over a
// source already attached to a file handle, and the result record filled from what it found.
#ifndef FORMATPROBE_ENTRY_PROBE_SOURCE_H
#define FORMATPROBE_ENTRY_PROBE_SOURCE_H

#include <cstddef>

#include "../io/file_service.h"
#include "formatprobe.h"

namespace formatprobe {

// Where a probe hands back the first bytes it read of its file, for
// formatprobe_identify_paths_at_heads: up to `capacity` of them into `bytes`, their count into
// `*length` (SIZE_MAX when the file was not opened or its first read failed).
struct HeadSink {
  unsigned char* bytes;
  std::size_t capacity;
  std::size_t* length;
};

// Searches the table over `file` (null: `openError` says why there is none), closes it and
// fills `result` (which may be null). `extension` (null for none) chooses the rows of the
// extension pass.
formatprobe_status ProbeSource(BFileHandle* file, int openError, const char* extension,
                               formatprobe_result* result, const HeadSink* head = nullptr);

// formatprobe_identify_path's probe of `path`, whose file is `name` looked up from the
// directory open as `directory` (AT_FDCWD: `name` is `path`); `result` must not be null.
formatprobe_status IdentifyAt(int directory, const char* name, const char* path,
                              formatprobe_result* result, const HeadSink* head = nullptr);

// formatprobe_identify_path's probe of `path` as if the current directory were the one open as
// `directory` (AT_FDCWD: the current directory itself); a null `path` is an invalid argument.
// `result` must not be null.
formatprobe_status IdentifyFrom(int directory, const char* path, formatprobe_result* result,
                                const HeadSink* head = nullptr);

// The extension of `name` as the path object sees it: after the last "." of the last
// component, unless that "." begins the component; null for none.
const char* ExtensionOf(const char* name);

}  // namespace formatprobe

#endif  // FORMATPROBE_ENTRY_PROBE_SOURCE_H
