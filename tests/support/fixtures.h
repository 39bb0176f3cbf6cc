// Byte builders for small files of every format the table knows, shared by the tests, the
// samples generator, the fuzz corpus and the benchmarks.
#ifndef FORMATPROBE_TESTS_FIXTURES_H
#define FORMATPROBE_TESTS_FIXTURES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<unsigned char>;

// `size` zero bytes.
Bytes Zeros(std::size_t size);
// The bytes of a text, without its NUL.
Bytes Text(const std::string& text);
// Writes `part` into `bytes` at `offset`, growing `bytes` with zeros as needed.
Bytes& Put(Bytes& bytes, std::size_t offset, const Bytes& part);
Bytes& Put(Bytes& bytes, std::size_t offset, const std::string& text);
Bytes& Put(Bytes& bytes, std::size_t offset, std::initializer_list<unsigned char> part);
// Bytes to be written at an offset.
struct Part {
  std::size_t offset;
  Bytes bytes;
};
// A probe's header as detectors see it: 2048 bytes, zero but for `parts`.
Bytes HeaderOf(const std::vector<Part>& parts);

// Numbers, most significant byte first or least significant byte first.
Bytes Be16(std::uint16_t value);
Bytes Be32(std::uint32_t value);
Bytes Le16(std::uint16_t value);
Bytes Le32(std::uint32_t value);
// `bytes` put behind a 128-byte MacBinary header of the given four-character file type.
Bytes MacBinary(const std::string& fileType, const Bytes& bytes);

// One small, valid-looking file per format.
Bytes FormIlbm(int planes);  // FORM/ILBM with a BMHD chunk at offset 12
Bytes FormIlbmWithoutBmhd();
Bytes Form(const std::string& group, const std::string& formType);
Bytes Avi();
Bytes Jpeg();
Bytes Pcx();
Bytes Tiff();
Bytes Targa();
Bytes QuickTime();
Bytes Omf();
Bytes Rendition();
Bytes Qrt();
Bytes Bmp();
Bytes MacPaint();
Bytes Pict();
Bytes XWindowDump();
Bytes XBitmap();
Bytes Sgi();
Bytes Wavefront();
Bytes Alias();
Bytes SunRaster();
Bytes Photoshop();
Bytes Yuv();
Bytes Flic();
Bytes Cineon();
Bytes Pixar();
Bytes Softimage();
Bytes KvaMovie();
Bytes Png();
Bytes Chyron();

struct Sample {
  std::string fileName;
  Bytes bytes;
  std::string format;  // the answer without its line feed; empty for "unknown file type"
};

// The files of samples/: at least one per format name, and a few the table does not know.
std::vector<Sample> Samples();

// The 512-byte ustar header of a regular file `name` (at most 100 bytes) of `size` bytes.
Bytes TarHeader(const std::string& name, unsigned long long size);

}  // namespace fixtures

#endif  // FORMATPROBE_TESTS_FIXTURES_H
