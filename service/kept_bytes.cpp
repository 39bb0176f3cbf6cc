/*
 * Keeps a file's head, tail and size, and probes them through a reader. A raw body grows the size
 * as it arrives; for a head-and-tail body the caller sets the size first and it stays fixed.
 */
#include "kept_bytes.h"

#include <algorithm>
#include <cstring>

namespace formatprobe_service {

void Clear(KeptBytes& kept) {
  kept.bytes.Reset();
  kept.size = 0;
}

void Append(KeptBytes& kept, const char* data, std::size_t count) {
  kept.bytes.Append(data, count);
  kept.size += count;
}

// With a head limit of 100 and a tail of 20, for example, a file of 110 bytes is sent whole as
// 110, and one of 1000 as 120.
std::uint64_t HeadAndTailBodyLength(std::uint64_t fileSize) {
  const std::uint64_t head = std::min<std::uint64_t>(fileSize, FORMATPROBE_MAX_HEAD_BYTES);
  const std::uint64_t past = fileSize - head;
  return head + std::min<std::uint64_t>(past, FORMATPROBE_TAIL_BYTES);
}

bool AppendHeadAndTail(KeptBytes& kept, std::uint64_t& received, const char* data,
                       std::size_t count) {
  const std::uint64_t headLength = std::min<std::uint64_t>(kept.size, FORMATPROBE_MAX_HEAD_BYTES);
  const std::uint64_t total = HeadAndTailBodyLength(kept.size);
  // Written as a subtraction so that a huge count cannot overflow; received never passes total. A
  // piece that is too long is refused whole.
  if (count > total - received) return false;
  if (received < headLength) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, headLength - received));
    kept.bytes.Append(data, take);
    data += take;
    count -= take;
    received += take;
  }
  // A piece that ends just at the head's end must stop here, or the middle would be skipped now
  // and again at the next piece.
  if (count == 0) return true;
  // The tail's first bytes: the middle of the file, which was not sent, stands before them.
  if (received == headLength) kept.bytes.Skip(kept.size - total);
  kept.bytes.Append(data, count);
  received += count;
  return true;
}

formatprobe_status Probe(const KeptBytes& kept, const char* name, formatprobe_result& result) {
  const formatprobe_reader reader = kept.bytes.Reader(static_cast<long long>(kept.size));
  return formatprobe_identify_reader(&reader, name, &result);
}

}  // namespace formatprobe_service
