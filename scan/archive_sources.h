// The byte sources an archive or web archive is read from that need no archive library: a file
// from its offset 0, a stream whose bytes count as the archive's own, and bytes counted against
// the archive's limits as they are handed on.
#ifndef FORMATPROBE_SCAN_ARCHIVE_SOURCES_H
#define FORMATPROBE_SCAN_ARCHIVE_SOURCES_H

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archive_scan.h"
#include "errors.h"
#include "member.h"

namespace fpscan {

// A file read with positioned reads from offset 0, whatever its descriptor's own offset: the
// callbacks of a reader of a file on disk, which may skip and seek.
// Its bytes are the descriptor's, or those of `source` where that is set (the descriptor then
// unused).
struct FileInput {
  int fd;
  long long size;
  long long offset = 0;
  std::vector<unsigned char> buffer;
  RandomAccess* source = nullptr;
  std::string failure{};  // why the first read that failed did (ReadFile's reads)
};

// Reads up to `count` bytes of the file at `offset`: how many, or -1 with the reason in `error`.
inline long long ReadFileAt(const FileInput& file, void* data, std::size_t count, long long offset,
                            std::string* error = nullptr) {
  if (file.source != nullptr) {
    const long long got = file.source->ReadAt(offset, data, count);
    if (got < 0 && error != nullptr) *error = file.source->Error();
    return got;
  }
  for (;;) {
    const ssize_t got = pread(file.fd, data, count, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && error != nullptr) *error = DescribeError(errno);
    return got;
  }
}

// A stream's bytes as they are taken from it, counted as the archive's own. Its first bytes
// can be looked at before they are handed on.
class CountedSource : public BlockSource {
 public:
  CountedSource(BlockSource& source, ArchiveBudget& budget) : source_(source), budget_(budget) {}
  long long Next(const unsigned char** data) override {
    if (peeked_) {
      peeked_ = false;
      if (!first_.empty()) {
        *data = first_.data();
        return static_cast<long long>(first_.size());
      }
    }
    if (failed_) return -1;
    const long long length = source_.Next(data);
    if (length > 0) budget_.archiveBytes += length;
    return length;
  }
  // At least the first `want` bytes, where the stream holds that many (fewer when it ends or
  // fails first), gathered from as many blocks as it takes; the next call of Next gives them
  // again.
  const unsigned char* Peek(std::size_t want, std::size_t& length) {
    while (first_.size() < want && !failed_) {
      const unsigned char* data = nullptr;
      const long long got = source_.Next(&data);
      if (got < 0) failed_ = true;
      if (got <= 0) break;
      budget_.archiveBytes += got;
      first_.insert(first_.end(), data, data + got);
    }
    peeked_ = true;
    length = first_.size();
    return first_.data();
  }
  std::string Error() const override { return source_.Error(); }
  bool HandedBytesFailed() const override { return source_.HandedBytesFailed(); }

 private:
  BlockSource& source_;
  ArchiveBudget& budget_;
  std::vector<unsigned char> first_;
  bool peeked_ = false;
  bool failed_ = false;
};

// A file's bytes from offset 0, in blocks.
class FileBlocks : public BlockSource {
 public:
  explicit FileBlocks(FileInput& file) : file_(file) {}
  long long Next(const unsigned char** data) override {
    const long long got =
        ReadFileAt(file_, file_.buffer.data(), file_.buffer.size(), file_.offset, &error_);
    if (got < 0) return -1;
    file_.offset += got;
    *data = file_.buffer.data();
    return got;
  }
  std::string Error() const override { return error_; }

 private:
  FileInput& file_;
  std::string error_;
};

// Bytes handed on as they come, each block counted against the archive's limits: what a web
// archive's records are read from.
class SpentSource : public BlockSource {
 public:
  SpentSource(BlockSource& source, ArchiveBudget& budget) : source_(source), budget_(budget) {}
  long long Next(const unsigned char** data) override {
    if (overBudget_) return -1;
    const long long length = source_.Next(data);
    if (length > 0 && !budget_.Spend(length)) {
      overBudget_ = true;
      return -1;
    }
    return length;
  }
  std::string Error() const override { return overBudget_ ? budget_.Reason() : source_.Error(); }
  bool HandedBytesFailed() const override { return !overBudget_ && source_.HandedBytesFailed(); }

 private:
  BlockSource& source_;
  ArchiveBudget& budget_;
  bool overBudget_ = false;
};

// The bytes of a stream as they are handed on, with its last ones kept for a while after: where
// a zip read as a stream stores the name of the entry just read, for the names the archive library
// gives none of (flagged as UTF-8, and not). Only a stream that begins as a zip's local header is
// kept; any other is handed on and nothing kept.
class RecentBytes : public BlockSource {
 public:
  // Bytes kept from before the block in hand: a local header's fixed part, its name and its
  // extra field at their longest, which is all an entry's header takes.
  static constexpr std::size_t kKept = 30 + 2 * 65535;

  explicit RecentBytes(BlockSource& source) : source_(source) {}

  long long Next(const unsigned char** data) override {
    if (keeping_ && length_ > 0) Keep(block_, length_);
    start_ += static_cast<long long>(length_);
    length_ = 0;
    const long long got = source_.Next(data);
    if (got <= 0) return got;
    block_ = *data;
    length_ = static_cast<std::size_t>(got);
    if (keeping_ && seen_ < 4) {
      // The stream's first four bytes decide whether it is kept.
      static const unsigned char kLocalHeader[4] = {'P', 'K', 3, 4};
      for (std::size_t i = 0; i < length_ && seen_ < 4; ++i, ++seen_) {
        if (block_[i] != kLocalHeader[seen_]) keeping_ = false;
      }
      if (!keeping_) kept_.clear();
    }
    return got;
  }
  std::string Error() const override { return source_.Error(); }
  bool HandedBytesFailed() const override { return source_.HandedBytesFailed(); }

  // Copies bytes [offset, offset + count) of the stream to `destination` when they are still
  // kept or in the block handed out last; answers false otherwise.
  bool ReadAt(long long offset, void* destination, std::size_t count) const {
    const long long keptStart = start_ - static_cast<long long>(kept_.size());
    const long long end = start_ + static_cast<long long>(length_);
    if (!keeping_ || offset < keptStart || offset + static_cast<long long>(count) > end) {
      return false;
    }
    unsigned char* out = static_cast<unsigned char*>(destination);
    for (std::size_t i = 0; i < count; ++i) {
      const long long at = offset + static_cast<long long>(i);
      out[i] = at < start_ ? kept_[static_cast<std::size_t>(at - keptStart)]
                           : block_[static_cast<std::size_t>(at - start_)];
    }
    return true;
  }

 private:
  // Keeps the last kKept bytes of what was handed out, ending where the next block begins.
  void Keep(const unsigned char* data, std::size_t length) {
    if (length >= kKept) {
      kept_.assign(data + (length - kKept), data + length);
      return;
    }
    kept_.insert(kept_.end(), data, data + length);
    if (kept_.size() > 2 * kKept) kept_.erase(kept_.begin(), kept_.end() - kKept);
  }

  BlockSource& source_;
  bool keeping_ = true;
  std::size_t seen_ = 0;             // of the stream's first four bytes
  std::vector<unsigned char> kept_;  // the bytes just before start_
  long long start_ = 0;              // the offset of the block in hand
  const unsigned char* block_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace fpscan

#endif
