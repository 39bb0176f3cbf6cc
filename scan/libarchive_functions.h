// The functions of libarchive that the archive reader calls, taken from the library the first
// time an archive is opened (shared_object.h says why).
#ifndef FORMATPROBE_SCAN_LIBARCHIVE_FUNCTIONS_H
#define FORMATPROBE_SCAN_LIBARCHIVE_FUNCTIONS_H

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "shared_object.h"

#define FORMATPROBE_LIBARCHIVE_FUNCTIONS(X) \
  X(archive_entry_filetype)                 \
  X(archive_entry_hardlink)                 \
  X(archive_entry_is_data_encrypted)        \
  X(archive_entry_nlink)                    \
  X(archive_entry_pathname)                 \
  X(archive_entry_pathname_utf8)            \
  X(archive_entry_pathname_w)               \
  X(archive_entry_size)                     \
  X(archive_entry_size_is_set)              \
  X(archive_entry_sparse_count)             \
  X(archive_entry_symlink)                  \
  X(archive_error_string)                   \
  X(archive_filter_count)                   \
  X(archive_filter_name)                    \
  X(archive_format)                         \
  X(archive_read_data_block)                \
  X(archive_read_free)                      \
  X(archive_read_header_position)           \
  X(archive_read_new)                       \
  X(archive_read_next_header)               \
  X(archive_read_open)                      \
  X(archive_read_open1)                     \
  X(archive_read_set_callback_data)         \
  X(archive_read_set_read_callback)         \
  X(archive_read_set_seek_callback)         \
  X(archive_read_set_skip_callback)         \
  X(archive_read_support_filter_by_code)    \
  X(archive_read_support_format_by_code)    \
  X(archive_read_support_format_raw)        \
  X(archive_set_error)                      \
  X(archive_version_string)

namespace fpscan {

struct LibarchiveFunctions {
  FORMATPROBE_LIBARCHIVE_FUNCTIONS(FORMATPROBE_FUNCTION_POINTER)
  std::string why;  // "" when every function was found
};

// The functions, opened once for the whole process (safe from any thread); when the library
// could not be opened, every pointer is null and `why` says why.
const LibarchiveFunctions& Libarchive();

}  // namespace fpscan

#endif
