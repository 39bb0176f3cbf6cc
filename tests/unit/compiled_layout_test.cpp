// Layouts compiled ahead of time store what UnpackRecord stores: for every layout the detectors
// use, and for layouts that exercise merged runs, skipped bytes, blanks, zero counts, both
// orders and the float letters, the record is the same byte for byte over varied sources, gaps
// untouched, and the record size is UnpackRecord's answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/unpack_record.h"

namespace {

using formatprobe::CompiledLayout;
using formatprobe::CompileLayout;
using formatprobe::UnpackCompiled;
using formatprobe::UnpackRecord;

// Both unpackers write into one of these. The 1024 bytes hold the largest record here,
// kWavefront's 740, and the alignment of 8 suits fields up to a double.
struct alignas(8) Record {
  unsigned char bytes[1024];
};

// Filled into both records before each unpacking, so a gap written by only one unpacker differs in
// the comparison.
constexpr unsigned char kSentinel = 0xEE;

// Both parameters need static storage to be template arguments. Taking the plan as one, rather
// than as a function argument, lets its members serve in the static_assert below and as the
// argument of UnpackCompiled.
template <const char* Layout, const CompiledLayout& Plan>
void ExpectSameAsUnpackRecord() {
  SCOPED_TRACE(Layout);
  static_assert(Plan.valid, "a layout UnpackRecord accepts");
  // The extra byte keeps the vector non-empty, and data() usable, even for a plan that reads no
  // source; UnpackRecord is still told the exact length.
  std::vector<unsigned char> source(static_cast<std::size_t>(Plan.sourceBytes) + 1);
  // The fixed seed makes each run repeat the same bytes, while the state carries over from round
  // to round so that the sources differ.
  std::uint32_t state = 0x9E3779B9u;
  for (int round = 0; round < 64; ++round) {
    for (unsigned char& byte : source) {
      state = state * 1664525u + 1013904223u;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      byte = static_cast<unsigned char>(state >> 24);
    }
    if (round == 1) std::memset(source.data(), 0xFF, source.size());  // NaN bit patterns
    Record interpreted;
    Record compiled;
    std::memset(&interpreted, kSentinel, sizeof interpreted);
    std::memset(&compiled, kSentinel, sizeof compiled);
    const int answer = UnpackRecord(Layout, source.data(), Plan.sourceBytes, interpreted.bytes,
                                    sizeof interpreted.bytes);
    UnpackCompiled<Plan>(source.data(), compiled);
    // A failed ASSERT leaves only this helper, so the layouts after it are still compared.
    ASSERT_EQ(answer, Plan.recordBytes);
    // Comparing bytes rather than values lets NaN fields match, and takes in the gaps and the
    // unused end of the record.
    ASSERT_EQ(std::memcmp(&interpreted, &compiled, sizeof compiled), 0) << "round " << round;
  }
}

// The detectors' layouts.
constexpr char kAlias[] = "+wwwww";
// The fields add up to 740 bytes, and each l falls on a multiple of four (offsets 140 and 736), so
// the record needs no gaps.
constexpr char kWavefront[] =
    "+wwwwwwwwwwwwwwb[16]b[24]b[24]b[24]b[24]lb[128]b[128]b[64]b[32]b[32]b[20]b[24]b[8]b[32]"
    "wb[12]b[32]wwwwwb[32]b[36]l";
constexpr char kTarga[] = "-BBBWWBwwwwBB";
constexpr char kBmpFile[] = "-BBLWWL";
constexpr char kBmpInfo[] = "-LLLWWLLLLLL";
constexpr char kBmpCore[] = "-LWWWW";
constexpr char kSunRaster[] = "+llllllll";
constexpr char kXWindows[] = "+L[25]";
// Others of the grammar.
constexpr char kDoubleAfterByte[] = "-BD";
constexpr char kFloatsThenByte[] = "+F[3]B";
constexpr char kSkipsBetweenBytes[] = "+B[3]P[2]B[4]p";
constexpr char kSkipsBeforeWord[] = "-PPW";
constexpr char kMixedCaseRuns[] = "-W[2]w[3]L[2]l";
constexpr char kBlanks[] = "- B\tW\r\nL ";
// The letter x is not in the table; its count of zero is what makes it acceptable here.
constexpr char kZeroCounts[] = "-b[]Lx[0]B";
constexpr char kCountEndsAtLetter[] = "+b[3L";
constexpr char kWordAfterOddBytes[] = "+BBBLW";

// A constexpr variable forces the layout to be compiled during the build and gives the plan the
// static storage a reference template argument needs.
#define COMPILED(name) constexpr CompiledLayout name##Plan = CompileLayout(name);
COMPILED(kAlias)
COMPILED(kWavefront)
COMPILED(kTarga)
COMPILED(kBmpFile)
COMPILED(kBmpInfo)
COMPILED(kBmpCore)
COMPILED(kSunRaster)
COMPILED(kXWindows)
COMPILED(kDoubleAfterByte)
COMPILED(kFloatsThenByte)
COMPILED(kSkipsBetweenBytes)
COMPILED(kSkipsBeforeWord)
COMPILED(kMixedCaseRuns)
COMPILED(kBlanks)
COMPILED(kZeroCounts)
COMPILED(kCountEndsAtLetter)
COMPILED(kWordAfterOddBytes)
#undef COMPILED

TEST(CompiledLayout, StoresWhatUnpackRecordStores) {
  // Nothing ties the two arguments together, so a new layout must be passed with its own plan.
  ExpectSameAsUnpackRecord<kAlias, kAliasPlan>();
  ExpectSameAsUnpackRecord<kWavefront, kWavefrontPlan>();
  ExpectSameAsUnpackRecord<kTarga, kTargaPlan>();
  ExpectSameAsUnpackRecord<kBmpFile, kBmpFilePlan>();
  ExpectSameAsUnpackRecord<kBmpInfo, kBmpInfoPlan>();
  ExpectSameAsUnpackRecord<kBmpCore, kBmpCorePlan>();
  ExpectSameAsUnpackRecord<kSunRaster, kSunRasterPlan>();
  ExpectSameAsUnpackRecord<kXWindows, kXWindowsPlan>();
  ExpectSameAsUnpackRecord<kDoubleAfterByte, kDoubleAfterBytePlan>();
  ExpectSameAsUnpackRecord<kFloatsThenByte, kFloatsThenBytePlan>();
  ExpectSameAsUnpackRecord<kSkipsBetweenBytes, kSkipsBetweenBytesPlan>();
  ExpectSameAsUnpackRecord<kSkipsBeforeWord, kSkipsBeforeWordPlan>();
  ExpectSameAsUnpackRecord<kMixedCaseRuns, kMixedCaseRunsPlan>();
  ExpectSameAsUnpackRecord<kBlanks, kBlanksPlan>();
  ExpectSameAsUnpackRecord<kZeroCounts, kZeroCountsPlan>();
  ExpectSameAsUnpackRecord<kCountEndsAtLetter, kCountEndsAtLetterPlan>();
  ExpectSameAsUnpackRecord<kWordAfterOddBytes, kWordAfterOddBytesPlan>();
}

// Runs of like fields merge only where they lie back to back on both sides.
TEST(CompiledLayout, MergesOnlyAdjacentRuns) {
  static_assert(kXWindowsPlan.runCount == 1 && kXWindowsPlan.runs[0].count == 25, "one run");
  static_assert(kMixedCaseRunsPlan.runCount == 2, "W and w merge, L and l merge");
  static_assert(kSkipsBetweenBytesPlan.runCount == 2, "a skip splits the bytes");
  // BBB ends at offset 3, so WW starts at 4; the next B takes 8, so wwww starts at 10. The last BB
  // follows directly but is of another width.
  static_assert(kTargaPlan.runCount == 5, "alignment gaps split BBB|WW|B|wwww|BB");
  static_assert(kWavefrontPlan.sourceBytes == 740 && kWavefrontPlan.recordBytes == 740, "RLA");
  // The checks above are settled when the file is compiled; at run time there is nothing left to
  // fail.
  SUCCEED();
}

// What UnpackRecord rejects does not compile into a plan.
TEST(CompiledLayout, RejectsWhatUnpackRecordRejects) {
  // A rejected layout still yields a plan, with valid false, which is why these can be asserted
  // instead of breaking the build.
  static_assert(!CompileLayout(" -B").valid, "no sign");
  static_assert(!CompileLayout("").valid, "empty");
  static_assert(!CompileLayout("-B x").valid, "a letter outside the table");
  static_assert(!CompileLayout("-f").valid, "lower-case float");
  static_assert(!CompileLayout("-b [2]").valid, "a blank before the bracket");
  static_assert(CompileLayout("-x[]B").valid, "a zero count skips any letter");
  static_assert(CompileLayout("-").valid && CompileLayout("-").recordBytes == 0, "sign alone");
  SUCCEED();
}

}  // namespace
