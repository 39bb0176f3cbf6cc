// Which row names a file that several rows could claim: the extension pass first, then the
// table's order, on real files through the exported function.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "temp_directory.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;

struct Case {
  const char* what;  // the bytes the file holds
  const char* fileName;
  Bytes bytes;
  const char* answer;  // what formatOut receives
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what << " as " << c.fileName; }

// A directory of its own for each test, removed afterwards.
class Precedence : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.Made()); }

  TempDirectory directory_{"precedence"};
};

TEST_P(Precedence, NamesTheWinningRow) {
  const Case& c = GetParam();
  const std::string path = directory_.Write(c.fileName, c.bytes);
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  EXPECT_TRUE(VORN_L_UniversalLoader(path.c_str(), format, message)) << message;
  EXPECT_STREQ(format, c.answer);
}

// 720 x 486 x 2 bytes that begin like a JPEG file.
Bytes JpegSizedAsYuv() {
  Bytes b = fixtures::Jpeg();
  b.resize(699840, 0x80);
  return b;
}

// 00 00 02 CA and zeros, as long as QRT predicts for w = 0, n = 0xCA02: 2n + 4 bytes.
Bytes ChyronSizedAsQrt() {
  Bytes b = {0x00, 0x00, 0x02, 0xCA};
  b.resize(2 * 0xCA02 + 4, 0);
  return b;
}

// A FORM/ILBM whose BMHD chunk holds `planeField` at its bytes 16..19.
Bytes IlbmWithPlaneField(std::initializer_list<unsigned char> planeField) {
  Bytes b = fixtures::FormIlbm(0);
  return fixtures::Put(b, 28, planeField);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Precedence,
    ::testing::Values(
        // The extension pass and the content pass agree on a TIFF file.
        Case{"TIFF header", "scan.tif", fixtures::Tiff(), "TIFF\n"},
        Case{"TIFF header", "scan.dat", fixtures::Tiff(), "TIFF\n"},
        // YUV is told by size alone: asked first by its extension, after JPEG otherwise.
        Case{"JPEG of YUV size", "x.yuv", JpegSizedAsYuv(), "YUV\n"},
        Case{"JPEG of YUV size", "x.dat", JpegSizedAsYuv(), "JPEG\n"},
        Case{"YUV frame", "x.dat", fixtures::Yuv(), "YUV\n"},
        // FRAMESTORE precedes the IFF rows in the content pass, not in the extension pass.
        Case{"16-plane ILBM", "x.dat", fixtures::FormIlbm(16), "FRAMESTORE\n"},
        Case{"16-plane ILBM", "x.iff", fixtures::FormIlbm(16), "IFF\n"},
        Case{"16-plane ILBM", "x.fs", fixtures::FormIlbm(16), "FRAMESTORE\n"},
        // Two rows share MOV: QuickTime is asked first and declines.
        Case{"KVA movie", "clip.mov", fixtures::KvaMovie(), "KVAMovie\n"},
        Case{"QuickTime movie", "clip.mov", fixtures::QuickTime(), "QuickTime\n"},
        // HAME answers only through its extension, in any mix of cases.
        Case{"ILBM without BMHD", "pic.hame", fixtures::FormIlbmWithoutBmhd(), "HAME\n"},
        Case{"ILBM without BMHD", "pic.HaMe", fixtures::FormIlbmWithoutBmhd(), "HAME\n"},
        Case{"ILBM without BMHD", "pic.dat", fixtures::FormIlbmWithoutBmhd(), "IFF\n"},
        Case{"ILBM with 04 00 01 00 planes", "pic.hame", IlbmWithPlaneField({4, 0, 1, 0}), "IFF\n"},
        Case{"ILBM with 00 00 00 04 planes", "pic.hame", IlbmWithPlaneField({0, 0, 0, 4}),
             "HAME\n"},
        // PIXAR and RENDITION read the same number in opposite orders, whatever the name.
        Case{"Pixar picture", "p.pxr", fixtures::Pixar(), "PIXAR\n"},
        Case{"Pixar picture", "p.6rn", fixtures::Pixar(), "PIXAR\n"},
        Case{"Pixar picture", "p.dat", fixtures::Pixar(), "PIXAR\n"},
        Case{"Rendition image", "r.6rn", fixtures::Rendition(), "RENDITION\n"},
        Case{"Rendition image", "r.pxr", fixtures::Rendition(), "RENDITION\n"},
        Case{"Rendition image", "r", fixtures::Rendition(), "RENDITION\n"},
        // The PICS row never matches; the content pass names the file.
        Case{"PNG image", "x.pics", fixtures::Png(), "PNG\n"},
        // A name ending in "." asks the rows without an extension first.
        Case{"Chyron title", "title.", fixtures::Chyron(), "Chyron\n"},
        Case{"Chyron title of QRT size", "title.", ChyronSizedAsQrt(), "Chyron\n"},
        Case{"Chyron title of QRT size", "title.dat", ChyronSizedAsQrt(), "QRT\n"},
        // This platform's version value lets the AVI row match.
        Case{"AVI movie", "clip.avi", fixtures::Avi(), "AVI\n"},
        Case{"AVI movie", "clip.dat", fixtures::Avi(), "AVI\n"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return test_names::FromLabel(std::string(info.param.what) + " as " + info.param.fileName);
    });

}  // namespace
