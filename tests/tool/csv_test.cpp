// CSV fields: the escaped form of text, RFC 4180 quoting, and a round trip through Python's csv
// module that gives back every byte of every field.
#include "csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_directory.h"

namespace {

// One row: the raw bytes of a field and the text EscapeCsvText must make of them. kTexts serves
// both the direct comparison and the Python round trip, so a new row is checked both ways.
struct TextCase {
  // Ends the generated test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string in;
  std::string escaped;
};

class CsvText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CsvText, IsEscapedLosslessly) {
  EXPECT_EQ(cli::EscapeCsvText(GetParam().in), GetParam().escaped);
}

// A backslash doubles, so text that already reads \x41 is not taken for an escaped byte. Bytes
// that are not valid UTF-8 are escaped one by one: C0 AF, an overlong '/', becomes \xc0\xaf. Where
// a literal is split before b, the break ends the hex escape, which would otherwise take the b as
// another digit.
const TextCase kTexts[] = {
    {"Plain", "photos/scan 1.tif", "photos/scan 1.tif"},
    {"Backslash", "a\\b", "a\\\\b"},
    {"TextThatLooksEscaped", "a\\x41", "a\\\\x41"},
    {"LineEnds", "a\r\nb", "a\\x0d\\x0ab"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"Delete", "a\x7f", "a\\x7f"},
    {"ValidUtf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
    {"Latin1", "caf\xE9.tif", "caf\\xe9.tif"},
    {"C1ControlAsUtf8",
     "a\xC2\x9B"
     "b",
     "a\\xc2\\x9bb"},
    {"NoBreakSpaceKept",
     "a\xC2\xA0"
     "b",
     "a\xC2\xA0"
     "b"},
    {"Overlong", "\xC0\xAF", "\\xc0\\xaf"},
    {"Surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
    {"Truncated", "\xE2\x82", "\\xe2\\x82"},
    {"QuotesAndCommasKept", "a,\"b\"", "a,\"b\""},
};

INSTANTIATE_TEST_SUITE_P(Texts, CsvText, ::testing::ValuesIn(kTexts),
                         [](const ::testing::TestParamInfo<TextCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CsvField, IsQuotedOnlyWhenItMustBe) {
  const std::pair<std::string, std::string> cases[] = {
      {"TIFF", "TIFF"},     {"", ""},
      {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a\nb", "\"a\nb\""}, {"image/x-ilbm", "image/x-ilbm"},
  };
  for (const auto& [in, out] : cases) {
    std::string field = "x,";
    cli::AppendCsvField(field, in);
    EXPECT_EQ(field, "x," + out) << in;
  }
}

// Python's csv module reads each field back, and undoing the two escapes gives the bytes.
TEST(CsvText, ReadsBackExactlyWithPythonsCsvModule) {
  const char* python = "/usr/bin/python3";
  ASSERT_EQ(access(python, X_OK), 0) << "Debian's python3 is needed";
  TempDirectory scratch("formatprobe-csv");
  ASSERT_TRUE(scratch.Made());
  std::vector<std::string> fields;
  for (const TextCase& c : kTexts) fields.push_back(c.in);
  fields.push_back("comma, \"quote\" and \\ backslash");
  fields.push_back(std::string("every control \x01\x02\x1f\x7f\xC2\x80\xC2\x9f", 14));
  fields.push_back("trailing space ");
  std::string csv = std::string(cli::kCsvHeader) + "\r\n";
  std::string expected;
  for (const std::string& field : fields) {
    cli::AppendCsvText(csv, field);
    csv += ",second\r\n";
    // As unsigned char, E9 prints as e9. A signed char would reach %02x as ffffffe9 and be cut to
    // ff by the three-byte buffer.
    for (const unsigned char c : field) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      expected += hex;
    }
    expected += "\n";
  }
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it. Binary mode keeps each CR LF as written.
  std::ofstream(scratch.Path("out.csv"), std::ios::binary) << csv;
  // The capture group makes re.split keep its separators, and the doubled backslash is tried
  // first: a\\x41 gives a backslash and then the plain text x41, not the byte 41.
  std::ofstream(scratch.Path("read.py")) << R"(import csv, re, sys
def unescape(text):
    out = bytearray()
    for part in re.split(r'(\\\\|\\x[0-9a-f]{2})', text):
        if part == '\\\\':
            out += b'\\'
        elif re.fullmatch(r'\\x[0-9a-f]{2}', part):
            out.append(int(part[2:], 16))
        else:
            out += part.encode('utf-8')
    return bytes(out)
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f, strict=True))
assert rows[0][:3] == ['path', 'member', 'status'], rows[0]
for row in rows[1:]:
    assert len(row) == 2 and row[1] == 'second', row
    print(unescape(row[0]).hex())
)";
  const std::string command = std::string(python) + " '" + scratch.Path("read.py") + "' '" +
                              scratch.Path("out.csv") + "' > '" + scratch.Path("read.out") + "'";
  // A failed assert or a strict-mode parse error gives Python a non-zero exit status, which ends
  // the test before the output is read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream read(scratch.Path("read.out"));
  std::stringstream got;
  got << read.rdbuf();
  EXPECT_EQ(got.str(), expected);
}

TEST(CsvHeader, HoldsTheColumnsInOrder) {
  EXPECT_STREQ(cli::kCsvHeader,
               "path,member,status,format,mime_type,row,pass,error,size,extension,"
               "extension_mismatch,warc_record_id,warc_date,offset,length");
}

}  // namespace
