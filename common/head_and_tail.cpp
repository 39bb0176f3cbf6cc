/*
 * Keeps the two ends of a stream in fixed arrays while counting its whole length. Append fills the
 * head until it is full or closed and slides every byte through the tail, so in a short stream the
 * two overlap. Skip and KeepHeadOnly change which bytes count as kept, and ReadAt joins both
 * arrays to serve the probe's reads through Reader.
 */
#include "head_and_tail.h"

#include <algorithm>
#include <cstring>

namespace fpcommon {

void HeadAndTail::Reset() {
  headLength_ = 0;
  headClosed_ = false;
  tailLength_ = 0;
  size_ = 0;
}

void HeadAndTail::Append(const void* data, std::size_t count) {
  if (count == 0) return;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  if (!headClosed_ && headLength_ < sizeof head_) {
    const std::size_t take = std::min(count, sizeof head_ - headLength_);
    std::memcpy(head_ + headLength_, bytes, take);
    headLength_ += take;
  }
  const std::size_t n = sizeof tail_;
  if (count >= n) {
    std::memcpy(tail_, bytes + count - n, n);
    tailLength_ = n;
  } else {
    // The tail sits against the end of its array: with 8 places and 3 new bytes, the last 5 move
    // to the front and the 3 follow them.
    std::memmove(tail_, tail_ + count, n - count);
    std::memcpy(tail_ + n - count, bytes, count);
    tailLength_ = std::min(n, tailLength_ + count);
  }
  size_ += count;
}

void HeadAndTail::Skip(unsigned long long count) {
  if (count == 0) return;
  size_ += count;
  // The tail must be one unbroken run ending at size_, so bytes from before the gap cannot stay in
  // it.
  tailLength_ = 0;
  headClosed_ = true;
}

void HeadAndTail::KeepHeadOnly() {
  size_ = headLength_;
  tailLength_ = std::min(headLength_, sizeof tail_);
  // The old tail may hold bytes past the head, so it is rebuilt from the head's own last bytes.
  std::memcpy(tail_ + sizeof tail_ - tailLength_, head_ + headLength_ - tailLength_, tailLength_);
}

bool operator==(const HeadAndTail& a, const HeadAndTail& b) {
  return a.size_ == b.size_ && a.headLength_ == b.headLength_ && a.tailLength_ == b.tailLength_ &&
         std::memcmp(a.head_, b.head_, a.headLength_) == 0 &&
         std::memcmp(a.Tail(), b.Tail(), a.tailLength_) == 0;
}

long long HeadAndTail::ReadAt(long long offset, void* destination, std::size_t count) const {
  const long long size = static_cast<long long>(size_);
  // Comparing count with what is left avoids adding it to offset, which could overflow.
  if (offset < 0 || offset > size || static_cast<unsigned long long>(size - offset) < count) {
    return -1;
  }
  unsigned char* out = static_cast<unsigned char*>(destination);
  const long long tailStart = size - static_cast<long long>(tailLength_);
  const long long end = offset + static_cast<long long>(count);
  long long at = offset;
  // From the head, as far as it reaches; the rest must lie in the tail.
  if (at < static_cast<long long>(headLength_)) {
    const long long upTo = std::min<long long>(end, static_cast<long long>(headLength_));
    std::memcpy(out, head_ + at, static_cast<std::size_t>(upTo - at));
    out += upTo - at;
    at = upTo;
  }
  if (at < end) {
    // With a size of 100, a head of 10 and a tail of 20, a read of bytes 5 to 14 copies 5 from the
    // head, then fails here because 10 is before 80; the destination is by then partly written.
    if (at < tailStart) return -1;
    std::memcpy(out, Tail() + (at - tailStart), static_cast<std::size_t>(end - at));
  }
  return static_cast<long long>(count);
}

formatprobe_reader HeadAndTail::Reader(long long size) const {
  formatprobe_reader reader;
  reader.size = size;
  reader.context = const_cast<HeadAndTail*>(this);
  reader.read_at = [](void* context, long long offset, void* destination, std::size_t count) {
    return static_cast<const HeadAndTail*>(context)->ReadAt(offset, destination, count);
  };
  return reader;
}

}  // namespace fpcommon
