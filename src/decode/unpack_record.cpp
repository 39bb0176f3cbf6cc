/*
 * Interprets a layout string field by field, moving one cursor through the source and another
 * through the destination. Byte runs are copied or skipped as a block, while wider numbers are
 * aligned, bounds-checked and stored one at a time. Both cursors stay within their ends, which
 * keeps the unsigned subtractions in the checks from wrapping.
 */
#include "unpack_record.h"

#include <cstddef>
#include <cstring>

#include "byte_order.h"

namespace formatprobe {

namespace {

// Stores one number of `size` bytes decoded from `p`.
void StoreNumber(unsigned char* at, const unsigned char* p, char letter, char sign) {
  switch (letter) {
    case 'W':
    case 'w': {
      const std::uint16_t value = ReadU16(p, sign);
      std::memcpy(at, &value, sizeof value);
      break;
    }
    case 'F': {
      const float value = ReadFloat32(p);
      std::memcpy(at, &value, sizeof value);
      break;
    }
    case 'D': {
      const double value = ReadFloat64(p);
      std::memcpy(at, &value, sizeof value);
      break;
    }
    // Only L and l get here, since StoredSize has already turned away unknown letters.
    default: {
      const std::uint32_t value = ReadU32(p, sign);
      std::memcpy(at, &value, sizeof value);
      break;
    }
  }
}

}  // namespace

int UnpackRecord(const char* layout, const unsigned char* source, int sourceLength,
                 void* destination, int destinationCapacity) {
  const char sign = layout[0];
  if (sign != '+' && sign != '-') return 0;
  unsigned char* const out = static_cast<unsigned char*>(destination);
  const std::uintptr_t outAddress = reinterpret_cast<std::uintptr_t>(out);
  // A negative length counts as empty; converted directly to size_t it would become a huge bound.
  const std::size_t sourceEnd = sourceLength > 0 ? static_cast<std::size_t>(sourceLength) : 0;
  const std::size_t outEnd =
      destinationCapacity > 0 ? static_cast<std::size_t>(destinationCapacity) : 0;
  std::size_t in = 0;  // source cursor, never past sourceEnd
  std::size_t at = 0;  // destination cursor, never past outEnd

  for (LayoutField field = NextLayoutField(layout + 1); field.letter != '\0';
       field = NextLayoutField(field.next)) {
    if (field.count == 0) continue;
    const int size = StoredSize(field.letter);
    if (size < 0) return 0;
    const std::size_t count = field.count;

    if (size <= 1) {
      // A run of bytes is one block copy (a skip, for P); what fits is stored before an
      // overrun fails.
      std::size_t fits = count;
      if (sourceEnd - in < fits) fits = sourceEnd - in;
      // P has size 0, so it advances the source cursor alone.
      if (size == 1) {
        if (outEnd - at < fits) fits = outEnd - at;
        if (fits > 0) std::memcpy(out + at, source + in, fits);
        at += fits;
      }
      in += fits;
      if (fits < count) return 0;
      continue;
    }

    const std::size_t width = static_cast<std::size_t>(size);
    for (std::size_t i = 0; i < count; ++i) {
      // Adds the distance to the next multiple of width, a power of two: at address 0x1001 with
      // width 4 it is 3, giving 0x1004. The padding bytes are left unwritten.
      const std::size_t aligned = at + ((0 - (outAddress + at)) & (width - 1));
      // Padding can carry aligned past outEnd, so that is tested before the subtraction.
      if (sourceEnd - in < width || aligned > outEnd || outEnd - aligned < width) return 0;
      StoreNumber(out + aligned, source + in, field.letter, sign);
      in += width;
      at = aligned + width;
    }
  }
  // Padding counts towards the result, including any before the first field.
  return static_cast<int>(at);
}

}  // namespace formatprobe
