// The gzip reader over streams cut short, fed in pieces of many sizes: what it hands on before
// the cut, and the error it ends with, do not depend on how the compressed bytes came. Zeros
// compress about a thousand to one, so that a piece of a few hundred bytes decodes to more than
// the reader hands on at once; where such a piece is used up just as the output is full, zlib
// still holds decoded bytes, which are to be asked for before the end of the input is taken for
// the cut.
#include "gunzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_names.h"
#include "web_support.h"

namespace {

using namespace web_support;

struct Read {
  Bytes out;
  std::string error;
};

Read ReadAll(const Bytes& compressed, std::size_t piece) {
  web::MemorySource source(compressed.data(), compressed.size(), piece);
  web::GunzipSource plain(source);
  Read read;
  const unsigned char* data;
  long long length;
  while ((length = plain.Next(&data)) > 0) read.out.insert(read.out.end(), data, data + length);
  if (length < 0) read.error = plain.Error();
  return read;
}

constexpr std::size_t kZeros = 1 << 20;

struct CutStream {
  std::string label;
  Bytes compressed;
  bool cut;
};

std::vector<CutStream> CutStreams() {
  const Bytes whole = GzipWithZlib(Bytes(kZeros, 0));
  const Bytes two = Concat({GzipWithZlib(SamplePayload(30000, 3)), whole});
  return {
      {"whole", whole, false},
      {"cut in the header", Cut(whole, 0, 5), true},
      {"cut in the middle", Cut(whole, 0, whole.size() / 2), true},
      {"cut in the trailer", Cut(whole, 0, whole.size() - 3), true},
      {"cut in a second member", Cut(two, 0, two.size() - whole.size() / 3), true},
  };
}

class GzipCuts : public ::testing::TestWithParam<CutStream> {};

TEST_P(GzipCuts, GiveTheSameBytesAndErrorInAnyPieces) {
  const CutStream& c = GetParam();
  const Read once = ReadAll(c.compressed, c.compressed.size() + 1);
  if (c.cut) {
    EXPECT_NE(once.error.find("truncated gzip member"), std::string::npos) << once.error;
  } else {
    EXPECT_EQ(once.error, "");
    EXPECT_EQ(once.out, Bytes(kZeros, 0));
  }
  // Every size from a piece that decodes to about one output's worth on, and a few small ones.
  std::vector<std::size_t> pieces = {1, 2, 7};
  for (std::size_t piece = 120; piece <= 700; ++piece) pieces.push_back(piece);
  for (const std::size_t piece : pieces) {
    const Read read = ReadAll(c.compressed, piece);
    ASSERT_EQ(read.out.size(), once.out.size()) << "in pieces of " << piece;
    ASSERT_TRUE(read.out == once.out) << "in pieces of " << piece;
    ASSERT_EQ(read.error, once.error) << "in pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, GzipCuts, ::testing::ValuesIn(CutStreams()),
                         [](const ::testing::TestParamInfo<CutStream>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

// A cut says where the data ends, in bytes of the compressed stream as the user counts them,
// and which member it cut: read as "cut at byte 0" it would send a user to the wrong place.
TEST(GzipCut, SaysWhereTheDataEndsAndWhichMemberItCut) {
  const Bytes first = GzipWithZlib(SamplePayload(200000, 3));
  ASSERT_GT(first.size(), 10000u) << "the payload must not compress below the cut";
  EXPECT_EQ(ReadAll(Cut(first, 0, 10000), 4096).error,
            "a truncated gzip member: the compressed data ends after 10000 bytes, inside the "
            "member that begins at byte 0");
  const Bytes two = Concat({first, GzipWithZlib(SamplePayload(30000, 4))});
  const std::size_t end = first.size() + 5000;
  EXPECT_EQ(ReadAll(Cut(two, 0, end), 333).error,
            "a truncated gzip member: the compressed data ends after " + std::to_string(end) +
                " bytes, inside the member that begins at byte " + std::to_string(first.size()));
}

}  // namespace
