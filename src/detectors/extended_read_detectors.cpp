// Formats whose identifying bytes lie beyond the primed header: PICT keeps its opcode past a
// 512-byte preamble, OMF its signature near the end of the file.
#include <cstring>

#include "detectors.h"

namespace formatprobe {

namespace {

// The preamble, the picture's 2-byte size and its 8-byte frame come before the first opcode.
constexpr int kPictOpcode = 512 + 2 + 8;
constexpr int kPictHeaderLength = kPictOpcode + 4;
constexpr int kOmfTailLength = FORMATPROBE_TAIL_BYTES;

}  // namespace

// PICT: MacBinary type "PICT", or the version opcode 11 01 (version 1) or 00 11 02 FF
// (version 2) after the preamble.
int DetectPict(ProbeContext* context, const unsigned char* h, int, BFileHandle*, long long) {
  if (std::memcmp(h + 65, "PICT", 4) == 0) return kMatch;
  if (!context->EnsureHeader(kPictHeaderLength)) return kNoMatch;
  const unsigned char* opcode = h + kPictOpcode;
  const bool version1 = opcode[0] == 0x11 && opcode[1] == 0x01;
  const bool version2 = std::memcmp(opcode, "\x00\x11\x02\xFF", 4) == 0;
  return version1 || version2 ? kMatch : kNoMatch;
}

// OMF interchange file: A4 43 4D A5 48 64 72 D7 opening the last 24 bytes.
int DetectOmf(ProbeContext* context, const unsigned char*, int, BFileHandle*, long long) {
  unsigned char tail[kOmfTailLength];
  if (!context->ReadTail(tail, kOmfTailLength)) return kNoMatch;
  return std::memcmp(tail, "\xA4\x43\x4D\xA5\x48\x64\x72\xD7", 8) == 0 ? kMatch : kNoMatch;
}

}  // namespace formatprobe
