/*
 * Decides from the first bytes kept in a remote object's record whether the object is read on as
 * an archive, and by which way. When ReadByRanges answers true, the scan gives the result of
 * OpenRemoteRanges to the archive reader; otherwise it opens a stream. Neither decision sends a
 * request, as both use the record alone.
 */
#include "remote_archive.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "archive_kinds.h"
#include "block_cache.h"

namespace fpscan {

namespace {

const ArchiveKind* HeadKind(const formatprobe::remote::Record& record) {
  return KindOf(reinterpret_cast<const unsigned char*>(record.head.data()), record.head.size());
}

// The remote reader's object, as the archive readers take a file's bytes.
class RemoteRanges : public RandomAccess {
 public:
  // The reader must not be null: the methods below use it unchecked, and OpenRemoteRanges tests it
  // first.
  explicit RemoteRanges(std::unique_ptr<formatprobe::remote::ObjectReader> reader)
      : reader_(std::move(reader)) {}
  long long Size() const override { return reader_->Size(); }
  long long ReadAt(long long offset, void* data, std::size_t count) override {
    return reader_->ReadAt(offset, data, count);
  }
  std::string Error() const override { return reader_->Error(); }
  int ErrorNumber() const override { return reader_->ErrorNumber(); }
  // A block of the reader's cache: the cache fetches more at once when reads go on in order.
  std::size_t ReadSize() const override {
    return static_cast<std::size_t>(formatprobe::remote::kCacheBlockBytes);
  }

 private:
  std::unique_ptr<formatprobe::remote::ObjectReader> reader_;
};

}  // namespace

bool MayBeDiscImage(const formatprobe::remote::Record& record) {
  // An unknown size is -1 and fails here. The cast keeps the comparison signed; against an
  // unsigned type -1 would pass as huge.
  if (record.head.empty() || record.result.size < static_cast<long long>(kKindHeadBytes))
    return false;
  return MayBeginDiscImage(reinterpret_cast<const unsigned char*>(record.head.data()),
                           record.head.size());
}

bool ReadOnAsArchive(const formatprobe::remote::Record& record) {
  if (record.stream_url.empty()) return false;
  return HeadKind(record) != nullptr || MayBeDiscImage(record);
}

bool ReadByRanges(const formatprobe::remote::Record& record) {
  const ArchiveKind* kind = HeadKind(record);
  // A kind found in the head decides alone. False can also mean no archive at all, so the answer
  // counts only once ReadOnAsArchive is true.
  if (kind == nullptr) return MayBeDiscImage(record);
  return kind->needsSeeking || std::strcmp(kind->name, "zip") == 0;
}

std::unique_ptr<RandomAccess> OpenRemoteRanges(const formatprobe::remote::Record& record,
                                               const formatprobe::remote::Options& options) {
  std::unique_ptr<formatprobe::remote::ObjectReader> reader =
      formatprobe::remote::OpenObjectReader(record, options);
  // On null the scan leaves the object's record as the probe filled it.
  if (!reader) return nullptr;
  return std::make_unique<RemoteRanges>(std::move(reader));
}

}  // namespace fpscan
