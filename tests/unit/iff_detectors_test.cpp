// The chunked FORM / FOR4 family: which of its detectors accept a header.
#include <gtest/gtest.h>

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

struct Case {
  const char* what;
  std::vector<Part> parts;  // the header's bytes; the rest of the 2048 bytes are zero
  int headerLength;
  const char* matches;  // the family's detectors that answer kMatch, in the order below
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return test_names::FromLabel(info.param.what);
}

const struct {
  const char* name;
  FormatDetector detector;
} kFamily[] = {
    {"IFF", DetectIff},         {"ANIM", DetectAnim}, {"YUVN", DetectYuvn},
    {"IMPULSE", DetectImpulse}, {"TDI", DetectTdi},   {"FRAMESTORE", DetectFramestore},
    {"HAME", DetectHame},
};

std::string Matching(const Case& c) {
  const Bytes header = fixtures::HeaderOf(c.parts);
  std::string names;
  for (const auto& member : kFamily) {
    const int answer = member.detector(nullptr, header.data(), c.headerLength, nullptr, 4096);
    EXPECT_TRUE(answer == kMatch || answer == kNoMatch) << member.name << " answered " << answer;
    if (answer == kMatch) names += names.empty() ? member.name : std::string(" ") + member.name;
  }
  return names;
}

class IffFamily : public ::testing::TestWithParam<Case> {};

TEST_P(IffFamily, Matches) { EXPECT_EQ(Matching(GetParam()), GetParam().matches); }

// A FORM/ILBM group whose BMHD chunk's tag sits at `at`.
std::vector<Part> Ilbm(std::size_t at, std::vector<Part> more) {
  std::vector<Part> parts = {{0, Text("FORM")},
                             {4, {0, 0, 0, 60}},
                             {8, Text("ILBM")},
                             {at, Text("BMHD")},
                             {at + 4, {0, 0, 0, 20}}};
  parts.insert(parts.end(), more.begin(), more.end());
  return parts;
}

std::vector<Part> Form(const char* group, const char* formType) {
  return {{0, Text(group)}, {4, {0, 0, 0, 12}}, {8, Text(formType)}};
}

INSTANTIATE_TEST_SUITE_P(
    FormTypes, IffFamily,
    ::testing::Values(
        // Without a BMHD chunk every FORM/ILBM is also HAME.
        Case{"FORM ILBM", Form("FORM", "ILBM"), 512, "IFF HAME"},
        Case{"FORM PBM", Form("FORM", "PBM "), 512, "IFF"},
        Case{"FORM PBM without the space", Form("FORM", "PBMX"), 512, ""},
        Case{"FORM ANIM", Form("FORM", "ANIM"), 512, "ANIM"},
        Case{"FORM YUVN", Form("FORM", "YUVN"), 512, "YUVN"},
        Case{"FORM RGBN", Form("FORM", "RGBN"), 512, "IMPULSE"},
        Case{"FORM RGB8", Form("FORM", "RGB8"), 512, "IMPULSE"},
        Case{"FORM RGB9", Form("FORM", "RGB9"), 512, ""},
        Case{"FOR4 CIMG", Form("FOR4", "CIMG"), 512, "TDI"},
        Case{"FORM CIMG", Form("FORM", "CIMG"), 512, ""},
        Case{"FOR4 ILBM", Form("FOR4", "ILBM"), 512, ""},
        Case{"FOR4 ANIM", Form("FOR4", "ANIM"), 512, ""},
        Case{"form type at offset 4", {{0, Text("FORMILBM")}}, 512, ""},
        Case{"FORM PBM with a 16-plane BMHD",
             {{0, Text("FORM")}, {8, Text("PBM ")}, {12, Text("BMHD")}, {28, {16}}},
             512,
             "IFF"}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    BitmapHeader, IffFamily,
    ::testing::Values(
        Case{"16 planes", Ilbm(12, {{28, {0x10}}}), 512, "IFF FRAMESTORE"},
        Case{"8 planes", Ilbm(12, {{28, {8}}}), 512, "IFF"},
        Case{"22 planes", Ilbm(12, {{28, {0x16}}}), 512, "IFF"},
        // The plane count is byte 28: 29 bytes read suffice, 28 do not. Byte 28 is left in
        // the buffer beyond the 28 bytes read, so only the length test can reject it.
        Case{"16 planes, 29 bytes read", Ilbm(12, {{28, {0x10}}}), 29, "IFF FRAMESTORE"},
        Case{"16 planes, 28 bytes read", Ilbm(12, {{28, {0x10}}}), 28, "IFF HAME"},
        // The search does not follow chunks: a tag further on, or in the length field, counts.
        Case{"BMHD at 100", Ilbm(100, {{116, {0x10}}}), 512, "IFF FRAMESTORE"},
        Case{"BMHD in the length field",
             {{0, Text("FORM")}, {4, Text("BMHD")}, {8, Text("ILBM")}, {20, {0x10}}},
             512,
             "IFF FRAMESTORE"},
        // A tag at an odd offset is no BMHD chunk at all.
        Case{"BMHD at an odd offset", Ilbm(13, {{29, {0x10}}}), 512, "IFF HAME"},
        Case{"BMHD at an odd offset, 4 planes", Ilbm(13, {{29, {0, 0, 0, 4}}}), 512, "IFF HAME"},
        // HAME wants the 32-bit value at the plane count, most significant first, to be 4.
        Case{"00 00 00 04", Ilbm(12, {{28, {0, 0, 0, 4}}}), 512, "IFF HAME"},
        Case{"04 00 01 00", Ilbm(12, {{28, {4, 0, 1, 0}}}), 512, "IFF"},
        Case{"04 00 00 00", Ilbm(12, {{28, {4, 0, 0, 0}}}), 512, "IFF"},
        Case{"00 00 04 00", Ilbm(12, {{28, {0, 0, 4, 0}}}), 512, "IFF"},
        // With fewer than 32 bytes read the missing bytes are zero, as in a real header.
        Case{"00 00 00 04, 32 bytes read", Ilbm(12, {{28, {0, 0, 0, 4}}}), 32, "IFF HAME"},
        Case{"00 00 00 04, 31 bytes read", Ilbm(12, {{28, {0, 0, 0}}}), 31, "IFF"},
        Case{"00 00 00 04, 30 bytes read", Ilbm(12, {{28, {0, 0}}}), 30, "IFF"},
        Case{"00 00 00 04, 29 bytes read", Ilbm(12, {{28, {0}}}), 29, "IFF"},
        Case{"00 00 00 04, 28 bytes read", Ilbm(12, {}), 28, "IFF HAME"},
        // Below 17 bytes read every tag found lies too late (the comparison is signed).
        Case{"16 bytes read",
             {{0, Text("FORM")}, {8, Text("ILBM")}, {12, Text("BMHD")}},
             16,
             "IFF HAME"},
        Case{"16 bytes read, 16 planes beyond them", Ilbm(12, {{28, {0x10}}}), 16, "IFF HAME"}),
    CaseName);

}  // namespace
