/*
 * Assembles floats through integer bit patterns, so the result doesn't depend on the host's byte
 * order, and scans headers for four-byte tags.
 */
#include "byte_order.h"

#include <cstring>

namespace formatprobe {

float ReadFloat32(const unsigned char* p) {
  const std::uint32_t bits = ReadU32(p, kMostSignificantFirst);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double ReadFloat64(const unsigned char* p) {
  // The second word is the high half: 1.0 is stored as 00 00 00 00 3F F0 00 00.
  const std::uint64_t bits = std::uint64_t{ReadU32(p + 4, kMostSignificantFirst)} << 32 |
                             ReadU32(p, kMostSignificantFirst);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void SwapIfBigEndian(std::uint32_t& value, char sign) {
  if (sign != kMostSignificantFirst) return;
  // 0x11223344 becomes 0x44332211.
  value = (value >> 24) | (value >> 8 & 0xFF00u) | (value << 8 & 0xFF0000u) | (value << 24);
}

const unsigned char* FindTag(const unsigned char* buffer, int length, const char tag[4]) {
  // Tested before the subtraction below, which would overflow for the most negative lengths.
  if (length < 4) return nullptr;
  // With length 7 only offsets 0 and 2 are tried; a tag at an odd offset is missed.
  for (int offset = 0; offset <= length - 4; offset += 2) {
    if (std::memcmp(buffer + offset, tag, 4) == 0) return buffer + offset;
  }
  return nullptr;
}

}  // namespace formatprobe
