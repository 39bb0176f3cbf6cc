/*
 * Fills a KeptBytes in one of two ways and lets the probe read it as if it were the whole file.
 * Append takes the file as it streams past and counts its size; AppendHeadAndTail takes a body
 * already cut down, for a size set beforehand. Both start from cleared counts and must not be
 * mixed on one KeptBytes. Probe then hands the library ReadKept, which maps file offsets onto the
 * two buffers.
 */
#include "kept_bytes.h"

#include <algorithm>
#include <cstring>

namespace formatprobe_service {

// The buffers keep their old bytes; only the counts say which are valid.
void Clear(KeptBytes& kept) {
  kept.headKept = 0;
  kept.tailKept = 0;
  kept.size = 0;
}

namespace {

// Appends to the tail, which keeps only the last FORMATPROBE_TAIL_BYTES bytes.
void AppendTail(KeptBytes& kept, const char* data, std::size_t count) {
  constexpr std::size_t kTail = FORMATPROBE_TAIL_BYTES;
  if (count >= kTail) {
    std::memcpy(kept.tail, data + count - kTail, kTail);
    kept.tailKept = kTail;
    return;
  }
  // Drops the oldest bytes to make room. With 20 kept and 10 arriving for a 24-byte tail, keep is
  // 14: the last 14 move to the front, the 10 follow, and tailKept is 24. The ranges can overlap,
  // hence memmove.
  const std::size_t keep = std::min(kept.tailKept, kTail - count);
  std::memmove(kept.tail, kept.tail + kept.tailKept - keep, keep);
  std::memcpy(kept.tail + keep, data, count);
  kept.tailKept = keep + count;
}

long long ReadKept(void* context, long long offset, void* destination, std::size_t count) {
  const KeptBytes& kept = *static_cast<const KeptBytes*>(context);
  char* out = static_cast<char*>(destination);
  // The tail's place follows from the size, so after a head-and-tail body it is right only once
  // the whole body has arrived.
  const std::uint64_t tailStart = kept.size - kept.tailKept;
  std::uint64_t at = static_cast<std::uint64_t>(offset);
  std::size_t copied = 0;
  // From the head as far as it goes, then from the tail; the probe asks for nothing between.
  if (at < kept.headKept) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kept.headKept - at));
    std::memcpy(out, kept.head + at, take);
    copied = take;
    at += take;
  }
  // Head and tail may overlap: of a streamed file of 2060 bytes the tail starts at 2036, so a read
  // of 20 bytes at 2040 takes 8 from the head, then 12 from index 12 of the tail.
  if (copied < count && at >= tailStart && at < kept.size) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - copied, kept.size - at));
    std::memcpy(out + copied, kept.tail + (at - tailStart), take);
    copied += take;
  }
  return static_cast<long long>(copied);
}

}  // namespace

void Append(KeptBytes& kept, const char* data, std::size_t count) {
  if (kept.headKept < FORMATPROBE_MAX_HEAD_BYTES) {
    const std::size_t take = std::min(count, FORMATPROBE_MAX_HEAD_BYTES - kept.headKept);
    std::memcpy(kept.head + kept.headKept, data, take);
    kept.headKept += take;
  }
  if (count != 0) AppendTail(kept, data, count);
  kept.size += count;
}

std::uint64_t HeadAndTailBodyLength(std::uint64_t fileSize) {
  const std::uint64_t head = std::min<std::uint64_t>(fileSize, FORMATPROBE_MAX_HEAD_BYTES);
  const std::uint64_t past = fileSize - head;
  return head + std::min<std::uint64_t>(past, FORMATPROBE_TAIL_BYTES);
}

bool AppendHeadAndTail(KeptBytes& kept, std::uint64_t& received, const char* data,
                       std::size_t count) {
  const std::uint64_t headLength = std::min<std::uint64_t>(kept.size, FORMATPROBE_MAX_HEAD_BYTES);
  const std::uint64_t total = HeadAndTailBodyLength(kept.size);
  // received never exceeds total, so the subtraction cannot wrap; this test also keeps the tail
  // copy below within its buffer.
  if (count > total - received) return false;
  // One piece may straddle the border: for a 3000-byte file with 2040 bytes received, 20 more give
  // 8 to the head and 12 to the tail.
  if (received < headLength) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, headLength - received));
    std::memcpy(kept.head + kept.headKept, data, take);
    kept.headKept += take;
    data += take;
    count -= take;
    received += take;
  }
  std::memcpy(kept.tail + kept.tailKept, data, count);
  kept.tailKept += count;
  received += count;
  return true;
}

formatprobe_status Probe(const KeptBytes& kept, const char* name, formatprobe_result& result) {
  formatprobe_reader reader;
  reader.size = static_cast<long long>(kept.size);
  // The reader's context is not const, but ReadKept only reads through it.
  reader.context = const_cast<KeptBytes*>(&kept);
  reader.read_at = ReadKept;
  return formatprobe_identify_reader(&reader, name, &result);
}

}  // namespace formatprobe_service
