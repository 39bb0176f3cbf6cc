#include "payload.h"

#include <algorithm>
#include <cstring>

namespace web {

void KeptPayload::Append(const unsigned char* data, std::size_t count) {
  if (count == 0) return;
  if (headLength < FORMATPROBE_MAX_HEAD_BYTES) {
    const std::size_t room = std::min(count, FORMATPROBE_MAX_HEAD_BYTES - headLength);
    std::memcpy(head + headLength, data, room);
    headLength += room;
  }
  // The tail: the last FORMATPROBE_TAIL_BYTES bytes seen, kept at the end of the array.
  if (count >= FORMATPROBE_TAIL_BYTES) {
    std::memcpy(tail, data + count - FORMATPROBE_TAIL_BYTES, FORMATPROBE_TAIL_BYTES);
  } else {
    std::memmove(tail, tail + count, FORMATPROBE_TAIL_BYTES - count);
    std::memcpy(tail + FORMATPROBE_TAIL_BYTES - count, data, count);
  }
  size += count;
}

void KeptPayload::KeepHeadOnly() {
  size = headLength;
  const std::size_t kept = TailLength();
  std::memcpy(tail + FORMATPROBE_TAIL_BYTES - kept, head + headLength - kept, kept);
}

bool operator==(const KeptPayload& a, const KeptPayload& b) {
  return a.size == b.size && a.headLength == b.headLength &&
         std::memcmp(a.head, b.head, a.headLength) == 0 &&
         std::memcmp(a.Tail(), b.Tail(), a.TailLength()) == 0;
}

long long MemorySource::Next(const unsigned char** data) {
  const std::size_t count = std::min(block_, size_ - offset_);
  *data = data_ + offset_;
  offset_ += count;
  return static_cast<long long>(count);
}

}  // namespace web
