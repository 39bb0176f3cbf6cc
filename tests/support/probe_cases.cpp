/*
 * Builds the shared case list from the fixture samples and from repeatable noise with signatures
 * laid into it. Noise generates the filler, NoiseWith overwrites a stretch of it, and Cases puts
 * the samples first and the literal edge cases after them.
 */
#include "probe_cases.h"

#include <algorithm>

namespace probe_cases {

using fixtures::Bytes;

Bytes Noise(std::size_t size) {
  Bytes b(size);
  // A fixed nonzero seed makes the bytes the same on every run; the xorshift steps below would
  // keep a zero state at zero forever.
  unsigned state = 0x9E3779B9u;
  for (unsigned char& byte : b) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<unsigned char>(state >> 8);
  }
  // These offsets get fixed values after the generator has run, each only when the size reaches
  // past it: 523 bytes is the least that gets all three.
  if (size > 0) b[0] = 0xC3;
  if (size > 128) b[128] = 0;
  if (size > 522) b[522] = 0xFF;
  return b;
}

Bytes NoiseWith(std::size_t size, std::size_t offset, const Bytes& part) {
  Bytes b = Noise(size);
  // The caller must keep offset + part.size() within size, since std::copy does not grow b. With
  // size 526 and offset 522, a two-byte part leaves two noise bytes after it.
  std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
  return b;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The non-const reference lets each sample's bytes be moved out of the temporary vector, which
  // lives until the loop ends.
  for (fixtures::Sample& sample : fixtures::Samples())
    cases.push_back({"sample_" + sample.fileName, sample.fileName, std::move(sample.bytes)});
  const Bytes pictOpcode = {0x11, 0x01};
  const Bytes omfSignature = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
  const Bytes jpegStart = {0xFF, 0xD8, 0xFF};
  const std::vector<Case> more = {
      {"empty", "empty.png", {}},
      {"one_byte", "one.dat", {0xFF}},
      {"one_byte_jpeg_start", "one.jpg", {0xFF}},
      // The picture opcode at 522 is seen once the header reaches 526 bytes.
      {"pict_511", "p511.dat", NoiseWith(511, 500, pictOpcode)},
      {"pict_512", "p512.dat", NoiseWith(512, 500, pictOpcode)},
      {"pict_513", "p513.dat", NoiseWith(513, 500, pictOpcode)},
      {"pict_525", "p525.dat", NoiseWith(525, 522, pictOpcode)},
      {"pict_526", "p526.dat", NoiseWith(526, 522, pictOpcode)},
      {"pict_527", "p527.pic", NoiseWith(527, 522, pictOpcode)},
      {"noise_2048", "n2048.pict", Noise(2048)},
      {"noise_2049", "n2049.omf", Noise(2049)},
      {"noise_large", "large.dat", Noise(1 << 20)},
      // The OMF signature lies in the last 24 bytes.
      {"omf_23", "short.omf", NoiseWith(23, 0, omfSignature)},
      {"omf_24", "exact.omf", NoiseWith(24, 0, omfSignature)},
      {"omf_tail_small", "tail.dat", NoiseWith(1500, 1500 - 24, omfSignature)},
      {"omf_tail_large", "tail.omf", NoiseWith(100000, 100000 - 24, omfSignature)},
      // Names that decide between two readings of the same bytes.
      {"kva_as_mov", "clip.mov", fixtures::KvaMovie()},
      {"kva_without_extension", "clip", fixtures::KvaMovie()},
      {"framestore_as_iff", "deep.iff", fixtures::FormIlbm(16)},
      {"framestore_as_fs", "deep.FS", fixtures::FormIlbm(16)},
      {"yuv_size_as_yuv", "frame.yuv", NoiseWith(720 * 486 * 2, 0, jpegStart)},
      {"yuv_size_as_jpg", "frame.jpg", NoiseWith(720 * 486 * 2, 0, jpegStart)},
      {"chyron_empty_extension", "title.", fixtures::Chyron()},
      {"hidden_name", ".tif", fixtures::Tiff()},
      {"directory_dots", "dir.tif/plain", fixtures::Tiff()},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

}  // namespace probe_cases
