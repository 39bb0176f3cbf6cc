/*
 * Builds small byte images in memory that carry the marks of a file format, such as a signature
 * and a few header fields, often without a whole picture behind them. The builders lay fields at
 * offsets counted from the start of the file with Put, which grows the buffer as needed, and take
 * the byte order from the Be and Le helpers. Samples joins these images with file names and format
 * names, while TarHeader stands apart and makes the header of an archive member.
 */
#include "fixtures.h"

#include <cstdio>

namespace fixtures {

Bytes Zeros(std::size_t size) { return Bytes(size, 0); }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fills any gap with zeros and never shrinks the buffer; bytes already there are overwritten.
// Putting 4 bytes at offset 4 of a 2-byte buffer gives 8 bytes, with 2 and 3 zero. The result is
// the caller's own buffer, not a copy.
Bytes& Put(Bytes& bytes, std::size_t offset, const Bytes& part) {
  if (bytes.size() < offset + part.size()) bytes.resize(offset + part.size(), 0);
  std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  return bytes;
}

Bytes& Put(Bytes& bytes, std::size_t offset, const std::string& text) {
  return Put(bytes, offset, Text(text));
}

Bytes& Put(Bytes& bytes, std::size_t offset, std::initializer_list<unsigned char> part) {
  return Put(bytes, offset, Bytes(part));
}

Bytes HeaderOf(const std::vector<Part>& parts) {
  Bytes header = Zeros(2048);
  for (const Part& part : parts) Put(header, part.offset, part.bytes);
  return header;
}

Bytes Be16(std::uint16_t v) {
  return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes Le16(std::uint16_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}
Bytes Be32(std::uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes Le32(std::uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// The name length 7 must match the word picture, and fileType has to be four bytes, as the creator
// is written right after it at 69. The content starts at 128, behind the fixed header.
Bytes MacBinary(const std::string& fileType, const Bytes& bytes) {
  Bytes file = Zeros(128);
  file[1] = 7;  // the length of the file name that follows
  Put(file, 2, "picture");
  Put(file, 65, fileType);
  Put(file, 69, "MPNT");                                          // creator
  Put(file, 83, Be32(static_cast<std::uint32_t>(bytes.size())));  // data fork length
  return Put(file, 128, bytes);
}

Bytes FormIlbm(int planes) {
  Bytes b = Text("FORM");
  // The form length leaves out its own first eight bytes: 4 for ILBM, 8 + 20 for the BMHD chunk, 8
  // for the BODY header and 4 for the length that BODY states.
  Put(b, 4, Be32(4 + 8 + 20 + 8 + 4));
  Put(b, 8, "ILBM");
  Put(b, 12, "BMHD");
  Put(b, 16, Be32(20));
  Put(b, 20, Be16(320));  // width
  Put(b, 22, Be16(200));  // height
  // Only 24 bytes exist so far, so the buffer must grow before b[28] is set. That byte is the
  // plane count, and Samples expects FRAMESTORE for 16 planes but IFF for 8.
  b.resize(40, 0);
  b[28] = static_cast<unsigned char>(planes);
  Put(b, 40, "BODY");
  return Put(b, 44, Be32(4));
}

Bytes FormIlbmWithoutBmhd() {
  Bytes b = Text("FORM");
  Put(b, 4, Be32(4 + 8 + 4));
  Put(b, 8, "ILBM");
  Put(b, 12, "BODY");
  return Put(b, 16, Be32(4));
}

Bytes Form(const std::string& group, const std::string& formType) {
  Bytes b = Text(group);
  // This is 4 for the form type, 8 for the NAME chunk header and 8 for its text, which therefore
  // has to stay eight characters long.
  Put(b, 4, Be32(4 + 8 + 8));
  Put(b, 8, formType);
  Put(b, 12, "NAME");
  Put(b, 16, Be32(8));
  return Put(b, 20, "fixture!");
}

Bytes Avi() {
  Bytes b = Text("RIFF");
  Put(b, 4, Le32(100 - 8));
  Put(b, 8, "AVI LIST");
  Put(b, 16, Le32(76));
  Put(b, 20, "hdrlavih");
  b.resize(100, 0);
  return b;
}

Bytes Jpeg() {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  // The length is given because the text holds zero bytes and would otherwise end after JFIF.
  // These 14 bytes and the 2 of the length field make the 0x10 above, and the end marker follows
  // at 20.
  Put(b, 6, Text(std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)));
  Put(b, 20, {0xFF, 0xD9});
  return b;
}

Bytes Pcx() {
  Bytes b = Zeros(128 + 16);
  b[0] = 0x0A;          // manufacturer
  b[1] = 5;             // version
  b[2] = 1;             // run-length encoded
  b[3] = 8;             // bits per pixel
  Put(b, 8, Le16(3));   // x max
  Put(b, 10, Le16(3));  // y max
  b[65] = 1;            // planes
  return b;
}

Bytes Tiff() {
  Bytes b = Text("II");
  Put(b, 2, Le16(42));
  Put(b, 4, Le32(8));
  Put(b, 8, Le16(0));  // no directory entries
  return Put(b, 10, Le32(0));
}

Bytes Targa() {
  Bytes b = Zeros(18);
  b[2] = 2;  // uncompressed true colour
  Put(b, 12, Le16(640));
  Put(b, 14, Le16(480));
  b[16] = 24;
  return Put(b, 18, Zeros(30));
}

Bytes QuickTime() {
  Bytes b = Be32(16);
  Put(b, 4, "moov");
  Put(b, 8, Be32(8));
  return Put(b, 12, "free");
}

Bytes Omf() {
  Bytes b = Zeros(40);
  Put(b, 0, "omf data, no header signature");
  // The signature starts 24 bytes before the end of the 64-byte file. Changing the number of zeros
  // after it would move it relative to the end.
  Put(b, 40, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  return Put(b, 48, Zeros(16));
}

Bytes Rendition() {
  Bytes b = {0x00, 0x00, 0xE8, 0x80};
  return Put(b, 4, Text("rendition image"));
}

Bytes Qrt() {
  Bytes b = Le16(2);   // width
  Put(b, 2, Le16(3));  // lines
  for (int line = 0; line < 3; ++line) {
    Put(b, 4 + 8 * line, Le16(static_cast<std::uint16_t>(line)));
    Put(b, 6 + 8 * line, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
  }
  return b;
}

Bytes Bmp() {
  Bytes b = Text("BM");
  Put(b, 2, Le32(14 + 40 + 4));
  Put(b, 6, Le32(0));
  Put(b, 10, Le32(14 + 40));
  Put(b, 14, Le32(40));  // information header
  Put(b, 18, Le32(1));   // width
  Put(b, 22, Le32(1));   // height
  Put(b, 26, Le16(1));   // planes
  Put(b, 28, Le16(24));  // bits per pixel
  Put(b, 34, Le32(4));   // image size
  return Put(b, 54, {0x00, 0x00, 0xFF, 0x00});
}

Bytes MacPaint() {
  Bytes data = Be32(2);  // version
  return MacBinary("PNTG", Put(data, 4, Zeros(300)));
}

Bytes Pict() {
  Bytes b = Zeros(512);
  // The picture starts after 512 empty bytes, and 40 is its length, from there to the end at 552.
  Put(b, 512, Be16(40));                    // picture size
  Put(b, 514, {0, 0, 0, 0, 0, 10, 0, 10});  // frame
  Put(b, 522, {0x00, 0x11, 0x02, 0xFF});    // version 2
  Put(b, 526, {0x0C, 0x00});
  return Put(b, 528, Zeros(24));
}

Bytes XWindowDump() {
  Bytes b = Be32(100 + 8);  // header size, window name included
  Put(b, 4, Be32(7));       // file version
  Put(b, 8, Be32(2));       // ZPixmap
  Put(b, 12, Be32(24));     // depth
  Put(b, 16, Be32(4));      // width
  Put(b, 20, Be32(4));      // height
  return Put(b, 100, "fixture");
}

Bytes XBitmap() {
  return Text("#define dot_width 1\n#define dot_height 1\nstatic char dot_bits[] = { 0x01 };\n");
}

Bytes Sgi() {
  Bytes b = Be16(474);
  b.push_back(0);      // no compression
  b.push_back(1);      // one byte per channel
  Put(b, 4, Be16(2));  // dimension
  Put(b, 6, Be16(4));
  Put(b, 8, Be16(4));
  Put(b, 10, Be16(1));
  return Put(b, 512, Zeros(16));
}

Bytes Wavefront() {
  Bytes b;
  Put(b, 0, Be16(0));    // window left
  Put(b, 2, Be16(639));  // right
  Put(b, 4, Be16(0));    // bottom
  Put(b, 6, Be16(479));  // top
  Put(b, 8, Be16(0));    // active window
  Put(b, 10, Be16(639));
  Put(b, 12, Be16(0));
  Put(b, 14, Be16(479));
  Put(b, 16, Be16(1));                               // frame
  Put(b, 18, Be16(0));                               // storage type
  Put(b, 20, Be16(3));                               // channels
  Put(b, 22, Be16(1));                               // mattes
  Put(b, 26, Be16(static_cast<std::uint16_t>(-2)));  // revision
  Put(b, 28, "2.2");                                 // gamma
  Put(b, 44, "0.670 0.330");
  Put(b, 68, "0.210 0.710");
  Put(b, 92, "0.140 0.080");
  Put(b, 116, "0.310 0.316");
  Put(b, 144, "fixture");  // name
  Put(b, 740, Zeros(60));
  return b;
}

Bytes Alias() {
  Bytes b = {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18};
  // Ten runs of ten pixels fill the 10 by 10 picture, one run to a line.
  for (int run = 0; run < 10; ++run) Put(b, 10 + 4 * run, {10, 0x20, 0x40, 0x60});
  return b;
}

Bytes SunRaster() {
  Bytes b = Be32(0x59A66A95);
  Put(b, 4, Be32(4));    // width
  Put(b, 8, Be32(4));    // height
  Put(b, 12, Be32(8));   // depth
  Put(b, 16, Be32(16));  // length
  Put(b, 20, Be32(1));   // standard type
  return Put(b, 32, Zeros(16));
}

Bytes Photoshop() {
  Bytes b = Text("8BPS");
  Put(b, 4, Be16(1));
  Put(b, 12, Be16(3));         // channels
  Put(b, 14, Be32(4));         // height
  Put(b, 18, Be32(4));         // width
  Put(b, 22, Be16(8));         // depth
  return Put(b, 24, Be16(3));  // RGB
}

Bytes Yuv() {
  // These bytes hold no signature, so the exact length, 699840 bytes, matters.
  Bytes b = Zeros(720 * 486 * 2);
  for (std::size_t i = 0; i < b.size(); i += 2) b[i] = 0x80;  // neutral chroma, black luma
  return b;
}

Bytes Flic() {
  Bytes b = Le32(128);
  Put(b, 4, Le16(0xAF12));
  Put(b, 6, Le16(1));  // frames
  Put(b, 8, Le16(320));
  Put(b, 10, Le16(200));
  // An empty part still makes Put grow the buffer, here to the 128 bytes stated in the first
  // field.
  return Put(b, 128, Zeros(0));
}

Bytes Cineon() {
  Bytes b = {0x80, 0x2A, 0x5F, 0xD7};
  Put(b, 4, Be32(2048));  // image offset
  return Put(b, 8, Zeros(24));
}

Bytes Pixar() {
  Bytes b = {0x80, 0xE8, 0x00, 0x00};
  return Put(b, 4, Text("pixar picture"));
}

Bytes Softimage() {
  Bytes b = Be32(0x5380F634);
  Put(b, 4, "softimage fixture");
  Put(b, 88, "PICT");
  return Put(b, 92, Zeros(12));
}

Bytes KvaMovie() {
  Bytes b = Text("KVAMOVIE");
  return Put(b, 8, Zeros(24));
}

Bytes Png() {
  Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // The 13 is the length of the IHDR data: two 4-byte dimensions and the five bytes at 24. The
  // image ends there, at 29 bytes, without a checksum or pixel data.
  Put(b, 8, Be32(13));
  Put(b, 12, "IHDR");
  Put(b, 16, Be32(1));
  Put(b, 20, Be32(1));
  return Put(b, 24, {8, 2, 0, 0, 0});
}

Bytes Chyron() {
  Bytes b = {0x00, 0x00, 0x02, 0xCA};
  return Put(b, 4, Text("chyron fixture"));
}

// The tests in parts_test.cpp ask for ten of these names, so keep the two in step. The last two
// rows belong to no format. In noise.bin the literal is split after \x7F because the E would
// otherwise be taken as another hex digit.
std::vector<Sample> Samples() {
  return {
      {"framestore.fs", FormIlbm(16), "FRAMESTORE"},
      {"bitmap.iff", FormIlbm(8), "IFF"},
      {"animation.anim", Form("FORM", "ANIM"), "ANIM"},
      {"clip.avi", Avi(), "AVI"},
      {"photo.jpg", Jpeg(), "JPEG"},
      {"paint.pcx", Pcx(), "PCX"},
      {"scan.tif", Tiff(), "TIFF"},
      {"render.tga", Targa(), "TARGA"},
      {"movie.mov", QuickTime(), "QuickTime"},
      {"composition.omf", Omf(), "OMF"},
      {"frame.6rn", Rendition(), "RENDITION"},
      {"impulse.rgbn", Form("FORM", "RGBN"), "IMPULSE"},
      {"video.yuvn", Form("FORM", "YUVN"), "YUVN"},
      {"trace.qrt", Qrt(), "QRT"},
      {"icon.bmp", Bmp(), "BMP"},
      {"hold-and-modify.hame", FormIlbmWithoutBmhd(), "HAME"},
      {"drawing.mac", MacPaint(), "MACPAINT"},
      {"picture.pict", Pict(), "PICT"},
      {"wrapped.pic", MacBinary("PICT", Zeros(64)), "PICT"},
      {"window.xwd", XWindowDump(), "XWINDOWS"},
      {"dot.xbm", XBitmap(), "XWINDOWS"},
      {"image.sgi", Sgi(), "SGI"},
      {"frame.rla", Wavefront(), "WAVEFRONT"},
      {"image.als", Alias(), "ALIAS"},
      {"image.sun", SunRaster(), "SUNRASTER"},
      {"layers.psd", Photoshop(), "PHOTOSHOP"},
      {"image.tdi", Form("FOR4", "CIMG"), "TDI"},
      {"frame.yuv", Yuv(), "YUV"},
      {"cartoon.flc", Flic(), "FLIC"},
      {"film.cin", Cineon(), "CINEON"},
      {"picture.pxr", Pixar(), "PIXAR"},
      {"render.si", Softimage(), "SOFTIMAGE"},
      {"clip.mov", KvaMovie(), "KVAMovie"},
      {"dot.png", Png(), "PNG"},
      {"title.chr", Chyron(), "Chyron"},
      {"notes.txt", Text("Shopping list: bread, milk, 12 eggs.\n"), ""},
      {"noise.bin",
       Text("\x7F"
            "ELF not really, just bytes \x01\x02\x03"),
       ""},
  };
}

// Bytes not written here stay zero, which also ends the text fields. The name has 100 bytes before
// the mode begins, and the checksum has to come last because it covers the other fields.
Bytes TarHeader(const std::string& name, unsigned long long size) {
  Bytes header(512, 0);
  Put(header, 0, name);
  Put(header, 100, "0000644");
  Put(header, 108, "0000000");
  Put(header, 116, "0000000");
  char octal[16];
  // Eleven octal digits and the zero byte after them fill the 12-byte field, so a size of 1000
  // becomes 00000001750. Sizes below 8 GiB fit.
  std::snprintf(octal, sizeof octal, "%011llo", size);
  Put(header, 124, std::string(octal));
  Put(header, 136, "00000000000");
  header[156] = '0';
  Put(header, 257, "ustar");
  Put(header, 263, "00");
  // The checksum is taken with its own field as spaces.
  Put(header, 148, "        ");
  unsigned sum = 0;
  for (unsigned char byte : header) sum += byte;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  // Six digits are enough, since 512 bytes of 255 add up to 377000 in octal. Seven characters are
  // taken so that the closing zero byte is written too, and the eighth stays a space.
  Put(header, 148, std::string(octal, 7));
  return header;
}

}  // namespace fixtures
