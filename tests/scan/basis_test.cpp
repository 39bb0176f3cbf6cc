// The basis of an answer: the pass, the extension the name gives, and whether that extension
// belongs to another name than the answer.
#include "basis.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "test_names.h"

namespace {

// One row of the table: the name and bytes are the input, and the remaining fields are what
// BasisOf must give back for them.
struct BasisCase {
  std::string label;
  std::string name;
  fixtures::Bytes bytes;
  const char* pass;  // NULL when nothing is named
  bool hasExtension;
  std::string extension;
  bool mismatch;
};

// A mismatch needs both a named answer and an extension that belongs to another format. A TIFF
// called scan.png is one, scan.dat is not because dat is expected to belong to no format, and
// noise.png is not because nothing was named. "scan." has an extension that is empty while "scan"
// has none, so hasExtension and extension are checked separately.
std::vector<BasisCase> BasisCases() {
  using namespace fixtures;
  return {
      {"TIFF named tif", "scans/scan.tif", Tiff(), "extension", true, "tif", false},
      {"TIFF named TIFF in capitals", "SCAN.TIFF", Tiff(), "extension", true, "TIFF", false},
      {"TIFF named png", "scan.png", Tiff(), "content", true, "png", true},
      {"TIFF named Jpg in mixed case", "scan.Jpg", Tiff(), "content", true, "Jpg", true},
      {"TIFF named dat", "scan.dat", Tiff(), "content", true, "dat", false},
      {"TIFF without extension", "scan", Tiff(), "content", false, "", false},
      {"TIFF with the empty extension", "scan.", Tiff(), "content", true, "", false},
      {"TIFF hidden file", "dir.d/.tif", Tiff(), "content", false, "", false},
      {"Dot in a directory only", "dir.png/scan", Tiff(), "content", false, "", false},
      {"KVAMovie named mov", "clip.mov", KvaMovie(), "extension", true, "mov", false},
      {"QuickTime named mov", "movie.mov", QuickTime(), "extension", true, "mov", false},
      {"Unknown bytes named png", "noise.png", Text("nothing the table knows"), nullptr, true,
       "png", false},
      {"Empty file named tif", "empty.tif", Bytes(), nullptr, true, "tif", false},
  };
}

class Bases : public ::testing::TestWithParam<BasisCase> {};

TEST_P(Bases, FollowTheAnswerAndTheName) {
  const BasisCase& c = GetParam();
  formatprobe_result result;
  // The same name goes to the identification and to BasisOf, since the answer itself can depend on
  // the extension.
  formatprobe_identify_memory(c.bytes.data(), c.bytes.size(), c.name.c_str(), &result);
  const fpcommon::Basis basis = fpcommon::BasisOf(c.name, result);
  // EXPECT_STREQ compares the text and accepts two null pointers as equal, which the rows without
  // an answer rely on.
  EXPECT_STREQ(basis.pass, c.pass);
  EXPECT_EQ(basis.hasExtension, c.hasExtension);
  EXPECT_EQ(basis.extension, c.extension);
  EXPECT_EQ(basis.extensionMismatch, c.mismatch);
  // The pass is the library's own word for it.
  if (c.pass != nullptr) {
    // The null check above is needed because a std::string must not be built from a null pointer.
    EXPECT_EQ(result.by_extension, std::string(c.pass) == "extension");
  }
}

INSTANTIATE_TEST_SUITE_P(Names, Bases, ::testing::ValuesIn(BasisCases()),
                         [](const ::testing::TestParamInfo<BasisCase>& info) {
                           // GoogleTest rejects spaces in parameter names and requires them to be
                           // unique, so the labels can't be used as they stand.
                           return test_names::FromLabel(info.param.label);
                         });

// Every extension of the table, on a file of every other name: a mismatch exactly when the
// answer does not list it.
TEST(Bases, MismatchFollowsTheTablesExtensions) {
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format* owner = formatprobe_format_at(i);
    // Extension lists end with a null pointer.
    for (const char* const* extension = owner->extensions; *extension != nullptr; ++extension) {
      for (int j = 0; j < formatprobe_format_count(); ++j) {
        const formatprobe_format* answer = formatprobe_format_at(j);
        // The result is filled by hand, with no bytes identified, so every pairing can be tried.
        // Zeroing it leaves by_extension unset.
        formatprobe_result result{};
        result.status = FORMATPROBE_NAMED;
        result.name = answer->name;
        result.row = answer->first_row;
        bool listed = false;
        // An extension may be listed by several formats, as mov is expected to fit both KVAMovie
        // and QuickTime above, so the answer's own list decides, not whether owner and answer
        // differ.
        for (const char* const* own = answer->extensions; *own != nullptr; ++own) {
          listed = listed || std::string(*own) == *extension;
        }
        const fpcommon::Basis basis = fpcommon::BasisOf(std::string("file.") + *extension, result);
        EXPECT_EQ(basis.extensionMismatch, !listed) << *extension << " answered " << answer->name;
      }
    }
  }
}

}  // namespace
