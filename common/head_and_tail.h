// The bytes of a stream that a probe reads: its first FORMATPROBE_MAX_HEAD_BYTES, its last
// FORMATPROBE_TAIL_BYTES and how many it held, in a fixed amount of memory whatever its length.
// The one keeper of them for the scan library's members and streams and the service's bodies.
#ifndef FORMATPROBE_COMMON_HEAD_AND_TAIL_H
#define FORMATPROBE_COMMON_HEAD_AND_TAIL_H

#include <cstddef>

#include "formatprobe.h"

namespace fpcommon {

class HeadAndTail {
 public:
  // Forgets everything: a new, empty stream.
  void Reset();
  // The next `count` bytes of the stream.
  void Append(const void* data, std::size_t count);
  // The next `count` bytes of the stream, which are not kept (a head-and-tail body's middle,
  // which was never sent): they count in the size, and the tail is only what comes after them.
  // Nothing more is kept in the head after them.
  void Skip(unsigned long long count);
  // Forgets every byte past the head: the stream becomes its first bytes alone (a payload whose
  // decoding stopped at a limit, probed from them).
  void KeepHeadOnly();

  unsigned long long Size() const { return size_; }
  const unsigned char* Head() const { return head_; }
  std::size_t HeadLength() const { return headLength_; }
  // The last bytes kept, in order: the last min(size, FORMATPROBE_TAIL_BYTES) of the stream, or
  // fewer after a Skip.
  const unsigned char* Tail() const { return tail_ + sizeof tail_ - tailLength_; }
  std::size_t TailLength() const { return tailLength_; }

  // Copies bytes [offset, offset + count) of the stream to `destination` when every one of them
  // is kept; answers `count`, or -1 when one of them is not kept or lies outside the stream.
  // There are no short reads: a probe asks only for kept bytes, and anything else is a fault.
  long long ReadAt(long long offset, void* destination, std::size_t count) const;

  // A reader over the kept bytes for formatprobe_identify_reader, of `size` bytes (the stream's
  // own size by default); valid while this keeper is.
  formatprobe_reader Reader() const { return Reader(static_cast<long long>(size_)); }
  formatprobe_reader Reader(long long size) const;

  // The same stream kept: the same size, head and tail.
  friend bool operator==(const HeadAndTail& a, const HeadAndTail& b);
  friend bool operator!=(const HeadAndTail& a, const HeadAndTail& b) { return !(a == b); }

 private:
  unsigned char head_[FORMATPROBE_MAX_HEAD_BYTES];
  std::size_t headLength_ = 0;
  bool headClosed_ = false;  // a Skip came: the head keeps what it has
  // The last tailLength_ bytes kept, at the end of the array.
  unsigned char tail_[FORMATPROBE_TAIL_BYTES];
  std::size_t tailLength_ = 0;
  unsigned long long size_ = 0;
};

}  // namespace fpcommon

#endif
