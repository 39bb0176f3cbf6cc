// The two pieces of an answer the remote reader reads itself: Content-Range values and listing
// pages, including the malformed ones a server may send.
#include "parse.h"

#include <gtest/gtest.h>

#include <string>

#include "test_names.h"

namespace {

using formatprobe::remote::ContentRange;
using formatprobe::remote::ListingPage;
using formatprobe::remote::ParseContentRange;
using formatprobe::remote::ParseListingPage;
using formatprobe::remote::PercentEncode;

// One Content-Range value and the parse expected of it. With valid false the other numbers are
// placeholders, since the test body returns before comparing them.
struct RangeCase {
  std::string label;
  std::string value;
  bool valid;
  bool satisfied;
  long long first, last, size;
};

class ContentRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRangeTest, ParsesAsTheValueSays) {
  const RangeCase& c = GetParam();
  const ContentRange range = ParseContentRange(c.value);
  // Fatal, so a wrong verdict ends the case here and the fields of a parse that went the wrong way
  // are not compared as well.
  ASSERT_EQ(range.valid, c.valid) << c.value;
  if (!c.valid) return;
  EXPECT_EQ(range.satisfied, c.satisfied);
  EXPECT_EQ(range.first, c.first);
  EXPECT_EQ(range.last, c.last);
  EXPECT_EQ(range.size, c.size);
}

// The rejected rows sit close to accepted ones. Byte positions start at 0, so "0-99/100" ends on
// the last byte, while "0-10/10" names an eleventh byte of ten. The overlong size is above
// 9223372036854775807, the most a 64-bit signed integer holds, and has to be refused rather than
// wrapped or clamped.
INSTANTIATE_TEST_SUITE_P(
    Values, ContentRangeTest,
    ::testing::Values(RangeCase{"head", "bytes 0-2047/5000", true, true, 0, 2047, 5000},
                      RangeCase{"whole small object", "bytes 0-99/100", true, true, 0, 99, 100},
                      RangeCase{"tail", "bytes 4976-4999/5000", true, true, 4976, 4999, 5000},
                      RangeCase{"unknown size", "bytes 0-2047/*", true, true, 0, 2047, -1},
                      RangeCase{"unsatisfied empty", "bytes */0", true, false, -1, -1, 0},
                      RangeCase{"unsatisfied sized", "bytes */5000", true, false, -1, -1, 5000},
                      RangeCase{"case and spaces", "  BYTES  0-1/2 ", true, true, 0, 1, 2},
                      RangeCase{"largest sizes", "bytes 0-0/999999999999999999", true, true, 0, 0,
                                999999999999999999LL},
                      RangeCase{"empty", "", false, false, 0, 0, 0},
                      RangeCase{"other unit", "items 0-1/2", false, false, 0, 0, 0},
                      RangeCase{"no space after unit", "bytes0-1/2", false, false, 0, 0, 0},
                      RangeCase{"last before first", "bytes 5-4/10", false, false, 0, 0, 0},
                      RangeCase{"last past size", "bytes 0-10/10", false, false, 0, 0, 0},
                      RangeCase{"nothing known", "bytes */*", false, false, 0, 0, 0},
                      RangeCase{"negative first", "bytes -5-4/10", false, false, 0, 0, 0},
                      RangeCase{"suffix form", "bytes -24/100", false, false, 0, 0, 0},
                      RangeCase{"no size", "bytes 0-1", false, false, 0, 0, 0},
                      RangeCase{"trailing text", "bytes 0-1/2 x", false, false, 0, 0, 0},
                      RangeCase{"two ranges", "bytes 0-1/2, 3-4/5", false, false, 0, 0, 0},
                      RangeCase{"number too long", "bytes 0-1/9999999999999999999", false, false, 0,
                                0, 0},
                      RangeCase{"hex digits", "bytes 0x0-1/2", false, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
      // Labels contain spaces, which googletest does not accept in a test name. The converted
      // names must also stay distinct within the suite, so give each new row its own label.
      return test_names::FromLabel(info.param.label);
    });

TEST(ListingPageTest, ReadsKeysSizesAndTheContinuation) {
  const ListingPage page = ParseListingPage(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>dir/</Prefix><KeyCount>3</KeyCount><MaxKeys>3</MaxKeys>"
      "<IsTruncated>true</IsTruncated>"
      "<Contents><Key>dir/a.tif</Key><LastModified>x</LastModified><Size>12</Size></Contents>"
      "<Contents>\n  <Key>dir/R&amp;D &lt;1&gt; &#233;&#x4E2D;.png</Key>\n  <Size> 7 </Size>"
      "<Owner><ID>o</ID></Owner></Contents>"
      "<Contents><Size>1</Size></Contents>"
      "<Contents><Key><![CDATA[dir/<raw>&amp;]]></Key><Size>x</Size></Contents>"
      "<NextContinuationToken>1/a+b=&amp;</NextContinuationToken>"
      "</ListBucketResult>");
  ASSERT_TRUE(page.valid);
  // Fatal because the checks below index entries 0 to 2.
  ASSERT_EQ(page.objects.size(), 3u);  // the Contents without a Key is dropped
  EXPECT_EQ(page.objects[0].key, "dir/a.tif");
  EXPECT_EQ(page.objects[0].size, 12);
  // Character references become UTF-8: decimal 233 is U+00E9, bytes C3 A9, and hex 4E2D is U+4E2D,
  // bytes E4 B8 AD.
  EXPECT_EQ(page.objects[1].key, "dir/R&D <1> \xC3\xA9\xE4\xB8\xAD.png");
  // The spaces around the number in the Size element are ignored.
  EXPECT_EQ(page.objects[1].size, 7);
  // CDATA is literal text, so its "&amp;" stays five characters instead of becoming "&".
  EXPECT_EQ(page.objects[2].key, "dir/<raw>&amp;");
  // An unreadable Size costs only the size: the entry keeps its key and reports -1.
  EXPECT_EQ(page.objects[2].size, -1);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_token, "1/a+b=&");
}

TEST(ListingPageTest, LastPageEmptyPageAndErrors) {
  const ListingPage last = ParseListingPage(
      "<ListBucketResult><IsTruncated>false</IsTruncated>"
      "<Contents><Key>k</Key><Size>0</Size></Contents></ListBucketResult>");
  ASSERT_TRUE(last.valid);
  EXPECT_FALSE(last.truncated);
  EXPECT_EQ(last.objects.size(), 1u);
  EXPECT_TRUE(last.next_token.empty());

  const ListingPage empty = ParseListingPage("<ListBucketResult/>");
  // A listing without entries is a valid answer, distinct from a failed parse, which also has no
  // objects.
  EXPECT_TRUE(empty.valid);
  EXPECT_TRUE(empty.objects.empty());
  EXPECT_FALSE(empty.truncated);

  const ListingPage error = ParseListingPage(
      "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code>"
      "<Message>The bucket does not exist</Message></Error>");
  // An error document is well-formed XML but no listing, so valid is false while the code and
  // message are still filled in.
  EXPECT_FALSE(error.valid);
  EXPECT_EQ(error.error_code, "NoSuchBucket");
  EXPECT_EQ(error.error_message, "The bucket does not exist");

  // Cut off, or not XML at all: nothing is made up.
  for (const char* broken : {"", "<ListBucketResult><Contents><Key>a</Key>", "<html>nope</html>",
                             "<ListBucketResultX></ListBucketResultX>", "<<<>>>&&&;"}) {
    const ListingPage page = ParseListingPage(broken);
    EXPECT_FALSE(page.valid) << broken;
    // In the cut-off listing the Key "a" is already complete, yet it must not be returned, or a
    // partial page would pass for a short one.
    EXPECT_TRUE(page.objects.empty()) << broken;
  }

  // A reference that is not one stays as it is.
  const ListingPage odd = ParseListingPage(
      "<ListBucketResult><Contents><Key>a&b;&#0;&#xD800;&unknown;</Key></Contents>"
      "</ListBucketResult>");
  ASSERT_EQ(odd.objects.size(), 1u);
  // Neither "b" nor "unknown" is an entity XML predefines, 0 is not an XML character, and D800 is
  // a surrogate with no UTF-8 form.
  EXPECT_EQ(odd.objects[0].key, "a&b;&#0;&#xD800;&unknown;");
}

TEST(PercentEncodeTest, KeysAndQueryValues) {
  // With true, slashes survive as path separators. A space becomes %20, not "+", and a non-ASCII
  // character is escaped byte by byte, so U+00E9 gives %C3%A9.
  EXPECT_EQ(PercentEncode("dir/a b+c&d=é~._-", true), "dir/a%20b%2Bc%26d%3D%C3%A9~._-");
  // With false the slash is escaped too, as a value inside a query needs.
  EXPECT_EQ(PercentEncode("dir/a", false), "dir%2Fa");
  EXPECT_EQ(PercentEncode("", true), "");
}

}  // namespace
