#include "probe_context.h"

#include <cstring>

#include "format_table.h"

namespace formatprobe {

namespace {

// ASCII letters compared without regard to case; the table's extensions are in capitals.
bool SameExtension(const char* fileExtension, const char* rowExtension) {
  for (;; ++fileExtension, ++rowExtension) {
    unsigned char a = static_cast<unsigned char>(*fileExtension);
    const unsigned char b = static_cast<unsigned char>(*rowExtension);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
    if (a != b) return false;
    if (a == '\0') return true;
  }
}

}  // namespace

ProbeContext& ProbeContext::Clear() {
  path = nullptr;
  headerLength = 0;
  fileSize = 0;
  file = nullptr;
  return *this;
}

void ProbeContext::CloseFile() {
  if (file != nullptr) BClose(file);
  file = nullptr;
}

FileCloser::~FileCloser() { context.CloseFile(); }

bool ProbeContext::EnsureHeader(int n) {
  if (headerLength >= n) return true;
  if (static_cast<unsigned>(n) > static_cast<unsigned>(kHeaderCapacity)) return false;
  if (static_cast<long long>(n) > fileSize) return false;
  const int got = BRead(file, header + headerLength, n - headerLength);
  if (got < 0) return false;
  headerLength += got;
  return headerLength >= n;
}

bool ProbeContext::ReadTail(void* dst, int n) {
  if (static_cast<long long>(n) > fileSize) return false;
  const long long saved = BSeek64(file, 0, kSeekFromCurrent);
  if (BSeek64(file, -static_cast<long long>(n), kSeekFromEnd) < 0) return false;
  const int got = BRead(file, dst, n);
  BSeek64(file, saved, kSeekFromStart);
  return got >= n;
}

const char* ProbeContext::Identify(const XPPath& probedPath) {
  const Match match = IdentifyRow(probedPath);
  return match.row != nullptr ? match.row->name : nullptr;
}

const char* ProbeContext::Identify(const XPPath& probedPath, const FormatEntry* rows,
                                   int rowCount) {
  file = BOpenFile(probedPath, kOpenForReading);
  if (file == nullptr) return nullptr;
  const Match match = Search(&probedPath, probedPath.GetExtension(), rows, rowCount, nullptr);
  return match.row != nullptr ? match.row->name : nullptr;
}

ProbeContext::Match ProbeContext::IdentifyRow(const XPPath& probedPath) {
  file = BOpenFile(probedPath, kOpenForReading);
  if (file == nullptr) return {nullptr, false};
  return Search(&probedPath, probedPath.GetExtension(), FormatTable, kFormatTableRows,
                &FormatTableExtensionIndex);
}

ProbeContext::Match ProbeContext::IdentifyOpened(BFileHandle* opened, const char* extension) {
  file = opened;
  if (file == nullptr) return {nullptr, false};
  return Search(nullptr, extension, FormatTable, kFormatTableRows, &FormatTableExtensionIndex);
}

ProbeContext::Match ProbeContext::Search(const XPPath* probedPath, const char* extension,
                                         const FormatEntry* rows, int rowCount,
                                         const ExtensionIndex* index) {
  std::size_t headerSize = sizeof header;
#if defined(__GNUC__)
  // Hidden from the optimiser, the size makes it call the C library's memset, whose vector loop
  // clears the 2 KiB in a fraction of the instructions of the inline `rep stos` it would emit.
  __asm__("" : "+r"(headerSize));
#endif
  std::memset(header, 0, headerSize);
  fileSize = BFileSize64(file);
  headerLength = BRead(file, header, kPrimedLength);
  if (headerLength <= 0) return {nullptr, false};
  path = probedPath;

  // Asks one row; true when its answer ends the search, `answer` then holding the result.
  Match answer{nullptr, false};
  const auto endsSearch = [&](const FormatEntry& row) {
    const int result = row.detector(this, header, headerLength, file, fileSize);
    if (result == kMatch) answer.row = &row;
    return result == kMatch || result == kStopSearch;
  };

  // Rows named by the file's extension are asked first, then every row in table order: the
  // extension says which of two readings of the same bytes the file's author meant.
  if (extension != nullptr && index != nullptr) {
    // The format table's rows whose extension matches, found by key, still in table order.
    const std::uint64_t key = ExtensionKey(extension);
    const ExtensionIndex::Entry* entry = index->entries;
    const ExtensionIndex::Entry* end = index->entries + rowCount;
    for (int span = rowCount; span > 0;) {
      const int half = span / 2;
      if (entry[half].key < key) {
        entry += half + 1;
        span -= half + 1;
      } else {
        span = half;
      }
    }
    answer.byExtension = true;
    for (; entry != end && entry->key == key; ++entry) {
      if (endsSearch(rows[entry->row])) return answer;
    }
  } else if (extension != nullptr) {
    answer.byExtension = true;
    for (int row = 0; row < rowCount; ++row) {
      if (SameExtension(extension, rows[row].extension) && endsSearch(rows[row])) return answer;
    }
  }
  answer.byExtension = false;
  for (int row = 0; row < rowCount; ++row) {
    if (endsSearch(rows[row])) return answer;
  }
  return answer;
}

}  // namespace formatprobe
