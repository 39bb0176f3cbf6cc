// The two detectors that read past the primed header, inside a probe over a scripted file: what
// they read, what they answer, and what the detectors asked after them see.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "detectors/detectors.h"
#include "fake_file_service.h"
#include "fixtures.h"

namespace {

using fixtures::Bytes;
using fixtures::Put;
using formatprobe::FormatEntry;
using formatprobe::ProbeContext;

// What the row asked after the detector under test was given.
struct Seen {
  bool asked = false;
  int headerLength = 0;
  long long fileSize = 0;
};
// A row holds a plain function pointer, so Later has no object to record into and uses this
// global; each test resets it before its probe.
Seen seen;

// Answers no match, so as the last row it can't change the probe's answer; being asked at all
// shows that the rows before it failed.
int Later(ProbeContext*, const unsigned char*, int headerLength, BFileHandle*, long long size) {
  seen.asked = true;
  seen.headerLength = headerLength;
  seen.fileSize = size;
  return formatprobe::kNoMatch;
}

const std::vector<FormatEntry> kPictRows = {{"PICT", "", formatprobe::DetectPict},
                                            {"later", "", Later}};
const std::vector<FormatEntry> kOmfRows = {{"OMF", "", formatprobe::DetectOmf},
                                           {"later", "", Later}};
// Both detectors run on one context, so PICT starts from the file position and header that OMF
// leaves behind.
const std::vector<FormatEntry> kOmfThenPictRows = {{"OMF", "", formatprobe::DetectOmf},
                                                   {"PICT", "", formatprobe::DetectPict},
                                                   {"later", "", Later}};

// Bytes that differ from their neighbours, so a byte from the wrong offset shows.
Bytes Pattern(std::size_t size) {
  Bytes b(size);
  // Offsets hold different values unless they lie a multiple of 256 apart. Offset 522 gets 0x47
  // and offset 976 gets 0xB1, so the plain pattern starts neither a picture opcode nor the OMF
  // signature where the detectors look.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + 1);
  return b;
}
// Takes its bytes by value, so Put changes a copy and calls can be nested to patch a file twice.
Bytes With(Bytes bytes, std::size_t offset, const Bytes& part) { return Put(bytes, offset, part); }

const Bytes kVersion1 = {0x11, 0x01};
// Placed at offset 522, these four bytes end at 526, which is the 512 primed bytes plus the 14
// that the picture row reads.
const Bytes kVersion2 = {0x00, 0x11, 0x02, 0xFF};
const Bytes kOmfSignature = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};

struct ExtendedCase {
  const char* name;
  std::vector<FormatEntry> rows;
  // Scripted takes the bytes, then answers by read number, then failing seeks by seek number. Both
  // count from 0 and read 0 is the priming read, so {1, -1} fails the first read a detector makes
  // and {1, 13} caps it at 13 bytes.
  fake::File file;
  const char* answer;                   // null when no row matches
  std::vector<std::string> afterPrime;  // the calls after open, size and the 512-byte read
  int headerLength;                     // the header's length when the probe ends
  bool laterAsked;                      // whether the last row was reached
};

// gtest finds this by argument lookup and prints the case's name on failure instead of a dump of
// its raw bytes.
void PrintTo(const ExtendedCase& c, std::ostream* os) { *os << c.name; }

class ExtendedRead : public ::testing::TestWithParam<ExtendedCase> {};

TEST_P(ExtendedRead, ReadsOnlyWhatItNeeds) {
  const ExtendedCase& c = GetParam();
  fake::Reset();
  fake::AddFile("probe.dat", c.file);
  // Without this, a probe that stops before Later would show what an earlier case recorded.
  seen = Seen{};
  XPPath path;
  ASSERT_TRUE(path.SetPath("probe.dat"));
  ProbeContext context;
  context.Clear();
  const char* answer = context.Identify(path, c.rows.data(), static_cast<int>(c.rows.size()));
  // Copied before CloseFile, so the expected list doesn't have to end with a close.
  const std::vector<std::string> calls = fake::Calls();
  context.CloseFile();

  if (c.answer == nullptr) {
    EXPECT_EQ(answer, nullptr);
  } else {
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, c.answer);
  }
  // The priming read asks for 512 bytes whatever the file's size, so the 23-byte file is expected
  // to log the same three calls.
  std::vector<std::string> expected = {"open probe.dat", "size", "read 512"};
  expected.insert(expected.end(), c.afterPrime.begin(), c.afterPrime.end());
  EXPECT_EQ(calls, expected);

  // The header holds the file's first bytes, whatever was read from the end, and zero after.
  ASSERT_EQ(context.headerLength, c.headerLength);
  const std::size_t length = static_cast<std::size_t>(c.headerLength);
  Bytes wanted(c.file.bytes.begin(), c.file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
  wanted.resize(formatprobe::kHeaderCapacity, 0);
  // Comparing the full capacity catches tail bytes left past headerLength as well as wrong bytes
  // before it.
  EXPECT_EQ(Bytes(context.header, context.header + formatprobe::kHeaderCapacity), wanted);

  EXPECT_EQ(seen.asked, c.laterAsked);
  if (c.laterAsked) {
    EXPECT_EQ(seen.headerLength, c.headerLength);
    // The later row is given the size of the whole file, not the number of bytes read so far.
    EXPECT_EQ(seen.fileSize, static_cast<long long>(c.file.bytes.size()));
  }
}

// No seek comes first: priming leaves the position at 512, so 14 more bytes extend the header to
// 526.
const std::vector<std::string> kGrow = {"read 14"};
std::vector<std::string> Tail(int restoredPosition) {
  // Whence 1 asks for the current position, 2 counts from the end and 0 from the start. In a
  // 1000-byte file the read covers 976 to 999 and leaves the position at 1000; without the last
  // seek, a later row growing the header would find no bytes there.
  return {"seek 0 1", "seek -24 2", "read 24", "seek " + std::to_string(restoredPosition) + " 0"};
}

// A MacBinary type of PICT is matched within the primed bytes, without another read. Otherwise the
// row needs all 526 bytes: a 525-byte file is not read further, and a read of 13 bytes gives no
// match even though the opcode at 522 and 523 has arrived.
INSTANTIATE_TEST_SUITE_P(
    Pict, ExtendedRead,
    ::testing::Values(
        ExtendedCase{"MacBinaryPict",
                     kPictRows,
                     fake::Scripted(fixtures::MacBinary("PICT", Pattern(600))),
                     "PICT",
                     {},
                     512,
                     false},
        ExtendedCase{"MacBinaryOtherType", kPictRows,
                     fake::Scripted(fixtures::MacBinary("PNTG", Pattern(600))), nullptr, kGrow, 526,
                     true},
        ExtendedCase{"Version1", kPictRows, fake::Scripted(With(Pattern(600), 522, kVersion1)),
                     "PICT", kGrow, 526, false},
        ExtendedCase{"Version2", kPictRows, fake::Scripted(With(Pattern(600), 522, kVersion2)),
                     "PICT", kGrow, 526, false},
        ExtendedCase{"Version1In526Bytes", kPictRows,
                     fake::Scripted(With(Pattern(526), 522, kVersion1)), "PICT", kGrow, 526, false},
        ExtendedCase{"Version1In525Bytes",
                     kPictRows,
                     fake::Scripted(With(Pattern(525), 522, kVersion1)),
                     nullptr,
                     {},
                     512,
                     true},
        ExtendedCase{"Version1SecondByteWrong", kPictRows,
                     fake::Scripted(With(Pattern(600), 522, {0x11, 0x02})), nullptr, kGrow, 526,
                     true},
        ExtendedCase{"Version1SecondByteZero", kPictRows,
                     fake::Scripted(With(Pattern(600), 522, {0x11, 0x00})), nullptr, kGrow, 526,
                     true},
        ExtendedCase{"Version1OneByteEarly", kPictRows,
                     fake::Scripted(With(Pattern(600), 521, kVersion1)), nullptr, kGrow, 526, true},
        ExtendedCase{"Version2LastByteWrong", kPictRows,
                     fake::Scripted(With(Pattern(600), 522, {0x00, 0x11, 0x02, 0xFE})), nullptr,
                     kGrow, 526, true},
        ExtendedCase{"GrowingReadFails", kPictRows,
                     fake::Scripted(With(Pattern(600), 522, kVersion1), {{1, -1}}), nullptr, kGrow,
                     512, true},
        ExtendedCase{"GrowingReadShort", kPictRows,
                     fake::Scripted(With(Pattern(600), 522, kVersion1), {{1, 13}}), nullptr, kGrow,
                     525, true}),
    [](const ::testing::TestParamInfo<ExtendedCase>& info) {
      // gtest needs these names to be unique within the suite and made of letters and digits, so a
      // case's name can't hold spaces or punctuation.
      return std::string(info.param.name);
    });

// The signature must open the last 24 bytes, and a shorter file causes no seek at all. If the seek
// from the end fails, nothing is read and no seek back follows; if the read fails or gives 23
// bytes, the position is still restored. The header keeps its primed length throughout, because
// the tail is not added to it.
INSTANTIATE_TEST_SUITE_P(
    Omf, ExtendedRead,
    ::testing::Values(
        ExtendedCase{"SignatureFills24Bytes", kOmfRows,
                     fake::Scripted(With(Pattern(24), 0, kOmfSignature)), "OMF", Tail(24), 24,
                     false},
        ExtendedCase{"File23Bytes",
                     kOmfRows,
                     fake::Scripted(With(Pattern(23), 0, kOmfSignature)),
                     nullptr,
                     {},
                     23,
                     true},
        ExtendedCase{"SignatureOpensTheTail", kOmfRows,
                     fake::Scripted(With(Pattern(1000), 976, kOmfSignature)), "OMF", Tail(512), 512,
                     false},
        ExtendedCase{"SignatureAtTheStartOnly", kOmfRows,
                     fake::Scripted(With(Pattern(1000), 0, kOmfSignature)), nullptr, Tail(512), 512,
                     true},
        ExtendedCase{"SignatureOneByteEarly", kOmfRows,
                     fake::Scripted(With(Pattern(1000), 975, kOmfSignature)), nullptr, Tail(512),
                     512, true},
        ExtendedCase{"SignatureLastByteWrong", kOmfRows,
                     fake::Scripted(With(With(Pattern(1000), 976, kOmfSignature), 983, {0xD6})),
                     nullptr, Tail(512), 512, true},
        ExtendedCase{"SeekFromTheEndFails",
                     kOmfRows,
                     fake::Scripted(With(Pattern(1000), 976, kOmfSignature), {}, {{1, true}}),
                     nullptr,
                     {"seek 0 1", "seek -24 2"},
                     512,
                     true},
        ExtendedCase{"TailReadFails", kOmfRows,
                     fake::Scripted(With(Pattern(1000), 976, kOmfSignature), {{1, -1}}), nullptr,
                     Tail(512), 512, true},
        ExtendedCase{"TailReadShort", kOmfRows,
                     fake::Scripted(With(Pattern(1000), 976, kOmfSignature), {{1, 23}}), nullptr,
                     Tail(512), 512, true}),
    [](const ::testing::TestParamInfo<ExtendedCase>& info) {
      return std::string(info.param.name);
    });

// After the tail was read, growing the header still appends the bytes that follow it.
INSTANTIATE_TEST_SUITE_P(
    OmfThenPict, ExtendedRead,
    ::testing::Values(ExtendedCase{"GrowsFromTheHeader",
                                   kOmfThenPictRows,
                                   fake::Scripted(With(Pattern(1000), 522, kVersion1)),
                                   "PICT",
                                   {"seek 0 1", "seek -24 2", "read 24", "seek 512 0", "read 14"},
                                   526,
                                   false},
                      ExtendedCase{"LaterRowSeesTheGrownHeader",
                                   kOmfThenPictRows,
                                   fake::Scripted(Pattern(1000)),
                                   nullptr,
                                   {"seek 0 1", "seek -24 2", "read 24", "seek 512 0", "read 14"},
                                   526,
                                   true}),
    [](const ::testing::TestParamInfo<ExtendedCase>& info) {
      // The suite's prefix is part of the full test name, so a name has to be unique only among
      // the cases of its own list.
      return std::string(info.param.name);
    });

}  // namespace
