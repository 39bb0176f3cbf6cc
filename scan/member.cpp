#include "member.h"

#include <algorithm>
#include <cstring>

#include "archive_kinds.h"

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

bool LooksLikeArchive(const unsigned char* head, std::size_t length) {
  return KindOf(head, length) != nullptr;
}

}  // namespace fpscan
