// The layout-string unpacker: where each field lands, what the answer counts, where a layout
// stops, and that neither buffer is touched outside its given length.
#include "decode/unpack_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using formatprobe::LayoutRecordSize;
using formatprobe::UnpackRecord;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char kSentinel = 0xEE;

// The source every case reads: byte i holds i modulo 256.
Bytes Pattern(std::size_t first, std::size_t count) {
  Bytes b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

// Expected destination bytes, pieced together: stored values in this machine's own order, and
// gaps the unpacker must leave alone.
template <typename T>
Bytes Native(T value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}
Bytes U8(unsigned v) { return {static_cast<unsigned char>(v)}; }
Bytes U16(std::uint16_t v) { return Native(v); }
Bytes U32(std::uint32_t v) { return Native(v); }
Bytes U64(std::uint64_t v) { return Native(v); }
Bytes Gap(std::size_t n) { return Bytes(n, kSentinel); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Values of `count` 32-bit fields read most significant byte first from the pattern at `first`.
Bytes BigEndianWords(std::uint32_t first, int count) {
  Bytes all;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t b = first + 4 * static_cast<std::uint32_t>(i);
    all = Cat({all, U32((b & 0xFF) << 24 | ((b + 1) & 0xFF) << 16 | ((b + 2) & 0xFF) << 8 |
                        ((b + 3) & 0xFF))});
  }
  return all;
}

struct UnpackCase {
  const char* name;
  std::string layout;
  int sourceLength;  // the pattern's first bytes, in a heap buffer of exactly this size
  int offset;        // of the destination from an 8-aligned buffer
  int capacity;
  int answer;
  Bytes stored;  // the destination from its start; every byte after these stays untouched
};

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackRecordTable : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackRecordTable, StoresTheFieldsAndAnswersTheSpan) {
  const UnpackCase& c = GetParam();
  const Bytes source = Pattern(0, static_cast<std::size_t>(std::max(c.sourceLength, 0)));
  const std::size_t total = static_cast<std::size_t>(c.offset + std::max(c.capacity, 0)) + 16;
  std::vector<std::uint64_t> words((total + 7) / 8);  // 8-aligned
  unsigned char* buffer = reinterpret_cast<unsigned char*>(words.data());
  std::memset(buffer, kSentinel, words.size() * 8);

  EXPECT_EQ(
      UnpackRecord(c.layout.c_str(), source.data(), c.sourceLength, buffer + c.offset, c.capacity),
      c.answer);

  Bytes expected = Gap(static_cast<std::size_t>(c.offset));
  expected = Cat({expected, c.stored});
  expected.resize(words.size() * 8, kSentinel);
  const Bytes actual(buffer, buffer + words.size() * 8);
  EXPECT_EQ(actual, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UnpackRecordTable,
    ::testing::Values(
        // Natural alignment: the BMP file header and the TARGA header.
        UnpackCase{"BmpFileHeader", "-BBLWWL", 14, 0, 16, 16,
                   Cat({U8(0), U8(1), Gap(2), U32(0x05040302), U16(0x0706), U16(0x0908),
                        U32(0x0D0C0B0A)})},
        UnpackCase{"TargaHeader", "-BBBWWBwwwwBB", 18, 0, 20, 20,
                   Cat({U8(0), U8(1), U8(2), Gap(1), U16(0x0403), U16(0x0605), U8(7), Gap(1),
                        U16(0x0908), U16(0x0B0A), U16(0x0D0C), U16(0x0F0E), U8(16), U8(17)})},
        UnpackCase{"RepeatedWordsMostSignificantFirst", "+L[25]", 100, 0, 100, 100,
                   BigEndianWords(0, 25)},
        // The sign decides the order of W and L; upper and lower case read alike.
        UnpackCase{"PlusOrder", "+WL", 6, 0, 8, 8, Cat({U16(0x0001), Gap(2), U32(0x02030405)})},
        UnpackCase{"MinusOrder", "-WL", 6, 0, 8, 8, Cat({U16(0x0100), Gap(2), U32(0x05040302)})},
        UnpackCase{"LowerCaseLetters", "+wlbp", 8, 0, 9, 9,
                   Cat({U16(0x0001), Gap(2), U32(0x02030405), U8(6)})},
        // Float letters have fixed orders, whatever the sign.
        UnpackCase{"FloatMinus", "-F", 4, 0, 4, 4, U32(0x00010203)},
        UnpackCase{"FloatPlus", "+F", 4, 0, 4, 4, U32(0x00010203)},
        UnpackCase{"DoubleHalves", "-BD", 9, 0, 16, 16,
                   Cat({U8(0), Gap(7), U64(0x0506070801020304)})},
        UnpackCase{"LowerCaseFloatIsAnError", "-f", 4, 0, 4, 0, {}},
        UnpackCase{"LowerCaseDoubleIsAnError", "-d", 8, 0, 8, 0, {}},
        // The answer ends at the last field, not at the widest alignment.
        UnpackCase{"SpanIsNotRoundedUp", "-LB", 5, 0, 8, 5, Cat({U32(0x03020100), U8(4)})},
        // Alignment is by address.
        UnpackCase{"AlignedByAddress", "-L", 4, 1, 8, 7, Cat({Gap(3), U32(0x03020100)})},
        UnpackCase{"AlignedByAddressEight", "-D", 8, 4, 12, 12,
                   Cat({Gap(4), U64(0x0405060700010203)})},
        // Signs.
        UnpackCase{"LeadingSpace", " -B", 1, 0, 1, 0, {}},
        UnpackCase{"NoSign", "B", 1, 0, 1, 0, {}}, UnpackCase{"EmptyLayout", "", 0, 0, 0, 0, {}},
        UnpackCase{"SignAlone", "-", 0, 0, 0, 0, {}},
        // Letters outside the table end the work; what was stored stays stored.
        UnpackCase{"UnknownLetterAfterAField", "-B x", 2, 0, 2, 0, U8(0)},
        UnpackCase{"UnknownLetterAfterARun", "-Bb[2x", 4, 0, 4, 0, Pattern(0, 3)},
        UnpackCase{"BlankBeforeBracket", "-b [2]", 3, 0, 3, 0, U8(0)},
        UnpackCase{"CountEndsAtALetter", "-b[12a]", 13, 0, 13, 0, Pattern(0, 12)},
        UnpackCase{"CountEndsAtABlankThenBracket", "-b[2 ]", 3, 0, 3, 0, Pattern(0, 2)},
        UnpackCase{"CountEndsAtAHighByte", "-b[2\xB2]", 3, 0, 3, 0, Pattern(0, 2)},
        UnpackCase{"VerticalTabIsALetter", "-B\vB", 2, 0, 2, 0, U8(0)},
        UnpackCase{"FormFeedIsALetter", "-B\fB", 2, 0, 2, 0, U8(0)},
        // Blanks between fields and after the last one are skipped.
        UnpackCase{"BlanksBetweenFields", "- B\tW", 3, 0, 4, 4, Cat({U8(0), Gap(1), U16(0x0201)})},
        UnpackCase{"TrailingBlanks", "-B \t\r\n", 1, 0, 1, 1, U8(0)},
        // Zero counts skip a field whatever its letter; P skips source bytes.
        UnpackCase{"ZeroCountByteThenWord", "-b[]L", 4, 0, 4, 4, U32(0x03020100)},
        UnpackCase{"ZeroCountUnknownLetter", "-x[]B", 1, 0, 1, 1, U8(0)},
        UnpackCase{"OnlyZeroCounts", "-b[]x[0]L[00]", 0, 0, 0, 0, {}},
        UnpackCase{"OnlySkips", "-PPp", 3, 0, 4, 0, {}},
        UnpackCase{"SkipsThenWord", "-PPW", 4, 0, 2, 2, U16(0x0302)},
        UnpackCase{"OpenBracketWithDigits", "-b[3", 3, 0, 3, 3, Pattern(0, 3)},
        UnpackCase{"OpenBracketAlone", "-b[", 1, 0, 1, 0, {}},
        UnpackCase{"CountWrapsToZero", "-b[65536]B", 1, 0, 1, 1, U8(0)},
        UnpackCase{"CountWrapsToOne", "-b[65537]", 1, 0, 1, 1, U8(0)},
        UnpackCase{"LargestCount", "-b[65535]", 65535, 0, 65535, 65535, Pattern(0, 65535)},
        // Past the source or the destination: the field that does not fit ends the work.
        UnpackCase{"WordPastTheSource", "-BBLWWL", 13, 0, 16, 0,
                   Cat({U8(0), U8(1), Gap(2), U32(0x05040302), U16(0x0706), U16(0x0908)})},
        UnpackCase{"WordPastTheDestination", "-BBLWWL", 14, 0, 15, 0,
                   Cat({U8(0), U8(1), Gap(2), U32(0x05040302), U16(0x0706), U16(0x0908)})},
        UnpackCase{"AlignmentPastTheDestination", "-BL", 5, 0, 7, 0, U8(0)},
        UnpackCase{"MisalignedPastTheDestination", "-L", 4, 1, 6, 0, {}},
        UnpackCase{"ByteRunPastTheSource", "-b[5]", 3, 0, 8, 0, Pattern(0, 3)},
        UnpackCase{"ByteRunPastTheDestination", "-b[5]", 8, 0, 2, 0, Pattern(0, 2)},
        UnpackCase{"SkipPastTheSource", "-BP", 1, 0, 1, 0, U8(0)},
        UnpackCase{"SkipWithinTheSource", "-BP", 2, 0, 1, 1, U8(0)},
        UnpackCase{"NegativeLengths", "-B", -1, 0, -1, 0, {}}),
    [](const ::testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

// The layouts the detectors use, with the source bytes they consume, the record they fill and
// the size of their last field.
struct SystemLayout {
  const char* layout;
  int sourceBytes;
  int recordBytes;
  int lastFieldBytes;
};
constexpr SystemLayout kSystemLayouts[] = {
    {"+wwwww", 10, 10, 2},
    {"+wwwwwwwwwwwwwwb[16]b[24]b[24]b[24]b[24]lb[128]b[128]b[64]b[32]b[32]b[20]b[24]b[8]b[32]"
     "wb[12]b[32]wwwwwb[32]b[36]l",
     740, 740, 4},
    {"-BBBWWBwwwwBB", 18, 20, 1},
    {"-BBLWWL", 14, 16, 4},
    {"-LLLWWLLLLLL", 40, 40, 4},
    {"-LWWWW", 12, 12, 2},
    {"+llllllll", 32, 32, 4},
    {"+L[25]", 100, 100, 4},
};

constexpr bool RecordSizesAgree() {
  for (const SystemLayout& l : kSystemLayouts) {
    if (LayoutRecordSize(l.layout) != l.recordBytes) return false;
  }
  return true;
}
static_assert(RecordSizesAgree(), "record sizes of the detectors' layouts");

TEST(UnpackRecordSystemLayouts, FitTheirBuffersExactlyAndNotOneByteLess) {
  for (const SystemLayout& l : kSystemLayouts) {
    SCOPED_TRACE(l.layout);
    const std::size_t record = static_cast<std::size_t>(l.recordBytes);
    const std::size_t last = static_cast<std::size_t>(l.lastFieldBytes);
    const Bytes source = Pattern(1, static_cast<std::size_t>(l.sourceBytes));

    // Exactly sized heap buffers: an access outside either one is a sanitizer error.
    Bytes full(record, kSentinel);
    ASSERT_EQ(UnpackRecord(l.layout, source.data(), l.sourceBytes, full.data(), l.recordBytes),
              l.recordBytes);
    EXPECT_EQ(LayoutRecordSize(l.layout), l.recordBytes);
    // All but the last field, as the complete unpack stored them.
    Bytes withoutLast = full;
    std::fill(withoutLast.end() - static_cast<std::ptrdiff_t>(last), withoutLast.end(), kSentinel);

    const Bytes shortSource(source.begin(), source.end() - 1);
    Bytes fromShortSource(record, kSentinel);
    EXPECT_EQ(UnpackRecord(l.layout, shortSource.data(), l.sourceBytes - 1, fromShortSource.data(),
                           l.recordBytes),
              0);
    EXPECT_EQ(fromShortSource, withoutLast);

    Bytes shortDestination(record - 1, kSentinel);
    EXPECT_EQ(UnpackRecord(l.layout, source.data(), l.sourceBytes, shortDestination.data(),
                           l.recordBytes - 1),
              0);
    EXPECT_EQ(shortDestination, Bytes(withoutLast.begin(), withoutLast.end() - 1));
  }
}

TEST(UnpackRecordSystemLayouts, RecordSizeAgreesWithTheUnpackerElsewhere) {
  const char* const layouts[] = {"-LB",       "-BD",     "-b[]L", "-PPW",  "-x[]B",
                                 "-B x",      "*B",      "-",     "-PPP",  "-b[3",
                                 "-b[65536]", "-BWBLBD", "+F[3]", "-B\vB", "-f"};
  const Bytes source = Pattern(0, 64);
  for (const char* layout : layouts) {
    SCOPED_TRACE(layout);
    std::vector<std::uint64_t> destination(8);
    EXPECT_EQ(LayoutRecordSize(layout),
              UnpackRecord(layout, source.data(), 64, destination.data(), 64));
  }
}

// The detectors unpack through layouts compiled ahead of time; for every layout they use (and a
// few that exercise the other letters), the compiled record is what the unpacker stores.
#define COMPILED_PLAN(plan, layout) \
  constexpr formatprobe::CompiledLayout plan = formatprobe::CompileLayout(layout)
COMPILED_PLAN(kAliasPlan, kSystemLayouts[0].layout);
COMPILED_PLAN(kWavefrontPlan, kSystemLayouts[1].layout);
COMPILED_PLAN(kTargaPlan, kSystemLayouts[2].layout);
COMPILED_PLAN(kBmpFilePlan, kSystemLayouts[3].layout);
COMPILED_PLAN(kBmpInfoPlan, kSystemLayouts[4].layout);
COMPILED_PLAN(kBmpCorePlan, kSystemLayouts[5].layout);
COMPILED_PLAN(kSunRasterPlan, kSystemLayouts[6].layout);
COMPILED_PLAN(kXWindowsPlan, kSystemLayouts[7].layout);
constexpr char kMixedLayout[] = "-BDbFwPWlL[2]p";
COMPILED_PLAN(kMixedPlan, kMixedLayout);
constexpr char kMergedLayout[] = "+bBb[3]wW[2]lL";
COMPILED_PLAN(kMergedPlan, kMergedLayout);
#undef COMPILED_PLAN

template <const formatprobe::CompiledLayout& Plan>
void ExpectCompiledAsInterpreted(const char* layout) {
  SCOPED_TRACE(layout);
  const Bytes source = Pattern(1, static_cast<std::size_t>(Plan.sourceBytes));  // exactly sized
  const std::size_t size = static_cast<std::size_t>(Plan.recordBytes);

  struct alignas(8) Record {
    unsigned char bytes[Plan.recordBytes];
  } record;
  std::memset(&record, kSentinel, sizeof record);
  formatprobe::UnpackCompiled<Plan>(source.data(), record);

  std::vector<std::uint64_t> words((size + 7) / 8);
  std::memset(words.data(), kSentinel, words.size() * 8);
  ASSERT_EQ(UnpackRecord(layout, source.data(), Plan.sourceBytes, words.data(), Plan.recordBytes),
            Plan.recordBytes);
  const unsigned char* interpreted = reinterpret_cast<const unsigned char*>(words.data());
  EXPECT_EQ(Bytes(record.bytes, record.bytes + size), Bytes(interpreted, interpreted + size));
  EXPECT_EQ(Plan.recordBytes, LayoutRecordSize(layout));
}

TEST(UnpackCompiledLayouts, StoreWhatTheUnpackerStores) {
  ExpectCompiledAsInterpreted<kAliasPlan>(kSystemLayouts[0].layout);
  ExpectCompiledAsInterpreted<kWavefrontPlan>(kSystemLayouts[1].layout);
  ExpectCompiledAsInterpreted<kTargaPlan>(kSystemLayouts[2].layout);
  ExpectCompiledAsInterpreted<kBmpFilePlan>(kSystemLayouts[3].layout);
  ExpectCompiledAsInterpreted<kBmpInfoPlan>(kSystemLayouts[4].layout);
  ExpectCompiledAsInterpreted<kBmpCorePlan>(kSystemLayouts[5].layout);
  ExpectCompiledAsInterpreted<kSunRasterPlan>(kSystemLayouts[6].layout);
  ExpectCompiledAsInterpreted<kXWindowsPlan>(kSystemLayouts[7].layout);
  ExpectCompiledAsInterpreted<kMixedPlan>(kMixedLayout);
  ExpectCompiledAsInterpreted<kMergedPlan>(kMergedLayout);
  // The source bytes each detector hands over.
  for (const auto& [plan, layout] : {std::pair{&kAliasPlan, &kSystemLayouts[0]},
                                     {&kWavefrontPlan, &kSystemLayouts[1]},
                                     {&kTargaPlan, &kSystemLayouts[2]},
                                     {&kBmpFilePlan, &kSystemLayouts[3]},
                                     {&kBmpInfoPlan, &kSystemLayouts[4]},
                                     {&kBmpCorePlan, &kSystemLayouts[5]},
                                     {&kSunRasterPlan, &kSystemLayouts[6]},
                                     {&kXWindowsPlan, &kSystemLayouts[7]}}) {
    EXPECT_EQ(plan->sourceBytes, layout->sourceBytes) << layout->layout;
  }
}

}  // namespace
