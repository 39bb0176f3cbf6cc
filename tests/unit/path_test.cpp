// XPPath: what it keeps, what it refuses, and the extension it answers.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "formatprobe_path.h"
#include "test_names.h"

namespace {

TEST(Path, NullIsRefusedAndTheOldPathKept) {
  XPPath path;
  EXPECT_STREQ(path.GetPath(), "");
  ASSERT_TRUE(path.SetPath("dir/scan.tif"));
  EXPECT_FALSE(path.SetPath(nullptr));
  EXPECT_STREQ(path.GetPath(), "dir/scan.tif");
  EXPECT_STREQ(path.GetExtension(), "tif");
}

TEST(Path, EmptyTextIsAccepted) {
  XPPath path;
  ASSERT_TRUE(path.SetPath("scan.tif"));
  EXPECT_TRUE(path.SetPath(""));
  EXPECT_STREQ(path.GetPath(), "");
  EXPECT_EQ(path.GetExtension(), nullptr);
}

// Around the inline buffer's size and well past it; each length replaces paths of every other
// length, so short-to-long, long-to-short and long-to-long replacements are all made.
TEST(Path, KeepsPathsOfAnyLength) {
  const std::size_t lengths[] = {10, 4095, 4096, 4097, 10000};
  struct Guarded {
    XPPath path;
    unsigned char after[16];  // a path written past the object would show here
  } guarded;
  std::memset(guarded.after, 0x7E, sizeof guarded.after);
  XPPath& path = guarded.path;
  for (std::size_t previous : lengths) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(std::to_string(previous) + " then " + std::to_string(length));
      const std::string text = "a/" + std::string(length - 6, 'd') + ".tif";
      ASSERT_TRUE(path.SetPath(std::string(previous, 'p').c_str()));
      ASSERT_TRUE(path.SetPath(text.c_str()));
      EXPECT_EQ(std::string(path.GetPath()), text);
      EXPECT_STREQ(path.GetExtension(), "tif");
      ASSERT_EQ(guarded.after[0], 0x7E);
    }
  }
}

TEST(Path, AcceptsItsOwnText) {
  XPPath path;
  ASSERT_TRUE(path.SetPath("dir/file.tif"));
  ASSERT_TRUE(path.SetPath(path.GetPath() + 4));
  EXPECT_STREQ(path.GetPath(), "file.tif");
  const std::string longer = std::string(5000, 'x') + "/file.png";
  ASSERT_TRUE(path.SetPath(longer.c_str()));
  ASSERT_TRUE(path.SetPath(path.GetPath() + 4990));
  EXPECT_EQ(std::string(path.GetPath()), longer.substr(4990));
}

struct ExtensionCase {
  const char* path;
  const char* extension;  // null for none
};
void PrintTo(const ExtensionCase& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class Extension : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(Extension, IsTheTextAfterTheLastDotOfTheName) {
  const ExtensionCase& c = GetParam();
  XPPath path;
  ASSERT_TRUE(path.SetPath(c.path));
  if (c.extension == nullptr) {
    EXPECT_EQ(path.GetExtension(), nullptr);
  } else {
    ASSERT_NE(path.GetExtension(), nullptr);
    EXPECT_STREQ(path.GetExtension(), c.extension);
  }
}

const ExtensionCase kExtensions[] = {
    {"scan.tif", "tif"},
    {"a.tar.GZ", "GZ"},
    {"a/b.c/d.tif", "tif"},
    {"/abs/path/x.Mov", "Mov"},
    {".x.tif", "tif"},
    {"..hidden.png", "png"},
    {"..hidden", "hidden"},
    // A trailing dot gives the empty extension.
    {"x.", ""},
    {"dir/x.", ""},
    // A dot in a directory's name is not the file's.
    {"dir.d/file", nullptr},
    {"a/b.c/file", nullptr},
    {"noext", nullptr},
    // A hidden file's leading dot starts no extension.
    {".profile", nullptr},
    {"dir/.profile", nullptr},
    {"a.b/.profile", nullptr},
    // No file name at all.
    {"", nullptr},
    {"dir/", nullptr},
    {"x.tif/", nullptr},
};
// Named by the path spelt out: "a/b.c/d.tif" is a_slash_b_dot_c_slash_d_dot_tif.
std::string PathName(const ::testing::TestParamInfo<ExtensionCase>& info) {
  std::string spelt;
  for (const char* c = info.param.path; *c != '\0'; ++c) {
    spelt += *c == '.'   ? std::string(" dot ")
             : *c == '/' ? std::string(" slash ")
                         : std::string(1, *c);
  }
  const std::string name = test_names::FromLabel(spelt);
  return name.empty() ? "empty" : name;
}
INSTANTIATE_TEST_SUITE_P(Names, Extension, ::testing::ValuesIn(kExtensions), PathName);

}  // namespace
