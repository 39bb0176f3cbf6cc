// Formats told by a few bytes at fixed places, by the file's size, or by the size its first
// four bytes predict. Offsets past what was read hold zero, so a short file is judged as if
// padded with zero bytes unless a test says otherwise.
#include <cstdint>
#include <cstring>

#include "../decode/byte_order.h"
#include "detectors.h"
#include "platform_version.h"

namespace formatprobe {

namespace {

int Answer(bool matches) { return matches ? kMatch : kNoMatch; }

bool Has(const unsigned char* at, const char* text, std::size_t length) {
  return std::memcmp(at, text, length) == 0;
}

// Offset of the four-character file type in a 128-byte MacBinary header.
constexpr int kMacBinaryType = 65;
constexpr int kMacBinaryLength = 128;

}  // namespace

bool AviPlatformGate(unsigned int version) {
  const unsigned int bit31 = 0x80000000u;
  const unsigned int bit30 = 0x40000000u;
  return (version & bit31) == 0 || (version & (bit31 | bit30)) == (bit31 | bit30);
}

// SGI image: the magic number 474 (01 DA) in either byte order.
int DetectSgi(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer((h[0] == 0x01 && h[1] == 0xDA) || (h[0] == 0xDA && h[1] == 0x01));
}

// FLIC animation: the type word AF11 or AF12 at offset 4.
int DetectFlic(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer((h[4] == 0x11 || h[4] == 0x12) && h[5] == 0xAF);
}

// Photoshop: MacBinary type "8BPS", or "8BPS" and version 1 at the start.
int DetectPhotoshop(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h + kMacBinaryType, "8BPS", 4) ||
                (Has(h, "8BPS", 4) && h[4] == 0x00 && h[5] == 0x01));
}

// Raw YUV 4:2:2 frame: exactly 720 x 486 x 2 or 720 x 576 x 2 bytes; the content is not read.
int DetectYuv(ProbeContext*, const unsigned char*, int, BFileHandle*, long long fileSize) {
  return Answer(fileSize == 720 * 486 * 2 || fileSize == 720 * 576 * 2);
}

// AVI: a RIFF file of form "AVI ", where the platform plays them.
int DetectAvi(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  if (!AviPlatformGate(platform::GetVersion())) return kNoMatch;
  return Answer(Has(h, "RIFF", 4) && Has(h + 8, "AVI ", 4));
}

// Cineon: the magic number 802A5FD7, most significant byte first.
int DetectCineon(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(ReadU32(h, kMostSignificantFirst) == 0x802A5FD7u);
}

// Pixar picture: the magic number E880, least significant byte first (80 E8 00 00).
int DetectPixar(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(ReadU32(h, kLeastSignificantFirst) == 0xE880u);
}

// Rendition: Pixar's number E880 most significant byte first (00 00 E8 80).
int DetectRendition(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(ReadU32(h, kMostSignificantFirst) == 0xE880u);
}

// Softimage picture: the magic number 5380F634 and the tag "PICT" at offset 88.
int DetectSoftimage(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  std::uint32_t pict;
  std::memcpy(&pict, "PICT", 4);
  SwapIfBigEndian(pict, kMostSignificantFirst);
  return Answer(ReadU32(h, kMostSignificantFirst) == 0x5380F634u &&
                ReadU32(h + 88, kMostSignificantFirst) == pict);
}

// QuickTime movie: an atom of type "moov", "mdat" or "wide" at the start.
int DetectQuickTime(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h + 4, "moov", 4) || Has(h + 4, "mdat", 4) || Has(h + 4, "wide", 4));
}

// KVA movie: "TOLBMOVY" or "KVAMOVIE" at the start.
int DetectKvaMovie(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h, "TOLBMOVY", 8) || Has(h, "KVAMOVIE", 8));
}

// JPEG: the start-of-image marker followed by a marker byte, or the older 18 ?? 9C form.
int DetectJpeg(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer((h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) || (h[0] == 0x18 && h[2] == 0x9C));
}

// PCX: the manufacturer byte 0A and a version of at most 5.
int DetectPcx(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(h[0] == 0x0A && h[1] <= 5);
}

// TIFF: at least 8 bytes read and the byte-order mark "II" or "MM", at the start or behind a
// MacBinary header.
int DetectTiff(ProbeContext*, const unsigned char* h, int headerLength, BFileHandle*, long long) {
  if (static_cast<unsigned>(headerLength) < 8) return kNoMatch;
  const auto byteOrderMark = [](const unsigned char* p) {
    return Has(p, "II", 2) || Has(p, "MM", 2);
  };
  return Answer(byteOrderMark(h) || byteOrderMark(h + kMacBinaryLength));
}

// QRT ray-tracer image: a 4-byte header of width w and line count n, then n lines of
// 2 + 3w bytes; the file's size must be exactly that. The arithmetic is on 32 bits, read as
// signed, as the format's readers do it: a size of 2^31 or more never matches.
int DetectQrt(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long fileSize) {
  const std::uint32_t width = ReadU16(h, kLeastSignificantFirst);
  const std::uint32_t lines = ReadU16(h + 2, kLeastSignificantFirst);
  const std::uint32_t expected = lines * (3 * width + 2) + 4;
  return Answer(fileSize == static_cast<long long>(static_cast<std::int32_t>(expected)));
}

// MacPaint: MacBinary type "PNTG".
int DetectMacPaint(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h + kMacBinaryType, "PNTG", 4));
}

// PNG: the eight-byte file signature.
int DetectPng(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h, "\x89PNG\r\n\x1A\n", 8));
}

// Chyron: 00 00 02 CA at the start.
int DetectChyron(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(Has(h, "\x00\x00\x02\xCA", 4));
}

// PICS animations have a row of their own but no test: never a match.
int DetectPics(ProbeContext*, const unsigned char*, int, BFileHandle*, long long) {
  return kNoMatch;
}

}  // namespace formatprobe
