// The byte-order readers and the chunk-tag finder.
#include "decode/byte_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

using formatprobe::FindTag;
using formatprobe::ReadFloat32;
using formatprobe::ReadFloat64;
using formatprobe::ReadU16;
using formatprobe::ReadU32;
using formatprobe::SwapIfBigEndian;

// Copies `bytes` to an odd address of an aligned buffer, so no reader may assume alignment.
struct Unaligned {
  alignas(8) unsigned char storage[16] = {};
  const unsigned char* at;
  Unaligned(std::initializer_list<unsigned char> bytes, int offset) {
    std::copy(bytes.begin(), bytes.end(), storage + offset);
    at = storage + offset;
  }
};

struct U32Case {
  unsigned char bytes[4];
  char sign;
  std::uint32_t value;
};

TEST(ByteOrder, ReadU32InTheSignsOrder) {
  const U32Case cases[] = {
      {{0x80, 0x2A, 0x5F, 0xD7}, '+', 0x802A5FD7u},
      {{0x80, 0x2A, 0x5F, 0xD7}, '-', 0xD75F2A80u},
      // Every sign other than '+' reads least significant byte first.
      {{0x80, 0x2A, 0x5F, 0xD7}, 'x', 0xD75F2A80u},
      {{0x80, 0x2A, 0x5F, 0xD7}, '\0', 0xD75F2A80u},
      {{0x00, 0x00, 0xE8, 0x80}, '+', 0xE880u},
      {{0x80, 0xE8, 0x00, 0x00}, '-', 0xE880u},
  };
  for (const U32Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sign '" << c.sign << "'");
    EXPECT_EQ(ReadU32(c.bytes, c.sign), c.value);
    for (int offset : {1, 3}) {
      const Unaligned odd({c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3]}, offset);
      EXPECT_EQ(ReadU32(odd.at, c.sign), c.value) << "at offset " << offset;
    }
  }
}

TEST(ByteOrder, ReadU16InTheSignsOrder) {
  const unsigned char bytes[] = {0x01, 0xDA};
  EXPECT_EQ(ReadU16(bytes, '-'), 0xDA01u);
  EXPECT_EQ(ReadU16(bytes, '+'), 0x01DAu);
  EXPECT_EQ(ReadU16(bytes, 'x'), 0xDA01u);
  EXPECT_EQ(ReadU16(bytes, ' '), 0xDA01u);
  const Unaligned odd({0xFF, 0x80}, 1);
  EXPECT_EQ(ReadU16(odd.at, '+'), 0xFF80u);
  EXPECT_EQ(ReadU16(odd.at, '-'), 0x80FFu);
}

TEST(ByteOrder, ReadFloat32IsMostSignificantFirst) {
  const unsigned char one[] = {0x3F, 0x80, 0x00, 0x00};
  EXPECT_EQ(ReadFloat32(one), 1.0f);
  const Unaligned minusTwo({0xC0, 0x00, 0x00, 0x00}, 3);
  EXPECT_EQ(ReadFloat32(minusTwo.at), -2.0f);
}

TEST(ByteOrder, ReadFloat64PutsTheFirstFourBytesInTheLowHalf) {
  const unsigned char one[] = {0x00, 0x00, 0x00, 0x00, 0x3F, 0xF0, 0x00, 0x00};
  EXPECT_EQ(ReadFloat64(one), 1.0);

  // Each half is assembled most significant byte first; p[0..3] is the low half.
  const Unaligned counting({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 1);
  const double value = ReadFloat64(counting.at);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  EXPECT_EQ(bits, 0x0506070801020304u);
}

TEST(ByteOrder, SwapIfBigEndianReversesForPlusOnly) {
  std::uint32_t value = 0x11223344u;
  SwapIfBigEndian(value, '+');
  EXPECT_EQ(value, 0x44332211u);
  for (char sign : {'-', 'x'}) {
    value = 0x11223344u;
    SwapIfBigEndian(value, sign);
    EXPECT_EQ(value, 0x11223344u) << "sign '" << sign << "'";
  }

  // Four characters held in memory compare, after the swap, with the same characters read
  // from a header most significant first (on this little-endian host).
  const unsigned char header[] = {'P', 'I', 'C', 'T'};
  std::uint32_t inMemory;
  std::memcpy(&inMemory, "PICT", 4);
  std::uint32_t swapped = inMemory;
  SwapIfBigEndian(swapped, '+');
  EXPECT_EQ(swapped, ReadU32(header, '+'));
  EXPECT_EQ(swapped, 0x50494354u);
  std::uint32_t kept = inMemory;
  SwapIfBigEndian(kept, '-');
  EXPECT_EQ(kept, inMemory);
}

struct TagCase {
  const char* what;
  std::vector<int> tagsAt;  // where "BMHD" is written into a 64-byte buffer
  int length;               // the length FindTag is given
  int found;                // the offset answered, or -1 for null
};

TEST(FindTag, SearchesEvenOffsetsWhereTheWholeTagFits) {
  const TagCase cases[] = {
      {"at the start", {0}, 4, 0},
      {"at offset 2", {2}, 12, 2},
      {"the first of two", {4, 8}, 64, 4},
      // 11 bytes: offsets 0, 2, 4 and 6 are checked, 8 would run past the end.
      {"last even offset of 11 bytes", {6}, 11, 6},
      {"one past the end of 11 bytes", {8}, 11, -1},
      // 12 bytes: offset 8 is the last checked; 9 is odd and runs past the end.
      {"last even offset of 12 bytes", {8}, 12, 8},
      {"partly beyond 12 bytes", {10}, 12, -1},
      {"at offset 9 of 12 bytes", {9}, 12, -1},
      {"at offset 7 of 11 bytes", {7}, 11, -1},
      {"odd offset only", {5}, 64, -1},
      {"odd offset before an even one", {3, 10}, 64, 10},
      {"odd offset in a long buffer", {33}, 64, -1},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buffer[64] = {};
    for (int at : c.tagsAt) std::memcpy(buffer + at, "BMHD", 4);
    const unsigned char* answer = FindTag(buffer, c.length, "BMHD");
    if (c.found < 0) {
      EXPECT_EQ(answer, nullptr);
    } else {
      EXPECT_EQ(answer, buffer + c.found);
    }
  }
}

TEST(FindTag, ALengthBelowFourReadsNothing) {
  // The bytes would match at offset 0 if they were read; a null buffer would crash.
  const unsigned char tag[] = {'B', 'M', 'H', 'D'};
  for (int length : {3, 1, 0, -1, -4, INT_MIN}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(FindTag(tag, length, "BMHD"), nullptr);
    EXPECT_EQ(FindTag(nullptr, length, "BMHD"), nullptr);
  }
  EXPECT_EQ(FindTag(tag, 4, "BMHD"), tag);
}

}  // namespace
