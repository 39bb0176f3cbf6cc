// The bytes a reader of archives hands on as streams, block by block: an entry's raw data (what a
// web archive under a compression is read from), an entry's bytes as a member (kept as they
// pass, holes read as zeros, handed on to an archive read inside it), and a gzip stream
// decompressed by the web archives' reader. For the archive reader of archive_scan.cpp only,
// in a build with libarchive.
#ifndef FORMATPROBE_SCAN_ARCHIVE_STREAMS_H
#define FORMATPROBE_SCAN_ARCHIVE_STREAMS_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "archive_limits.h"
#include "archive_sources.h"
#include "libarchive_functions.h"
#include "libarchive_reading.h"
#include "member.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "gunzip.h"
#include "web_level.h"
#endif

namespace fpscan {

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
              ArchiveBudget& budget, const FileInput* file = nullptr)
      : reader_(reader), entry_(entry), bytes_(bytes), budget_(budget), file_(file) {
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
        error_ = ErrorOf(reader_, file_);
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
  const FileInput* file_;  // the file read, whose failure is the reason of a failed read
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

// A file or stream compressed with gzip (whole, or a member per record of a web archive),
// decompressed by the reader that checks every member's CRC and length and says so of bytes
// between members that begin none, handing on every member before a fault: what the records,
// or the archive library, read. Counted against the archive's byte limit; the first block can
// be given back once.
class GunzippedBlocks : public BlockSource {
 public:
  GunzippedBlocks(FileInput& file, ArchiveBudget& budget)
      : file_(std::make_unique<FileBlocks>(file)), gunzip_(*file_), budget_(budget) {}
  GunzippedBlocks(BlockSource& source, ArchiveBudget& budget) : gunzip_(source), budget_(budget) {}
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

}  // namespace fpscan

#endif
