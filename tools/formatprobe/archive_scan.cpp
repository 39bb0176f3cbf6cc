#include "archive_scan.h"

#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "escape.h"
#include "warc.h"

namespace cli {

namespace {

// Large reads: a member of several GiB is read in few system calls.
constexpr std::size_t kBlockSize = 1 << 20;

std::string ErrorOf(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "unreadable archive (truncated or corrupt)";
}

// A reader for the formats and filters the scan opens, and raw data for anything else (where a
// WARC file, compressed or not, is found).
struct archive* NewReader() {
  struct archive* reader = archive_read_new();
  if (reader == nullptr) return nullptr;
  archive_read_support_filter_gzip(reader);
  archive_read_support_filter_bzip2(reader);
  archive_read_support_filter_xz(reader);
  archive_read_support_filter_zstd(reader);
  archive_read_support_format_zip(reader);
  archive_read_support_format_tar(reader);
  archive_read_support_format_7zip(reader);
  archive_read_support_format_cpio(reader);
  archive_read_support_format_ar(reader);
  archive_read_support_format_iso9660(reader);
  archive_read_support_format_raw(reader);
  return reader;
}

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

std::string CompressionOf(struct archive* reader) {
  // Filter 0 is the outermost; the last is the file itself ("none").
  const int count = archive_filter_count(reader);
  std::string names;
  for (int i = 0; i + 1 < count; ++i) {
    if (!names.empty()) names += '+';
    names += archive_filter_name(reader, i);
  }
  return names;
}

// The raw data of the entry being read, block by block, with the first block given back once.
class DataBlocks : public BlockSource {
 public:
  explicit DataBlocks(struct archive* reader) : reader_(reader) {}

  long long Next(const unsigned char** data) override {
    if (pushedBack_) {
      pushedBack_ = false;
      *data = block_;
      return static_cast<long long>(length_);
    }
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader_, &block, &length, &offset);
    if (status == ARCHIVE_EOF) return 0;
    if (status < ARCHIVE_WARN) return -1;
    block_ = static_cast<const unsigned char*>(block);
    length_ = length;
    *data = block_;
    return static_cast<long long>(length);
  }

  std::string Error() const override { return ErrorOf(reader_); }

  // Answers the next block once more at the next call.
  void PushBack() { pushedBack_ = true; }

 private:
  struct archive* reader_;
  const unsigned char* block_ = nullptr;
  std::size_t length_ = 0;
  bool pushedBack_ = false;
};

// Reads the current entry's data to its end into `bytes`. Answers the status of the read that
// ended it: ARCHIVE_EOF when the data was read whole.
int ReadEntry(struct archive* reader, struct archive_entry* entry, StreamedBytes& bytes,
              std::string& error) {
  bytes.Reset();
  long long position = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &length, &offset);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_OK) {
      // A warning (a checksum that does not match) says the bytes are not those stored.
      error = ErrorOf(reader);
      if (status < ARCHIVE_WARN) return status;
    }
    // Blocks of a sparse member come at their offsets: the holes between them are zeros.
    if (offset > position) bytes.AppendZeros(static_cast<unsigned long long>(offset - position));
    bytes.Append(block, length);
    position = std::max<long long>(position, offset + static_cast<long long>(length));
  }
  // A sparse member may end in a hole.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > position) {
    bytes.AppendZeros(static_cast<unsigned long long>(archive_entry_size(entry) - position));
  }
  return error.empty() ? ARCHIVE_EOF : ARCHIVE_WARN;
}

// UTF-8 for wide characters (code points; a value that is none becomes U+FFFD).
std::string Utf8Of(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    unsigned long c = static_cast<unsigned long>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The entry's name as stored: its bytes, where the format stores bytes (tar, cpio, ar, zip),
// else its UTF-8 form (7z and ISO 9660's Joliet names are stored as UTF-16).
std::string NameOf(struct archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  if (const wchar_t* name = archive_entry_pathname_w(entry)) return Utf8Of(name);
  return std::string();
}

// Scans an opened reader; frees it.
ArchiveScan Scan(struct archive* reader, const MemberVisitor& visit) {
  ArchiveScan scan;
  struct archive_entry* entry = nullptr;
  int status = archive_read_next_header(reader, &entry);
  const int format = archive_format(reader);
  if (status == ARCHIVE_FATAL && format == 0) {
    // No format took it, not even raw data: an empty stream.
    archive_read_free(reader);
    return scan;
  }
  if (status >= ARCHIVE_WARN && (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
    // Not an archive, unless the data (decompressed) is a web archive.
    DataBlocks blocks(reader);
    const unsigned char* data = nullptr;
    const long long length = blocks.Next(&data);
    if (length >= 5 && std::memcmp(data, "WARC/", 5) == 0) {
      scan.kind = ArchiveScan::kArchive;
      scan.format = "warc";
      scan.compression = CompressionOf(reader);
      blocks.PushBack();
      scan.error = ScanWarc(blocks, [&](const ArchiveMember& member) {
        ++scan.members;
        scan.stoppedInMember = !member.error.empty();
        visit(member);
      });
      if (scan.error.empty()) scan.stoppedInMember = false;
    } else if (length < 0 && archive_filter_count(reader) > 1) {
      // Compressed data that does not decompress: said, since it may hide an archive.
      scan.kind = ArchiveScan::kArchive;
      scan.compression = CompressionOf(reader);
      scan.format = scan.compression;
      scan.error = ErrorOf(reader);
    }
    archive_read_free(reader);
    return scan;
  }

  scan.kind = ArchiveScan::kArchive;
  scan.format = FamilyOf(format);
  scan.compression = CompressionOf(reader);
  StreamedBytes bytes;
  ArchiveMember member;
  for (;; status = archive_read_next_header(reader, &entry)) {
    if (status == ARCHIVE_EOF) break;
    if (status == ARCHIVE_FATAL) {
      scan.error = ErrorOf(reader);
      break;
    }
    if (scan.format == "archive") scan.format = FamilyOf(archive_format(reader));
    const bool hardLink = archive_entry_hardlink(entry) != nullptr;
    if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
      // An ar member made in deterministic mode has no file type: it is a file.
      const unsigned type = archive_entry_filetype(entry);
      if ((type != AE_IFREG && type != 0) || hardLink) continue;
    }
    member.name = NameOf(entry);
    member.error.clear();
    member.nestedArchive = false;
    member.result = formatprobe_result{};
    int read = ARCHIVE_EOF;
    if (status == ARCHIVE_FAILED) {
      // This entry cannot be read; the next may.
      member.error = ErrorOf(reader);
      bytes.Reset();
    } else {
      read = ReadEntry(reader, entry, bytes, member.error);
    }
    member.size = bytes.Size();
    if (member.error.empty()) {
      bytes.Probe(member.name.c_str(), &member.result);
      member.nestedArchive = LooksLikeArchive(bytes.Head(), bytes.HeadLength());
    }
    ++scan.members;
    visit(member);
    if (read == ARCHIVE_FATAL) {
      scan.error = member.error;
      scan.stoppedInMember = true;
      break;
    }
  }
  // The tar reader takes a block of zeros for the end of an archive, so any file that begins
  // with 512 zeros reads as an empty tar archive: it is none.
  if (scan.format == "tar" && scan.members == 0 && scan.error.empty()) {
    scan = ArchiveScan();
  }
  archive_read_free(reader);
  return scan;
}

// For the scan on this thread, characters are UTF-8: libarchive converts the names it stores as
// UTF-16 (7z, Joliet) to the thread's character set, which in the C locale holds ASCII alone.
// Names stored as bytes are given as they are, whatever the locale.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = [] {
      locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      if (made == static_cast<locale_t>(0)) {
        made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
      }
      return made;
    }();
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

// Callbacks over a BlockSource.
struct StreamContext {
  BlockSource* source;
  std::string error;
};

la_ssize_t ReadStream(struct archive* reader, void* context, const void** block) {
  StreamContext& stream = *static_cast<StreamContext*>(context);
  const unsigned char* data = nullptr;
  const long long length = stream.source->Next(&data);
  if (length < 0) {
    archive_set_error(reader, EIO, "%s", stream.source->Error().c_str());
    return -1;
  }
  *block = data;
  return static_cast<la_ssize_t>(length);
}

}  // namespace

bool ArchivesSupported() { return true; }

std::string ArchiveSupportText() { return archive_version_string(); }

ArchiveScan ScanArchivePath(const std::string& path, const MemberVisitor& visit) {
  const Utf8Names names;
  ArchiveScan scan;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status;
  if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = descriptor < 0 ? DescribeError(errno) : "not a regular file";
    if (descriptor >= 0) close(descriptor);
    return scan;
  }
  if (status.st_size == 0) {
    close(descriptor);
    return scan;
  }
  struct archive* reader = NewReader();
  if (reader == nullptr) {
    close(descriptor);
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = DescribeError(ENOMEM);
    return scan;
  }
  if (archive_read_open_fd(reader, descriptor, kBlockSize) != ARCHIVE_OK) {
    // Opening reads the first block and starts its decompression: a file opens unless it is
    // compressed and its start does not decompress.
    scan.kind = ArchiveScan::kArchive;
    scan.compression = CompressionOf(reader);
    scan.format = scan.compression;
    scan.error = ErrorOf(reader);
    archive_read_free(reader);
    close(descriptor);
    return scan;
  }
  scan = Scan(reader, visit);
  close(descriptor);
  return scan;
}

ArchiveScan ScanArchiveStream(BlockSource& source, const MemberVisitor& visit) {
  const Utf8Names names;
  ArchiveScan scan;
  struct archive* reader = NewReader();
  StreamContext context{&source, std::string()};
  if (reader == nullptr ||
      archive_read_open(reader, &context, nullptr, ReadStream, nullptr) != ARCHIVE_OK) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = reader != nullptr ? ErrorOf(reader) : DescribeError(ENOMEM);
    if (reader != nullptr) archive_read_free(reader);
    return scan;
  }
  return Scan(reader, visit);
}

}  // namespace cli

#else  // built without libarchive

namespace cli {

bool ArchivesSupported() { return false; }

std::string ArchiveSupportText() { return "built without libarchive: archives are not opened"; }

ArchiveScan ScanArchivePath(const std::string&, const MemberVisitor&) { return ArchiveScan(); }

ArchiveScan ScanArchiveStream(BlockSource&, const MemberVisitor&) { return ArchiveScan(); }

}  // namespace cli

#endif
