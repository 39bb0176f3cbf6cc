// The chunked FORM family: a group identifier at offset 0, a length at 4 (never read) and a form
// type at 8. FRAMESTORE and HAME also look into the bitmap-header chunk "BMHD", wherever it
// lies at an even offset within the bytes read.
#include <cstring>

#include "../decode/byte_order.h"
#include "detectors.h"

namespace formatprobe {

namespace {

int Answer(bool matches) { return matches ? kMatch : kNoMatch; }

bool IsForm(const unsigned char* h, const char* group, const char* formType) {
  return std::memcmp(h, group, 4) == 0 && std::memcmp(h + 8, formType, 4) == 0;
}

// The plane count is byte 16 of the BMHD chunk, counted from its tag.
constexpr int kPlanesInBmhd = 16;

// True when the chunk's plane count lies outside the bytes read; on signed numbers, so a
// header shorter than 17 bytes puts every tag too late.
bool PlanesUnread(const unsigned char* h, const unsigned char* bmhd, int headerLength) {
  return static_cast<int>(bmhd - h) > headerLength - (kPlanesInBmhd + 1);
}

}  // namespace

// IFF bitmap: FORM of type "ILBM" or "PBM ".
int DetectIff(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(IsForm(h, "FORM", "ILBM") || IsForm(h, "FORM", "PBM "));
}

// IFF animation: FORM of type "ANIM".
int DetectAnim(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(IsForm(h, "FORM", "ANIM"));
}

// IFF YUV image: FORM of type "YUVN".
int DetectYuvn(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(IsForm(h, "FORM", "YUVN"));
}

// Impulse image: FORM of type "RGBN" or "RGB8".
int DetectImpulse(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(IsForm(h, "FORM", "RGBN") || IsForm(h, "FORM", "RGB8"));
}

// TDI image: FOR4 of type "CIMG".
int DetectTdi(ProbeContext*, const unsigned char* h, int, BFileHandle*, long long) {
  return Answer(IsForm(h, "FOR4", "CIMG"));
}

// Framestore: FORM/ILBM whose BMHD chunk, within the bytes read, has 16 planes.
int DetectFramestore(ProbeContext*, const unsigned char* h, int headerLength, BFileHandle*,
                     long long) {
  if (!IsForm(h, "FORM", "ILBM")) return kNoMatch;
  const unsigned char* bmhd = FindTag(h, headerLength, "BMHD");
  if (bmhd == nullptr || PlanesUnread(h, bmhd, headerLength)) return kNoMatch;
  return Answer(bmhd[kPlanesInBmhd] == 16);
}

// HAME: FORM/ILBM with no BMHD chunk within the bytes read, or one whose 32-bit value at the
// plane count (bytes 16-19 of the chunk, most significant first) is 4.
int DetectHame(ProbeContext*, const unsigned char* h, int headerLength, BFileHandle*, long long) {
  if (!IsForm(h, "FORM", "ILBM")) return kNoMatch;
  const unsigned char* bmhd = FindTag(h, headerLength, "BMHD");
  if (bmhd == nullptr || PlanesUnread(h, bmhd, headerLength)) return kMatch;
  return Answer(ReadU32(bmhd + kPlanesInBmhd, kMostSignificantFirst) == 4);
}

}  // namespace formatprobe
