// The format tests. Each answers kMatch or kNoMatch for the header it is given; offsets count
// from the file's first byte and header bytes at or beyond headerLength read as zero.
#ifndef FORMATPROBE_DETECTORS_DETECTORS_H
#define FORMATPROBE_DETECTORS_DETECTORS_H

#include "../probe/format_table.h"

namespace formatprobe {

#define FORMATPROBE_DETECTOR(name)                                               \
  int name(ProbeContext* context, const unsigned char* header, int headerLength, \
           BFileHandle* file, long long fileSize)

// Told by fixed bytes, or by the file's size.
FORMATPROBE_DETECTOR(DetectSgi);
FORMATPROBE_DETECTOR(DetectFlic);
FORMATPROBE_DETECTOR(DetectPhotoshop);
FORMATPROBE_DETECTOR(DetectYuv);
FORMATPROBE_DETECTOR(DetectAvi);
FORMATPROBE_DETECTOR(DetectCineon);
FORMATPROBE_DETECTOR(DetectPixar);
FORMATPROBE_DETECTOR(DetectRendition);
FORMATPROBE_DETECTOR(DetectSoftimage);
FORMATPROBE_DETECTOR(DetectQuickTime);
FORMATPROBE_DETECTOR(DetectKvaMovie);
FORMATPROBE_DETECTOR(DetectJpeg);
FORMATPROBE_DETECTOR(DetectPcx);
FORMATPROBE_DETECTOR(DetectTiff);
FORMATPROBE_DETECTOR(DetectQrt);
FORMATPROBE_DETECTOR(DetectMacPaint);
FORMATPROBE_DETECTOR(DetectPng);
FORMATPROBE_DETECTOR(DetectChyron);
FORMATPROBE_DETECTOR(DetectPics);

// The chunked FORM / FOR4 family.
FORMATPROBE_DETECTOR(DetectIff);
FORMATPROBE_DETECTOR(DetectAnim);
FORMATPROBE_DETECTOR(DetectYuvn);
FORMATPROBE_DETECTOR(DetectImpulse);
FORMATPROBE_DETECTOR(DetectTdi);
FORMATPROBE_DETECTOR(DetectFramestore);
FORMATPROBE_DETECTOR(DetectHame);

// Judged by the plausibility of their header records.
FORMATPROBE_DETECTOR(DetectAlias);
FORMATPROBE_DETECTOR(DetectWavefront);
FORMATPROBE_DETECTOR(DetectTarga);
FORMATPROBE_DETECTOR(DetectBmp);
FORMATPROBE_DETECTOR(DetectSunRaster);
FORMATPROBE_DETECTOR(DetectXWindows);

// Read past the primed header.
FORMATPROBE_DETECTOR(DetectPict);
FORMATPROBE_DETECTOR(DetectOmf);

#undef FORMATPROBE_DETECTOR

// True when the first n bytes of `text` (or those before a NUL) are digits, "." or white space.
bool IsNumericText(const unsigned char* text, int n);

// The AVI row's gate on a platform version value: bit 31 clear, or bits 31 and 30 both set.
bool AviPlatformGate(unsigned int version);

}  // namespace formatprobe

#endif  // FORMATPROBE_DETECTORS_DETECTORS_H
