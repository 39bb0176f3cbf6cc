#include "archive_kinds.h"

#include <strings.h>

#include <cstring>

#ifdef FORMATPROBE_HAVE_LIBARCHIVE
#include <archive.h>
#endif

namespace fpscan {

namespace {

bool Has(const unsigned char* head, std::size_t length, std::size_t at, const char* mark,
         std::size_t markLength) {
  return length >= at + markLength && std::memcmp(head + at, mark, markLength) == 0;
}

bool Warc(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "WARC/", 5);
}

// An ARC file begins with its version block's record line.
bool Arc(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "filedesc:", 9);
}

bool Zip(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "PK\3\4", 4)        // a local file header
         || Has(head, length, 0, "PK\5\6", 4)     // an empty archive's end record
         || Has(head, length, 0, "PK\7\x08", 4);  // a split archive's mark
}

// The value of an octal field of a tar header: digits, led by spaces and ended by a space or
// NUL; -1 when it holds anything else or no digit.
long long TarOctal(const unsigned char* field, std::size_t width) {
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  long long value = 0;
  std::size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    value = value * 8 + (field[i] - '0');
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return -1;
  }
  return digits > 0 ? value : -1;
}

// A tar header: the POSIX and GNU ones carry "ustar" at byte 257; the older (v7) ones carry no
// mark, only their header's checksum, which is the sum of its bytes with the checksum field
// taken as spaces (some writers summed signed bytes).
bool Tar(const unsigned char* head, std::size_t length) {
  if (Has(head, length, 257, "ustar", 5)) return true;
  if (length < 512 || head[0] == '\0') return false;
  const long long stored = TarOctal(head + 148, 8);
  if (stored < 0 || TarOctal(head + 100, 8) < 0) return false;
  long long unsignedSum = 0;
  long long signedSum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    const unsigned char byte = i >= 148 && i < 156 ? ' ' : head[i];
    unsignedSum += byte;
    signedSum += static_cast<signed char>(byte);
  }
  return stored == unsignedSum || stored == signedSum;
}

bool SevenZip(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "7z\xBC\xAF\x27\x1C", 6);
}

bool Cpio(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "070701", 6)     // new ASCII
         || Has(head, length, 0, "070702", 6)  // new ASCII with checksums
         || Has(head, length, 0, "070707", 6)  // old ASCII
         || Has(head, length, 0, "\xC7\x71", 2) || Has(head, length, 0, "\x71\xC7", 2);  // binary
}

bool Ar(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "!<arch>\n", 8);
}

// The primary volume descriptor (or any other) of the first volume: "CD001" at 32769.
bool Iso9660(const unsigned char* head, std::size_t length) {
  return Has(head, length, 32769, "CD001", 5);
}

bool Gzip(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "\x1F\x8B", 2);
}

// "BZh" and the block size, a digit from 1 to 9.
bool Bzip2(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9';
}

bool Xz(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0,
             "\xFD"
             "7zXZ\0",
             6);
}

bool Zstd(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "\x28\xB5\x2F\xFD", 4);
}

// An lz4 frame, or the legacy format of the first lz4 tools.
bool Lz4(const unsigned char* head, std::size_t length) {
  return Has(head, length, 0, "\x04\x22\x4D\x18", 4) || Has(head, length, 0, "\x02\x21\x4C\x18", 4);
}

std::vector<ArchiveKind> MakeKinds() {
  using K = ArchiveKind;
  std::vector<ArchiveKind> kinds = {
      {"warc", K::kWebArchive, {".warc"}, false, Warc, 0},
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      {"arc", K::kWebArchive, {".arc"}, false, Arc, 0},
#endif
  };
#ifdef FORMATPROBE_HAVE_LIBARCHIVE
  const std::vector<ArchiveKind> others = {
      {"zip", K::kFormat, {".zip"}, false, Zip, ARCHIVE_FORMAT_ZIP},
      {"tar", K::kFormat, {".tar"}, false, Tar, ARCHIVE_FORMAT_TAR},
      {"7z", K::kFormat, {".7z"}, true, SevenZip, ARCHIVE_FORMAT_7ZIP},
      {"cpio", K::kFormat, {".cpio"}, false, Cpio, ARCHIVE_FORMAT_CPIO},
      {"ar", K::kFormat, {".a", ".ar"}, false, Ar, ARCHIVE_FORMAT_AR},
      {"iso9660", K::kFormat, {".iso"}, false, Iso9660, ARCHIVE_FORMAT_ISO9660},
      {"gzip", K::kCompression, {".gz", ".gzip"}, false, Gzip, ARCHIVE_FILTER_GZIP},
      {"bzip2", K::kCompression, {".bz2", ".bz"}, false, Bzip2, ARCHIVE_FILTER_BZIP2},
      {"xz", K::kCompression, {".xz"}, false, Xz, ARCHIVE_FILTER_XZ},
      {"zstd", K::kCompression, {".zst", ".zstd"}, false, Zstd, ARCHIVE_FILTER_ZSTD},
      {"lz4", K::kCompression, {".lz4"}, false, Lz4, ARCHIVE_FILTER_LZ4},
  };
  kinds.insert(kinds.end(), others.begin(), others.end());
#endif
  return kinds;
}

}  // namespace

const std::vector<ArchiveKind>& ArchiveKinds() {
  static const std::vector<ArchiveKind> kinds = MakeKinds();
  return kinds;
}

const ArchiveKind* KindOf(const unsigned char* head, std::size_t length) {
  for (const ArchiveKind& kind : ArchiveKinds()) {
    if (kind.begins(head, length)) return &kind;
  }
  return nullptr;
}

bool MayBeginDiscImage(const unsigned char* head, std::size_t length) {
  const std::size_t sector = kKindHeadBytesBesideDiscImages;
  if (length >= sector && head[sector - 2] == 0x55 && head[sector - 1] == 0xAA) return true;
  const std::size_t checked = length < sector ? length : sector;
  for (std::size_t i = 0; i < checked; ++i) {
    if (head[i] != 0) return false;
  }
  return true;
}

const ArchiveKind* KindNamed(const std::string& name) {
  for (const ArchiveKind& kind : ArchiveKinds()) {
    if (name == kind.name) return &kind;
  }
  return nullptr;
}

std::string StreamRefusal(const ArchiveKind& kind) {
  return std::string("a ") + kind.name +
         " archive is read only from a file, where its parts can be found by seeking: not "
         "from a stream";
}

std::string WithoutCompressionSuffix(const std::string& name) {
  const std::size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  for (const ArchiveKind& kind : ArchiveKinds()) {
    if (kind.role != ArchiveKind::kCompression) continue;
    for (const char* suffix : kind.suffixes) {
      const std::size_t length = std::strlen(suffix);
      if (base.size() > length && strcasecmp(base.c_str() + base.size() - length, suffix) == 0) {
        return base.substr(0, base.size() - length);
      }
    }
  }
  return base;
}

}  // namespace fpscan
