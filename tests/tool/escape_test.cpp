// The escapers of formatprobe alone: a path for a plain line, a JSON string, the base64 form
// of a path, and the test for valid UTF-8.
#include "escape.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// One input with its two expected forms, side by side because the rules differ: a quote is escaped
// only in JSON, and a backspace is \x08 in a plain line but \b in JSON.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string plain;  // AppendPlainPath
  std::string json;   // AppendJsonString, without the quotes
};

class Escapes : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, ForPlainLinesAndJson) {
  const EscapeCase& c = GetParam();
  // The text already in the string must survive; Escaped must then give the same form without it.
  std::string plain = "prefix:";
  cli::AppendPlainPath(plain, c.in);
  EXPECT_EQ(plain, "prefix:" + c.plain) << "appends, keeping what was there";
  EXPECT_EQ(cli::Escaped(c.in), c.plain);
  std::string json;
  cli::AppendJsonString(json, c.in);
  EXPECT_EQ(json, "\"" + c.json + "\"");
}

const EscapeCase kEscapeCases[] = {
    {"Empty", "", "", ""},
    {"PrintableAscii", "photos/scan 1.tif", "photos/scan 1.tif", "photos/scan 1.tif"},
    {"Backslash", "a\\b", "a\\\\b", "a\\\\b"},
    {"Quote", "a\"b", "a\"b", "a\\\"b"},
    {"LineFeedTabReturn", "a\nb\tc\rd", "a\\nb\\tc\\rd", "a\\nb\\tc\\rd"},
    {"BackspaceAndFormFeed", "\b\f", "\\x08\\x0c", "\\b\\f"},
    {"OtherC0Controls", std::string("\x01\x1b\x1f", 3), "\\x01\\x1b\\x1f", "\\u0001\\u001b\\u001f"},
    {"Nul", std::string("a\0b", 3), "a\\x00b", "a\\u0000b"},
    {"Delete", "\x7f", "\\x7f", "\\u007f"},
    {"ValidUtf8IsKept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e"},
    {"Latin1ByteKeptInPlainEscapedInJson", "caf\xe9", "caf\xe9", "caf\\u00e9"},
    {"StrayByteAboveC1", "\xa0\xff", "\xa0\xff", "\\u00a0\\u00ff"},
    // C1 controls: an 8-bit terminal obeys the raw bytes 0x80 to 0x9F (0x9B is CSI), a UTF-8
    // terminal the two-byte form of U+0080 to U+009F.
    {"RawC1Bytes", "a\x80\x9b\x9f", "a\\x80\\x9b\\x9f", "a\\u0080\\u009b\\u009f"},
    {"RawCsiSequence",
     "\x9b"
     "31m",
     "\\x9b31m", "\\u009b31m"},
    {"Utf8C1Controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f",
     "\\u0080\\u009b\\u009f"},
    {"Utf8JustPastC1IsKept", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
    {"ContinuationBytesOfValidUtf8AreNotC1", "\xc4\x80\xe2\x80\x9c", "\xc4\x80\xe2\x80\x9c",
     "\xc4\x80\xe2\x80\x9c"},
    {"OverlongSequence", "\xc0\xaf", "\xc0\xaf", "\\u00c0\\u00af"},
    {"OverlongWithC1Byte", "\xe0\x80\x80", "\xe0\\x80\\x80", "\\u00e0\\u0080\\u0080"},
    {"Surrogate", "\xed\xa0\x80", "\xed\xa0\\x80", "\\u00ed\\u00a0\\u0080"},
    {"TruncatedSequence", "\xe2\x82", "\xe2\\x82", "\\u00e2\\u0082"},
    {"PastU10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80", "\\u00f4\\u0090\\u0080\\u0080"},
    {"LongestValid", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"LeadAtTheEnd", "x\xc3", "x\xc3", "x\\u00c3"},
};

INSTANTIATE_TEST_SUITE_P(Paths, Escapes, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every single byte, escaped for a plain line, leaves no control byte of C0, DEL or C1 and no
// line feed in the text.
TEST(PlainPath, NoByteLeavesAControlCharacter) {
  // An int, because an unsigned char would wrap from 255 to 0 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    // The x after the byte means that a lead byte such as C3 is followed by something that cannot
    // continue it.
    const std::string out = cli::Escaped(std::string(1, static_cast<char>(b)) + "x");
    for (const char c : out) {
      // Without the cast, a signed char holding A0 would be negative, count as below 0x20 and
      // fail, although bytes from A0 up may stay in a plain line.
      const unsigned char u = static_cast<unsigned char>(c);
      EXPECT_FALSE(u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) << "byte " << b;
    }
  }
}

// A text and whether it is well-formed UTF-8 as a whole; one bad sequence makes all of it invalid.
struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, IsValidOrNot) { EXPECT_EQ(cli::IsValidUtf8(GetParam().text), GetParam().valid); }

// The refused sequences have the right shape but a forbidden value, or the wrong shape. C1 BF
// would decode to U+007F, which fits in one byte; ED BF BF is the surrogate U+DFFF; F5 80 80 80
// would be U+140000, past the last code point U+10FFFF.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", true},
    {"Ascii", "scan.tif", true},
    {"TwoThreeFourBytes", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", true},
    {"Latin1", "caf\xe9.tif", false},
    {"StrayContinuation", "\x80", false},
    {"Overlong", "\xc1\xbf", false},
    {"Surrogate", "\xed\xbf\xbf", false},
    {"Truncated", "\xf0\x9d\x84", false},
    {"PastU10FFFF", "\xf5\x80\x80\x80", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, Utf8, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes and their base64 form with padding. For "f", 0x66, the bits 011001 give Z, the last two
// bits filled up with zeros give 32, which is g, and == completes the group of four.
struct Base64Case {
  const char* name;
  std::string bytes;
  std::string encoded;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, Encodes) {
  // Starts with text of its own to show that AppendBase64 adds to the string and does not replace
  // it.
  std::string out = "=";
  cli::AppendBase64(out, GetParam().bytes);
  EXPECT_EQ(out, "=" + GetParam().encoded);
}

// The test vectors of RFC 4648, and bytes that are not text.
const Base64Case kBase64Cases[] = {
    {"Empty", "", ""},
    {"OneByte", "f", "Zg=="},
    {"TwoBytes", "fo", "Zm8="},
    {"ThreeBytes", "foo", "Zm9v"},
    {"FourBytes", "foob", "Zm9vYg=="},
    {"FiveBytes", "fooba", "Zm9vYmE="},
    {"SixBytes", "foobar", "Zm9vYmFy"},
    {"Latin1Path", "caf\xe9.tif", "Y2Fm6S50aWY="},
    {"HighBytes", "\xff\xfe\xfd", "//79"},
    {"Nul", std::string("\0", 1), "AA=="},
};

INSTANTIATE_TEST_SUITE_P(Paths, Base64, ::testing::ValuesIn(kBase64Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeError, GivesTheSystemsText) {
  EXPECT_EQ(cli::DescribeError(ENOENT), "No such file or directory");
  EXPECT_EQ(cli::DescribeError(EACCES), "Permission denied");
  // The wording for an unknown number is left to the system; only an empty text would fail.
  EXPECT_FALSE(cli::DescribeError(123456).empty());
}

}  // namespace
