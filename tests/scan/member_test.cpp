// A member read as a stream: the bytes kept for the probe, the probe served from them, and the
// first bytes that mark a member as an archive of its own.
#include "member.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;

// Byte i is (i * 131 + 7) % 251, so the bytes start 7, 138, 18. Since 251 is prime, two offsets
// hold the same byte only when they lie a multiple of 251 apart. A read served from a slightly
// wrong offset therefore shows up as a mismatch.
Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>((i * 131 + 7) % 251);
  return bytes;
}

// The last piece is whatever remains: 23 bytes in chunks of 5 arrive as 5, 5, 5, 5 and 3. Empty
// input makes no Append call at all. The chunk must be above 0, or the loop would not advance.
void AppendInChunks(fpscan::StreamedBytes& stream, const Bytes& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    stream.Append(bytes.data() + at, std::min(chunk, bytes.size() - at));
  }
}

struct Shape {
  std::size_t length;
  std::size_t chunk;
};

class StreamedBytesShapes : public ::testing::TestWithParam<Shape> {};

// Every range a probe may ask for (within the head, or within the last 24 bytes) reads back as
// the stream held it; a range reaching into what was only counted, or past the end, fails.
TEST_P(StreamedBytesShapes, KeepTheHeadAndTheTail) {
  const Shape shape = GetParam();
  const Bytes bytes = Pattern(shape.length);
  fpscan::StreamedBytes stream;
  AppendInChunks(stream, bytes, shape.chunk);
  const long long size = static_cast<long long>(bytes.size());
  ASSERT_EQ(stream.Size(), size);
  const std::size_t head = std::min<std::size_t>(bytes.size(), FORMATPROBE_MAX_HEAD_BYTES);
  ASSERT_EQ(stream.HeadLength(), head);

  // An ASSERT in this lambda leaves only the lambda, so the ranges after a failed one are still
  // tried.
  const auto expectRange = [&](long long offset, std::size_t count) {
    // One byte more than asked for, preset to 0xEE, is the guard checked at the end. It also gives
    // a count of 0 a real buffer to point at.
    std::vector<unsigned char> out(count + 1, 0xEE);
    ASSERT_EQ(stream.ReadAt(offset, out.data(), count), static_cast<long long>(count))
        << "offset " << offset << " count " << count;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + count, bytes.begin() + offset))
        << "offset " << offset << " count " << count;
    EXPECT_EQ(out[count], 0xEE) << "wrote past the count";
  };
  expectRange(0, head);
  if (head > 0) expectRange(static_cast<long long>(head) - 1, 1);
  // These are bytes 512 to 525, a range inside the head that touches neither of its ends.
  if (head > 600) expectRange(512, 14);
  // A shorter stream would make the offset negative, which ReadAt has to refuse.
  if (size >= FORMATPROBE_TAIL_BYTES)
    expectRange(size - FORMATPROBE_TAIL_BYTES, FORMATPROBE_TAIL_BYTES);
  // Reading nothing exactly at the end succeeds with 0, while reading one byte there fails, as
  // checked next.
  expectRange(size, 0);

  unsigned char out[64];
  EXPECT_EQ(stream.ReadAt(size, out, 1), -1) << "past the end";
  EXPECT_EQ(stream.ReadAt(-1, out, 1), -1) << "before the start";
  EXPECT_EQ(stream.ReadAt(size - 1, out, 2), -1) << "across the end";
  const long long gapStart = static_cast<long long>(FORMATPROBE_MAX_HEAD_BYTES);
  const long long tailStart = size - FORMATPROBE_TAIL_BYTES;
  // Bytes are lost only when the tail begins after the head ends. With a head of 2048 and a tail
  // of 24, a length of 2072 leaves no gap, and 2073 leaves a single counted byte at offset 2048.
  if (tailStart > gapStart) {
    EXPECT_EQ(stream.ReadAt(gapStart, out, 1), -1) << "a byte that was only counted";
    // The second byte asked for is kept and the first is not; the whole read must fail rather than
    // return a part.
    EXPECT_EQ(stream.ReadAt(tailStart - 1, out, 2), -1) << "into the tail from before it";
  }

  stream.Reset();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.HeadLength(), 0u);
}

// The lengths sit on both sides of 24, 2048 and 2072 (2048 + 24), where the tail starts to fill,
// the head is full, and the two stop touching. The chunks range from single bytes to one piece
// larger than the whole stream.
const Shape kShapes[] = {
    {0, 1},    {1, 1},    {23, 5},      {24, 24},   {25, 1},        {2047, 100}, {2048, 2048},
    {2049, 1}, {2071, 7}, {2072, 4096}, {2073, 13}, {100000, 4096}, {100000, 1},
};

INSTANTIATE_TEST_SUITE_P(Lengths, StreamedBytesShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           // Both numbers go into the name because 100000 appears twice, and test
                           // names within a suite must differ.
                           return "Length" + std::to_string(info.param.length) + "InChunksOf" +
                                  std::to_string(info.param.chunk);
                         });

// Zeros appended as a hole read back as appended zeros would, at every length around the
// head's and the tail's ends, after a head that is empty, partly or wholly filled.
TEST(StreamedBytes, HolesReadAsZeros) {
  for (const std::size_t before : {0u, 100u, 2048u, 3000u}) {
    // The last hole is 3 GiB, 3221225472 bytes, more than a signed 32-bit count can hold.
    for (const unsigned long long hole :
         {0ull, 1ull, 24ull, 1000ull, 2047ull, 2048ull, 2100ull, 5000ull, 3ull << 30}) {
      const Bytes front = Pattern(before);
      fpscan::StreamedBytes holed;
      holed.Append(front.data(), front.size());
      holed.AppendZeros(hole);
      holed.Append("end", 3);
      const long long size = static_cast<long long>(before + hole + 3);
      ASSERT_EQ(holed.Size(), size) << before << " + " << hole;

      Bytes whole = front;
      // The reference copy cuts the hole to 8192 bytes so that 3 GiB is never allocated. That
      // figure must stay above the head's length, or the loop below would look for "end" where the
      // stream still holds zeros.
      const std::size_t kept = static_cast<std::size_t>(std::min<unsigned long long>(hole, 8192));
      whole.resize(before + kept, 0);  // as far as the head and tail can tell
      ASSERT_EQ(holed.HeadLength(), std::min<std::size_t>(size, FORMATPROBE_MAX_HEAD_BYTES));
      std::vector<unsigned char> out(FORMATPROBE_MAX_HEAD_BYTES);
      ASSERT_EQ(holed.ReadAt(0, out.data(), holed.HeadLength()),
                static_cast<long long>(holed.HeadLength()));
      for (std::size_t i = 0; i < holed.HeadLength(); ++i) {
        // Past the front and the hole come the letters of "end". With nothing before a hole of
        // 2047, offset 2047 is the 'e'.
        const unsigned char expected = i < whole.size() ? whole[i] : "end"[i - whole.size()];
        ASSERT_EQ(out[i], expected) << before << " + " << hole << " at " << i;
      }
      if (size >= FORMATPROBE_TAIL_BYTES) {
        ASSERT_EQ(holed.ReadAt(size - 24, out.data(), 24), 24);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 21, 3), "end");
        // The first 21 of the last 24 bytes stop just before "end", so each comes from the front
        // or the hole. With 100 bytes before a hole of 1, the size is 104 and the offsets run from
        // 80 to 100: 80 to 99 are front bytes, and 100 is the zero.
        for (int i = 0; i < 21; ++i) {
          const long long at = size - 24 + i;
          const unsigned char expected =
              at < static_cast<long long>(before) ? front[static_cast<std::size_t>(at)] : 0;
          ASSERT_EQ(out[i], expected) << before << " + " << hole << " at " << at;
        }
      }
    }
  }
}

// The answer through the kept bytes is the library's answer for the whole file in memory:
// every sample, and files whose answer needs bytes past the first read or the last 24 bytes.
struct ProbeCase {
  std::string label;
  std::string name;
  Bytes bytes;
};

std::vector<ProbeCase> ProbeCases() {
  std::vector<ProbeCase> cases;
  for (fixtures::Sample& sample : fixtures::Samples()) {
    cases.push_back({"Sample " + sample.fileName, sample.fileName, std::move(sample.bytes)});
  }
  Bytes omf = fixtures::Text("an OMF file whose signature is in its last 24 bytes");
  omf.resize(100000, 0);
  // The eight bytes go at offset 99976, the first of the last 24, far beyond anything the head
  // keeps.
  fixtures::Put(omf, omf.size() - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  cases.push_back({"OMF of 100000 bytes", "long.dat", omf});
  Bytes pict = fixtures::Zeros(600);
  // The opcode fills offsets 522 and 523, so the copy cut to 525 bytes below still holds it and
  // differs only in length.
  fixtures::Put(pict, 522, {0x11, 0x01});
  cases.push_back({"PICT opcode at 522", "picture.dat", pict});
  cases.push_back(
      {"PICT opcode in 525 bytes", "short.dat", Bytes(pict.begin(), pict.begin() + 525)});
  // Content and extension disagree here, so the name has to reach the probe along with the bytes.
  Bytes tiffAsPng = fixtures::Tiff();
  cases.push_back({"TIFF named png", "scan.png", tiffAsPng});
  cases.push_back({"Empty", "empty.tif", Bytes()});
  return cases;
}

class StreamedProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(StreamedProbe, AnswersAsTheWholeFileInMemory) {
  const ProbeCase& c = GetParam();
  formatprobe_result expected;
  // The expected answer is computed once from memory, and every chunk size is held to it. In the
  // largest chunks the 100000-byte case still takes two appends, 65536 and 34464 bytes.
  formatprobe_identify_memory(c.bytes.data(), c.bytes.size(), c.name.c_str(), &expected);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{512}, std::size_t{65536}}) {
    fpscan::StreamedBytes stream;
    AppendInChunks(stream, c.bytes, chunk);
    formatprobe_result got;
    EXPECT_EQ(stream.Probe(c.name.c_str(), &got), expected.status);
    EXPECT_EQ(got.status, expected.status) << "chunks of " << chunk;
    // The text is compared, not the pointers, and two null names count as equal.
    EXPECT_STREQ(got.name, expected.name) << "chunks of " << chunk;
    EXPECT_EQ(got.row, expected.row) << "chunks of " << chunk;
    EXPECT_EQ(got.by_extension, expected.by_extension) << "chunks of " << chunk;
    EXPECT_EQ(got.size, expected.size) << "chunks of " << chunk;
    EXPECT_EQ(got.error, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StreamedProbe, ::testing::ValuesIn(ProbeCases()),
                         [](const ::testing::TestParamInfo<ProbeCase>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

// The parameterised test only compares two answers with each other; this one pins the answer
// itself, so both going wrong alike would still be noticed.
TEST(StreamedProbe, NeedsTheTailForTheOmfRow) {
  // The case above holds only when the tail is kept: the same head without it answers else.
  Bytes omf = fixtures::Text("an OMF file whose signature is in its last 24 bytes");
  omf.resize(100000, 0);
  fixtures::Put(omf, omf.size() - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  fpscan::StreamedBytes stream;
  stream.Append(omf.data(), omf.size());
  formatprobe_result result;
  ASSERT_EQ(stream.Probe("long.dat", &result), FORMATPROBE_NAMED);
  EXPECT_STREQ(result.name, "OMF");
}

struct HeadCase {
  const char* label;
  // A std::string, because many heads contain NUL bytes. Those are built with an explicit length,
  // since a plain literal would end at its first NUL.
  std::string head;
  bool archive;
};

// The magic covers offsets 257 to 261, so it needs 262 bytes. Without the length check, replace
// would grow a 261-byte head to 262 and complete the magic that the cut case must lack.
std::string Ustar(std::size_t length) {
  std::string head(length, '\0');
  if (length >= 262) head.replace(257, 5, "ustar");
  return head;
}

class ArchiveHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ArchiveHeads, AreToldByTheirFirstBytes) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(fpscan::LooksLikeArchive(reinterpret_cast<const unsigned char*>(c.head.data()),
                                     c.head.size()),
            c.archive);
}

// The false entries are near misses: a mark cut by a byte, a block size of 0, text that merely
// starts with "PK". The Xz literal is split because the '7' after \xFD would otherwise be read as
// part of the hex escape.
const HeadCase kHeads[] = {
    {"Zip", std::string("PK\3\4\x14\0", 6), true},
    {"EmptyZip", std::string("PK\5\6\0\0", 6), true},
    {"SevenZip", std::string("7z\xBC\xAF\x27\x1C\0\4", 8), true},
    {"Ar", "!<arch>\nfile", true},
    {"CpioNewc", "070701000000", true},
    {"CpioOldAscii", "070707000000", true},
    {"CpioBinary", std::string("\xC7\x71\0\0", 4), true},
    {"Tar", Ustar(512), true},
    {"TarCutBeforeItsMagic", Ustar(261), false},
    {"Gzip", std::string("\x1F\x8B\x08\0", 4), true},
    {"Bzip2", "BZh91AY&SY", true},
    {"Bzip2WithoutBlockSize", "BZh0", false},
    {"Xz",
     std::string("\xFD"
                 "7zXZ\0\0",
                 7),
     true},
    {"Zstd", std::string("\x28\xB5\x2F\xFD\0", 5), true},
    {"Warc", "WARC/1.1\r\n", true},
    {"ZipMarkCutShort", "PK\3", false},
    {"Text", "PKZIP is a program", false},
    {"Nothing", "", false},
};

INSTANTIATE_TEST_SUITE_P(Heads, ArchiveHeads, ::testing::ValuesIn(kHeads),
                         [](const ::testing::TestParamInfo<HeadCase>& info) {
                           // The label is used unchanged as the test name, so it may hold only
                           // letters and digits and must be unique.
                           return std::string(info.param.label);
                         });

// No file the table names is taken for an archive.
TEST(ArchiveHeads, NoSampleLooksLikeAnArchive) {
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    EXPECT_FALSE(fpscan::LooksLikeArchive(sample.bytes.data(), sample.bytes.size()))
        << sample.fileName;
  }
}

}  // namespace
