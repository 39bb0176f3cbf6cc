// The formats told by fixed bytes, by the file's size, or by the size the first bytes predict.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "detectors/detectors.h"
#include "fixtures.h"
#include "probe/probe_context.h"
#include "test_names.h"

namespace {

using namespace formatprobe;
using fixtures::Bytes;
using fixtures::Text;

using fixtures::Part;

// One row of the tables below: a header to build, the length and file size to claim for it, and
// the answer the detector must give. It is an aggregate filled by position, so a new field belongs
// at the end with a default; put anywhere else, it would shift the values of the rows that are
// written out in full.
struct Case {
  // The label serves twice, as the printed value and as the source of the test name, so two rows
  // of one suite need labels that still differ after the conversion in CaseName.
  const char* what;
  FormatDetector detector;
  // Each part is an offset and the bytes to place there. A later part overwrites an earlier one,
  // which lets a row take a good signature and spoil one byte: kPng at 0 followed by 0x0B at 7
  // changes just the last byte. With no parts the header is all zeros.
  std::vector<Part> parts;
  int expected;
  // The length told to the detector, not the size of the buffer behind it. Rows can therefore
  // claim 3, -1 or INT_MIN bytes while the bytes themselves stay readable.
  int headerLength = 512;
  // Handed over as a plain number with no file behind it. The default equals none of the sizes
  // that the size-based rows expect to match.
  long long fileSize = 4096;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be printed as a raw dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
// GoogleTest accepts only letters, digits and underscores in a parameterized test's name and
// requires the names of a suite to be unique. The labels contain blanks and punctuation, so they
// are converted first.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return test_names::FromLabel(info.param.what);
}

// The detectors read a header that always holds 2048 bytes, zero beyond what was read.
int Ask(const Case& c) {
  // Kept in a named local because the detector receives a bare pointer into it, which must stay
  // valid for the whole call.
  const Bytes header = fixtures::HeaderOf(c.parts);
  // The context and the file handle are null, so this helper suits only detectors that decide from
  // the header bytes, the length and the file size. One that goes through either pointer needs a
  // different fixture.
  return c.detector(nullptr, header.data(), c.headerLength, nullptr, c.fileSize);
}

class Signature : public ::testing::TestWithParam<Case> {};

// The exact answer is compared, not just match or no match: a detector that answered kStopSearch
// where kNoMatch is expected would fail, since that answer would end the whole search.
TEST_P(Signature, Answers) { EXPECT_EQ(Ask(GetParam()), GetParam().expected); }

// The full eight-byte PNG signature, shared by the PNG rows and by the PICS row that must refuse
// it.
const Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Most matching rows stand beside near misses that alter one thing: a byte, the byte order or the
// offset. SGI shows why both kinds are needed: 01 DA and DA 01 match, yet 01 01 and DA DA do not,
// so testing each byte separately against the two values would be wrong. For the TIFF rows with
// negative lengths, -1 read as unsigned is 4294967295, well above the minimum of 8, but the mark
// is still required.
INSTANTIATE_TEST_SUITE_P(
    BytesAtFixedPlaces, Signature,
    ::testing::Values(
        Case{"SGI 01 DA", DetectSgi, {{0, {0x01, 0xDA}}}, kMatch},
        Case{"SGI DA 01", DetectSgi, {{0, {0xDA, 0x01}}}, kMatch},
        Case{"SGI 01 01", DetectSgi, {{0, {0x01, 0x01}}}, kNoMatch},
        Case{"SGI DA DA", DetectSgi, {{0, {0xDA, 0xDA}}}, kNoMatch},
        Case{"SGI 01 DB", DetectSgi, {{0, {0x01, 0xDB}}}, kNoMatch},

        Case{"FLIC 11 AF", DetectFlic, {{4, {0x11, 0xAF}}}, kMatch},
        Case{"FLIC 12 AF", DetectFlic, {{4, {0x12, 0xAF}}}, kMatch},
        Case{"FLIC 13 AF", DetectFlic, {{4, {0x13, 0xAF}}}, kNoMatch},
        Case{"FLIC 10 AF", DetectFlic, {{4, {0x10, 0xAF}}}, kNoMatch},
        Case{"FLIC 12 AE", DetectFlic, {{4, {0x12, 0xAE}}}, kNoMatch},
        Case{"FLIC at offset 0", DetectFlic, {{0, {0x12, 0xAF}}}, kNoMatch},

        Case{"PHOTOSHOP MacBinary type", DetectPhotoshop, {{65, Text("8BPS")}}, kMatch},
        Case{"PHOTOSHOP MacBinary type at 64", DetectPhotoshop, {{64, Text("8BPS")}}, kNoMatch},
        Case{
            "PHOTOSHOP version 1", DetectPhotoshop, {{0, Text("8BPS")}, {4, {0x00, 0x01}}}, kMatch},
        Case{"PHOTOSHOP version 2",
             DetectPhotoshop,
             {{0, Text("8BPS")}, {4, {0x00, 0x02}}},
             kNoMatch},
        Case{"PHOTOSHOP version 01 01",
             DetectPhotoshop,
             {{0, Text("8BPS")}, {4, {0x01, 0x01}}},
             kNoMatch},
        Case{"PHOTOSHOP 8BPT", DetectPhotoshop, {{0, Text("8BPT")}, {4, {0x00, 0x01}}}, kNoMatch},

        Case{"AVI", DetectAvi, {{0, Text("RIFF")}, {8, Text("AVI ")}}, kMatch},
        Case{"AVI form AVIX", DetectAvi, {{0, Text("RIFF")}, {8, Text("AVIX")}}, kNoMatch},
        Case{"AVI group RIFX", DetectAvi, {{0, Text("RIFX")}, {8, Text("AVI ")}}, kNoMatch},

        Case{"CINEON", DetectCineon, {{0, {0x80, 0x2A, 0x5F, 0xD7}}}, kMatch},
        Case{"CINEON reversed", DetectCineon, {{0, {0xD7, 0x5F, 0x2A, 0x80}}}, kNoMatch},

        // PIXAR and RENDITION test the number E880 in opposite byte orders.
        Case{"PIXAR 80 E8 00 00", DetectPixar, {{0, {0x80, 0xE8, 0x00, 0x00}}}, kMatch},
        Case{"PIXAR 00 00 E8 80", DetectPixar, {{0, {0x00, 0x00, 0xE8, 0x80}}}, kNoMatch},
        Case{"PIXAR 80 E8 00 01", DetectPixar, {{0, {0x80, 0xE8, 0x00, 0x01}}}, kNoMatch},
        Case{"RENDITION 00 00 E8 80", DetectRendition, {{0, {0x00, 0x00, 0xE8, 0x80}}}, kMatch},
        Case{"RENDITION 80 E8 00 00", DetectRendition, {{0, {0x80, 0xE8, 0x00, 0x00}}}, kNoMatch},
        Case{"RENDITION 01 00 E8 80", DetectRendition, {{0, {0x01, 0x00, 0xE8, 0x80}}}, kNoMatch},

        Case{"SOFTIMAGE",
             DetectSoftimage,
             {{0, {0x53, 0x80, 0xF6, 0x34}}, {88, Text("PICT")}},
             kMatch},
        Case{"SOFTIMAGE without PICT", DetectSoftimage, {{0, {0x53, 0x80, 0xF6, 0x34}}}, kNoMatch},
        // The tag in memory order, as an unswapped comparison value would want it.
        Case{"SOFTIMAGE TCIP",
             DetectSoftimage,
             {{0, {0x53, 0x80, 0xF6, 0x34}}, {88, Text("TCIP")}},
             kNoMatch},
        Case{"SOFTIMAGE PICT at 89",
             DetectSoftimage,
             {{0, {0x53, 0x80, 0xF6, 0x34}}, {89, Text("PICT")}},
             kNoMatch},
        Case{"SOFTIMAGE PICT only", DetectSoftimage, {{88, Text("PICT")}}, kNoMatch},

        Case{"QuickTime moov", DetectQuickTime, {{4, Text("moov")}}, kMatch},
        Case{"QuickTime mdat", DetectQuickTime, {{4, Text("mdat")}}, kMatch},
        Case{"QuickTime wide", DetectQuickTime, {{4, Text("wide")}}, kMatch},
        Case{"QuickTime ftyp", DetectQuickTime, {{4, Text("ftyp")}}, kNoMatch},
        Case{"QuickTime moov at 0", DetectQuickTime, {{0, Text("moov")}}, kNoMatch},

        Case{"KVAMovie TOLBMOVY", DetectKvaMovie, {{0, Text("TOLBMOVY")}}, kMatch},
        Case{"KVAMovie KVAMOVIE", DetectKvaMovie, {{0, Text("KVAMOVIE")}}, kMatch},
        Case{"KVAMovie KVAMOVIF", DetectKvaMovie, {{0, Text("KVAMOVIF")}}, kNoMatch},
        Case{"KVAMovie kvamovie", DetectKvaMovie, {{0, Text("kvamovie")}}, kNoMatch},

        Case{"JPEG three-byte file", DetectJpeg, {{0, {0xFF, 0xD8, 0xFF}}}, kMatch, 3, 3},
        Case{"JPEG 18 00 9C 00", DetectJpeg, {{0, {0x18, 0x00, 0x9C, 0x00}}}, kMatch},
        Case{"JPEG 18 7F 9C 33", DetectJpeg, {{0, {0x18, 0x7F, 0x9C, 0x33}}}, kMatch},
        Case{"JPEG 18 00 9D", DetectJpeg, {{0, {0x18, 0x00, 0x9D}}}, kNoMatch},
        Case{"JPEG 19 00 9C", DetectJpeg, {{0, {0x19, 0x00, 0x9C}}}, kNoMatch},
        Case{"JPEG FF D8 00", DetectJpeg, {{0, {0xFF, 0xD8, 0x00}}}, kNoMatch},
        Case{"JPEG FF D9 FF", DetectJpeg, {{0, {0xFF, 0xD9, 0xFF}}}, kNoMatch},
        Case{"JPEG FE D8 FF", DetectJpeg, {{0, {0xFE, 0xD8, 0xFF}}}, kNoMatch},

        Case{"PCX 0A 05", DetectPcx, {{0, {0x0A, 0x05}}}, kMatch},
        Case{"PCX 0A 00", DetectPcx, {{0, {0x0A, 0x00}}}, kMatch},
        Case{"PCX 0A 06", DetectPcx, {{0, {0x0A, 0x06}}}, kNoMatch},
        Case{"PCX 0A FF", DetectPcx, {{0, {0x0A, 0xFF}}}, kNoMatch},
        Case{"PCX 0B 05", DetectPcx, {{0, {0x0B, 0x05}}}, kNoMatch},

        Case{"TIFF MM in 8 bytes", DetectTiff, {{0, Text("MM")}}, kMatch, 8, 8},
        Case{"TIFF MM in 7 bytes", DetectTiff, {{0, Text("MM")}}, kNoMatch, 7, 7},
        Case{"TIFF II in 7 bytes", DetectTiff, {{0, Text("II")}}, kNoMatch, 7, 7},
        Case{"TIFF II", DetectTiff, {{0, Text("II")}}, kMatch},
        Case{"TIFF IM", DetectTiff, {{0, Text("IM")}}, kNoMatch},
        Case{"TIFF MI", DetectTiff, {{0, Text("MI")}}, kNoMatch},
        Case{"TIFF II behind MacBinary", DetectTiff, {{128, Text("II")}}, kMatch},
        Case{"TIFF MM behind MacBinary", DetectTiff, {{128, Text("MM")}}, kMatch},
        Case{"TIFF II at 127", DetectTiff, {{127, Text("II")}}, kNoMatch},
        Case{"TIFF II at 2", DetectTiff, {{2, Text("II")}}, kNoMatch},
        // The length is tested unsigned: a negative one counts as long enough.
        Case{"TIFF MM, length -1", DetectTiff, {{0, Text("MM")}}, kMatch, -1},
        Case{"TIFF MM, length INT_MIN", DetectTiff, {{0, Text("MM")}}, kMatch, INT_MIN},
        Case{"TIFF no mark, length -1", DetectTiff, {{0, Text("XX")}}, kNoMatch, -1},

        Case{"MACPAINT PNTG at 65", DetectMacPaint, {{65, Text("PNTG")}}, kMatch},
        Case{"MACPAINT PNTG at 66", DetectMacPaint, {{66, Text("PNTG")}}, kNoMatch},
        Case{"MACPAINT PNTG at 0", DetectMacPaint, {{0, Text("PNTG")}}, kNoMatch},

        Case{"PNG", DetectPng, {{0, kPng}}, kMatch},
        Case{"PNG first byte 88", DetectPng, {{0, kPng}, {0, {0x88}}}, kNoMatch},
        Case{"PNG last byte 0B", DetectPng, {{0, kPng}, {7, {0x0B}}}, kNoMatch},

        Case{"Chyron", DetectChyron, {{0, {0x00, 0x00, 0x02, 0xCA}}}, kMatch},
        Case{"Chyron reversed", DetectChyron, {{0, {0xCA, 0x02, 0x00, 0x00}}}, kNoMatch},
        Case{"Chyron 00 01 02 CA", DetectChyron, {{0, {0x00, 0x01, 0x02, 0xCA}}}, kNoMatch},

        Case{"PICS for PNG bytes", DetectPics, {{0, kPng}}, kNoMatch},
        Case{"PICS for zeros", DetectPics, {}, kNoMatch},
        Case{"PICS for the text PICS", DetectPics, {{0, Text("PICS")}}, kNoMatch, 4, 4}),
    CaseName);

// Here the file size decides. The YUV sizes are two bytes per pixel: 720 * 486 * 2 = 699840 and
// 720 * 576 * 2 = 829440. QRT reads w and n as little-endian 16-bit values: 02 00 03 00 gives (2 +
// 3 * 2) * 3 + 4 = 28. In the wrapping row w is AAAA = 43690, so a line is 131072 bytes, and n is
// 8000 hex = 32768. In the last row the sign-extended size is -262139.
INSTANTIATE_TEST_SUITE_P(
    FileSize, Signature,
    ::testing::Values(
        // YUV frames are told by their size alone.
        Case{"YUV 720x486", DetectYuv, {}, kMatch, 512, 699840},
        Case{"YUV 720x576", DetectYuv, {}, kMatch, 512, 829440},
        Case{
            "YUV JPEG bytes at 720x486", DetectYuv, {{0, {0xFF, 0xD8, 0xFF}}}, kMatch, 512, 699840},
        Case{"YUV one byte more", DetectYuv, {}, kNoMatch, 512, 699841},
        Case{"YUV one byte less", DetectYuv, {}, kNoMatch, 512, 699839},
        Case{"YUV 720x576 plus one", DetectYuv, {}, kNoMatch, 512, 829441},

        // QRT: n lines of 2 + 3w bytes behind a 4-byte header, the arithmetic on 32 bits.
        Case{"QRT w=2 n=3 at 28", DetectQrt, {{0, {0x02, 0x00, 0x03, 0x00}}}, kMatch, 28, 28},
        Case{"QRT w=2 n=3 at 29", DetectQrt, {{0, {0x02, 0x00, 0x03, 0x00}}}, kNoMatch, 29, 29},
        Case{"QRT w=2 n=3 at 27", DetectQrt, {{0, {0x02, 0x00, 0x03, 0x00}}}, kNoMatch, 27, 27},
        Case{"QRT read big-endian", DetectQrt, {{0, {0x00, 0x02, 0x00, 0x03}}}, kNoMatch, 28, 28},
        Case{"QRT n=0 at 4", DetectQrt, {{0, {0x12, 0x34, 0x00, 0x00}}}, kMatch, 4, 4},
        Case{"QRT n=0 at 5", DetectQrt, {{0, {0x12, 0x34, 0x00, 0x00}}}, kNoMatch, 5, 5},
        // 32768 * 131072 is 2^32, which wraps to 0.
        Case{"QRT product wraps to 4", DetectQrt, {{0, {0xAA, 0xAA, 0x00, 0x80}}}, kMatch, 4, 4},
        // w = n = FFFF gives 4294705157 on 32 bits: negative when signed, so the file's real
        // size never equals it, only the sign-extended value does.
        Case{"QRT result above 2^31, real size",
             DetectQrt,
             {{0, {0xFF, 0xFF, 0xFF, 0xFF}}},
             kNoMatch,
             512,
             4294705157LL},
        Case{"QRT result above 2^31, sign-extended",
             DetectQrt,
             {{0, {0xFF, 0xFF, 0xFF, 0xFF}}},
             kMatch,
             512,
             4294705157LL - 4294967296LL}),
    CaseName);

// The AVI row's gate on the platform's version value.
TEST(AviPlatformGate, HoldsForBit31ClearOrBits31And30Set) {
  // The values are the ends of three ranges, plus one from inside the first: up to 7FFFFFFF the
  // gate holds, from 80000000 to BFFFFFFF it does not, and from C0000000 on it holds again. A gate
  // that looked at bit 31 alone would fail on the last two rows.
  const struct {
    // Unsigned because values from 80000000 up do not fit a 32-bit int, and brace initialization
    // rejects such a narrowing.
    unsigned int version;
    bool holds;
  } cases[] = {
      {0x00000000u, true},  {0x7FFFFFFFu, true}, {0x40000000u, true}, {0x80000000u, false},
      {0xBFFFFFFFu, false}, {0xC0000000u, true}, {0xFFFFFFFFu, true},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a failure, so one run reports every
    // version that disagrees, in hex to make the top bits readable.
    EXPECT_EQ(AviPlatformGate(c.version), c.holds) << std::hex << c.version;
  }
}

}  // namespace
