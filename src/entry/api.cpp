// The formatprobe_ functions: the probe of the two entry points, from any source, with a result
// that says what was found and why.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "../probe/format_table.h"
#include "../probe/probe_context.h"
#include "../io/sources.h"
#include "formatprobe.h"
#include "probe_source.h"

#ifndef FORMATPROBE_VERSION
// Fallback when the build defines no version. A definition supplied from outside must be a quoted
// string, since formatprobe_version returns it as a const char*.
#define FORMATPROBE_VERSION "unknown"
#endif

namespace {

// Resets each field to its "nothing found" value, with -1 for row and size because 0 is a valid
// row and a valid size. The status comes back unchanged, even for a null result, so callers can
// report and return in one statement.
formatprobe_status Report(formatprobe_result* result, formatprobe_status status, int error) {
  if (result != nullptr) {
    result->status = status;
    result->name = nullptr;
    result->mime_type = nullptr;
    result->row = -1;
    result->by_extension = false;
    result->error = error;
    result->size = -1;
  }
  return status;
}

}  // namespace

namespace formatprobe {

// Shared tail of the path, descriptor, memory and reader entry points. openError is used only when
// file is null. Both result and head may be null; a head length of (size_t)-1 means no header
// could be read, as distinct from 0 for an empty source.
formatprobe_status ProbeSource(BFileHandle* file, int openError, const char* extension,
                               formatprobe_result* result, const HeadSink* head) {
  if (file == nullptr) {
    if (head != nullptr) *head->length = static_cast<std::size_t>(-1);
    return Report(result, FORMATPROBE_UNREADABLE, openError);
  }
  ProbeContext context;
  context.Clear();
  // Declared after context, so it is destroyed first, and only on return, after BLastError has
  // used the handle below.
  FileCloser closer{context};
  const ProbeContext::Match match = context.IdentifyOpened(file, extension);
  if (head != nullptr) {
    if (context.headerLength < 0) {
      *head->length = static_cast<std::size_t>(-1);
    } else {
      // The length handed back is what was copied, not what was read: 600 header bytes with a
      // capacity of 512 give 512.
      const std::size_t kept =
          std::min(static_cast<std::size_t>(context.headerLength), head->capacity);
      std::memcpy(head->bytes, context.header, kept);
      *head->length = kept;
    }
  }
  formatprobe_status status;
  // A matched row is tested first, so it gives NAMED even if headerLength is zero or negative.
  if (match.row != nullptr) {
    status = FORMATPROBE_NAMED;
  } else if (context.headerLength < 0) {
    status = FORMATPROBE_UNREADABLE;
  } else if (context.headerLength == 0) {
    status = FORMATPROBE_EMPTY;
  } else {
    status = FORMATPROBE_UNKNOWN;
  }
  const int error = status == FORMATPROBE_UNREADABLE ? BLastError(file) : 0;
  // An unreadable source must carry a nonzero error, so EIO stands in when the handle recorded
  // none. The other statuses report 0.
  Report(result, status, error != 0 || status != FORMATPROBE_UNREADABLE ? error : EIO);
  // Has to follow Report, which would wipe these fields again.
  if (result != nullptr) {
    result->size = context.fileSize;
    if (match.row != nullptr) {
      // The subtraction is valid only because match.row points into FormatTable; it yields the
      // row's index.
      const int row = static_cast<int>(match.row - formatprobe::FormatTable);
      const formatprobe_format& format = formatprobe::NameOfRow(row);
      result->name = match.row->name;
      result->mime_type = format.mime_type;
      result->row = row;
      result->by_extension = match.byExtension;
    }
  }
  return status;
}

// Opens name relative to directory, while path supplies just the extension. The handle's storage
// is on this stack frame, so the probe must finish before returning.
formatprobe_status IdentifyAt(int directory, const char* name, const char* path,
                              formatprobe_result* result, const HeadSink* head) {
  BSourceStorage storage;
  BFileHandle* file = BOpenFileAt(directory, name, &storage);
  return ProbeSource(file, file == nullptr ? errno : 0, ExtensionOf(path), result, head);
}

formatprobe_status IdentifyFrom(int directory, const char* path, formatprobe_result* result,
                                const HeadSink* head) {
  if (path == nullptr) {
    if (head != nullptr) *head->length = static_cast<std::size_t>(-1);
    return Report(result, FORMATPROBE_INVALID_ARGUMENT, 0);
  }
  return IdentifyAt(directory, path, path, result, head);
}

// Returns a pointer into name, without the dot, or null if there is no extension. "a.tar.gz" gives
// "gz", "dir.d/file" and ".profile" give null, and "file." gives an empty string.
const char* ExtensionOf(const char* name) {
  if (name == nullptr) return nullptr;
  const char* component = std::strrchr(name, '/');
  component = component != nullptr ? component + 1 : name;
  const char* dot = std::strrchr(component, '.');
  if (dot == nullptr || dot == component) return nullptr;
  return dot + 1;
}

}  // namespace formatprobe

extern "C" {

FORMATPROBE_API const char* formatprobe_status_name(formatprobe_status status) {
  switch (status) {
    case FORMATPROBE_NAMED:
      return "named";
    case FORMATPROBE_UNKNOWN:
      return "unknown";
    case FORMATPROBE_EMPTY:
      return "empty";
    case FORMATPROBE_UNREADABLE:
      return "unreadable";
    case FORMATPROBE_INVALID_ARGUMENT:
      return "invalid argument";
  }
  // Reached by values outside the enumeration, which C callers can pass.
  return "?";
}

FORMATPROBE_API formatprobe_status formatprobe_identify_path(const char* path,
                                                             formatprobe_result* result) {
  // IdentifyFrom accepts a null result, so it has to be refused here; a null path is refused
  // there.
  if (result == nullptr) return Report(result, FORMATPROBE_INVALID_ARGUMENT, 0);
  return formatprobe::IdentifyFrom(AT_FDCWD, path, result);
}

// name is never opened; it only lends its extension and may be null.
FORMATPROBE_API formatprobe_status formatprobe_identify_fd(int fd, const char* name,
                                                           formatprobe_result* result) {
  if (fd < 0 || result == nullptr) return Report(result, FORMATPROBE_INVALID_ARGUMENT, 0);
  BSourceStorage storage;
  BFileHandle* file = BAttachDescriptor(fd, &storage);
  return formatprobe::ProbeSource(file, file == nullptr ? errno : 0, formatprobe::ExtensionOf(name),
                                  result);
}

FORMATPROBE_API formatprobe_status formatprobe_identify_memory(const void* data, size_t size,
                                                               const char* name,
                                                               formatprobe_result* result) {
  // Null data is accepted only with size 0. Sizes above LLONG_MAX would not survive the cast to
  // long long below.
  if (result == nullptr || (data == nullptr && size != 0) ||
      size > static_cast<unsigned long long>(LLONG_MAX))
    return Report(result, FORMATPROBE_INVALID_ARGUMENT, 0);
  BSourceStorage storage;
  BFileHandle* file = BAttachMemory(static_cast<const unsigned char*>(data),
                                    static_cast<long long>(size), &storage);
  return formatprobe::ProbeSource(file, 0, formatprobe::ExtensionOf(name), result);
}

FORMATPROBE_API formatprobe_status formatprobe_identify_reader(const formatprobe_reader* reader,
                                                               const char* name,
                                                               formatprobe_result* result) {
  // The size must be known beforehand; zero is allowed, negative is not.
  if (reader == nullptr || reader->read_at == nullptr || reader->size < 0 || result == nullptr)
    return Report(result, FORMATPROBE_INVALID_ARGUMENT, 0);
  BSourceStorage storage;
  BFileHandle* file = BAttachReader(reader, &storage);
  return formatprobe::ProbeSource(file, 0, formatprobe::ExtensionOf(name), result);
}

FORMATPROBE_API int formatprobe_format_count(void) { return formatprobe::kFormatNames; }

// Valid indexes run from 0 to formatprobe_format_count() - 1. The entry belongs to the library's
// own table, so callers must not free it.
FORMATPROBE_API const formatprobe_format* formatprobe_format_at(int index) {
  if (index < 0 || index >= formatprobe::kFormatNames) return nullptr;
  return &formatprobe::kFormatNameList.formats[index];
}

// Compares exactly, including case, and returns the first entry with that name.
FORMATPROBE_API const formatprobe_format* formatprobe_format_info(const char* name) {
  if (name == nullptr) return nullptr;
  for (const formatprobe_format& format : formatprobe::kFormatNameList.formats) {
    if (std::strcmp(format.name, name) == 0) return &format;
  }
  return nullptr;
}

FORMATPROBE_API const char* formatprobe_version(void) { return FORMATPROBE_VERSION; }

}  // extern "C"
