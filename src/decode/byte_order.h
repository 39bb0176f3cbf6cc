// Byte-order readers and the chunk-tag finder. The sign '+' means most significant byte first;
// any other sign means least significant byte first. Reads need no alignment.
#ifndef FORMATPROBE_DECODE_BYTE_ORDER_H
#define FORMATPROBE_DECODE_BYTE_ORDER_H

#include <cstdint>

namespace formatprobe {

constexpr char kMostSignificantFirst = '+';
constexpr char kLeastSignificantFirst = '-';

inline unsigned ReadU8(const unsigned char* p) { return p[0]; }

inline std::uint16_t ReadU16(const unsigned char* p, char sign) {
  return sign == kMostSignificantFirst ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                                       : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

inline std::uint32_t ReadU32(const unsigned char* p, char sign) {
  if (sign == kMostSignificantFirst) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The float whose bit pattern is p[0..3], most significant byte first, whatever the layout's
// order.
float ReadFloat32(const unsigned char* p);

// The double built from two 32-bit halves, each assembled most significant byte first: p[0..3]
// form the low half of the bit pattern and p[4..7] the high half.
double ReadFloat64(const unsigned char* p);

// Reverses the value's four bytes when the sign is '+': four tag characters held in memory then
// compare equal to ReadU32 of the same characters in a header, most significant first.
void SwapIfBigEndian(std::uint32_t& value, char sign);

// The first even offset of `buffer` (within `length` bytes) holding the four bytes of `tag`,
// or null. Chunk lengths are not followed: every even offset counts.
const unsigned char* FindTag(const unsigned char* buffer, int length, const char tag[4]);

}  // namespace formatprobe

#endif  // FORMATPROBE_DECODE_BYTE_ORDER_H
