#include "archive_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "archive_kinds.h"
#include "errors.h"

#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "archive_sources.h"
#include "libarchive_functions.h"
#include "record_pipe.h"
#include "warc.h"
#include "web_level.h"
#include "zip_directory.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "arc.h"
#include "gunzip.h"
#endif

namespace fpscan {

namespace {

// Large reads: a member of several GiB is read in few system calls.
constexpr std::size_t kBlockSize = 1 << 20;

// A name stored in an archive (a link's target), for a reason on one line: any bytes but its
// control characters, each a '?'.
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

// A reader for the formats and filters of the kinds' table, and raw data for anything else
// (where a WARC or ARC file under a compression is found).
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
  const int count = Libarchive().archive_filter_count(reader);
  std::string names;
  for (int i = 0; i + 1 < count; ++i) {
    if (!names.empty()) names += '+';
    names += Libarchive().archive_filter_name(reader, i);
  }
  return names;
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
  if (const char* name = Libarchive().archive_entry_pathname(entry)) return name;
  if (const char* name = Libarchive().archive_entry_pathname_utf8(entry)) return name;
  if (const wchar_t* name = Libarchive().archive_entry_pathname_w(entry)) return Utf8Of(name);
  return std::string();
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

la_ssize_t ReadFile(struct archive* reader, void* context, const void** block) {
  FileInput& file = *static_cast<FileInput*>(context);
  for (;;) {
    const ssize_t got = pread(file.fd, file.buffer.data(), file.buffer.size(), file.offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Libarchive().archive_set_error(reader, errno, "%s", DescribeError(errno).c_str());
      return -1;
    }
    file.offset += got;
    *block = file.buffer.data();
    return got;
  }
}

la_int64_t SkipFile(struct archive*, void* context, la_int64_t request) {
  FileInput& file = *static_cast<FileInput*>(context);
  const la_int64_t skip =
      std::max<la_int64_t>(0, std::min<la_int64_t>(request, file.size - file.offset));
  file.offset += skip;
  return skip;
}

la_int64_t SeekFile(struct archive*, void* context, la_int64_t offset, int whence) {
  FileInput& file = *static_cast<FileInput*>(context);
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? file.offset : file.size;
  const long long target = base + offset;
  if (target < 0) return ARCHIVE_FATAL;
  file.offset = target;
  return target;
}

// Callbacks over a BlockSource.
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

}  // namespace

// The raw data of the entry being read, block by block, with the first block given back once:
// what a web archive is read from.
class DataBlocks : public BlockSource {
 public:
  DataBlocks(struct archive* reader, ArchiveBudget& budget) : reader_(reader), budget_(budget) {}

  long long Next(const unsigned char** data) override {
    if (pushedBack_) {
      pushedBack_ = false;
      *data = block_;
      return static_cast<long long>(length_);
    }
    if (overBudget_) return -1;
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int status = Libarchive().archive_read_data_block(reader_, &block, &length, &offset);
    if (status == ARCHIVE_EOF) return 0;
    if (status < ARCHIVE_WARN) return -1;
    if (!budget_.Spend(static_cast<long long>(length))) {
      overBudget_ = true;
      return -1;
    }
    block_ = static_cast<const unsigned char*>(block);
    length_ = length;
    *data = block_;
    return static_cast<long long>(length);
  }

  std::string Error() const override { return overBudget_ ? budget_.Reason() : ErrorOf(reader_); }

  // Answers the next block once more at the next call.
  void PushBack() { pushedBack_ = true; }

 private:
  struct archive* reader_;
  ArchiveBudget& budget_;
  const unsigned char* block_ = nullptr;
  std::size_t length_ = 0;
  bool pushedBack_ = false;
  bool overBudget_ = false;
};

// The most zeros of a sparse member's holes handed on to an archive read from the member.
constexpr unsigned long long kMostHoleBytesHandedOn = 64ull << 20;

// The bytes of the entry being read, as a stream: kept in `bytes` as they pass (the head, the
// tail and the count), and handed on to an archive read inside it, if any. The holes of a
// sparse member read as zeros. The first bytes can be looked at before they are handed on.
class EntryStream : public BlockSource {
 public:
  EntryStream(struct archive* reader, struct archive_entry* entry, StreamedBytes& bytes,
              ArchiveBudget& budget)
      : reader_(reader), entry_(entry), bytes_(bytes), budget_(budget) {
    bytes_.Reset();
  }

  long long Next(const unsigned char** data) override {
    if (peeked_ > 0) {
      *data = peekData_;
      const long long length = static_cast<long long>(peeked_);
      peeked_ = 0;
      return length;
    }
    return Pull(data, false);
  }

  std::string Error() const override { return error_; }

  // The first bytes of the entry, at least `want` of them where it holds that many; later calls
  // of Next give them again.
  const unsigned char* Peek(std::size_t want, std::size_t& length) {
    const unsigned char* data = nullptr;
    long long got = Pull(&data, false);
    if (got > 0 && static_cast<std::size_t>(got) < want) {
      // A short first block: gathered in a buffer of our own.
      gathered_.assign(data, data + got);
      while (gathered_.size() < want && (got = Pull(&data, false)) > 0) {
        gathered_.insert(gathered_.end(), data, data + got);
      }
      data = gathered_.data();
      got = static_cast<long long>(gathered_.size());
    }
    peekData_ = data;
    peeked_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    length = peeked_;
    return data;
  }

  // The entry's first block, read already by someone else: handed out first.
  void Hold(const unsigned char* data, std::size_t length) {
    held_ = data;
    heldLength_ = length;
    position_ = static_cast<long long>(length);
  }

  // The sum of the entry's bytes that its header holds (a cpio crc archive's): checked once the
  // entry ends, a mismatch its error.
  void ExpectSum(std::uint32_t sum) {
    summing_ = true;
    expectedSum_ = sum;
  }

  // Reads the rest of the entry into `bytes`. Answers the status of the read that ended it:
  // ARCHIVE_EOF when it was read whole, ARCHIVE_WARN after a warning, or the failure.
  int Drain() {
    peeked_ = 0;
    const unsigned char* data = nullptr;
    while (Pull(&data, true) > 0) {
    }
    return status_;
  }

 private:
  // The next bytes of the entry, kept as they pass. With `holesCounted`, a hole is counted in
  // `bytes` at once instead of being handed on as zeros.
  long long Pull(const unsigned char** data, bool holesCounted) {
    static const unsigned char kZeros[1 << 16] = {};
    for (;;) {
      // Checked before every block, made-up zeros included, so that a cancelled scan stops
      // here however long the member claims to be.
      if (budget_.Cancelled()) {
        error_ = budget_.Reason();
        status_ = ARCHIVE_FATAL;
        ended_ = true;
        zeros_ = 0;
        held_ = nullptr;
        return -1;
      }
      if (zeros_ > 0) {
        // A hole's zeros are bytes the member gives, counted against the limits as they are
        // produced (a small archive may declare holes of any size).
        if (holesCounted) {
          if (!SpendOnHole(zeros_)) return -1;
          bytes_.AppendZeros(zeros_);
          zeros_ = 0;
          continue;
        }
        const std::size_t length =
            static_cast<std::size_t>(std::min<unsigned long long>(zeros_, sizeof kZeros));
        if (!SpendOnHole(length)) return -1;
        // An archive read from the member takes its holes as data only so far: past that, a
        // small archive's holes of any size would have it read zeros for as long as they last.
        handedZeros_ += length;
        if (handedZeros_ > kMostHoleBytesHandedOn) {
          error_ = "holes of more than " + std::to_string(kMostHoleBytesHandedOn) +
                   " bytes in a sparse member: not read through as an archive";
          status_ = ARCHIVE_FAILED;
          ended_ = true;
          zeros_ = 0;
          held_ = nullptr;
          return -1;
        }
        zeros_ -= length;
        bytes_.Append(kZeros, length);
        *data = kZeros;
        return static_cast<long long>(length);
      }
      if (held_ != nullptr) {
        bytes_.Append(held_, heldLength_);
        if (summing_) {
          for (std::size_t i = 0; i < heldLength_; ++i) sum_ += held_[i];
        }
        *data = held_;
        held_ = nullptr;
        return static_cast<long long>(heldLength_);
      }
      if (ended_) return status_ < ARCHIVE_WARN ? -1 : 0;
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int status = Libarchive().archive_read_data_block(reader_, &block, &length, &offset);
      if (status == ARCHIVE_EOF) {
        ended_ = true;
        if (summing_ && sum_ != expectedSum_ && status_ == ARCHIVE_EOF) {
          char said[96];
          std::snprintf(said, sizeof said,
                        "cpio checksum mismatch: the data sums to 0x%08x, the header says 0x%08x",
                        static_cast<unsigned>(sum_), static_cast<unsigned>(expectedSum_));
          error_ = said;
          status_ = ARCHIVE_WARN;
        }
        const la_int64_t declared = Libarchive().archive_entry_size_is_set(entry_)
                                        ? Libarchive().archive_entry_size(entry_)
                                        : -1;
        if (declared > position_ && Libarchive().archive_entry_sparse_count(entry_) > 0) {
          // A sparse member may end in a hole.
          zeros_ = static_cast<unsigned long long>(declared - position_);
          position_ = declared;
        } else if (declared > position_ && status_ == ARCHIVE_EOF) {
          // Data that ends before the size its header declares: the missing bytes are not made
          // up, and the member is said to be cut short.
          error_ = "truncated: the member's data ends after " + std::to_string(position_) +
                   " bytes, where its header declares " + std::to_string(declared);
          status_ = ARCHIVE_WARN;
        }
        continue;
      }
      if (status < ARCHIVE_OK) {
        // A warning (a checksum that does not match) says the bytes are not those stored.
        error_ = ErrorOf(reader_);
        status_ = ARCHIVE_WARN;
        if (status < ARCHIVE_WARN) {
          status_ = status;
          ended_ = true;
          return -1;
        }
      }
      if (!budget_.Spend(static_cast<long long>(length))) {
        error_ = budget_.Reason();
        status_ = ARCHIVE_FATAL;
        ended_ = true;
        return -1;
      }
      // Blocks of a sparse member come at their offsets: the holes between them are zeros.
      if (offset > position_) zeros_ = static_cast<unsigned long long>(offset - position_);
      position_ = std::max<long long>(position_, offset + static_cast<long long>(length));
      if (length == 0) continue;
      held_ = static_cast<const unsigned char*>(block);
      heldLength_ = length;
    }
  }

  // Counts `count` zeros of a hole against the limits; false, with the member ended, once past
  // one.
  bool SpendOnHole(unsigned long long count) {
    const long long counted = static_cast<long long>(
        std::min<unsigned long long>(count, std::numeric_limits<long long>::max() / 2));
    if (budget_.Spend(counted)) return true;
    error_ = budget_.Reason();
    status_ = ARCHIVE_FATAL;
    ended_ = true;
    zeros_ = 0;
    held_ = nullptr;
    return false;
  }

  struct archive* reader_;
  struct archive_entry* entry_;
  StreamedBytes& bytes_;
  ArchiveBudget& budget_;
  unsigned long long handedZeros_ = 0;  // the holes' zeros handed on to an archive read from it
  std::string error_;
  int status_ = ARCHIVE_EOF;
  bool ended_ = false;
  long long position_ = 0;
  unsigned long long zeros_ = 0;
  const unsigned char* held_ = nullptr;
  std::size_t heldLength_ = 0;
  const unsigned char* peekData_ = nullptr;
  std::size_t peeked_ = 0;
  std::vector<unsigned char> gathered_;
  bool summing_ = false;
  std::uint32_t expectedSum_ = 0;
  std::uint32_t sum_ = 0;
};

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A file or stream compressed with gzip (whole, or a member per record of a web archive),
// decompressed by the reader that checks every member's CRC and length and says so of bytes
// between members that begin none, handing on every member before a fault: what the records,
// or the archive library, read. Counted against the archive's byte limit; the first block can
// be given back once.
// Where the records read from a gzip stream of one member per record lie in it: each record's
// member, as CDX indexes give it. A record that does not begin its member, or whose member
// goes on after it, has no place of its own (a file compressed whole).
class GzipMemberPlaces : public StoredPlaces {
 public:
  explicit GzipMemberPlaces(web::GunzipSource& gunzip) : gunzip_(gunzip) {}
  bool Span(unsigned long long start, unsigned long long end, long long& offset,
            long long& length) const override {
    if (end <= start) return false;
    const web::GunzipSource::Member* first = gunzip_.MemberOf(start);
    const web::GunzipSource::Member* last = gunzip_.MemberOf(end - 1);
    if (first == nullptr || last == nullptr || first->start != start || last->end != end ||
        last->compressedEnd == web::GunzipSource::kNotEnded) {
      return false;
    }
    offset = static_cast<long long>(first->compressedStart);
    length = static_cast<long long>(last->compressedEnd - first->compressedStart);
    return true;
  }
  void Passed(unsigned long long offset) override { gunzip_.ForgetBefore(offset); }

 private:
  web::GunzipSource& gunzip_;
};

class GunzippedBlocks : public BlockSource {
 public:
  GunzippedBlocks(FileInput& file, ArchiveBudget& budget)
      : file_(std::make_unique<FileBlocks>(file)),
        input_(std::make_unique<WebBlocks>(*file_)),
        gunzip_(*input_),
        budget_(budget) {}
  GunzippedBlocks(BlockSource& source, ArchiveBudget& budget)
      : input_(std::make_unique<WebBlocks>(source)), gunzip_(*input_), budget_(budget) {}
  // The bytes are counted where they are read, not here (an archive read from them).
  void StopCounting() { counting_ = false; }

  long long Next(const unsigned char** data) override {
    if (pushedBack_) {
      pushedBack_ = false;
      *data = block_;
      return length_;
    }
    if (overBudget_) return -1;
    const long long length = gunzip_.Next(data);
    failed_ = failed_ || length < 0;
    if (length <= 0) return length;
    if (counting_ && !budget_.Spend(length)) {
      overBudget_ = true;
      return -1;
    }
    block_ = *data;
    length_ = length;
    return length;
  }
  std::string Error() const override {
    return overBudget_ ? budget_.Reason() : "gzip: " + gunzip_.Error();
  }
  bool HandedBytesFailed() const override { return !overBudget_ && gunzip_.HandedBytesFailed(); }
  void PushBack() { pushedBack_ = true; }
  // Where the records read from these bytes lie in the compressed ones.
  StoredPlaces* Places() { return &places_; }
  // The gzip reader failed (what the archive library read from it may have hidden why).
  bool Failed() const { return failed_; }

  // Reads what the archive library left after the archive's end (a tar's padding), so that the
  // last member's CRC and length are checked: answers why that failed, or empty. The bytes
  // count against the archive's limits.
  std::string ReadToEnd(ArchiveBudget& budget) {
    if (overBudget_) return std::string();
    for (;;) {
      const unsigned char* data = nullptr;
      const long long length = gunzip_.Next(&data);
      if (length == 0) return std::string();
      if (length < 0) return Error();
      if (!budget.Spend(length)) return budget.Reason();
    }
  }

 private:
  std::unique_ptr<FileBlocks> file_;  // the file read, for a file's bytes
  std::unique_ptr<web::ByteSource> input_;
  web::GunzipSource gunzip_;
  GzipMemberPlaces places_{gunzip_};
  bool failed_ = false;
  ArchiveBudget& budget_;
  bool counting_ = true;
  const unsigned char* block_ = nullptr;
  long long length_ = 0;
  bool pushedBack_ = false;
  bool overBudget_ = false;
};

#endif

struct ArchiveLevel {
  struct archive* reader = nullptr;
  ArchiveScan scan;
  std::string prefix;  // the names of the archives on the way, each followed by "#"
  // Where each of those names ends in `prefix` (at its "#"): the member path of its members.
  std::vector<std::size_t> prefixEnds;
  int depth = 1;  // of its members
  // A web archive: its records, from the raw data (under a compression) or read straight
  // from the file or stream (fileBlocks for a file).
  std::unique_ptr<DataBlocks> blocks;
  std::unique_ptr<FileBlocks> fileBlocks;
  WebLevel web;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  std::unique_ptr<GunzippedBlocks> gunzipped;  // a gzip-compressed file's bytes
#endif
  // The compression undone before the archive library reads the bytes, or empty.
  std::string outerCompression;
  // The first header, read when the archive was opened.
  bool hasPending = false;
  int pendingStatus = ARCHIVE_EOF;
  struct archive_entry* pendingEntry = nullptr;
  bool stopped = false;           // the last member handed out ended the archive
  bool skippedEncrypted = false;  // it was an encrypted 7z member, whose data was not read
  std::string gunzipFault;        // why the gzip reader could not read the file's start
  // The entry being read, and the record of a member being read as an archive of its own.
  std::unique_ptr<EntryStream> entry;
  StreamedBytes bytes;
  bool digestsEnabled = false;  // bytes feeds the digests the limits ask for
  ArchiveMember member;
  const ArchiveKind* memberKind = nullptr;  // what the member to open as an archive begins as
  std::unique_ptr<FileInput> file;
  // Hard links. The answers of the members read, by name, for the links that name them later
  // (tar): at most kRememberedLinks of them, in a bounded number of bytes. And the names of
  // cpio's links stored without data, held until the link that carries the data comes (newc
  // stores it with the last name), each group by the name its links point back to.
  struct Answer {
    formatprobe_result result{};
    long long size = 0;
    std::string error;
  };
  std::unordered_map<std::string, Answer> answers;
  std::deque<const std::string*> answerOrder;  // the keys of `answers`, the oldest first
  std::size_t answerBytes = 0;
  std::unordered_map<std::string, std::vector<std::string>> waiting;
  std::size_t waitingBytes = 0;
  // Members ready to be handed out before the next entry is read.
  std::deque<ArchiveMember> queued;
  // A compressed file that holds no archive: its one member, the decompressed data, named by
  // the file's name without its compression suffix; the first block of the data, read already.
  bool single = false;
  std::string singleName;
  const unsigned char* singleFirst = nullptr;
  std::size_t singleFirstLength = 0;

  ~ArchiveLevel() {
    entry.reset();
    if (reader != nullptr) Libarchive().archive_read_free(reader);
  }
};

namespace {

// The compression of the level's bytes: what was undone before the archive library read them,
// then its own filters.
std::string CompressionOf(const ArchiveLevel& level) {
  const std::string inner = CompressionOf(level.reader);
  if (level.outerCompression.empty()) return inner;
  return inner.empty() ? level.outerCompression : level.outerCompression + "+" + inner;
}

bool Compressed(const ArchiveLevel& level) {
  return !level.outerCompression.empty() || Libarchive().archive_filter_count(level.reader) > 1;
}

// Sets the level up as the web archive `kind`, whose records are read from `input`, under
// `compression`; with `budget`, the blocks read are counted against the archive's limits.
// What the records' payloads decode to counts against `limits`, the archive's. `places` says
// where the records lie in the level's own bytes (null: not known).
void OpenWebArchive(ArchiveLevel& level, BlockSource& input, const ArchiveKind& kind,
                    const std::string& compression, ArchiveBudget* budget,
                    const ArchiveBudget& limits, StoredPlaces* places) {
  OpenWebLevel(level.web, input, kind, budget, limits, places);
  level.scan.kind = ArchiveScan::kArchive;
  level.scan.format = kind.name;
  level.scan.compression = compression;
}

// Reads the first header of an opened reader and sets what the level is. A file that no format
// takes, not even raw data, is empty; raw data is no archive unless it is a web archive.
void Start(ArchiveLevel& level, ArchiveBudget& budget) {
  ArchiveScan& scan = level.scan;
  struct archive* reader = level.reader;
  struct archive_entry* entry = nullptr;
  const int status = Libarchive().archive_read_next_header(reader, &entry);
  const int format = Libarchive().archive_format(reader);
  if (status == ARCHIVE_FATAL && format == 0) {
    // No format took it: an empty stream, or compressed data that does not decompress, which
    // is said, since it may hide an archive.
    if (Compressed(level)) {
      scan.kind = ArchiveScan::kArchive;
      scan.compression = CompressionOf(level);
      scan.format = scan.compression;
      scan.error = ErrorOf(reader);
    }
    return;
  }
  if (status >= ARCHIVE_WARN && (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
    // Not an archive, unless the data (decompressed) is a web archive.
    level.blocks = std::make_unique<DataBlocks>(reader, budget);
    const unsigned char* data = nullptr;
    const long long length = level.blocks->Next(&data);
    const ArchiveKind* kind = length > 0 ? KindOf(data, static_cast<std::size_t>(length)) : nullptr;
    if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
      level.blocks->PushBack();
      // Records lie where they were read in bytes stored plain, in their gzip members where
      // the gzip reader undid one per record; decompressed otherwise, they have no place.
      const std::string compression = CompressionOf(level);
      StoredPlaces* places = compression.empty() ? &StoredAsRead() : nullptr;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.gunzipped && compression == "gzip") places = level.gunzipped->Places();
#endif
      OpenWebArchive(level, *level.blocks, *kind, compression, nullptr, budget, places);
    } else if (Compressed(level)) {
      // A compressed file that holds no archive: its data is its one member. One whose start
      // does not decompress is said.
      scan.kind = ArchiveScan::kArchive;
      scan.compression = CompressionOf(level);
      scan.format = scan.compression;
      if (length < 0) {
        scan.error = level.blocks->Error();
        return;
      }
      level.single = true;
      // Named "data" when the file's name is not known (a stream).
      if (level.singleName.empty()) level.singleName = "data";
      level.singleFirst = data;
      level.singleFirstLength = length > 0 ? static_cast<std::size_t>(length) : 0;
      level.hasPending = true;
      level.pendingStatus = status;
      level.pendingEntry = entry;
    }
    return;
  }
  scan.kind = ArchiveScan::kArchive;
  scan.format = FamilyOf(format);
  scan.compression = CompressionOf(level);
  level.hasPending = true;
  level.pendingStatus = status;
  level.pendingEntry = entry;
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A gzip-compressed WARC or ARC file is read through the gzip reader of the web archives rather
// than the archive library's filter, so that a fault between or inside its members is said and
// every record before it kept. Answers whether the level's file is one and was set up so; else
// the file is left to be read from its start.
bool OpenGzippedWebArchive(ArchiveLevel& level, ArchiveBudget& budget) {
  FileInput& file = *level.file;
  unsigned char magic[2];
  if (pread(file.fd, magic, sizeof magic, 0) != 2 || !web::LooksGzipped(magic, 2)) return false;
  auto blocks = std::make_unique<GunzippedBlocks>(file, budget);
  const unsigned char* data = nullptr;
  const long long length = blocks->Next(&data);
  const ArchiveKind* kind = length > 0 ? KindOf(data, static_cast<std::size_t>(length)) : nullptr;
  const bool webArchive = kind != nullptr && kind->role == ArchiveKind::kWebArchive;
  if (length < 0) {
    // Left to the archive library, which says why; if it cannot read the file either, the
    // gzip reader's reason is the one given.
    level.gunzipFault = blocks->Error();
    budget.used = 0;
    file.offset = 0;
    return false;
  }
  blocks->PushBack();
  if (!webArchive) {
    // Anything else compressed with gzip is read by the archive library from the bytes this
    // reader hands on, so that a fault keeps every byte before it (the library's own filter
    // loses the block it was decompressing).
    budget.used = 0;
    blocks->StopCounting();
    level.outerCompression = "gzip";
    level.gunzipped = std::move(blocks);
    return false;
  }
  OpenWebArchive(level, *blocks, *kind, "gzip", nullptr, budget, blocks->Places());
  level.gunzipped = std::move(blocks);
  return true;
}
#endif

// How many answers, and how many bytes of names and answers, are kept for hard links: those of
// the last members read, where the links of a tree's files mostly point.
constexpr std::size_t kRememberedLinks = 1024;
constexpr std::size_t kRememberedLinkBytes = 256 << 10;

std::size_t CostOf(const std::string& name, const ArchiveLevel::Answer& answer) {
  return name.size() + answer.error.size() + sizeof(ArchiveLevel::Answer) + 64;
}

// Keeps the answer of a member just read for the hard links that may name it later, forgetting
// the oldest past the bounds.
void Remember(ArchiveLevel& level, const std::string& name, const ArchiveMember& member) {
  ArchiveLevel::Answer fresh;
  fresh.result = member.result;
  fresh.size = member.size;
  fresh.error = member.error;
  const std::size_t cost = CostOf(name, fresh);
  if (cost > kRememberedLinkBytes) return;
  const auto known = level.answers.find(name);
  if (known != level.answers.end()) {
    level.answerBytes -= CostOf(known->first, known->second);
    known->second = std::move(fresh);
    level.answerBytes += CostOf(known->first, known->second);
    return;
  }
  while (!level.answerOrder.empty() && (level.answers.size() >= kRememberedLinks ||
                                        level.answerBytes + cost > kRememberedLinkBytes)) {
    const auto oldest = level.answers.find(*level.answerOrder.front());
    level.answerOrder.pop_front();
    if (oldest == level.answers.end()) continue;
    level.answerBytes -= std::min(level.answerBytes, CostOf(oldest->first, oldest->second));
    level.answers.erase(oldest);
  }
  const auto placed = level.answers.emplace(name, std::move(fresh)).first;
  level.answerOrder.push_back(&placed->first);
  level.answerBytes += cost;
}

// The member `member` read, and the names that wait for its data (cpio's earlier links to it),
// queued in the archive's order: those names first, each with its answer, then itself.
void QueueWithWaitingLinks(ArchiveLevel& level, const std::string& key,
                           const ArchiveMember& member) {
  auto found = level.waiting.find(key);
  if (found == level.waiting.end()) return;
  for (const std::string& name : found->second) {
    ArchiveMember link = member;
    link.name = name;
    link.probedName = name;
    level.queued.push_back(std::move(link));
    level.waitingBytes -= std::min(level.waitingBytes, name.size() + 32);
  }
  level.waiting.erase(found);
  level.queued.push_back(member);
}

// Links stored without data whose data never came: each is the empty file it was stored as.
void QueueLinksWithoutData(ArchiveLevel& level, int depth) {
  for (auto& [key, names] : level.waiting) {
    for (const std::string& name : names) {
      ArchiveMember link;
      link.name = name;
      link.probedName = name;
      link.depth = depth;
      StreamedBytes none;
      none.Reset();
      none.Probe(name.c_str(), &link.result);
      level.queued.push_back(std::move(link));
    }
  }
  level.waiting.clear();
  level.waitingBytes = 0;
}

enum class Step { kMember, kNested, kEnd };

// Why compressed data did not open: the gzip reader's reason, where it failed (what the archive
// library read from it hides it behind its own), else `otherwise`.
std::string GzipReasonOr(const ArchiveLevel& level, const std::string& otherwise) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level.gunzipped && level.gunzipped->Failed()) return level.gunzipped->Error();
#endif
  return level.gunzipFault.empty() ? otherwise : level.gunzipFault;
}

// Whether `text` is UTF-8: no stray or overlong sequence, no surrogate, nothing past U+10FFFF.
bool ValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80         ? 1
                               : (c >> 5) == 6  ? 2
                               : (c >> 4) == 14 ? 3
                               : (c >> 3) == 30 ? 4
                                                : 0;
    if (length == 0 || i + length > text.size()) return false;
    unsigned long point = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The name of the zip entry just read as its local header stores it, for an entry flagged as
// named in UTF-8 whose name is not (the archive library then gives none): read at the header's
// place in a zip file on disk, and only when that is such a header. Empty anywhere else.
std::string StoredZipName(const ArchiveLevel& level) {
  if (level.scan.format != "zip" || level.file == nullptr || Compressed(level)) {
    return std::string();
  }
  unsigned char header[30];
  const long long at = Libarchive().archive_read_header_position(level.reader);
  if (pread(level.file->fd, header, sizeof header, at) != sizeof header ||
      std::memcmp(header, "PK\3\4", 4) != 0 || (header[7] & 0x08) == 0) {  // bit 11: UTF-8
    return std::string();
  }
  const std::size_t length = header[26] | (header[27] << 8);
  std::string name(length, '\0');
  if (length == 0 ||
      pread(level.file->fd, &name[0], length, at + 30) != static_cast<ssize_t>(length) ||
      ValidUtf8(name)) {
    return std::string();
  }
  return name;
}

// The sum of its data bytes that the header of a cpio crc archive's entry just read holds, which
// the archive library does not check. Read from the file, where it is not compressed; answers
// false anywhere else.
bool StoredCpioSum(const ArchiveLevel& level, std::uint32_t& sum) {
  if (level.file == nullptr || Compressed(level)) return false;
  const la_int64_t at = Libarchive().archive_read_header_position(level.reader);
  char header[110];
  if (at < 0 || pread(level.file->fd, header, sizeof header, at) != sizeof header ||
      std::memcmp(header, "070702", 6) != 0) {
    return false;
  }
  sum = 0;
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

// CRC-32 (ISO 3309, as zip, gzip and 7z take it) of `count` bytes.
std::uint32_t Crc32(const unsigned char* data, std::size_t count) {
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

// A 7z file's start header (where its header lies) carries a CRC that the archive library does
// not check: one that does not match ends the archive before any member, as 7z refuses it.
void CheckSevenZipStartHeader(ArchiveLevel& level) {
  if (level.scan.kind != ArchiveScan::kArchive || level.scan.format != "7z" ||
      level.file == nullptr || Compressed(level)) {
    return;
  }
  unsigned char start[32];
  if (pread(level.file->fd, start, sizeof start, 0) != sizeof start) return;
  const std::uint32_t stored = static_cast<std::uint32_t>(start[8]) | (start[9] << 8) |
                               (start[10] << 16) | (static_cast<std::uint32_t>(start[11]) << 24);
  if (Crc32(start + 12, 20) == stored) return;
  level.scan.error = "start header CRC mismatch: the archive is corrupt";
  level.hasPending = false;
  level.stopped = true;
}

// A zip file whose entries share bytes is not read, as unzip reads none: its few hundred KB may
// inflate to many GiB. Its directory is read for their places, which the archive library keeps
// to itself. Only a file is read so; a zip read as a stream is read entry after entry, each once.
void RefuseOverlappingZip(ArchiveLevel& level) {
  if (level.scan.kind != ArchiveScan::kArchive || level.scan.format != "zip" ||
      level.file == nullptr || Compressed(level)) {
    return;
  }
  const FileInput& file = *level.file;
  const ZipOverlap overlap = FindZipOverlap(
      [&file](long long offset, void* data, std::size_t count) -> long long {
        for (;;) {
          const ssize_t got = pread(file.fd, data, count, offset);
          if (got < 0 && errno == EINTR) continue;
          return got;
        }
      },
      file.size);
  if (!overlap.found) return;
  level.scan.error = DescribeZipOverlap(overlap);
  level.hasPending = false;
  level.stopped = true;
}

}  // namespace

ArchiveReader::ArchiveReader(const ArchiveLimits& limits) : limits_(limits) {
  budget_.limit = limits.maxBytes;
  budget_.ratio = limits.inflationRatio;
  budget_.floor = limits.inflationFloor;
  budget_.cancelled = limits.cancelled;
}

ArchiveReader::~ArchiveReader() {
  // The inner archives read from the outer ones' entries: freed first.
  while (!levels_.empty()) levels_.pop_back();
  if (descriptor_ >= 0) close(descriptor_);
}

const ArchiveScan& ArchiveReader::Scan() const {
  return levels_.empty() ? outer_ : levels_.front()->scan;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFd(int fd, const ArchiveLimits& limits) {
  const Utf8Names names;
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  ArchiveScan& scan = opened->outer_;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = "not a regular file";
    return opened;
  }
  if (status.st_size == 0) return opened;
  opened->budget_.archiveBytes = status.st_size;
  auto level = std::make_unique<ArchiveLevel>();
  level->file = std::make_unique<FileInput>(FileInput{fd, status.st_size, 0, {}});
  level->file->buffer.resize(kBlockSize);
  // A web archive is one whatever its later bytes hold (the archive library would take a WARC
  // file whose last record ends with a zip's directory for that zip).
  unsigned char head[16];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  const ArchiveKind* kind = got > 0 ? KindOf(head, static_cast<std::size_t>(got)) : nullptr;
  if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
    level->fileBlocks = std::make_unique<FileBlocks>(*level->file);
    OpenWebArchive(*level, *level->fileBlocks, *kind, "", &opened->budget_, opened->budget_,
                   &StoredAsRead());
    opened->levels_.push_back(std::move(level));
    return opened;
  }
  // Without the library, as in a build without it: any other file is not an archive.
  if (!ArchivesSupported()) return opened;
  level->reader = NewReader();
  if (level->reader == nullptr) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = DescribeError(ENOMEM);
    return opened;
  }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (OpenGzippedWebArchive(*level, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
    return opened;
  }
#endif
  int opening;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level->gunzipped) {
    opening = Libarchive().archive_read_open(level->reader, level->gunzipped.get(), nullptr,
                                             ReadSource, nullptr);
  } else
#endif
  {
    Libarchive().archive_read_set_read_callback(level->reader, ReadFile);
    Libarchive().archive_read_set_skip_callback(level->reader, SkipFile);
    Libarchive().archive_read_set_seek_callback(level->reader, SeekFile);
    Libarchive().archive_read_set_callback_data(level->reader, level->file.get());
    opening = Libarchive().archive_read_open1(level->reader);
  }
  if (opening != ARCHIVE_OK) {
    // Opening reads the first block and starts its decompression: a file opens unless it is
    // compressed and its start does not decompress.
    scan.kind = ArchiveScan::kArchive;
    scan.compression = CompressionOf(*level);
    scan.format = scan.compression;
    scan.error = GzipReasonOr(*level, ErrorOf(level->reader));
    return opened;
  }
  Start(*level, opened->budget_);
  if (level->scan.kind == ArchiveScan::kArchive && level->scan.format == level->scan.compression &&
      !level->scan.error.empty()) {
    level->scan.error = GzipReasonOr(*level, level->scan.error);
  }
  RefuseOverlappingZip(*level);
  CheckSevenZipStartHeader(*level);
  if (level->scan.kind == ArchiveScan::kArchive) {
    opened->levels_.push_back(std::move(level));
  } else {
    scan = level->scan;
  }
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenPath(const std::string& path,
                                                       const ArchiveLimits& limits) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    std::unique_ptr<ArchiveReader> failed(new ArchiveReader(limits));
    failed->outer_.kind = ArchiveScan::kUnreadable;
    failed->outer_.error = DescribeError(errno);
    return failed;
  }
  std::unique_ptr<ArchiveReader> opened = OpenFd(descriptor, limits);
  opened->descriptor_ = descriptor;
  if (!opened->levels_.empty())
    opened->levels_.front()->singleName = WithoutCompressionSuffix(path);
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenStream(BlockSource& source,
                                                         const ArchiveLimits& limits,
                                                         const std::string& name) {
  const Utf8Names names;
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  ArchiveScan& scan = opened->outer_;
  auto counted = std::make_unique<CountedSource>(source, opened->budget_);
  auto level = std::make_unique<ArchiveLevel>();
  std::size_t firstLength = 0;
  const unsigned char* first = counted->Peek(16, firstLength);
  const ArchiveKind* kind = KindOf(first, firstLength);
  if (kind != nullptr && kind->needsSeeking) {
    scan.kind = ArchiveScan::kArchive;
    scan.format = kind->name;
    scan.error = StreamRefusal(*kind);
    return opened;
  }
  if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
    OpenWebArchive(*level, *counted, *kind, "", &opened->budget_, opened->budget_, &StoredAsRead());
    opened->counted_ = std::move(counted);
    opened->levels_.push_back(std::move(level));
    return opened;
  }
  if (!ArchivesSupported()) return opened;
  level->reader = NewReader();
  if (!name.empty()) level->singleName = WithoutCompressionSuffix(name);
  BlockSource* input = counted.get();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  // Compressed with gzip: decompressed by the reader that checks each member's CRC and length.
  if (web::LooksGzipped(first, firstLength)) {
    level->gunzipped = std::make_unique<GunzippedBlocks>(*counted, opened->budget_);
    level->gunzipped->StopCounting();
    level->outerCompression = "gzip";
    input = level->gunzipped.get();
  }
#endif
  opened->counted_ = std::move(counted);
  const int opening =
      level->reader == nullptr
          ? ARCHIVE_FATAL
          : Libarchive().archive_read_open(level->reader, input, nullptr, ReadSource, nullptr);
  if (opening != ARCHIVE_OK && level->reader != nullptr && !level->outerCompression.empty()) {
    // Compressed data whose start does not decompress, as for a file.
    scan.kind = ArchiveScan::kArchive;
    scan.compression = CompressionOf(*level);
    scan.format = scan.compression;
    scan.error = ErrorOf(level->reader);
    return opened;
  }
  if (opening != ARCHIVE_OK) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = level->reader != nullptr ? ErrorOf(level->reader) : DescribeError(ENOMEM);
    return opened;
  }
  Start(*level, opened->budget_);
  if (level->scan.kind == ArchiveScan::kArchive) {
    opened->levels_.push_back(std::move(level));
  } else {
    scan = level->scan;
  }
  return opened;
}

namespace {

// Reads the rest of the level's entry and fills in its member's size and answer, or its error.
// Answers false when the failure ends the archive.
bool Finish(ArchiveLevel& level, ArchiveMember& member, bool markNested) {
  const int read = level.entry->Drain();
  member.size = level.bytes.Size();
  if (read != ARCHIVE_EOF) member.error = level.entry->Error();
  if (member.error.empty()) {
    level.bytes.Probe(member.probedName.c_str(), &member.result);
    level.bytes.TakeDigests(member.hashes);
    member.nestedArchive =
        markNested && LooksLikeArchive(level.bytes.Head(), level.bytes.HeadLength());
  }
  level.entry.reset();
  return read != ARCHIVE_FATAL;
}

// Reads the rest of the member the level opened as an archive and fills in its record: an
// entry's as Finish does, a web-archive record's from the record its reader made of it. Answers
// false when the failure ends the archive.
bool FinishOpened(ArchiveLevel& level, ArchiveMember& member) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level.web.pipe) {
    RecordPipe& pipe = *level.web.pipe;
    if (pipe.FinishRecord() == RecordPipe::Step::kRecord) {
      member = std::move(pipe.Record());
    } else {
      member.error = "the record ended before its payload";
    }
    member.depth = level.depth;
    member.nestedArchive = false;
    // A record cut short ended the web archive: its reader says so at its next record.
    return true;
  }
#endif
  return Finish(level, member, false);
}

// Ends the level's listing in `member`, whose failure ended it. Where a limit ended it, the
// archive's own error says so too, with how many members were listed: the members after it
// were not read, and are not listed anywhere else.
void StopInMember(ArchiveLevel& level, const ArchiveMember& member, const ArchiveBudget& budget) {
  level.stopped = true;
  if (budget.Over() && !budget.Cancelled()) {
    const long long listed = level.scan.members + 1;
    level.scan.error = "listing stopped after " + std::to_string(listed) +
                       (listed == 1 ? " member" : " members") +
                       ", the rest not read: " + budget.Reason();
    level.scan.stoppedInMember = false;
    return;
  }
  level.scan.error = member.error;
  level.scan.stoppedInMember = true;
}

// The next member of one level, or a member to open as an archive (kNested, its record in
// level.member), or the end.
Step Advance(ArchiveLevel& level, ArchiveMember& member, int maxDepth, ArchiveBudget& budget) {
  ArchiveScan& scan = level.scan;
  if (level.web.Open()) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
    // Records whose payloads may be opened as archives are read through a pipe, which hands
    // out a payload that begins as one before its record (a run without the archive library
    // opens none).
    if (level.depth < maxDepth && ArchivesSupported() &&
        OpenRecordPipe(level.web, level.bytes, scan)) {
      RecordPipe& pipe = *level.web.pipe;
      const RecordPipe::Step step = pipe.Advance();
      if (step == RecordPipe::Step::kEnd) return Step::kEnd;
      if (step == RecordPipe::Step::kArchive) {
        level.member = ArchiveMember();
        level.member.name = pipe.Name();
        level.member.probedName = PathOfUri(pipe.Name());
        level.member.depth = level.depth;
        level.memberKind = &pipe.Kind();
        return Step::kNested;
      }
      member = std::move(pipe.Record());
      member.depth = level.depth;
      return Step::kMember;
    }
#endif
    if (!NextWebRecord(level.web, level.bytes, member, scan)) return Step::kEnd;
    member.depth = level.depth;
    return Step::kMember;
  }
  if (!level.queued.empty()) {
    member = std::move(level.queued.front());
    level.queued.pop_front();
    return Step::kMember;
  }
  if (level.stopped) return Step::kEnd;
  if (budget.Over()) {
    scan.error = budget.Reason();
    return Step::kEnd;
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status;
    if (level.hasPending) {
      level.hasPending = false;
      status = level.pendingStatus;
      entry = level.pendingEntry;
    } else {
      status = Libarchive().archive_read_next_header(level.reader, &entry);
    }
    if (status == ARCHIVE_EOF) {
      if (!level.waiting.empty()) {
        QueueLinksWithoutData(level, level.depth);
        member = std::move(level.queued.front());
        level.queued.pop_front();
        return Step::kMember;
      }
      // The tar reader takes a block of zeros for the end of an archive, so any file that
      // begins with 512 zeros reads as an empty tar archive: it is none.
      if (scan.format == "tar" && scan.members == 0 && scan.error.empty()) {
        scan = ArchiveScan();
        return Step::kEnd;
      }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.gunzipped && scan.error.empty()) scan.error = level.gunzipped->ReadToEnd(budget);
#endif
      return Step::kEnd;
    }
    if (status == ARCHIVE_FATAL) {
      scan.error = ErrorOf(level.reader);
      // Skipping the encrypted member just handed out failed the same way: it says so already.
      scan.stoppedInMember =
          level.skippedEncrypted &&
          scan.error == "The file content is encrypted, but currently not supported";
      return Step::kEnd;
    }
    level.skippedEncrypted = false;
    if (scan.format == "archive") scan.format = FamilyOf(Libarchive().archive_format(level.reader));
    const char* linkTarget = Libarchive().archive_entry_hardlink(entry);
    const bool hasData =
        Libarchive().archive_entry_size_is_set(entry) && Libarchive().archive_entry_size(entry) > 0;
    const bool readable = status == ARCHIVE_OK || status == ARCHIVE_WARN;
    // An ar member made in deterministic mode has no file type: it is a file.
    const unsigned type = Libarchive().archive_entry_filetype(entry);
    if (readable && type == AE_IFLNK && linkTarget == nullptr) {
      // A symbolic link is said, not followed.
      member.name = NameOf(entry);
      member.probedName = member.name;
      member.depth = level.depth;
      member.ClearAnswer();
      const char* target = Libarchive().archive_entry_symlink(entry);
      member.error = "symbolic link" + (target != nullptr ? " to " + OnOneLine(target) : "") +
                     ", not followed";
      member.size = -1;
      return Step::kMember;
    }
    if (readable && type != AE_IFREG && type != 0 && linkTarget == nullptr) continue;
    member.name = level.single ? level.singleName : NameOf(entry);
    if (member.name.empty() && !level.single) member.name = StoredZipName(level);
    member.probedName = member.name;
    member.depth = level.depth;
    member.ClearAnswer();
    if (status == ARCHIVE_FAILED) {
      // This entry cannot be read; the next may.
      member.error = ErrorOf(level.reader);
      return Step::kMember;
    }
    const int family = Libarchive().archive_format(level.reader);
    if ((family & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP && hasData &&
        Libarchive().archive_entry_is_data_encrypted(entry) == 1) {
      // Reading an encrypted 7z member's data fails for the whole archive; not reading it
      // leaves the members after it to be read, as the archive library lists them.
      member.error = "The file content is encrypted, but currently not supported";
      level.skippedEncrypted = true;
      return Step::kMember;
    }
    const bool dataWithLastLink =
        family == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || family == ARCHIVE_FORMAT_CPIO_SVR4_CRC;
    if (!hasData && dataWithLastLink &&
        (linkTarget != nullptr || Libarchive().archive_entry_nlink(entry) > 1) &&
        level.waitingBytes + member.name.size() + 32 <= kRememberedLinkBytes) {
      // A cpio link stored without its data, which comes with a later name: held until then.
      level.waiting[linkTarget != nullptr ? linkTarget : member.name].push_back(member.name);
      level.waitingBytes += member.name.size() + 32;
      continue;
    }
    if (linkTarget != nullptr && !hasData) {
      // A hard link to a member read before: that member's answer, under its own name.
      const auto found = level.answers.find(linkTarget);
      if (found == level.answers.end()) {
        member.error = "hard link to " + OnOneLine(linkTarget) + ", not among the last " +
                       std::to_string(kRememberedLinks) + " members read";
        return Step::kMember;
      }
      member.result = found->second.result;
      member.size = found->second.size;
      member.error = found->second.error;
      return Step::kMember;
    }
    level.entry = std::make_unique<EntryStream>(level.reader, entry, level.bytes, budget);
    std::uint32_t sum = 0;
    if (family == ARCHIVE_FORMAT_CPIO_SVR4_CRC && StoredCpioSum(level, sum)) {
      level.entry->ExpectSum(sum);
    }
    if (level.single && level.singleFirst != nullptr) {
      level.entry->Hold(level.singleFirst, level.singleFirstLength);
      level.singleFirst = nullptr;
    }
    const bool deeper = level.depth < maxDepth;
    if (deeper) {
      std::size_t length = 0;
      const unsigned char* head = level.entry->Peek(kKindHeadBytes, length);
      level.memberKind = KindOf(head, length);
      if (level.memberKind != nullptr) {
        level.member = member;
        return Step::kNested;
      }
    }
    if (!Finish(level, member, !deeper)) StopInMember(level, member, budget);
    // Only tar's links point back to a member read before without data of their own.
    if ((family & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
      Remember(level, member.name, member);
    }
    const std::string key = linkTarget != nullptr ? linkTarget : member.name;
    if (!level.waiting.empty() && level.waiting.count(key) > 0) {
      QueueWithWaitingLinks(level, key, member);
      member = std::move(level.queued.front());
      level.queued.pop_front();
    }
    return Step::kMember;
  }
}

}  // namespace

bool ArchiveReader::Next(ArchiveMember& member) {
  const Utf8Names names;
  for (;;) {
    if (levels_.empty()) return false;
    ArchiveLevel& level = *levels_.back();
    if (!level.digestsEnabled) {
      // Before the level's first member: its members' bytes feed the digests asked for.
      level.digestsEnabled = true;
      level.bytes.EnableDigests(limits_.hashes);
      SetWebDigests(level.web, limits_);
    }
    const Step step = Advance(level, member, limits_.depth, budget_);
    if (step == Step::kMember) {
      ++level.scan.members;
      member.name.insert(0, level.prefix);
      member.prefixEnds = &level.prefixEnds;
      return true;
    }
    if (step == Step::kNested) {
      // The member is read by an archive reader of its own, which takes its bytes as they come:
      // an entry's, or a web-archive record's payload.
      BlockSource* payload = level.entry.get();
      const unsigned char* head = level.bytes.Head();
      std::size_t headLength = level.bytes.HeadLength();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.web.pipe) {
        payload = level.web.pipe.get();
        head = level.web.pipe->Head();
        headLength = level.web.pipe->HeadLength();
      }
#endif
      auto inner = std::make_unique<ArchiveLevel>();
      if (level.memberKind->needsSeeking) {
        // Read from the outer archive's stream, which cannot seek: said, not read.
        inner->scan.kind = ArchiveScan::kArchive;
        inner->scan.format = level.memberKind->name;
        inner->scan.error = StreamRefusal(*level.memberKind);
      } else if (level.memberKind->role == ArchiveKind::kWebArchive) {
        OpenWebArchive(*inner, *payload, *level.memberKind, "", &budget_, budget_, &StoredAsRead());
        inner->prefix = level.prefix + level.member.name + "#";
        inner->prefixEnds = level.prefixEnds;
        inner->prefixEnds.push_back(inner->prefix.size() - 1);
        inner->depth = level.depth + 1;
        levels_.push_back(std::move(inner));
        continue;
      } else {
        inner->reader = NewReader();
        inner->singleName = WithoutCompressionSuffix(level.member.name);
        BlockSource* input = payload;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
        // Compressed with gzip: decompressed by the reader that checks each member's CRC and
        // length (the member's first bytes were looked at already, and are kept).
        if (web::LooksGzipped(head, headLength)) {
          inner->gunzipped = std::make_unique<GunzippedBlocks>(*payload, budget_);
          inner->gunzipped->StopCounting();
          inner->outerCompression = "gzip";
          input = inner->gunzipped.get();
        }
#endif
        const int opening = inner->reader == nullptr
                                ? ARCHIVE_FATAL
                                : Libarchive().archive_read_open(inner->reader, input, nullptr,
                                                                 ReadSource, nullptr);
        if (opening == ARCHIVE_OK) {
          Start(*inner, budget_);
        } else if (inner->reader != nullptr && !inner->outerCompression.empty()) {
          inner->scan.kind = ArchiveScan::kArchive;
          inner->scan.compression = CompressionOf(*inner);
          inner->scan.format = inner->scan.compression;
          inner->scan.error = ErrorOf(inner->reader);
        }
      }
      if (inner->scan.kind == ArchiveScan::kArchive && inner->scan.error.empty()) {
        inner->prefix = level.prefix + level.member.name + "#";
        inner->prefixEnds = level.prefixEnds;
        inner->prefixEnds.push_back(inner->prefix.size() - 1);
        inner->depth = level.depth + 1;
        levels_.push_back(std::move(inner));
        continue;
      }
      // Not an archive after all, or one that does not open: a member like any other.
      const ArchiveScan failed = inner->scan;
      inner.reset();
      member = level.member;
      if (!FinishOpened(level, member)) {
        StopInMember(level, member, budget_);
      } else if (failed.kind == ArchiveScan::kArchive && member.error.empty()) {
        member.error = ArchiveError(failed);
        member.result = formatprobe_result{};
      }
      ++level.scan.members;
      member.name.insert(0, level.prefix);
      member.prefixEnds = &level.prefixEnds;
      return true;
    }
    if (levels_.size() == 1) {
      outer_ = level.scan;
      levels_.clear();
      return false;
    }
    // An inner archive ended: the member it was gets its record, with all its bytes.
    const ArchiveScan inner = level.scan;
    levels_.pop_back();
    ArchiveLevel& outer = *levels_.back();
    member = outer.member;
    const bool going = FinishOpened(outer, member);
    if (inner.kind == ArchiveScan::kArchive) member.container = ContainerName(inner);
    if (member.error.empty() && inner.kind == ArchiveScan::kArchive && !inner.error.empty() &&
        !inner.stoppedInMember) {
      member.error = ArchiveError(inner);
      member.result = formatprobe_result{};
    }
    if (!going) StopInMember(outer, member, budget_);
    ++outer.scan.members;
    member.name.insert(0, outer.prefix);
    member.prefixEnds = &outer.prefixEnds;
    return true;
  }
}

bool ArchivesSupported() { return Libarchive().why.empty(); }

const std::string& ArchiveSupportText() {
  static const std::string text =
      ArchivesSupported() ? std::string(Libarchive().archive_version_string())
                          : "libarchive could not be opened (" + Libarchive().why +
                                "): only web archives that are not compressed are opened";
  return text;
}

}  // namespace fpscan

#else  // built without libarchive: the web archives that are not compressed, and nothing else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_kinds.h"
#include "archive_sources.h"
#include "web_level.h"

namespace fpscan {

struct ArchiveLevel {
  ArchiveScan scan;
  std::unique_ptr<FileInput> file;
  std::unique_ptr<FileBlocks> fileBlocks;
  WebLevel web;
  StreamedBytes bytes;
};

namespace {

// Opens `level` as the web archive whose first bytes are `head`, read from `input`; answers
// whether it is one.
bool OpenWeb(ArchiveLevel& level, const unsigned char* head, std::size_t length, BlockSource& input,
             ArchiveBudget& budget) {
  const ArchiveKind* kind = KindOf(head, length);
  if (kind == nullptr || kind->role != ArchiveKind::kWebArchive) return false;
  OpenWebLevel(level.web, input, *kind, &budget, budget, &StoredAsRead());
  level.scan.kind = ArchiveScan::kArchive;
  level.scan.format = kind->name;
  return true;
}

}  // namespace

ArchiveReader::ArchiveReader(const ArchiveLimits& limits) : limits_(limits) {
  budget_.limit = limits.maxBytes;
  budget_.ratio = limits.inflationRatio;
  budget_.floor = limits.inflationFloor;
  budget_.cancelled = limits.cancelled;
}

ArchiveReader::~ArchiveReader() {
  levels_.clear();
  if (descriptor_ >= 0) close(descriptor_);
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenPath(const std::string& path,
                                                       const ArchiveLimits& limits) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    std::unique_ptr<ArchiveReader> failed(new ArchiveReader(limits));
    failed->outer_.kind = ArchiveScan::kUnreadable;
    failed->outer_.error = DescribeError(errno);
    return failed;
  }
  std::unique_ptr<ArchiveReader> opened = OpenFd(descriptor, limits);
  opened->descriptor_ = descriptor;
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFd(int fd, const ArchiveLimits& limits) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    opened->outer_.kind = ArchiveScan::kUnreadable;
    opened->outer_.error = "not a regular file";
    return opened;
  }
  auto level = std::make_unique<ArchiveLevel>();
  level->file = std::make_unique<FileInput>(FileInput{fd, status.st_size, 0, {}});
  level->file->buffer.resize(1 << 20);
  level->fileBlocks = std::make_unique<FileBlocks>(*level->file);
  opened->budget_.archiveBytes = status.st_size;
  unsigned char head[16];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got > 0 &&
      OpenWeb(*level, head, static_cast<std::size_t>(got), *level->fileBlocks, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
  }
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenStream(BlockSource& source,
                                                         const ArchiveLimits& limits,
                                                         const std::string&) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  auto counted = std::make_unique<CountedSource>(source, opened->budget_);
  auto level = std::make_unique<ArchiveLevel>();
  std::size_t length = 0;
  const unsigned char* head = counted->Peek(16, length);
  if (OpenWeb(*level, head, length, *counted, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
  }
  opened->counted_ = std::move(counted);
  return opened;
}

bool ArchiveReader::Next(ArchiveMember& member) {
  if (levels_.empty()) return false;
  ArchiveLevel& level = *levels_.front();
  if (level.scan.members == 0) {
    // Before the first record: the records' bytes feed the digests asked for.
    level.bytes.EnableDigests(limits_.hashes);
    SetWebDigests(level.web, limits_);
  }
  if (NextWebRecord(level.web, level.bytes, member, level.scan)) {
    member.depth = 1;
    ++level.scan.members;
    return true;
  }
  outer_ = level.scan;
  levels_.clear();
  return false;
}

const ArchiveScan& ArchiveReader::Scan() const {
  return levels_.empty() ? outer_ : levels_.front()->scan;
}

bool ArchivesSupported() { return false; }

const std::string& ArchiveSupportText() {
  static const std::string text =
      "built without libarchive: only web archives that are not compressed are opened";
  return text;
}

}  // namespace fpscan

#endif

namespace fpscan {

std::string HumanReason(const std::string& text) {
  // zlib's codes as the zip reader reports them: what they mean for the member.
  int code = 0;
  if (std::sscanf(text.c_str(), "ZIP decompression failed (%d)", &code) == 1) {
    if (code == -5) return "truncated: the compressed data ends early";
    if (code == -3) return "corrupt: the compressed data does not decompress";
    return "the compressed data does not decompress (zlib error " + std::to_string(code) + ")";
  }
  // One line, whatever the library wrote: a control character (a final line feed) becomes a
  // space, and spaces at the end go.
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "unreadable archive (truncated or corrupt)" : line;
}

bool ArchiveBudget::Spend(long long count) {
  used += count;
  return !Over();
}

namespace {

// The most bytes the members may give: `ratio` times the archive's bytes, and `floor` at least;
// -1 for no limit (no ratio, or a product past what is counted).
long long InflationAllowance(const ArchiveBudget& budget) {
  if (budget.ratio <= 0) return -1;
  if (budget.archiveBytes > std::numeric_limits<long long>::max() / budget.ratio) return -1;
  return std::max(budget.floor, budget.ratio * budget.archiveBytes);
}

}  // namespace

long long ArchiveBudget::Allowance() const {
  const long long inflation = InflationAllowance(*this);
  if (limit <= 0) return inflation;
  return inflation < 0 ? limit : std::min(limit, inflation);
}

bool ArchiveBudget::Over() const {
  if (Cancelled()) return true;
  if (limit > 0 && used > limit) return true;
  const long long allowance = InflationAllowance(*this);
  return allowance >= 0 && used > allowance;
}

std::string ArchiveBudget::Reason() const {
  if (Cancelled()) return "the scan was cancelled: stopped";
  if (limit > 0 && used > limit) {
    return "more than " + std::to_string(limit) +
           " bytes read from the archive's members: stopped (a larger --max-archive-bytes, or 0, "
           "reads on)";
  }
  return "more than " + std::to_string(InflationAllowance(*this)) +
         " bytes decompressed from an archive of " + std::to_string(archiveBytes) + " bytes (" +
         std::to_string(ratio) + " times its size, " + std::to_string(floor) +
         " at least): stopped as a likely decompression bomb (a larger --max-inflation-ratio, "
         "or 0, reads on)";
}

std::string ArchiveError(const ArchiveScan& scan) {
  return (scan.format.empty() ? std::string("archive") : scan.format + " archive") + ": " +
         scan.error;
}

std::string ContainerName(const ArchiveScan& scan) {
  if (scan.compression.empty() || scan.format == scan.compression) return scan.format;
  std::string name = scan.format;
  std::size_t start = 0;
  while (start <= scan.compression.size()) {
    std::size_t end = scan.compression.find('+', start);
    if (end == std::string::npos) end = scan.compression.size();
    const std::string part = scan.compression.substr(start, end - start);
    // Each compression as a file name's suffix says it.
    const ArchiveKind* kind = KindNamed(part);
    const std::string suffix =
        kind != nullptr && !kind->suffixes.empty() ? kind->suffixes.front() + 1 : part;
    // The outermost compression is the file name's last suffix.
    name.insert(scan.format.size(), "." + suffix);
    start = end + 1;
  }
  return name;
}

namespace {

ArchiveScan Drive(ArchiveReader& reader, const MemberVisitor& visit) {
  ArchiveMember member;
  while (reader.Next(member)) visit(member);
  return reader.Scan();
}

}  // namespace

ArchiveScan ScanArchivePath(const std::string& path, const MemberVisitor& visit,
                            const ArchiveLimits& limits) {
  return Drive(*ArchiveReader::OpenPath(path, limits), visit);
}

ArchiveScan ScanArchiveStream(BlockSource& source, const MemberVisitor& visit,
                              const ArchiveLimits& limits) {
  return Drive(*ArchiveReader::OpenStream(source, limits), visit);
}

}  // namespace fpscan
