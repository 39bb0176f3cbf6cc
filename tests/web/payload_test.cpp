// What is kept of a payload for the probe: its first FORMATPROBE_MAX_HEAD_BYTES bytes, its last
// FORMATPROBE_TAIL_BYTES and its size, whatever pieces it came in.
#include "payload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "web_support.h"

namespace {

using namespace web_support;

TEST(KeptPayload, KeepsHeadTailAndSizeWhateverThePieces) {
  for (std::size_t size : {0, 1, 23, 24, 25, 2047, 2048, 2049, 10000}) {
    const Bytes bytes = SamplePayload(size, 5);
    for (std::size_t piece : {1, 3, 24, 25, 4096}) {
      fpcommon::HeadAndTail kept;
      for (std::size_t at = 0; at < size; at += piece) {
        kept.Append(bytes.data() + at, std::min(piece, size - at));
      }
      SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
      ASSERT_EQ(kept.Size(), size);
      const std::size_t head = std::min<std::size_t>(size, FORMATPROBE_MAX_HEAD_BYTES);
      ASSERT_EQ(kept.HeadLength(), head);
      EXPECT_EQ(0, std::memcmp(kept.Head(), bytes.data(), head));
      const std::size_t tail = std::min<std::size_t>(size, FORMATPROBE_TAIL_BYTES);
      ASSERT_EQ(kept.TailLength(), tail);
      EXPECT_EQ(0, std::memcmp(kept.Tail(), bytes.data() + size - tail, tail));
    }
  }
}

TEST(KeptPayload, DiffersWhenTheTailDoes) {
  Bytes bytes = SamplePayload(5000, 6);
  const fpcommon::HeadAndTail before = Kept(bytes);
  bytes[4990] ^= 1;
  EXPECT_FALSE(before == Kept(bytes));
  bytes[4990] ^= 1;
  bytes[3000] ^= 1;  // neither head nor tail: not kept
  EXPECT_TRUE(before == Kept(bytes));
}

}  // namespace
