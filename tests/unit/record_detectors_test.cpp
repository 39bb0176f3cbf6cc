// The header-record detectors, called directly on a zero-filled 2048-byte header: which field
// values each one accepts, and where its limits lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "detectors/detectors.h"
#include "fixtures.h"

namespace {

using fixtures::Be16;
using fixtures::Be32;
using fixtures::Bytes;
using fixtures::Le16;
using fixtures::Le32;
using fixtures::Put;
using fixtures::Text;
using formatprobe::FormatDetector;

using Edits = std::vector<std::pair<std::size_t, Bytes>>;

// The copy taken by value is edited, so the caller's bytes stay as they were. Edits go in list
// order: where two overlap, the later one wins.
Bytes Apply(Bytes bytes, const Edits& edits) {
  for (const auto& edit : edits) Put(bytes, edit.first, edit.second);
  return bytes;
}

// Cuts the bytes to their first n. An n beyond the present size would pad with zeros instead,
// since resize works both ways.
Bytes First(Bytes bytes, std::size_t n) {
  bytes.resize(n);
  return bytes;
}

// One row of a detector's table. The read length and the file size are set apart from the bytes,
// so a row can leave valid fields in the buffer and have a detector refuse them on a length alone.
struct DetectorCase {
  std::string name;
  Bytes bytes;  // the header's first bytes; the rest of the 2048 are zero
  int headerLength;
  long long fileSize;
  bool match;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on failure instead
// of dumping the struct's raw bytes.
void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

// The name goes to GoogleTest unchanged, so each row's name must be unique within its table and
// made of letters, digits or underscores.
std::string CaseName(const ::testing::TestParamInfo<DetectorCase>& info) { return info.param.name; }

// Builds a fresh full-size header for each call, so nothing carries over between rows. A row's
// bytes must not exceed kHeaderCapacity, because the copy does not check. Both pointer arguments
// are null: a detector tested here has to decide from the header, its length and the file size.
int Ask(FormatDetector detector, const DetectorCase& c) {
  Bytes header(formatprobe::kHeaderCapacity, 0);
  std::copy(c.bytes.begin(), c.bytes.end(), header.begin());
  return detector(nullptr, header.data(), c.headerLength, nullptr, c.fileSize);
}

// Makes a separate fixture class per detector, which lets every table use the same instantiation
// name, Rows. The answer is compared with the exact constant, so a value that is neither kMatch
// nor kNoMatch fails the row either way. The last line has no semicolon; the place of use supplies
// it.
#define DETECTOR_TABLE(Suite, detector, cases)                                 \
  class Suite : public ::testing::TestWithParam<DetectorCase> {};              \
  TEST_P(Suite, Judges) {                                                      \
    EXPECT_EQ(Ask(detector, GetParam()),                                       \
              GetParam().match ? formatprobe::kMatch : formatprobe::kNoMatch); \
  }                                                                            \
  INSTANTIATE_TEST_SUITE_P(Rows, Suite, ::testing::ValuesIn(cases), CaseName)

// ALIAS: width, height, x and y offset, bits per pixel; 16 bits each, most significant first.
Bytes Alias(std::uint16_t width, std::uint16_t height, std::uint16_t bits) {
  // The two offsets, bytes 4 to 7, stay zero here; the OffsetsIgnored row fills them in.
  return Apply(Bytes(10, 0), {{0, Be16(width)}, {2, Be16(height)}, {8, Be16(bits)}});
}

// The first row spells its bytes out, which also checks the layout the builder writes: 00 0A is 10
// and 00 18 is 24. Sizes from 0 to 10000 pass, with rows on both sides of the upper limit.
// BitsLeastSignificantFirst stores 18 00, which would be 24 if read in the wrong order but is 6144
// in the right one.
const std::vector<DetectorCase> kAliasCases = {
    {"TenByTen24Bits", {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18}, 10, 10, true},
    // The header still holds all ten bytes: only the file's size refuses it.
    {"NineByteFile", Alias(10, 10, 24), 9, 9, false},
    {"LargerFile", Alias(10, 10, 24), 512, 5000, true},
    {"Bits8", Alias(10, 10, 8), 10, 10, true},
    {"Bits32", Alias(10, 10, 32), 10, 10, false},
    {"Bits0", Alias(10, 10, 0), 10, 10, false},
    {"BitsLeastSignificantFirst", Alias(10, 10, 0x1800), 10, 10, false},
    {"ZeroSize", Alias(0, 0, 24), 10, 10, true},
    {"Width10000", Alias(10000, 10, 24), 10, 10, true},
    {"Width10001", Alias(10001, 10, 24), 10, 10, false},
    {"WidthNegative", Alias(0xFFFF, 10, 24), 10, 10, false},
    {"Height10000", Alias(10, 10000, 24), 10, 10, true},
    {"Height10001", Alias(10, 10001, 24), 10, 10, false},
    {"HeightNegative", Alias(10, 0xFFFF, 24), 10, 10, false},
    {"OffsetsIgnored", Apply(Alias(10, 10, 24), {{4, Be16(0xFFFF)}, {6, Be16(0x8000)}}), 10, 10,
     true},
};
DETECTOR_TABLE(AliasDetector, formatprobe::DetectAlias, kAliasCases);

// WAVEFRONT: a 640 x 480 RLA header that passes every test, and one edit per rule.
Bytes Rla(const Edits& edits = {}) {
  // 140 bytes is the end of the last text field: it starts at 116 and is 24 long. Fields not set
  // below stay zero, including the left and bottom edges and the storage type, and the zeros also
  // end the short texts.
  Bytes b(140, 0);
  Put(b, 2, Be16(639));  // window right
  Put(b, 6, Be16(479));  // window top
  // The active window starts out equal to the full one. Edges are inclusive, so 0 to 639 makes 640
  // columns.
  Put(b, 10, Be16(639));
  Put(b, 14, Be16(479));
  Put(b, 20, Be16(3));  // channels
  Put(b, 22, Be16(1));  // mattes
  Put(b, 28, "2.2");
  Put(b, 44, "0.670 0.330");
  Put(b, 68, "0.210 0.710");
  Put(b, 92, "0.140 0.080");
  Put(b, 116, "0.310 0.316");
  // Edits come last so that they override the valid values. An edit shorter than its field leaves
  // the old tail in place.
  return Apply(b, edits);
}
// The whole record's layout, whether a case below edits the field or not.
[[maybe_unused]] constexpr std::size_t kWindowLeft = 0, kWindowRight = 2, kWindowBottom = 4,
                                       kWindowTop = 6;
constexpr std::size_t kActiveLeft = 8, kActiveRight = 10, kActiveBottom = 12, kActiveTop = 14;
constexpr std::size_t kStorage = 18, kChannels = 20, kMattes = 22;
// Each text field runs up to the next offset: gamma has 16 bytes, 28 to 43, and the four others
// have 24 each.
constexpr std::size_t kGamma = 28, kRed = 44, kGreen = 68, kBlue = 92, kWhite = 116;
// As a signed 16-bit number this is -1.
const Bytes kMinus1 = Be16(0xFFFF);

// 740 is the smallest file size that passes; the File739Bytes row holds the other side of that
// limit.
DetectorCase RlaCase(const std::string& name, const Edits& edits, bool match) {
  return {name, Rla(edits), 512, 740, match};
}

// An edit that moves a window edge often moves the active edge with it, so the active window does
// not also stick out on that side. A negative active right edge needs its own row: -1 is not
// beyond 639 in a signed comparison, so an upper limit alone would let it through. The last two
// rows mark the end of the white field: a letter at 116 + 23 = 139 counts, one at 140 does not.
const std::vector<DetectorCase> kWavefrontCases = {
    RlaCase("Valid", {}, true),
    // Every field passes: only the file's size refuses it.
    {"File739Bytes", Rla(), 512, 739, false},
    {"ShortReadOfALongFile", Rla(), 140, 100000, true},
    RlaCase("ActiveInside",
            {{kActiveLeft, Be16(10)},
             {kActiveRight, Be16(600)},
             {kActiveBottom, Be16(5)},
             {kActiveTop, Be16(400)}},
            true),
    RlaCase("LeftEqualsRight", {{kWindowLeft, Be16(639)}, {kActiveLeft, Be16(639)}}, false),
    RlaCase("LeftAboveRight", {{kWindowLeft, Be16(640)}, {kActiveLeft, Be16(640)}}, false),
    RlaCase("BottomEqualsTop", {{kWindowBottom, Be16(479)}, {kActiveBottom, Be16(479)}}, false),
    RlaCase("WindowLeftNegative", {{kWindowLeft, kMinus1}}, false),
    RlaCase("WindowBottomNegative", {{kWindowBottom, kMinus1}}, false),
    RlaCase("ActiveLeftOutside", {{kWindowLeft, Be16(10)}, {kActiveLeft, Be16(5)}}, false),
    RlaCase("ActiveRightOutside", {{kActiveRight, Be16(640)}}, false),
    RlaCase("ActiveBottomOutside", {{kWindowBottom, Be16(10)}, {kActiveBottom, Be16(5)}}, false),
    RlaCase("ActiveTopOutside", {{kActiveTop, Be16(480)}}, false),
    RlaCase("ActiveRightNegative", {{kActiveRight, kMinus1}}, false),
    RlaCase("ActiveTopNegative", {{kActiveTop, kMinus1}}, false),
    RlaCase("Storage1", {{kStorage, Be16(1)}}, true),
    RlaCase("Storage2", {{kStorage, Be16(2)}}, false),
    RlaCase("Channels2", {{kChannels, Be16(2)}}, false),
    RlaCase("Channels4", {{kChannels, Be16(4)}}, false),
    RlaCase("Mattes0", {{kMattes, Be16(0)}}, true),
    RlaCase("Mattes2", {{kMattes, Be16(2)}}, false),
    RlaCase("GammaWithLetter", {{kGamma, Text("2.2a")}}, false),
    RlaCase("GammaSixteenDigits", {{kGamma, Text("1234567890123456")}}, true),
    RlaCase("GammaHighByte", {{kGamma, {'2', 0x80}}}, false),
    RlaCase("GammaWhiteSpace", {{kGamma, Text("\v2.2\f \t\r\n")}}, true),
    RlaCase("GammaLetterAfterNul", {{kGamma, {'2', 0, 'x'}}}, true),
    RlaCase("RedWithLetter", {{kRed, Text("0.67x")}}, false),
    RlaCase("GreenWithLetter", {{kGreen, Text("0.21x")}}, false),
    RlaCase("BlueWithLetter", {{kBlue, Text("0.14x")}}, false),
    RlaCase("WhiteWithLetter", {{kWhite, Text("0.31x")}}, false),
    RlaCase("WhiteLetterInItsLastByte", {{kWhite, Text(std::string(23, '0') + "x")}}, false),
    RlaCase("WhiteFullThenLetter", {{kWhite, Text(std::string(24, '0') + "x")}}, true),
};
DETECTOR_TABLE(WavefrontDetector, formatprobe::DetectWavefront, kWavefrontCases);

struct NumericCase {
  const char* name;
  // A std::string, because some rows hold NUL bytes. Those rows must pass the length to the
  // constructor, or the text would be cut at its first NUL.
  std::string text;
  // How many bytes to look at, which may be fewer than the text has, or zero or negative.
  int n;
  bool numeric;
};

void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

class NumericText : public ::testing::TestWithParam<NumericCase> {};

TEST_P(NumericText, AcceptsDigitsDotsAndWhiteSpace) {
  const NumericCase& c = GetParam();
  const Bytes text = Text(c.text);  // exactly sized: nothing past n is read
  EXPECT_EQ(formatprobe::IsNumericText(text.data(), c.n), c.numeric);
}

// The accepted set is 17 bytes: six white-space characters, the dot and ten digits. Backspace (08)
// and ShiftOut (0E) lie just outside the white-space run 09 to 0D. With n zero or negative there
// is nothing to object to, so the answer is true. A NUL ends the look early, which is why the x
// after it does no harm.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumericText,
    ::testing::Values(
        NumericCase{"Gamma", std::string("2.2\0", 4), 4, true},
        NumericCase{"GammaWithLetter", std::string("2.2a\0", 5), 5, false},
        NumericCase{"StopsAtN", "123x", 3, true}, NumericCase{"LetterAtN", "123x", 4, false},
        NumericCase{"NulEndsTheLook", std::string("1\0x", 3), 3, true},
        NumericCase{"WhiteSpace", "\t\n\v\f\r .0123456789", 17, true},
        NumericCase{"ZeroLength", "x", 0, true}, NumericCase{"NegativeLength", "x", -1, true},
        NumericCase{"Byte80", "\x80", 1, false}, NumericCase{"ByteFF", "\xFF", 1, false},
        NumericCase{"Letter", "a", 1, false}, NumericCase{"Plus", "+", 1, false},
        NumericCase{"Minus", "-", 1, false}, NumericCase{"Slash", "/", 1, false},  // just below "0"
        NumericCase{"Colon", ":", 1, false},                                       // just above "9"
        NumericCase{"Backspace", "\b", 1, false}, NumericCase{"ShiftOut", "\x0E", 1, false}),
    [](const ::testing::TestParamInfo<NumericCase>& info) { return std::string(info.param.name); });

// TARGA: true colour, no colour map, 640 x 480, 24 bits, origins 0, least significant first.
struct Tga {
  // The defaults make a header that passes, so each helper below changes only the fields its rows
  // are about. These three are narrowed to one byte each in Targa and must stay below 256.
  unsigned colorMapType = 0, imageType = 2, depth = 24;
  std::uint16_t x = 0, y = 0, width = 640, height = 480;
};
// Bytes 0, 3 to 7 and 17 stay zero; the UntestedFieldsSet row fills them with FF to show that they
// do not count.
Bytes Targa(const Tga& t) {
  Bytes b(18, 0);
  b[1] = static_cast<unsigned char>(t.colorMapType);
  b[2] = static_cast<unsigned char>(t.imageType);
  Put(b, 8, Le16(t.x));
  Put(b, 10, Le16(t.y));
  Put(b, 12, Le16(t.width));
  Put(b, 14, Le16(t.height));
  b[16] = static_cast<unsigned char>(t.depth);
  return b;
}
// 18 bytes is exactly the header, the shortest length that passes; HeaderOf17Bytes refuses one
// less.
DetectorCase TgaCase(const std::string& name, const Tga& t, bool match) {
  return {name, Targa(t), 18, 18, match};
}
Tga Depth(unsigned depth) {
  Tga t;
  t.depth = depth;
  return t;
}
Tga Types(unsigned colorMapType, unsigned imageType) {
  Tga t;
  t.colorMapType = colorMapType;
  t.imageType = imageType;
  return t;
}
Tga Size(std::uint16_t width, std::uint16_t height) {
  Tga t;
  t.width = width;
  t.height = height;
  return t;
}
// The fields are unsigned here, so a row writes a negative origin as 0xFFFF.
Tga Origin(std::uint16_t x, std::uint16_t y) {
  Tga t;
  t.x = x;
  t.y = y;
  return t;
}

// The image types allowed depend on the colour map type: 2, 3, 10 and 11 pass with or without a
// map, while 1 and 9 pass only with map type 1. Width and height run from 1 to 8000 and the
// origins from 0 to 2000, each with a row on both sides of its limits.
const std::vector<DetectorCase> kTargaCases = {
    TgaCase("TrueColour640x480", Tga{}, true),
    {"HeaderOf17Bytes", Targa(Tga{}), 17, 18, false},
    {"LongerHeader", Targa(Tga{}), 512, 5000, true},
    {"UntestedFieldsSet",
     Apply(Targa(Tga{}),
           {{0, {0xFF}}, {3, Le16(0xFFFF)}, {5, Le16(0xFFFF)}, {7, {0xFF}}, {17, {0xFF}}}),
     18, 18, true},
    TgaCase("Depth15", Depth(15), true),
    TgaCase("Depth8", Depth(8), true),
    TgaCase("Depth16", Depth(16), true),
    TgaCase("Depth32", Depth(32), true),
    TgaCase("Depth12", Depth(12), false),
    TgaCase("Depth0", Depth(0), false),
    TgaCase("Depth40", Depth(40), false),
    TgaCase("NoMapType1", Types(0, 1), false),
    TgaCase("NoMapType9", Types(0, 9), false),
    TgaCase("NoMapType3", Types(0, 3), true),
    TgaCase("NoMapType10", Types(0, 10), true),
    TgaCase("NoMapType11", Types(0, 11), true),
    TgaCase("MapType1", Types(1, 1), true),
    TgaCase("MapType2", Types(1, 2), true),
    TgaCase("MapType3", Types(1, 3), true),
    TgaCase("MapType9", Types(1, 9), true),
    TgaCase("MapType10", Types(1, 10), true),
    TgaCase("MapType11", Types(1, 11), true),
    TgaCase("MapKind2", Types(2, 2), false),
    TgaCase("MapType4", Types(1, 4), false),
    TgaCase("NoMapType4", Types(0, 4), false),
    TgaCase("NoMapType0", Types(0, 0), false),
    TgaCase("Width0", Size(0, 480), false),
    TgaCase("Width1", Size(1, 480), true),
    TgaCase("Width8000", Size(8000, 480), true),
    TgaCase("Width8001", Size(8001, 480), false),
    TgaCase("Height0", Size(640, 0), false),
    TgaCase("Height1", Size(640, 1), true),
    TgaCase("Height8000", Size(640, 8000), true),
    TgaCase("Height8001", Size(640, 8001), false),
    TgaCase("X2000", Origin(2000, 0), true),
    TgaCase("X2001", Origin(2001, 0), false),
    TgaCase("XNegative", Origin(0xFFFF, 0), false),
    TgaCase("Y2000", Origin(0, 2000), true),
    TgaCase("Y2001", Origin(0, 2001), false),
    TgaCase("YNegative", Origin(0, 0xFFFF), false),
};
DETECTOR_TABLE(TargaDetector, formatprobe::DetectTarga, kTargaCases);

// BMP: the file header, then a 40-byte information header (planes at 26, bit count at 28).
Bytes BmpInfo(std::uint32_t headerSize, std::uint16_t planes, std::uint16_t bits,
              const char* type = "BM") {
  // Starts with the two type bytes alone and relies on Put to lengthen the vector as later fields
  // are added.
  Bytes b = Text(type);
  // 54 is the 14-byte file header plus the 40-byte information header. It stays 54 when headerSize
  // is something else, as in the InfoHeader124 row.
  Put(b, 2, Le32(54));
  Put(b, 10, Le32(54));
  Put(b, 14, Le32(headerSize));
  Put(b, 18, Le32(1));  // width
  Put(b, 22, Le32(1));  // height
  Put(b, 26, Le16(planes));
  Put(b, 28, Le16(bits));
  // Fills the header with zeros up to byte 54, so the vector's size, which BmpCase uses as the
  // file size, is right.
  return Put(b, 30, Bytes(24, 0));
}
// A core header (header size 12: planes at 22, bit count at 24), with other bytes at 26..29
// where the 40-byte reading would look.
Bytes BmpCore(std::uint16_t planes, std::uint16_t bits, std::uint16_t infoPlanes,
              std::uint16_t infoBits) {
  Bytes b = Text("BM");
  Put(b, 14, Le32(12));
  Put(b, 18, Le16(1));  // width
  Put(b, 20, Le16(1));  // height
  Put(b, 22, Le16(planes));
  Put(b, 24, Le16(bits));
  Put(b, 26, Le16(infoPlanes));
  return Put(b, 28, Le16(infoBits));
}
// The file size follows the bytes given, 54 for BmpInfo and 30 for BmpCore, while the read length
// stays at 512.
DetectorCase BmpCase(const std::string& name, const Bytes& bytes, bool match) {
  return {name, bytes, 512, static_cast<long long>(bytes.size()), match};
}

// CoreDecides and CoreRefuses put opposite answers in the two places: the core fields say 1 plane
// and 8 bits where bytes 26 to 29 say 0 and 16, and the reverse. Only a detector that switches on
// header size 12 gets both right. The HighByteSet rows catch a one-byte read: 0x0118 is 280, but
// its low byte alone is 24. ShortFile ends right after the bit count, at byte 29.
const std::vector<DetectorCase> kBmpCases = {
    BmpCase("Bits16", BmpInfo(40, 1, 16), false),
    BmpCase("Bits24", BmpInfo(40, 1, 24), true),
    BmpCase("Bits1", BmpInfo(40, 1, 1), true),
    BmpCase("Bits4", BmpInfo(40, 1, 4), true),
    BmpCase("Bits8", BmpInfo(40, 1, 8), true),
    BmpCase("Bits32", BmpInfo(40, 1, 32), true),
    BmpCase("Bits0", BmpInfo(40, 1, 0), false),
    BmpCase("BitsHighByteSet", BmpInfo(40, 1, 0x0118), false),
    BmpCase("Planes2", BmpInfo(40, 2, 24), false),
    BmpCase("Planes0", BmpInfo(40, 0, 24), false),
    BmpCase("PlanesHighByteSet", BmpInfo(40, 0x0101, 24), false),
    BmpCase("TypeBA", BmpInfo(40, 1, 24, "BA"), false),
    BmpCase("TypeMB", BmpInfo(40, 1, 24, "MB"), false),
    BmpCase("InfoHeader124", BmpInfo(124, 1, 32), true),
    BmpCase("InfoHeaderSize0", BmpInfo(0, 1, 8), true),
    {"ShortFile", BmpInfo(40, 1, 24), 30, 30, true},
    BmpCase("CoreDecides", BmpCore(1, 8, 0, 16), true),
    BmpCase("CoreRefuses", BmpCore(2, 8, 1, 24), false),
    BmpCase("CoreBits16", BmpCore(1, 16, 1, 24), false),
    BmpCase("CoreBits24", BmpCore(1, 24, 0, 0), true),
    BmpCase("CoreFieldsIgnoredWithoutSize12", Apply(BmpCore(1, 8, 0, 16), {{14, Le32(40)}}), false),
};
DETECTOR_TABLE(BmpDetector, formatprobe::DetectBmp, kBmpCases);

// SUNRASTER: magic, width, height, depth, length, type, map type, map length; 32 bits each,
// most significant first.
Bytes Sun(std::uint32_t depth, std::uint32_t type, std::uint32_t magic = 0x59A66A95) {
  Bytes b = Be32(magic);
  Put(b, 4, Be32(4));
  Put(b, 8, Be32(4));
  Put(b, 12, Be32(depth));
  // 16 is the data length of a 4 x 4 image at 8 bits. It is not adapted to other depths, and those
  // rows still pass, so the detector does not compare the two.
  Put(b, 16, Be32(16));
  return Put(b, 20, Be32(type));
}
// The file size of 48 is the 32-byte header plus 16 bytes of image data.
DetectorCase SunCase(const std::string& name, const Bytes& bytes, bool match) {
  return {name, bytes, 32, 48, match};
}

// The type has only an upper limit and is compared as a signed number: 0xFFFFFFFF is -1 and
// passes, while 3 does not. SixteenByteFile stops after the depth field; its type is then read
// from the zero fill, and 0 passes.
const std::vector<DetectorCase> kSunRasterCases = {
    SunCase("Depth8Type1", Sun(8, 1), true),
    SunCase("Type2", Sun(8, 2), true),
    SunCase("Type3", Sun(8, 3), false),
    SunCase("TypeMinus1", Sun(8, 0xFFFFFFFF), true),
    SunCase("TypeMostNegative", Sun(8, 0x80000000), true),
    SunCase("Depth1", Sun(1, 1), true),
    SunCase("Depth16", Sun(16, 1), true),
    SunCase("Depth24", Sun(24, 1), true),
    SunCase("Depth32", Sun(32, 1), true),
    SunCase("Depth2", Sun(2, 1), false),
    SunCase("Depth0", Sun(0, 1), false),
    SunCase("DepthLeastSignificantFirst", Apply(Sun(8, 1), {{12, Le32(8)}}), false),
    SunCase("MagicReversed", Sun(8, 1, 0x956AA659), false),
    SunCase("MapFieldsIgnored", Apply(Sun(8, 1), {{24, Be32(0xFFFFFFFF)}, {28, Be32(7)}}), true),
    {"SixteenByteFile", First(Sun(8, 0), 16), 16, 16, true},
};
DETECTOR_TABLE(SunRasterDetector, formatprobe::DetectSunRaster, kSunRasterCases);

// XWINDOWS: header size, file version, then 23 more 32-bit numbers, most significant first;
// or an X bitmap's text.
Bytes Xwd(std::uint32_t headerSize, std::uint32_t version) {
  // Writes just the two fields that the rows vary, so a dump of eight bytes is enough to be
  // recognised.
  Bytes b = Be32(headerSize);
  return Put(b, 4, Be32(version));
}
DetectorCase XwdCase(const std::string& name, const Bytes& bytes, bool match) {
  // Read length and file size both equal the bytes given, so a short text such as "#defin" is also
  // a short file.
  return {name, bytes, static_cast<int>(bytes.size()), static_cast<long long>(bytes.size()), match};
}

// The header size must be at least 100, with a row at 99, and is compared unsigned: 0x80000000
// would be negative as a signed number and fail. The version must be exactly 7; stored in the
// wrong order it reads as 117440512. For the text form the space after "#define" is part of the
// match, so a tab in its place is refused.
const std::vector<DetectorCase> kXWindowsCases = {
    XwdCase("EightByteDump", {0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x07}, true),
    XwdCase("Version6", Xwd(100, 6), false),
    XwdCase("Version8", Xwd(100, 8), false),
    XwdCase("VersionLeastSignificantFirst", Apply(Xwd(100, 7), {{4, Le32(7)}}), false),
    XwdCase("HeaderSize99", Xwd(99, 7), false),
    XwdCase("HeaderSize108", Xwd(108, 7), true),
    XwdCase("HeaderSizeLargeUnsigned", Xwd(0xFFFFFFFF, 7), true),
    XwdCase("HeaderSizeTopBit", Xwd(0x80000000, 7), true),
    XwdCase("DefineWithSpace", Text("#define "), true),
    XwdCase("DefineWithTab", Text("#define\tdot_width 1\n"), false),
    XwdCase("DefineCapitals", Text("#DEFINE dot_width 1\n"), false),
    XwdCase("DefineCutShort", Text("#defin"), false),
};
DETECTOR_TABLE(XWindowsDetector, formatprobe::DetectXWindows, kXWindowsCases);

}  // namespace
