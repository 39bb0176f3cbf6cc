// The helpers common/ holds for the scan library, the records, the remote reader and the
// service: the keeper of a stream's head and tail, decimal numbers, UTF-8 and ASCII case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "ascii.h"
#include "decimal.h"
#include "fixtures.h"
#include "head_and_tail.h"
#include "utf8.h"

using fixtures::Bytes;

namespace {

// The keeper's one rule for reads, which the service's bodies take too: a read answers all it
// asks or fails. After a Skip (a head-and-tail body's middle, never sent) the tail is only what
// came after it, and nothing of the middle reads back.
TEST(HeadAndTail, ReadsAllOrNothingAndKeepsNoTailFromBeforeASkip) {
  fpcommon::HeadAndTail kept;
  const Bytes head(FORMATPROBE_MAX_HEAD_BYTES, 'h');
  kept.Append(head.data(), head.size());
  kept.Skip(1000);
  const Bytes tail(10, 't');
  kept.Append(tail.data(), tail.size());
  const long long size = static_cast<long long>(head.size()) + 1000 + 10;
  ASSERT_EQ(kept.Size(), static_cast<unsigned long long>(size));
  EXPECT_EQ(kept.TailLength(), 10u);
  unsigned char out[16];
  EXPECT_EQ(kept.ReadAt(size - 10, out, 10), 10);
  EXPECT_EQ(out[0], 't');
  EXPECT_EQ(kept.ReadAt(0, out, 16), 16);
  const struct {
    const char* what;
    long long offset;
    std::size_t count;
  } refused[] = {
      {"the head's last byte and the middle's first", static_cast<long long>(head.size()) - 1, 2},
      {"the middle", static_cast<long long>(head.size()) + 10, 1},
      {"the middle's last byte and the tail's first", size - 11, 2},
      {"across the end", size - 1, 2},
      {"past the end", size, 1},
      {"before the start", -1, 1},
  };
  for (const auto& r : refused) EXPECT_EQ(kept.ReadAt(r.offset, out, r.count), -1) << r.what;
  // Appended again after the skip, the head does not take bytes that are not its own.
  EXPECT_EQ(kept.HeadLength(), head.size());
  kept.Reset();
  const Bytes little(5, 'x');
  kept.Append(little.data(), little.size());
  kept.Skip(3);
  kept.Append(little.data(), little.size());
  EXPECT_EQ(kept.HeadLength(), 5u) << "a head with a hole after it grows no further";
  EXPECT_EQ(kept.ReadAt(5, out, 1), -1);
  EXPECT_EQ(kept.ReadAt(8, out, 5), 5);
}

// A payload whose decoding stopped at a limit is probed from its first bytes alone: the
// stream becomes its head, and its tail the head's last bytes, whether the head is full or not.
TEST(HeadAndTail, KeepsTheHeadOnlyAsAStreamOfItsOwn) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{FORMATPROBE_TAIL_BYTES + 3},
                           std::size_t{FORMATPROBE_MAX_HEAD_BYTES + 5000}}) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    fpcommon::HeadAndTail kept;
    kept.Append(bytes.data(), bytes.size());
    kept.KeepHeadOnly();
    const std::size_t head = std::min<std::size_t>(size, FORMATPROBE_MAX_HEAD_BYTES);
    SCOPED_TRACE(size);
    EXPECT_EQ(kept.Size(), head);
    EXPECT_EQ(kept.HeadLength(), head);
    const std::size_t tail = std::min<std::size_t>(head, FORMATPROBE_TAIL_BYTES);
    ASSERT_EQ(kept.TailLength(), tail);
    if (tail > 0) {
      EXPECT_EQ(0, std::memcmp(kept.Tail(), bytes.data() + head - tail, tail));
    }
    // The same as a stream of the head's bytes alone.
    fpcommon::HeadAndTail first;
    first.Append(bytes.data(), head);
    EXPECT_TRUE(kept == first);
  }
}

// Two keepers are equal when the kept streams are: the same size, head and tail.
TEST(HeadAndTail, EqualWhenSizeHeadAndTailAre) {
  Bytes bytes(FORMATPROBE_MAX_HEAD_BYTES + 3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
  const auto kept = [](const Bytes& b) {
    fpcommon::HeadAndTail k;
    k.Append(b.data(), b.size());
    return k;
  };
  const fpcommon::HeadAndTail before = kept(bytes);
  Bytes changed = bytes;
  changed[0] ^= 1;  // the head
  EXPECT_TRUE(before != kept(changed));
  changed = bytes;
  changed.back() ^= 1;  // the tail
  EXPECT_TRUE(before != kept(changed));
  changed = bytes;
  changed[FORMATPROBE_MAX_HEAD_BYTES + 10] ^= 1;  // neither: not kept
  EXPECT_TRUE(before == kept(changed));
  changed = bytes;
  changed.push_back(0);  // the size
  EXPECT_TRUE(before != kept(changed));
  fpcommon::HeadAndTail skipped = before;
  skipped.Skip(0);
  EXPECT_TRUE(before == skipped) << "skipping nothing changes nothing";
}

// Decimal numbers: digits only, as many as allowed, taken off the front or read whole.
TEST(Decimal, TakesDigitsOnlyAndNoMoreThanAllowed) {
  const struct {
    const char* text;
    std::size_t most;
    bool taken;
    unsigned long long value;
    const char* rest;
  } cases[] = {
      {"0", 19, true, 0, ""},
      {"123-456", 19, true, 123, "-456"},
      {"9999999999999999999", 19, true, 9999999999999999999ull, ""},
      {"99999999999999999999", 19, false, 0, "99999999999999999999"},
      {"123456789012345678", 18, true, 123456789012345678ull, ""},
      {"1234567890123456789", 18, false, 0, "1234567890123456789"},
      // Twenty digits only where asked for, and only up to the largest 64-bit value.
      {"18446744073709551615", 20, true, 18446744073709551615ull, ""},
      {"18446744073709551616", 20, false, 0, "18446744073709551616"},
      {"99999999999999999999", 20, false, 0, "99999999999999999999"},
      {"18446744073709551615", 25, true, 18446744073709551615ull, ""},
      {"100000000000000000000", 25, false, 0, "100000000000000000000"},
      {"", 19, false, 0, ""},
      {"-1", 19, false, 0, "-1"},
      {"+1", 19, false, 0, "+1"},
      {" 1", 19, false, 0, " 1"},
  };
  for (const auto& c : cases) {
    std::string_view text = c.text;
    unsigned long long value = 7;
    EXPECT_EQ(fpcommon::TakeDecimal(text, value, c.most), c.taken) << c.text;
    EXPECT_EQ(value, c.taken ? c.value : 7) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
  unsigned long long value = 0;
  EXPECT_TRUE(fpcommon::ParseDecimal("2048", value));
  EXPECT_EQ(value, 2048u);
  EXPECT_FALSE(fpcommon::ParseDecimal("2048 ", value));
  EXPECT_FALSE(fpcommon::ParseDecimal("20x48", value));
  EXPECT_EQ(value, 2048u) << "untouched when it is no number";
}

// Code points in UTF-8 at each length's edges; what is no code point becomes U+FFFD.
TEST(Utf8, AppendsEachCodePointAndReplacesWhatIsNone) {
  const struct {
    unsigned long code;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out;
    fpcommon::AppendUtf8(out, c.code);
    EXPECT_EQ(out, c.bytes) << std::hex << c.code;
    EXPECT_TRUE(fpcommon::IsValidUtf8(out)) << std::hex << c.code;
  }
}

TEST(Ascii, ComparesLettersWithoutCaseAndNothingElse) {
  EXPECT_TRUE(fpcommon::EqualsIgnoringCase("bytes", "BYTES"));
  EXPECT_TRUE(fpcommon::EqualsIgnoringCase("Content-Length", "content-length"));
  EXPECT_FALSE(fpcommon::EqualsIgnoringCase("bytes", "bytes "));
  EXPECT_FALSE(fpcommon::EqualsIgnoringCase("[", "{")) << "0x5B and 0x7B are no letters";
  EXPECT_FALSE(fpcommon::EqualsIgnoringCase("\xC3\xA9", "\xC3\x89")) << "only ASCII letters fold";
  EXPECT_TRUE(fpcommon::StartsWithIgnoringCase("HTTPS://example.org/", "https://"));
  EXPECT_TRUE(
      fpcommon::StartsWithIgnoringCase("Application/HTTP; msgtype=response", "application/http"));
  EXPECT_FALSE(fpcommon::StartsWithIgnoringCase("http:", "http://")) << "shorter than the prefix";
  EXPECT_FALSE(fpcommon::StartsWithIgnoringCase("ftp://h/", "http://"));
}

}  // namespace
