/*
 * Reads an archive's own bytes a second time, beside the library's reader, for facts the library
 * keeps back. StoredZipName and StoredCpioSum go by the reader's current header position, so they
 * must be called while the entry in question is the one just read. CheckSevenZipStartHeader and
 * RefuseOverlappingZip judge a whole file instead, and on a bad result set the scan's error and
 * stop the level.
 */
#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "archive_checks.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "libarchive_functions.h"
#include "utf8.h"
#include "zip_directory.h"

namespace fpscan {

std::string StoredZipName(const ArchiveLevel& level) {
  if (level.scan.format != "zip" || Libarchive().archive_filter_count(level.reader) > 1) {
    return std::string();
  }
  const la_int64_t at = Libarchive().archive_read_header_position(level.reader);
  // The bytes kept from the stream come first when there are any; the file serves only when no
  // outer compression lies between its offsets and the reader's.
  const auto readAt = [&level](long long offset, void* data, std::size_t count) {
    if (level.recent) return level.recent->ReadAt(offset, data, count);
    if (level.file == nullptr || !level.outerCompression.empty()) return false;
    return ReadFileAt(*level.file, data, count, offset) == static_cast<long long>(count);
  };
  unsigned char header[30];
  if (at < 0 || !readAt(at, header, sizeof header) || std::memcmp(header, "PK\3\4", 4) != 0 ||
      (header[7] & 0x08) == 0) {  // bit 11: UTF-8
    return std::string();
  }
  // The length is little-endian, at bytes 26 and 27 of the fixed 30-byte header, and the name
  // follows that header: bytes 5 and 1 mean 5 + 256 = 261.
  const std::size_t length = header[26] | (header[27] << 8);
  std::string name(length, '\0');
  if (length == 0 || !readAt(at + 30, &name[0], length) || fpcommon::IsValidUtf8(name))
    return std::string();
  return name;
}

bool StoredCpioSum(const ArchiveLevel& level, std::uint32_t& sum) {
  if (level.file == nullptr || Compressed(level)) return false;
  const la_int64_t at = Libarchive().archive_read_header_position(level.reader);
  char header[110];
  if (at < 0 ||
      ReadFileAt(*level.file, header, sizeof header, at) != static_cast<long long>(sizeof header) ||
      std::memcmp(header, "070702", 6) != 0) {
    return false;
  }
  sum = 0;
  // The sum is the header's last eight characters, in hexadecimal of either case: "000001f4" gives
  // 500. A wrong digit leaves `sum` half made, so it counts only when the answer is true.
  for (int i = 102; i < 110; ++i) {
    const char c = header[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    sum = (sum << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

std::uint32_t Crc32(const unsigned char* data, std::size_t count) {
  // The table is built once, on the first call, and lets the loop below take a byte at a time
  // instead of a bit. The nine characters "123456789" give 0xCBF43926, and no bytes give 0.
  static const auto table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void CheckSevenZipStartHeader(ArchiveLevel& level) {
  if (level.scan.kind != ArchiveScan::kArchive || level.scan.format != "7z" ||
      level.file == nullptr || Compressed(level)) {
    return;
  }
  unsigned char start[32];
  if (ReadFileAt(*level.file, start, sizeof start, 0) != static_cast<long long>(sizeof start))
    return;
  // Bytes 8 to 11 hold the CRC, little-endian, of the 20 bytes after them (12 to 31). The last
  // byte is cast before its shift because 24 places could overflow an int.
  const std::uint32_t stored = static_cast<std::uint32_t>(start[8]) | (start[9] << 8) |
                               (start[10] << 16) | (static_cast<std::uint32_t>(start[11]) << 24);
  if (Crc32(start + 12, 20) == stored) return;
  level.scan.error = "start header CRC mismatch: the archive is corrupt";
  level.hasPending = false;
  level.stopped = true;
}

void RefuseOverlappingZip(ArchiveLevel& level) {
  if (level.scan.kind != ArchiveScan::kArchive || level.scan.format != "zip" ||
      level.file == nullptr || Compressed(level)) {
    return;
  }
  const FileInput& file = *level.file;
  const ZipOverlap overlap = FindZipOverlap(
      [&file](long long offset, void* data, std::size_t count) -> long long {
        return ReadFileAt(file, data, count, offset);
      },
      file.size);
  // With no overlap found the level is left as it was, and reading goes on.
  if (!overlap.found) return;
  level.scan.error = DescribeZipOverlap(overlap);
  level.hasPending = false;
  level.stopped = true;
}

}  // namespace fpscan

#endif
