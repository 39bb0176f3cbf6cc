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
  return Identify(probedPath, FormatTable, kFormatTableRows);
}

const char* ProbeContext::Identify(const XPPath& probedPath, const FormatEntry* rows,
                                   int rowCount) {
  file = BOpenFile(probedPath, kOpenForReading);
  if (file == nullptr) return nullptr;
  std::memset(header, 0, sizeof header);
  fileSize = BFileSize64(file);
  headerLength = BRead(file, header, kPrimedLength);
  if (headerLength <= 0) return nullptr;
  const char* extension = probedPath.GetExtension();
  path = &probedPath;

  // Rows named by the file's extension are asked first, then every row in table order: the
  // extension says which of two readings of the same bytes the file's author meant.
  if (extension != nullptr) {
    for (int row = 0; row < rowCount; ++row) {
      if (!SameExtension(extension, rows[row].extension)) continue;
      const int answer = rows[row].detector(this, header, headerLength, file, fileSize);
      if (answer == kMatch) return rows[row].name;
      if (answer == kStopSearch) return nullptr;
    }
  }
  for (int row = 0; row < rowCount; ++row) {
    const int answer = rows[row].detector(this, header, headerLength, file, fileSize);
    if (answer == kMatch) return rows[row].name;
    if (answer == kStopSearch) return nullptr;
  }
  return nullptr;
}

}  // namespace formatprobe
