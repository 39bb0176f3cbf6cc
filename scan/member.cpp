#include "member.h"

#include <algorithm>
#include <cstring>

namespace fpscan {

void StreamedBytes::Reset() {
  headLength_ = 0;
  size_ = 0;
  if (digests_) digests_->Reset();
}

void StreamedBytes::EnableDigests(unsigned algorithms) {
  if (algorithms == 0) {
    digests_.reset();
  } else {
    digests_ = std::make_unique<Digests>(algorithms);
  }
}

void StreamedBytes::TakeDigests(HashTexts& texts) {
  if (!digests_) {
    for (std::string& text : texts) text.clear();
    return;
  }
  digests_->Finish(texts);
}

void StreamedBytes::Append(const void* data, std::size_t count) {
  if (count == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (headLength_ < sizeof head_) {
    const std::size_t take = std::min(count, sizeof head_ - headLength_);
    std::memcpy(head_ + headLength_, bytes, take);
    headLength_ += take;
  }
  AppendTail(bytes, count);
  size_ += static_cast<long long>(count);
  if (digests_) digests_->Update(bytes, count);
}

void StreamedBytes::AppendZeros(unsigned long long count) {
  static const unsigned char kZeros[FORMATPROBE_MAX_HEAD_BYTES] = {};
  // The head and the tail take at most their own length of the zeros; the rest is counted.
  const unsigned long long front = std::min<unsigned long long>(count, sizeof kZeros);
  Append(kZeros, static_cast<std::size_t>(front));
  unsigned long long rest = count - front;
  if (rest == 0) return;
  const std::size_t tailPart =
      static_cast<std::size_t>(std::min<unsigned long long>(rest, sizeof tail_));
  size_ += static_cast<long long>(rest - tailPart);
  // The digests take every zero, those only counted too.
  for (unsigned long long left = rest - tailPart; digests_ && left > 0;) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<unsigned long long>(left, sizeof kZeros));
    digests_->Update(kZeros, part);
    left -= part;
  }
  Append(kZeros, tailPart);
}

void StreamedBytes::AppendTail(const unsigned char* data, std::size_t count) {
  const std::size_t n = sizeof tail_;
  if (count >= n) {
    std::memcpy(tail_, data + count - n, n);
  } else if (count > 0) {
    std::memmove(tail_, tail_ + count, n - count);
    std::memcpy(tail_ + n - count, data, count);
  }
}

long long StreamedBytes::ReadAt(long long offset, void* destination, std::size_t count) const {
  if (offset < 0 || offset > size_ || static_cast<unsigned long long>(size_ - offset) < count) {
    return -1;
  }
  unsigned char* out = static_cast<unsigned char*>(destination);
  const long long tailLength = std::min<long long>(size_, sizeof tail_);
  const long long tailStart = size_ - tailLength;
  const long long end = offset + static_cast<long long>(count);
  long long at = offset;
  // From the head, as far as it reaches; the rest must lie in the tail.
  if (at < static_cast<long long>(headLength_)) {
    const long long upTo = std::min<long long>(end, headLength_);
    std::memcpy(out, head_ + at, static_cast<std::size_t>(upTo - at));
    out += upTo - at;
    at = upTo;
  }
  if (at < end) {
    if (at < tailStart) return -1;
    std::memcpy(out, tail_ + (sizeof tail_ - tailLength) + (at - tailStart),
                static_cast<std::size_t>(end - at));
  }
  return static_cast<long long>(count);
}

formatprobe_status StreamedBytes::Probe(const char* name, formatprobe_result* result) const {
  formatprobe_reader reader;
  reader.size = size_;
  reader.context = const_cast<StreamedBytes*>(this);
  reader.read_at = [](void* context, long long offset, void* destination, std::size_t count) {
    return static_cast<const StreamedBytes*>(context)->ReadAt(offset, destination, count);
  };
  return formatprobe_identify_reader(&reader, name, result);
}

namespace {

bool StartsWith(const unsigned char* head, std::size_t length, const char* mark,
                std::size_t markLength, std::size_t at = 0) {
  return length >= at + markLength && std::memcmp(head + at, mark, markLength) == 0;
}

}  // namespace

bool LooksLikeArchive(const unsigned char* head, std::size_t length) {
  struct Mark {
    const char* bytes;
    std::size_t length;
    std::size_t offset;
  };
  static const Mark kMarks[] = {
      {"PK\3\4", 4, 0},              // zip: a local file header
      {"PK\5\6", 4, 0},              // zip: an empty archive's end record
      {"PK\7\x08", 4, 0},            // zip: a split archive's mark
      {"7z\xBC\xAF\x27\x1C", 6, 0},  // 7z
      {"!<arch>\n", 8, 0},           // ar
      {"070701", 6, 0},              // cpio, new ASCII
      {"070702", 6, 0},              // cpio, new ASCII with checksums
      {"070707", 6, 0},              // cpio, old ASCII
      {"\xC7\x71", 2, 0},            // cpio, old binary, little-endian
      {"\x71\xC7", 2, 0},            // cpio, old binary, big-endian
      {"ustar", 5, 257},             // tar, POSIX and GNU
      {"\x1F\x8B", 2, 0},            // gzip
      {"\xFD"
       "7zXZ\0",
       6, 0},                      // xz
      {"\x28\xB5\x2F\xFD", 4, 0},  // zstd
      {"WARC/", 5, 0},             // WARC
  };
  for (const Mark& mark : kMarks) {
    if (StartsWith(head, length, mark.bytes, mark.length, mark.offset)) return true;
  }
  // bzip2: "BZh" and the block size, a digit from 1 to 9.
  return StartsWith(head, length, "BZh", 3) && length > 3 && head[3] >= '1' && head[3] <= '9';
}

}  // namespace fpscan
