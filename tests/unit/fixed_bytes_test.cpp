// The format table's count of the bytes each test fixes, against the tests themselves: for
// every name, a file zero but for that many fixed bytes (and, where the test asks for a value
// among several or within a range, a few chosen ones) is named by each of the name's rows, and
// changing any one of the fixed bytes loses the match. So the count is what that file needs,
// byte for byte; the weak rows of the reference are read from it.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_file_service.h"
#include "fixtures.h"
#include "probe/format_table.h"
#include "probe/probe_context.h"
#include "test_names.h"

namespace {

using fixtures::Be16;
using fixtures::Be32;
using fixtures::Bytes;
using fixtures::Le16;
using fixtures::Part;
using fixtures::Text;
using formatprobe::FormatTable;
using formatprobe::kFormatTableRows;

struct Witness {
  const char* name;
  long long size;
  std::vector<Part> fixed;   // each byte required to hold its value: the count
  std::vector<Part> chosen;  // values picked among those a test allows: not counted
};

void PrintTo(const Witness& w, std::ostream* os) { *os << w.name; }
std::string WitnessName(const ::testing::TestParamInfo<Witness>& info) {
  return test_names::FromLabel(info.param.name);
}

Bytes FileOf(const Witness& w) {
  Bytes bytes(static_cast<std::size_t>(w.size), 0);
  for (const Part& part : w.fixed) fixtures::Put(bytes, part.offset, part.bytes);
  for (const Part& part : w.chosen) fixtures::Put(bytes, part.offset, part.bytes);
  bytes.resize(static_cast<std::size_t>(w.size));
  return bytes;
}

std::size_t Count(const std::vector<Part>& parts) {
  std::size_t count = 0;
  for (const Part& part : parts) count += part.bytes.size();
  return count;
}

// Whether the row's test, asked alone in a search, names `bytes` (served as a file whose name
// has no extension of the table).
bool RowNames(int row, const Bytes& bytes) {
  fake::Reset();
  fake::AddFile("witness.dat", bytes);
  XPPath path;
  EXPECT_TRUE(path.SetPath("witness.dat"));
  formatprobe::ProbeContext context;
  context.Clear();
  const char* answer = context.Identify(path, &FormatTable[row], 1);
  context.CloseFile();
  return answer != nullptr;
}

std::vector<int> RowsOf(const char* name) {
  std::vector<int> rows;
  for (int row = 0; row < kFormatTableRows; ++row) {
    if (std::strcmp(FormatTable[row].name, name) == 0) rows.push_back(row);
  }
  return rows;
}

const Bytes kOmf = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};

// One file per name, each in the least demanding way its test accepts.
const std::vector<Witness> kWitnesses = {
    {"FRAMESTORE", 32, {{0, Text("FORM")}, {8, Text("ILBM")}, {12, Text("BMHD")}, {28, {16}}}, {}},
    {"IFF", 12, {{0, Text("FORM")}, {8, Text("ILBM")}}, {}},
    {"ANIM", 12, {{0, Text("FORM")}, {8, Text("ANIM")}}, {}},
    {"AVI", 12, {{0, Text("RIFF")}, {8, Text("AVI ")}}, {}},
    {"JPEG", 3, {{0, {0x18}}, {2, {0x9C}}}, {}},
    {"PCX", 1, {{0, {0x0A}}}, {}},
    {"TIFF", 8, {{0, Text("II")}}, {}},
    // Colour-map type 0 and origin 0 are zero bytes of the file: allowed, not required.
    {"TARGA", 18, {}, {{2, {2}}, {12, Le16(1)}, {14, Le16(1)}, {16, {24}}}},
    {"QuickTime", 8, {{4, Text("moov")}}, {}},
    {"OMF", 24, {{0, kOmf}}, {}},
    {"RENDITION", 4, {{0, {0x00, 0x00, 0xE8, 0x80}}}, {}},
    {"IMPULSE", 12, {{0, Text("FORM")}, {8, Text("RGBN")}}, {}},
    {"YUVN", 12, {{0, Text("FORM")}, {8, Text("YUVN")}}, {}},
    // Width 0 and no lines: the four bytes of the header are the whole file.
    {"QRT", 4, {}, {}},
    // One plane (01 00) and 24 bits per pixel, whose high byte must be zero.
    {"BMP", 54, {{0, Text("BM")}, {26, {0x01, 0x00}}, {29, {0x00}}}, {{28, {24}}}},
    {"HAME", 12, {{0, Text("FORM")}, {8, Text("ILBM")}}, {}},
    {"MACPAINT", 128, {{65, Text("PNTG")}}, {}},
    {"PICT", 526, {{522, {0x11, 0x01}}}, {}},
    {"XWINDOWS", 100, {{4, Be32(7)}}, {{0, Be32(100)}}},
    {"SGI", 2, {{0, {0x01, 0xDA}}}, {}},
    // Three channels (00 03), and the high bytes of the storage type and the matte count.
    {"WAVEFRONT",
     740,
     {{18, {0x00}}, {20, {0x00, 0x03}}, {22, {0x00}}},
     {{2, Be16(1)}, {6, Be16(1)}}},
    {"ALIAS", 10, {{8, {0x00}}}, {{9, {8}}}},
    {"SUNRASTER", 32, {{0, {0x59, 0xA6, 0x6A, 0x95}}, {12, {0x00, 0x00, 0x00}}}, {{15, {8}}}},
    {"PHOTOSHOP", 128, {{65, Text("8BPS")}}, {}},
    {"TDI", 12, {{0, Text("FOR4")}, {8, Text("CIMG")}}, {}},
    // The size alone.
    {"YUV", 720 * 486 * 2, {}, {}},
    {"FLIC", 6, {{5, {0xAF}}}, {{4, {0x11}}}},
    {"CINEON", 4, {{0, {0x80, 0x2A, 0x5F, 0xD7}}}, {}},
    {"PIXAR", 4, {{0, {0x80, 0xE8, 0x00, 0x00}}}, {}},
    {"SOFTIMAGE", 92, {{0, {0x53, 0x80, 0xF6, 0x34}}, {88, Text("PICT")}}, {}},
    {"KVAMovie", 8, {{0, Text("KVAMOVIE")}}, {}},
    {"PNG", 8, {{0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}}, {}},
    {"Chyron", 4, {{0, {0x00, 0x00, 0x02, 0xCA}}}, {}},
};

class FixedBytes : public ::testing::TestWithParam<Witness> {};

TEST_P(FixedBytes, TheTableCountsWhatTheTestRequires) {
  const Witness& w = GetParam();
  const std::vector<int> rows = RowsOf(w.name);
  ASSERT_FALSE(rows.empty()) << "no row answers " << w.name;
  const Bytes file = FileOf(w);
  for (const int row : rows) {
    SCOPED_TRACE("row " + std::to_string(row));
    EXPECT_EQ(static_cast<std::size_t>(FormatTable[row].fixedBytes), Count(w.fixed));
    EXPECT_TRUE(RowNames(row, file)) << "the file of just its fixed bytes is not named";
    for (const Part& part : w.fixed) {
      for (std::size_t i = 0; i < part.bytes.size(); ++i) {
        Bytes changed = file;
        changed[part.offset + i] ^= 0xFF;
        EXPECT_FALSE(RowNames(row, changed))
            << "byte " << part.offset + i << " is counted but the test does not need it";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryName, FixedBytes, ::testing::ValuesIn(kWitnesses), WitnessName);

// Every name that can match has its witness above; the one that cannot says so, and names
// none of the witnesses.
TEST(FixedBytesTable, EveryNameHasAWitnessAndOnlyPicsNeverMatches) {
  for (int row = 0; row < kFormatTableRows; ++row) {
    SCOPED_TRACE(FormatTable[row].name);
    bool witnessed = false;
    for (const Witness& w : kWitnesses)
      witnessed |= std::strcmp(w.name, FormatTable[row].name) == 0;
    if (FormatTable[row].fixedBytes == formatprobe::kNeverMatches) {
      EXPECT_FALSE(witnessed);
      for (const Witness& w : kWitnesses) EXPECT_FALSE(RowNames(row, FileOf(w))) << w.name;
    } else {
      EXPECT_TRUE(witnessed);
      EXPECT_GE(FormatTable[row].fixedBytes, 0);
    }
  }
  EXPECT_STREQ(FormatTable[kFormatTableRows - 1].name, "PICS");
  EXPECT_EQ(FormatTable[kFormatTableRows - 1].fixedBytes, formatprobe::kNeverMatches);
}

// A weak row is one of fewer than four fixed bytes; a row that never matches is not weak.
TEST(FixedBytesTable, WeakRowsAreThoseOfFewerThanFourFixedBytes) {
  for (int row = 0; row < kFormatTableRows; ++row) {
    const int fixed = FormatTable[row].fixedBytes;
    EXPECT_EQ(formatprobe::IsWeakRow(FormatTable[row]), fixed >= 0 && fixed < 4) << row;
  }
  EXPECT_TRUE(formatprobe::IsWeakRow(FormatTable[13]));   // PCX: a line feed and a small byte
  EXPECT_FALSE(formatprobe::IsWeakRow(FormatTable[52]));  // PNG's eight bytes
}

}  // namespace

namespace {

// Every row of the table says how many bytes its test fixes, and rows that share a test say
// the same: one count per test, whichever row it is read from.
TEST(FixedBytes, EveryRowSaysAndRowsOfOneTestAgree) {
  for (int row = 0; row < kFormatTableRows; ++row) {
    EXPECT_GE(FormatTable[row].fixedBytes, formatprobe::kNeverMatches) << "row " << row;
    for (int other = 0; other < row; ++other) {
      if (FormatTable[other].detector != FormatTable[row].detector) continue;
      EXPECT_EQ(FormatTable[other].fixedBytes, FormatTable[row].fixedBytes)
          << "rows " << other << " and " << row << " share a test";
    }
  }
}

}  // namespace
