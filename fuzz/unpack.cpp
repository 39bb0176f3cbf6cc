// Fuzzes the layout-string record unpacker with buffers of exactly the sizes it is told, so
// that any read or write past either is caught.
//
//   bytes 0-1  source length, least significant byte first, up to 4095
//   bytes 2-3  destination capacity, the same way
//   byte  4    bits 0-2: how far the destination lies past an 8-byte boundary;
//              bit 3: pass the source length negated; bit 4: pass the capacity negated
//   rest       the layout up to the first NUL (or the end), then the source bytes, repeated to
//              fill the source length
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode/unpack_record.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

constexpr unsigned char kCanary = 0xC3;

// The harness's own loops over whole buffers stay out of the coverage instrumentation, which
// would otherwise cost more than the unpacking they check.
__attribute__((noinline, no_sanitize("coverage"))) bool AllAre(const unsigned char* bytes,
                                                               std::size_t length,
                                                               unsigned char value) {
  unsigned char differ = 0;
  for (std::size_t i = 0; i < length; ++i) differ |= static_cast<unsigned char>(bytes[i] ^ value);
  return differ == 0;
}

__attribute__((noinline, no_sanitize("coverage"))) void Fill(unsigned char* out, std::size_t size,
                                                             const std::uint8_t* bytes,
                                                             std::size_t count) {
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = count > 0 ? bytes[i % count] : static_cast<unsigned char>(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const int sourceLength = (data[0] | data[1] << 8) & 0xFFF;
  const int capacity = (data[2] | data[3] << 8) & 0xFFF;
  const int misalignment = data[4] & 7;
  const bool negativeSource = (data[4] & 8) != 0;
  const bool negativeCapacity = (data[4] & 16) != 0;
  const std::uint8_t* rest = data + 5;
  const std::size_t restSize = size - 5;

  const void* nul = std::memchr(rest, 0, restSize);
  const std::size_t layoutLength =
      nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest)
                     : restSize;
  std::unique_ptr<char[]> layout(new char[layoutLength + 1]);
  std::memcpy(layout.get(), rest, layoutLength);
  layout[layoutLength] = '\0';

  const std::uint8_t* sourceBytes = rest + layoutLength + (nul != nullptr ? 1 : 0);
  const std::size_t sourceBytesSize = restSize - layoutLength - (nul != nullptr ? 1 : 0);
  const std::size_t sourceSize = negativeSource ? 0 : static_cast<std::size_t>(sourceLength);
  std::unique_ptr<unsigned char[]> source(new unsigned char[sourceSize]);
  Fill(source.get(), sourceSize, sourceBytes, sourceBytesSize);

  // new[] returns memory aligned for any fundamental type, so `misalignment` is exact. The bytes
  // before the destination are ours; a write there would not be caught by the sanitizer, so
  // they carry a canary too.
  const std::size_t destinationSize = negativeCapacity ? 0 : static_cast<std::size_t>(capacity);
  std::unique_ptr<unsigned char[]> block(new unsigned char[misalignment + destinationSize]);
  std::memset(block.get(), kCanary, misalignment + destinationSize);
  unsigned char* destination = block.get() + misalignment;

  const int answer = formatprobe::UnpackRecord(
      layout.get(), source.get(), negativeSource ? -sourceLength : sourceLength, destination,
      negativeCapacity ? -capacity : capacity);

  Check(answer >= 0);
  Check(static_cast<std::size_t>(answer) <= destinationSize);
  Check(AllAre(block.get(), static_cast<std::size_t>(misalignment), kCanary));
  // A record ends where its last field ends: nothing past it is written.
  if (answer > 0) {
    Check(
        AllAre(destination + answer, destinationSize - static_cast<std::size_t>(answer), kCanary));
  }
  // A layout whose sign is wrong writes nothing at all.
  if (layout[0] != '+' && layout[0] != '-') {
    Check(answer == 0);
    Check(AllAre(destination, destinationSize, kCanary));
  }
  // A layout unpacked whole into an aligned destination spans the record size it describes.
  if (misalignment == 0 && answer != 0) {
    Check(answer == formatprobe::LayoutRecordSize(layout.get()));
  }
  return 0;
}
