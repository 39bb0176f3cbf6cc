// Files that misbehave while the whole table is asked, through the exported function: a size
// that promises more than the reads give, reads that fail or come up short while the header is
// grown, and seeks that fail while the tail is read. Each probe ends with the answer the bytes
// it could read support, the file closed exactly once, and the header holding only file bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fake_file_service.h"
#include "fixtures.h"
#include "formatprobe.h"
#include "probe/probe_context.h"

namespace {

using fixtures::Bytes;

Bytes Cut(const Bytes& bytes, std::size_t size) {
  Bytes cut(bytes.begin(),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
  cut.resize(size, 0);
  return cut;
}

// A version-2 picture of 1000 bytes: the opcode lies past the primed 512 bytes.
Bytes Picture() { return Cut(fixtures::Pict(), 1000); }

// An interchange file of 1000 bytes whose signature opens its last 24 bytes.
Bytes Interchange() {
  Bytes b = Cut(fixtures::Text("composition without a header signature"), 1000);
  return fixtures::Put(b, 976, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
}

struct FaultCase {
  const char* label;
  const char* path;
  Bytes bytes;
  long long reportedSize;          // -1: the bytes' own size
  std::map<int, int> readAnswers;  // by read, from 0 (the priming read): -1 or a cap
  std::map<int, bool> failingSeeks;
  const char* format;  // "" for "unknown file type"
  int headerLength;    // the header's length at the end of the search
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.label; }

class Fault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    const FaultCase& c = GetParam();
    fake::Reset();
    fake::File file;
    file.bytes = c.bytes;
    file.reportedSize = c.reportedSize;
    file.readAnswers = c.readAnswers;
    file.failingSeeks = c.failingSeeks;
    fake::AddFile(c.path, file);
    ASSERT_TRUE(path_.SetPath(c.path));
  }
  XPPath path_;
};

TEST_P(Fault, EndsWithTheAnswerTheReadableBytesGive) {
  const FaultCase& c = GetParam();
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  const bool named = VORN_L_UniversalLoaderXPPath(&path_, format, message);
  if (*c.format == '\0') {
    EXPECT_FALSE(named);
    EXPECT_STREQ(message, "unknown file type");
  } else {
    EXPECT_TRUE(named);
    EXPECT_EQ(std::string(format), std::string(c.format) + "\n");
  }
  EXPECT_EQ(fake::OpenHandles(), 0);
  const std::vector<std::string>& calls = fake::Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "close"), 1);
}

// The same search without the entry point, to see the header it leaves: the file's first
// headerLength bytes (those the reads gave), then zeros, whatever failed on the way.
TEST_P(Fault, HeaderHoldsOnlyWhatWasRead) {
  const FaultCase& c = GetParam();
  formatprobe::ProbeContext context;
  context.Clear();
  context.Identify(path_);
  context.CloseFile();
  ASSERT_EQ(context.headerLength, c.headerLength);
  Bytes wanted = Cut(c.bytes, static_cast<std::size_t>(c.headerLength));
  wanted.resize(formatprobe::kHeaderCapacity, 0);
  EXPECT_EQ(Bytes(context.header, context.header + formatprobe::kHeaderCapacity), wanted);
  EXPECT_EQ(fake::OpenHandles(), 0);
}

// Reads are counted from 0 (the priming read). For "x.pict" the picture row is asked in the
// extension pass (read 1), then the tail is read in the content pass (read 2), then the two
// picture rows (reads 3 and 4) while the header is still short. Seeks come four to a tail read:
// to here, from the end, the read, back; for "x.omf" the first tail read is the extension pass.
INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    ::testing::Values(
        // The size says 1000 bytes, the reads give fewer.
        FaultCase{"TruncatedStillNamedByItsStart",
                  "scan.dat",
                  Cut(fixtures::Tiff(), 300),
                  1000,
                  {},
                  {},
                  "TIFF",
                  300},
        FaultCase{"TruncatedPictureLongEnough",
                  "x.pict",
                  Cut(fixtures::Pict(), 530),
                  1000,
                  {},
                  {},
                  "PICT",
                  526},
        FaultCase{"TruncatedPictureMissesItsOpcode",
                  "x.pict",
                  Cut(fixtures::Pict(), 520),
                  1000,
                  {},
                  {},
                  "",
                  520},
        FaultCase{"TruncatedPictureAtThePrimedLength",
                  "x.pict",
                  Cut(fixtures::Pict(), 512),
                  1000,
                  {},
                  {},
                  "",
                  512},
        FaultCase{"TruncatedInterchangeTailIsMissing",
                  "x.omf",
                  Cut(Interchange(), 600),
                  1000,
                  {},
                  {},
                  "",
                  526},
        // A read fails or comes up short while the picture row grows the header.
        FaultCase{"GrowingReadFailsOnceThenSucceeds",
                  "x.pict",
                  Picture(),
                  -1,
                  {{1, -1}},
                  {},
                  "PICT",
                  526},
        FaultCase{
            "GrowingReadShortThenCompleted", "x.pict", Picture(), -1, {{1, 5}}, {}, "PICT", 526},
        FaultCase{"GrowingReadsAllFail",
                  "x.pict",
                  Picture(),
                  -1,
                  {{1, -1}, {3, -1}, {4, -1}},
                  {},
                  "",
                  512},
        FaultCase{"GrowingReadsStallAfterThreeBytes",
                  "x.pict",
                  Picture(),
                  -1,
                  {{1, 3}, {3, 0}, {4, 0}},
                  {},
                  "",
                  515},
        // A seek fails while the tail is read.
        FaultCase{"SeekFromTheEndFailsOnceThenSucceeds",
                  "x.omf",
                  Interchange(),
                  -1,
                  {},
                  {{1, true}},
                  "OMF",
                  512},
        FaultCase{"SeekFromTheEndAlwaysFails",
                  "x.omf",
                  Interchange(),
                  -1,
                  {},
                  {{1, true}, {3, true}},
                  "",
                  526},
        // A failed seek leaves the position alone, so the header still grows from its end.
        FaultCase{
            "FailedTailSeekThenPicture", "x.dat", Picture(), -1, {}, {{1, true}}, "PICT", 526}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

}  // namespace
