// Formats judged by the fields of their fixed header: each detector unpacks the header into a
// record of its own and accepts the file only when the fields are plausible.
#include <cstdint>
#include <cstring>

#include "../decode/unpack_record.h"
#include "detectors.h"

namespace formatprobe {

namespace {

int Answer(bool matches) { return matches ? kMatch : kNoMatch; }

// Alias "pix" image, most significant byte first.
constexpr char kAliasLayout[] = "+wwwww";
struct AliasRecord {
  std::int16_t width, height, xOffset, yOffset, bitsPerPixel;
};

// Wavefront RLA image, most significant byte first.
constexpr char kWavefrontLayout[] =
    "+wwwwwwwwwwwwwwb[16]b[24]b[24]b[24]b[24]lb[128]b[128]b[64]b[32]b[32]b[20]b[24]b[8]b[32]"
    "wb[12]b[32]wwwwwb[32]b[36]l";
struct WavefrontRecord {
  std::int16_t windowLeft, windowRight, windowBottom, windowTop;
  std::int16_t activeLeft, activeRight, activeBottom, activeTop;
  std::int16_t frame, storageType, channelCount, matteCount, auxiliaryCount, revision;
  unsigned char gamma[16];
  unsigned char redPrimaries[24], greenPrimaries[24], bluePrimaries[24], whitePoint[24];
  std::int32_t jobNumber;
  unsigned char name[128], description[128], program[64], machine[32], user[32], date[20];
  unsigned char aspect[24], aspectRatio[8], channelFormat[32];
  std::int16_t field;
  unsigned char time[12], filter[32];
  std::int16_t channelBits, matteType, matteBits, auxiliaryType, auxiliaryBits;
  unsigned char auxiliaryFormat[32], spare[36];
  std::int32_t nextOffset;
};

// Truevision TARGA image, least significant byte first: 18 bytes in, 20 out.
constexpr char kTargaLayout[] = "-BBBWWBwwwwBB";
constexpr int kTargaHeaderLength = 18;
struct TargaRecord {
  std::uint8_t identificationLength, colorMapType, imageType;
  std::uint16_t colorMapFirstEntry, colorMapLength;
  std::uint8_t colorMapEntrySize;
  std::uint16_t xOrigin, yOrigin, width, height;
  std::uint8_t pixelDepth, imageDescriptor;
};

// Windows and OS/2 bitmaps, least significant byte first: the file header at offset 0 and the
// information or core header at offset 14.
constexpr char kBmpFileLayout[] = "-BBLWWL";
constexpr int kBmpFileHeaderLength = 14;
struct BmpFileRecord {
  std::uint8_t type[2];
  std::uint32_t fileSize;
  std::uint16_t reserved1, reserved2;
  std::uint32_t dataOffset;
};
constexpr char kBmpInfoLayout[] = "-LLLWWLLLLLL";
struct BmpInfoRecord {
  std::uint32_t headerSize, width, height;
  std::uint16_t planes, bitCount;
  std::uint32_t compression, imageSize, xResolution, yResolution, colorsUsed, colorsImportant;
};
constexpr char kBmpCoreLayout[] = "-LWWWW";
constexpr std::uint32_t kBmpCoreHeaderSize = 12;
struct BmpCoreRecord {
  std::uint32_t headerSize;
  std::uint16_t width, height, planes, bitCount;
};

// Sun raster image, most significant byte first.
constexpr char kSunRasterLayout[] = "+llllllll";
struct SunRasterRecord {
  std::uint32_t magic, width, height, depth, length;
  std::int32_t type;
  std::uint32_t mapType, mapLength;
};

// X Window dump, most significant byte first: 25 numbers, the header size first.
constexpr char kXWindowsLayout[] = "+L[25]";
struct XWindowsRecord {
  std::uint32_t headerSize, fileVersion;
  std::uint32_t rest[23];
};

// Each record is exactly what its layout unpacks into.
static_assert(sizeof(AliasRecord) == LayoutRecordSize(kAliasLayout), "ALIAS record");
static_assert(sizeof(WavefrontRecord) == LayoutRecordSize(kWavefrontLayout), "RLA record");
static_assert(sizeof(TargaRecord) == LayoutRecordSize(kTargaLayout), "TARGA record");
static_assert(sizeof(BmpFileRecord) == LayoutRecordSize(kBmpFileLayout), "BMP file header");
static_assert(sizeof(BmpInfoRecord) == LayoutRecordSize(kBmpInfoLayout), "BMP info header");
static_assert(sizeof(BmpCoreRecord) == LayoutRecordSize(kBmpCoreLayout), "BMP core header");
static_assert(sizeof(SunRasterRecord) == LayoutRecordSize(kSunRasterLayout), "Sun record");
static_assert(sizeof(XWindowsRecord) == LayoutRecordSize(kXWindowsLayout), "XWD record");
static_assert(sizeof(AliasRecord) == 10 && sizeof(WavefrontRecord) == 740 &&
                  sizeof(TargaRecord) == 20 && sizeof(BmpFileRecord) == 16 &&
                  sizeof(BmpInfoRecord) == 40 && sizeof(BmpCoreRecord) == 12 &&
                  sizeof(SunRasterRecord) == 32 && sizeof(XWindowsRecord) == 100,
              "record sizes");

// The layouts, compiled once by the compiler: unpacking a header then costs a few moves and
// byte swaps instead of a walk over the layout string (see UnpackCompiled).
constexpr CompiledLayout kAliasPlan = CompileLayout(kAliasLayout);
constexpr CompiledLayout kWavefrontPlan = CompileLayout(kWavefrontLayout);
constexpr CompiledLayout kTargaPlan = CompileLayout(kTargaLayout);
constexpr CompiledLayout kBmpFilePlan = CompileLayout(kBmpFileLayout);
constexpr CompiledLayout kBmpInfoPlan = CompileLayout(kBmpInfoLayout);
constexpr CompiledLayout kBmpCorePlan = CompileLayout(kBmpCoreLayout);
constexpr CompiledLayout kSunRasterPlan = CompileLayout(kSunRasterLayout);
constexpr CompiledLayout kXWindowsPlan = CompileLayout(kXWindowsLayout);

// Each record is filled from exactly as many header bytes as the detector hands over: the
// record's own size, or the packed header's where they differ.
static_assert(kAliasPlan.sourceBytes == sizeof(AliasRecord), "ALIAS source");
static_assert(kWavefrontPlan.sourceBytes == sizeof(WavefrontRecord), "RLA source");
static_assert(kTargaPlan.sourceBytes == kTargaHeaderLength, "TARGA source");
static_assert(kBmpFilePlan.sourceBytes == kBmpFileHeaderLength, "BMP file header source");
static_assert(kBmpInfoPlan.sourceBytes == sizeof(BmpInfoRecord), "BMP info header source");
static_assert(kBmpCorePlan.sourceBytes == sizeof(BmpCoreRecord), "BMP core header source");
static_assert(kSunRasterPlan.sourceBytes == sizeof(SunRasterRecord), "Sun source");
static_assert(kXWindowsPlan.sourceBytes == sizeof(XWindowsRecord), "XWD source");

}  // namespace

bool IsNumericText(const unsigned char* text, int n) {
  for (int i = 0; i < n; ++i) {
    const unsigned char c = text[i];
    if (c == '\0') return true;
    const bool numeric = c == '.' || (c >= '0' && c <= '9') || c == ' ' || (c >= '\t' && c <= '\r');
    if (!numeric) return false;
  }
  return true;
}

// Alias: 8 or 24 bits per pixel and a width and height of at most 10000.
int DetectAlias(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long fileSize) {
  if (fileSize < static_cast<long long>(sizeof(AliasRecord))) return kNoMatch;
  AliasRecord r;
  UnpackCompiled<kAliasPlan>(h, r);
  return Answer((r.bitsPerPixel == 24 || r.bitsPerPixel == 8) && r.width >= 0 && r.width <= 10000 &&
                r.height >= 0 && r.height <= 10000);
}

// Wavefront RLA: windows in order and non-negative, the active window inside the whole one,
// a known storage type, three colour channels, at most one matte, and numeric gamma and
// chromaticity texts.
int DetectWavefront(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long fileSize) {
  if (fileSize < static_cast<long long>(sizeof(WavefrontRecord))) return kNoMatch;
  WavefrontRecord r;
  UnpackCompiled<kWavefrontPlan>(h, r);
  const bool windowInOrder = r.windowLeft < r.windowRight && r.windowBottom < r.windowTop;
  const bool windowPlaced =
      r.windowLeft >= 0 && r.windowRight >= 0 && r.windowBottom >= 0 && r.windowTop >= 0;
  const bool activeInside = r.activeLeft >= r.windowLeft && r.activeRight <= r.windowRight &&
                            r.activeTop <= r.windowTop && r.activeBottom >= r.windowBottom;
  const bool activePlaced =
      r.activeLeft >= 0 && r.activeRight >= 0 && r.activeBottom >= 0 && r.activeTop >= 0;
  const bool channelsKnown = (r.storageType == 0 || r.storageType == 1) && r.channelCount == 3 &&
                             (r.matteCount == 0 || r.matteCount == 1);
  const bool textsNumeric = IsNumericText(r.gamma, sizeof r.gamma) &&
                            IsNumericText(r.redPrimaries, sizeof r.redPrimaries) &&
                            IsNumericText(r.greenPrimaries, sizeof r.greenPrimaries) &&
                            IsNumericText(r.bluePrimaries, sizeof r.bluePrimaries) &&
                            IsNumericText(r.whitePoint, sizeof r.whitePoint);
  return Answer(windowInOrder && windowPlaced && activeInside && activePlaced && channelsKnown &&
                textsNumeric);
}

// TARGA: a full 18-byte header, a known depth and image type, a colour map where the type
// needs one allowed, a size of 1..8000 and an origin of at most 2000 on each axis.
int DetectTarga(ProbeContext*, const unsigned char* h, int headerLength, BFileHandle*, long long) {
  TargaRecord r;
  UnpackCompiled<kTargaPlan>(h, r);
  if (headerLength < kTargaHeaderLength) return kNoMatch;
  const unsigned depth = r.pixelDepth;
  if (!(depth == 15 || (depth != 0 && depth % 8 == 0 && depth <= 32))) return kNoMatch;
  const unsigned type = r.imageType;
  const bool trueColourOrGrey = type == 2 || type == 3 || type == 10 || type == 11;
  const bool colourMapped = type == 1 || type == 9;
  if (!trueColourOrGrey && !colourMapped) return kNoMatch;
  if (r.colorMapType == 0) {
    if (colourMapped) return kNoMatch;
  } else if (r.colorMapType != 1) {
    return kNoMatch;
  }
  if (r.width < 1 || r.width > 8000 || r.height < 1 || r.height > 8000) return kNoMatch;
  return Answer(r.xOrigin <= 2000 && r.yOrigin <= 2000);
}

// BMP: "BM", one plane and 1, 4, 8, 24 or 32 bits per pixel, from the core header when the
// header size says 12 and from the information header otherwise.
int DetectBmp(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  BmpFileRecord fileHeader;
  UnpackCompiled<kBmpFilePlan>(h, fileHeader);
  if (fileHeader.type[0] != 'B' || fileHeader.type[1] != 'M') return kNoMatch;
  const unsigned char* info = h + kBmpFileHeaderLength;
  BmpInfoRecord infoHeader;
  UnpackCompiled<kBmpInfoPlan>(info, infoHeader);
  unsigned planes = infoHeader.planes;
  unsigned bitCount = infoHeader.bitCount;
  if (infoHeader.headerSize == kBmpCoreHeaderSize) {
    BmpCoreRecord coreHeader;
    UnpackCompiled<kBmpCorePlan>(info, coreHeader);
    planes = coreHeader.planes;
    bitCount = coreHeader.bitCount;
  }
  return Answer(planes == 1 && (bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24 ||
                                bitCount == 32));
}

// Sun raster: the magic number 59A66A95, a known depth and a type of at most 2.
int DetectSunRaster(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  SunRasterRecord r;
  UnpackCompiled<kSunRasterPlan>(h, r);
  const std::uint32_t d = r.depth;
  return Answer(r.magic == 0x59A66A95u && (d == 1 || d == 8 || d == 16 || d == 24 || d == 32) &&
                r.type <= 2);
}

// X Window dump of file version 7 with a header of at least 100 bytes, or an X bitmap, which
// is C text beginning "#define ".
int DetectXWindows(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  if (std::memcmp(h, "#define ", 8) == 0) return kMatch;
  XWindowsRecord r;
  UnpackCompiled<kXWindowsPlan>(h, r);
  return Answer(r.fileVersion == 7 && r.headerSize >= 100);
}

}  // namespace formatprobe
