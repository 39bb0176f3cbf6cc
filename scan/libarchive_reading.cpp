/*
 * Connects libarchive to the scan: it sets up readers, serves their input through callbacks, and
 * turns formats, filters, names and errors into the scan's strings. ReadFile, SkipFile and
 * SeekFile share the offset in one FileInput, so each carries on where the last one left it. A
 * failed file read is recorded both in the reader and in the FileInput, where ErrorOf looks first.
 */
#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "libarchive_reading.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive_kinds.h"
#include "archive_scan.h"
#include "archive_sources.h"
#include "errors.h"
#include "utf8.h"

namespace fpscan {

// The byte is compared unsigned because a signed char of 0x80 or more would be negative and pass
// for a control character; UTF-8 names thus stay whole, while "a\nb" becomes "a?b".
std::string OnOneLine(const char* text) {
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    line += byte < 0x20 || byte == 0x7F ? '?' : *c;
  }
  return line;
}

std::string ErrorOf(struct archive* reader) {
  const char* text = Libarchive().archive_error_string(reader);
  return HumanReason(text != nullptr ? text : "unreadable archive (truncated or corrupt)");
}

std::string ErrorOf(struct archive* reader, const FileInput* file) {
  if (file != nullptr && !file->failure.empty()) return file->failure;
  return ErrorOf(reader);
}

// Needs the library to have been opened, since its function pointers are null otherwise. Returns
// null when no reader could be made; the caller owns the reader and frees it.
struct archive* NewReader() {
  const LibarchiveFunctions& library = Libarchive();
  struct archive* reader = library.archive_read_new();
  if (reader == nullptr) return nullptr;
  for (const ArchiveKind& kind : ArchiveKinds()) {
    if (kind.role == ArchiveKind::kFormat) {
      library.archive_read_support_format_by_code(reader, kind.libarchiveCode);
    } else if (kind.role == ArchiveKind::kCompression) {
      library.archive_read_support_filter_by_code(reader, kind.libarchiveCode);
    }
  }
  library.archive_read_support_format_raw(reader);
  return reader;
}

// The mask drops the variant bits, so ustar and pax archives both answer "tar".
const char* FamilyOf(int format) {
  switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP:
      return "zip";
    case ARCHIVE_FORMAT_TAR:
      return "tar";
    case ARCHIVE_FORMAT_7ZIP:
      return "7z";
    case ARCHIVE_FORMAT_CPIO:
      return "cpio";
    case ARCHIVE_FORMAT_AR:
      return "ar";
    case ARCHIVE_FORMAT_ISO9660:
      return "iso9660";
    default:
      return "archive";
  }
}

// The last filter is left out: a count of 2 for a gzipped tar gives "gzip", and a count of 1 gives
// an empty string.
std::string CompressionOf(struct archive* reader) {
  // Filter 0 is the outermost; the last is the file itself ("none").
  const int count = Libarchive().archive_filter_count(reader);
  std::string names;
  for (int i = 0; i + 1 < count; ++i) {
    if (!names.empty()) names += '+';
    names += Libarchive().archive_filter_name(reader, i);
  }
  return names;
}

std::string Utf8Of(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) fpcommon::AppendUtf8(out, static_cast<unsigned long>(*text));
  return out;
}

// Each form is tried only when the one before gives null; an entry with none of them gets an empty
// name.
std::string NameOf(struct archive_entry* entry) {
  if (const char* name = Libarchive().archive_entry_pathname(entry)) return name;
  if (const char* name = Libarchive().archive_entry_pathname_utf8(entry)) return name;
  if (const wchar_t* name = Libarchive().archive_entry_pathname_w(entry)) return Utf8Of(name);
  return std::string();
}

// The block handed out is the FileInput's own buffer, overwritten by the next read. A return of 0
// tells libarchive the input has ended.
la_ssize_t ReadFile(struct archive* reader, void* context, const void** block) {
  FileInput& file = *static_cast<FileInput*>(context);
  std::string error;
  const long long got =
      ReadFileAt(file, file.buffer.data(), file.buffer.size(), file.offset, &error);
  if (got < 0) {
    Libarchive().archive_set_error(reader, EIO, "%s", error.c_str());
    // The first failure is kept, as later ones may only follow from it.
    if (file.failure.empty()) file.failure = error;
    return -1;
  }
  file.offset += got;
  *block = file.buffer.data();
  return static_cast<la_ssize_t>(got);
}

// Skips no further than the end: at offset 900 of 1000, a request for 300 moves 100. An offset
// already past the end skips 0, never backwards.
la_int64_t SkipFile(struct archive*, void* context, la_int64_t request) {
  FileInput& file = *static_cast<FileInput*>(context);
  const la_int64_t skip =
      std::max<la_int64_t>(0, std::min<la_int64_t>(request, file.size - file.offset));
  file.offset += skip;
  return skip;
}

// Only moves the offset that the next ReadFile uses: -22 from the end of 1000 bytes gives 978. A
// target before the start is refused with the offset unchanged.
la_int64_t SeekFile(struct archive*, void* context, la_int64_t offset, int whence) {
  FileInput& file = *static_cast<FileInput*>(context);
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.offset : file.size;
  const long long target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  file.offset = target;
  return target;
}

// The block stays the source's memory and is not copied here; a length of 0 ends the input.
la_ssize_t ReadSource(struct archive* reader, void* context, const void** block) {
  BlockSource& source = *static_cast<BlockSource*>(context);
  const unsigned char* data = nullptr;
  const long long length = source.Next(&data);
  if (length < 0) {
    Libarchive().archive_set_error(reader, EIO, "%s", source.Error().c_str());
    return -1;
  }
  *block = data;
  return static_cast<la_ssize_t>(length);
}

}  // namespace fpscan

#endif
