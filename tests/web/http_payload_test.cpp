// The HTTP payload decoder: a table of responses, each with every coding, stacked codings,
// chunk lines with extensions and trailers, and each broken form with its reason; every case
// fed in pieces of many sizes gives the same answer.
#include "http_payload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codings.h"
#include "test_names.h"
#include "web_support.h"

namespace {

using namespace web_support;

// The decoder is given the message and compared against the payload. For a broken response the
// payload is what was readable up to the fault, or it is left empty where the test judges the
// result in another way.
struct Built {
  Bytes message;  // the response as it came over the wire
  Bytes payload;  // the payload the decoder must hand on
};

// The build step is a function, so listing the cases does no compression and runs no commands;
// that happens inside the test, after the check that the needed command exists. A status of 0
// stands for input that is not taken as an HTTP message, and the test derives the expected
// httpMessage from it.
struct Case {
  std::string label;
  std::function<Built()> build;
  int status;
  std::string contentType;
  std::string error;         // a part of the expected error; empty: none
  std::string note;          // a part of the expected note; empty: none
  std::string command = "";  // a command the fixture is made with
};

// Big enough that each coded form spans many of the decoder's output pieces.
const Bytes& Body() {
  // Made on first use and then shared, so the cases can take 307200 bytes by reference without
  // generating them again.
  static const Bytes body = SamplePayload(300 * 1024);
  return body;
}
const Bytes& SmallBody() {
  static const Bytes body = SamplePayload(3000, 2);
  return body;
}

// Callers pass the bytes that go on the wire, since Content-Length counts coded bytes, not decoded
// ones.
std::string Length(const Bytes& bytes) { return "Content-Length: " + std::to_string(bytes.size()); }

// The length is taken from the coded bytes, so the field is right for the message even when the
// payload differs in size. A case that needs a false length has to build its header itself.
Built WithLength(const std::vector<std::string>& fields, const Bytes& coded, const Bytes& payload,
                 const std::string& status = "HTTP/1.1 200 OK") {
  std::vector<std::string> all(fields);
  all.push_back(Length(coded));
  return {Concat({Header(status, all), coded}), payload};
}

// Chunk sizes run 1000, 7 and then 4096 for all that is left, so chunk ends fall at uneven places
// in the coded stream.
Built ChunkedMessage(const std::vector<std::string>& fields, const Bytes& coded,
                     const Bytes& payload) {
  std::vector<std::string> all(fields);
  all.push_back("Transfer-Encoding: chunked");
  return {Concat({Header("HTTP/1.1 200 OK", all), Chunked(coded, {1000, 7, 4096})}), payload};
}

Bytes CorruptByte(Bytes bytes, std::size_t fromEnd) {
  bytes[bytes.size() - fromEnd] ^= 0x55;
  return bytes;
}

#if FORMATPROBE_WEB_HAVE_BROTLI
const char* const kBrotliError = "";
const char* const kBrotliTruncated = "a truncated brotli stream";
#else
const char* const kBrotliError = "built without brotli";
const char* const kBrotliTruncated = "built without brotli";
#endif

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain with Content-Length",
       [] { return WithLength({"Content-Type: image/png"}, Body(), Body()); }, 200, "image/png", "",
       ""},
      {"plain to the end of the block",
       [] {
         return Built{Concat({Header("HTTP/1.0 200 OK", {"Content-Type: image/png"}), Body()}),
                      Body()};
       },
       200, "image/png", "", ""},
      {"chunked with extensions and trailers",
       [] {
         const std::vector<std::string> fields = {"Content-Type: text/html; charset=utf-8",
                                                  "Transfer-Encoding: chunked",
                                                  "Trailer: X-Checksum"};
         return Built{Concat({Header("HTTP/1.1 200 OK", fields),
                              Chunked(Body(), {1, 4000, 65536}, ";name=value;flag;q=\"a b\"",
                                      {"X-Checksum: abc", "Content-Type: text/plain"})}),
                      Body()};
       },
       200, "text/html; charset=utf-8", "", ""},
      {"gzip made by the gzip command",
       [] {
         return WithLength({"Content-Encoding: gzip"}, ThroughCommand("gzip -c -n", Body()),
                           Body());
       },
       200, "", "", "", "gzip"},
      {"x-gzip chunked",
       [] { return ChunkedMessage({"Content-Encoding: x-gzip"}, GzipWithZlib(Body()), Body()); },
       200, "", "", ""},
      {"gzip of two members",
       [] {
         const Bytes half = Cut(Body(), 0, 100000);
         const Bytes rest = Cut(Body(), 100000);
         return WithLength({"Content-Encoding: gzip"},
                           Concat({GzipWithZlib(half), GzipWithZlib(rest)}), Body());
       },
       200, "", "", ""},
      {"deflate zlib-wrapped",
       [] {
         return WithLength({"Content-Encoding: deflate"}, DeflateWithZlib(Body(), true), Body());
       },
       200, "", "", ""},
      {"deflate raw where zlib-wrapped was declared",
       [] {
         return WithLength({"Content-Encoding: deflate"}, DeflateWithZlib(Body(), false), Body());
       },
       200, "", "", "raw deflate stream"},
      {"zstd made by the zstd command",
       [] {
         return ChunkedMessage({"Content-Encoding: zstd"}, ThroughCommand("zstd -c -q", Body()),
                               Body());
       },
       200, "", "", "", "zstd"},
      {"br", [] { return WithLength({"Content-Encoding: br"}, BrotliWithLibrary(Body()), Body()); },
       200, "", kBrotliError, ""},
      {"stacked gzip then zstd in one field",
       [] {
         return WithLength({"Content-Encoding: gzip, zstd"}, ZstdWithLibrary(GzipWithZlib(Body())),
                           Body());
       },
       200, "", "", ""},
      {"stacked deflate then gzip in two fields",
       [] {
         return ChunkedMessage({"Content-Encoding: deflate", "Content-Encoding: GZIP"},
                               GzipWithZlib(DeflateWithZlib(Body(), true)), Body());
       },
       200, "", "", ""},
      {"gzip as a transfer coding before chunked",
       [] {
         return Built{Concat({Header("HTTP/1.1 200 OK", {"Transfer-Encoding: gzip, chunked"}),
                              Chunked(GzipWithZlib(Body()), {5000})}),
                      Body()};
       },
       200, "", "", ""},
      {"identity coding",
       [] { return WithLength({"Content-Encoding: identity"}, SmallBody(), SmallBody()); }, 200, "",
       "", ""},
      {"a 404 page",
       [] {
         return WithLength({"Content-Type: text/html"}, Of("<html>gone</html>"),
                           Of("<html>gone</html>"), "HTTP/1.1 404 Not Found");
       },
       404, "text/html", "", ""},
      {"100 Continue before the response",
       [] {
         return Built{Concat({Header("HTTP/1.1 100 Continue", {}),
                              WithLength({"Content-Type: image/png"}, SmallBody(), {}).message}),
                      SmallBody()};
       },
       200, "image/png", "", ""},
      // After an interim response the next header block need not begin with a status line:
      // whatever it holds is the parser's to refuse, never read past.
      {"100 Continue then a blank line",
       [] {
         return Built{Concat({Header("HTTP/1.1 100 Continue", {}), Of("\r\n"),
                              WithLength({"Content-Type: image/png"}, SmallBody(), {}).message}),
                      {}};
       },
       0, "", "a broken HTTP header block: bad version", ""},
      // Status lines outside strict HTTP/1.x, as crawlers that fetch over HTTP/2 write them,
      // and header blocks whose lines end in LF alone: read as the status they state.
      {"an HTTP/2 status line",
       [] {
         return WithLength({"Content-Type: image/png"}, SmallBody(), SmallBody(), "HTTP/2 200");
       },
       200, "image/png", "", ""},
      {"an HTTP/2.0 status line with a reason",
       [] {
         return WithLength({"Content-Type: image/png"}, SmallBody(), SmallBody(),
                           "HTTP/2.0 200 OK");
       },
       200, "image/png", "", ""},
      {"a status line without a reason",
       [] { return WithLength({}, SmallBody(), SmallBody(), "HTTP/1.1 404"); }, 404, "", "", ""},
      {"a header block with bare LF line ends",
       [] {
         return Built{Concat({Of("HTTP/1.1 200 OK\nContent-Type: image/png\nContent-Encoding: "
                                 "gzip\nContent-Length: " +
                                 std::to_string(GzipWithZlib(SmallBody()).size()) + "\n\n"),
                              GzipWithZlib(SmallBody())}),
                      SmallBody()};
       },
       200, "image/png", "", ""},
      {"an HTTP/2 header block with bare LF line ends, chunked",
       [] {
         return Built{Concat({Of("HTTP/2 200\nTransfer-Encoding: chunked\r\n\n"),
                              Chunked(SmallBody(), {100})}),
                      SmallBody()};
       },
       200, "", "", ""},
      {"an interim response, then a status line cut short",
       [] {
         return Built{Of("HTTP/1.1 100 Continue\r\n\r\nHTT\r\n\r\n<html/>"), Bytes()};
       },
       0, "", "a broken HTTP header block", ""},
      // A response whose header block is all the record holds: empty, and said.
      {"a header block alone",
       [] {
         return Built{Header("HTTP/1.1 200 OK", {"Content-Type: image/png", Length(SmallBody())}),
                      Bytes()};
       },
       200, "image/png", "", "no body: the record holds the response's header block alone"},
      {"304 without a body",
       [] {
         return Built{Header("HTTP/1.1 304 Not Modified", {"Content-Encoding: gzip"}), Bytes()};
       },
       304, "", "", ""},
      {"Content-Length agreeing with the chunks",
       [] {
         return Built{
             Concat({Header("HTTP/1.1 200 OK", {Length(SmallBody()), "Transfer-Encoding: chunked"}),
                     Chunked(SmallBody(), {100})}),
             SmallBody()};
       },
       200, "", "", ""},
      // Broken forms: each its reason.
      {"no HTTP header block",
       [] {
         return Built{SmallBody(), SmallBody()};
       },
       0, "", "no HTTP response header", ""},
      // An empty block holds nothing broken: its payload is empty, as the probe will say.
      {"an empty block",
       [] {
         return Built{Bytes(), Bytes()};
       },
       0, "", "", ""},
      {"a broken status line",
       [] {
         return Built{Of("HTTP/1.1 2x0 OK\r\n\r\nbody"), Bytes()};
       },
       0, "", "a broken HTTP header block", ""},
      {"a truncated header block",
       [] {
         return Built{Of("HTTP/1.1 200 OK\r\nContent-Type: ima"), Bytes()};
       },
       0, "", "a truncated HTTP header block", ""},
      {"a broken chunk size",
       [] {
         const Bytes chunks = Chunked(SmallBody(), {1000});
         Bytes broken = Concat({Cut(chunks, 0, 1000 + 7), Of("zz\r\nabc\r\n0\r\n\r\n")});
         return Built{Concat({Header("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}), broken}),
                      Cut(SmallBody(), 0, 1000)};
       },
       200, "", "a broken chunk line", ""},
      {"a truncated chunked body",
       [] {
         const Bytes chunks = Chunked(SmallBody(), {1000});
         return Built{Concat({Header("HTTP/1.1 200 OK", {"Transfer-Encoding: chunked"}),
                              Cut(chunks, 0, 1500)}),
                      Cut(SmallBody(), 0, 1500 - 2 * 5 - 2)};  // two chunk lines, one chunk's end
       },
       200, "", "", "a truncated chunked body: 1488 bytes"},
      {"a truncated body",
       [] {
         const Bytes header = Header("HTTP/1.1 200 OK", {Length(SmallBody())});
         return Built{Concat({header, Cut(SmallBody(), 0, 1000)}), Cut(SmallBody(), 0, 1000)};
       },
       200, "", "", "a truncated body: 1000 of the 3000 bytes"},
      // Cut inside a coded body: what came is decoded as far as it goes.
      {"a truncated gzip-coded body",
       [] {
         const Bytes gzip = GzipWithZlib(Body());
         const Bytes header = Header("HTTP/1.1 200 OK", {"Content-Encoding: gzip", Length(gzip)});
         Built built{Concat({header, Cut(gzip, 0, gzip.size() / 2)}), Bytes()};
         return built;
       },
       200, "", "", "a truncated body"},
      {"Content-Length disagreeing with the chunks",
       [] {
         return Built{Concat({Header("HTTP/1.1 200 OK",
                                     {"Transfer-Encoding: chunked", "Content-Length: 17"}),
                              Chunked(SmallBody(), {100})}),
                      SmallBody()};
       },
       200, "", "", "a Content-Length of 17 that disagrees with the chunks' 3000 bytes"},
      {"a truncated gzip payload",
       [] {
         const Bytes gzip = GzipWithZlib(Body());
         const Bytes cut = Cut(gzip, 0, gzip.size() / 2);
         Built built = WithLength({"Content-Encoding: gzip"}, cut, Bytes());
         built.payload = Bytes();  // checked by its size and head alone, below
         return built;
       },
       200, "", "a truncated gzip stream", ""},
      {"a gzip CRC mismatch",
       [] {
         return WithLength({"Content-Encoding: gzip"}, CorruptByte(GzipWithZlib(SmallBody()), 8),
                           SmallBody());
       },
       200, "", "a gzip CRC mismatch", ""},
      {"a gzip length mismatch",
       [] {
         return WithLength({"Content-Encoding: gzip"}, CorruptByte(GzipWithZlib(SmallBody()), 4),
                           SmallBody());
       },
       200, "", "a gzip length mismatch", ""},
      {"a deflate Adler-32 mismatch",
       [] {
         return WithLength({"Content-Encoding: deflate"},
                           CorruptByte(DeflateWithZlib(SmallBody(), true), 1), SmallBody());
       },
       200, "", "a deflate Adler-32 mismatch", ""},
      {"a truncated zstd payload",
       [] {
         const Bytes zstd = ZstdWithLibrary(SmallBody());
         return WithLength({"Content-Encoding: zstd"}, Cut(zstd, 0, zstd.size() - 3), Bytes());
       },
       200, "", "a truncated zstd stream", ""},
      // Cut inside a whole message: what the decoder holds of the bytes that came is handed on,
      // so the payload is the same however they came.
      {"a truncated brotli payload",
       [] {
         const Bytes br = BrotliWithLibrary(Body());
         return WithLength({"Content-Encoding: br"}, Cut(br, 0, br.size() / 2), Bytes());
       },
       200, "", kBrotliTruncated, ""},
      {"a zstd window over 8 MiB",
       [] {
         return WithLength({"Content-Encoding: zstd"}, ZstdWithLibrary(SmallBody(), 25), Bytes());
       },
       200, "", "window is larger than 8 MiB", ""},
      {"an unknown coding",
       [] { return WithLength({"Content-Encoding: compress"}, SmallBody(), SmallBody()); }, 200, "",
       "an unknown coding: compress", ""},
      {"an unknown coding under gzip",
       [] {
         // gzip was applied last, so it is undone; what it held is handed on as it is.
         return WithLength({"Content-Encoding: x-custom, gzip"}, GzipWithZlib(SmallBody()),
                           SmallBody());
       },
       200, "", "an unknown coding: x-custom", ""},
      {"too many codings",
       [] {
         return WithLength({"Content-Encoding: gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip, "
                            "gzip"},
                           SmallBody(), Bytes());
       },
       200, "", "more than 8 codings stacked", ""},
      {"too many transfer codings",
       [] {
         return Built{Concat({Header("HTTP/1.1 200 OK",
                                     {"Transfer-Encoding: gzip, gzip, gzip, gzip, gzip, gzip, "
                                      "gzip, gzip, gzip, chunked"}),
                              Chunked(SmallBody(), {100})}),
                      Bytes()};
       },
       200, "", "more than 8 codings stacked", ""},
      {"bytes after the message",
       [] {
         Built built = WithLength({}, SmallBody(), SmallBody());
         built.message = Concat({built.message, Of("\r\n\r\nleft over")});
         return built;
       },
       200, "", "", "13 bytes after the end of the HTTP message"},
      // The gzip coding, undone first, has bytes after its end, which it reaches or not
      // before the deflate coding under it fails, as the pieces come: no note either way.
      {"a broken coding under one with bytes after its end",
       [] {
         const Bytes inner = Concat({Of("\xff\xff"), SmallBody()});
         return WithLength({"Content-Encoding: deflate, gzip"},
                           Concat({GzipWithZlib(inner), Of("padding")}), Bytes());
       },
       200, "", "a broken deflate stream", ""},
      {"bytes after the gzip stream",
       [] {
         return WithLength({"Content-Encoding: gzip"},
                           Concat({GzipWithZlib(SmallBody()), Of("padding")}), SmallBody());
       },
       200, "", "", "bytes after the end of the gzip stream"},
  };
  return cases;
}

// GoogleTest finds this by argument lookup and prints the label when a case fails, instead of a
// dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class HttpPayloadCase : public ::testing::TestWithParam<Case> {};

void ExpectPart(const std::string& what, const std::string& expected, const std::string& actual) {
  if (expected.empty()) {
    // An empty expectation has to be compared outright: a search for an empty string succeeds in
    // any text, so an unexpected error would pass.
    EXPECT_EQ(actual, "") << what;
  } else {
    EXPECT_NE(actual.find(expected), std::string::npos) << what << ": " << actual;
  }
}

TEST_P(HttpPayloadCase, SameInAnyPieces) {
  const Case& c = GetParam();
  if (!c.command.empty() && !HaveCommand(c.command)) GTEST_SKIP() << c.command << " is missing";
  const Built built = c.build();
  ASSERT_TRUE(c.command.empty() || !built.message.empty());
  const Decoded whole = Decode(built.message, built.message.size() + 1);
  EXPECT_EQ(whole.http.httpStatus, c.status);
  EXPECT_EQ(whole.http.httpMessage, c.status != 0);
  EXPECT_EQ(whole.http.contentType, c.contentType);
  ExpectPart("error", c.error, whole.http.error);
  ExpectPart("note", c.note, whole.http.note);
  EXPECT_EQ(whole.http.truncated, c.note.find("a truncated") == 0);
  EXPECT_EQ(whole.http.payloadSize, whole.payload.Size());
  const bool truncatedCoding = (c.error.find("truncated") != std::string::npos &&
                                c.error.find("stream") != std::string::npos) ||
                               (whole.http.truncated && c.label.find("coded") != std::string::npos);
  if (truncatedCoding) {
    // What decoded before the cut is handed on: the payload's first bytes.
    const fpcommon::HeadAndTail expected = Kept(Cut(Body(), 0, whole.payload.Size()));
    EXPECT_EQ(0, std::memcmp(whole.payload.Head(), expected.Head(), whole.payload.HeadLength()));
  } else if (c.error.find("window") != std::string::npos || c.error.find("more than") == 0) {
    EXPECT_EQ(whole.payload.Size(), 0u);
  } else if (c.error.empty() || c.error.find("unknown") != std::string::npos ||
             c.error.find("truncated body") != std::string::npos ||
             c.error.find("chunk") != std::string::npos ||
             c.error.find("mismatch") != std::string::npos ||
             c.error.find("no HTTP") != std::string::npos ||
             c.error.find("brotli") != std::string::npos) {
    if (c.error.find("brotli") != std::string::npos) {
      // The br payload is handed on undecoded.
      EXPECT_EQ(whole.payload, Kept(BrotliWithLibrary(Body())));
    } else {
      EXPECT_EQ(whole.payload, Kept(built.payload));
      EXPECT_EQ(whole.payload.Size(), built.payload.size());
    }
  }
  for (std::size_t piece : {1, 2, 3, 5, 13, 64, 1000, 4096, 70000}) {
    // Every byte one at a time through the large cases is slow and shows nothing more.
    if (piece < 64 && built.message.size() > 100000) continue;
    const Decoded split = Decode(built.message, piece);
    EXPECT_EQ(split.http.httpStatus, whole.http.httpStatus) << piece;
    EXPECT_EQ(split.http.contentType, whole.http.contentType) << piece;
    EXPECT_EQ(split.http.error, whole.http.error) << piece;
    EXPECT_EQ(split.http.note, whole.http.note) << piece;
    EXPECT_EQ(split.http.truncated, whole.http.truncated) << piece;
    EXPECT_EQ(split.http.payloadSize, whole.http.payloadSize) << piece;
    EXPECT_TRUE(split.payload == whole.payload) << piece;
  }
}

// ValuesIn copies the cases when the tests are registered, which is cheap because the messages
// have not been built yet.
INSTANTIATE_TEST_SUITE_P(Responses, HttpPayloadCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

// A small chunked, gzip-coded response with extensions and trailers, cut at every place: every
// piece size from one byte to the whole gives the same payload and fields.
TEST(HttpPayloadSplits, EveryPieceSizeGivesTheSameAnswer) {
  const Bytes coded = GzipWithZlib(SmallBody());
  const Bytes message =
      Concat({Header("HTTP/1.1 200 OK", {"Content-Type: image/png", "Content-Encoding: gzip",
                                         "Transfer-Encoding: chunked"}),
              Chunked(coded, {3, 50, 17}, ";ext=1", {"X-Trailer: t"})});
  const fpcommon::HeadAndTail expected = Kept(SmallBody());
  for (std::size_t piece = 1; piece <= message.size(); ++piece) {
    const Decoded decoded = Decode(message, piece);
    ASSERT_EQ(decoded.http.error, "") << piece;
    ASSERT_EQ(decoded.http.contentType, "image/png") << piece;
    ASSERT_TRUE(decoded.payload == expected) << piece;
  }
}

// A response to a HEAD request carries no body, whatever its Content-Length says: the record's
// block ends after the header block, and nothing is cut short.
TEST(HttpPayloadHead, AResponseToHeadHasNoBody) {
  const Bytes message = Header("HTTP/1.1 200 OK", {"Content-Type: image/png", Length(Body())});
  for (const bool head : {true, false}) {
    fpcommon::HeadAndTail kept;
    web::HttpPayloadDecoder decoder(web::SinkInto(kept), head);
    decoder.Feed(message.data(), message.size());
    const web::HttpPayload& result = decoder.Finish();
    EXPECT_EQ(result.error, "") << head;
    EXPECT_FALSE(result.truncated) << head;
    EXPECT_EQ(result.httpStatus, 200) << head;
    EXPECT_EQ(kept.Size(), 0u) << head;
    EXPECT_NE(result.note.find(head ? "a response to a HEAD request" : "header block alone"),
              std::string::npos)
        << result.note;
  }
}

// Memory stays bounded whatever the input: a header block that never ends and a chunk line
// that never ends are refused at the limit, not held.
TEST(HttpPayloadLimits, EndlessHeaderAndChunkLinesAreRefused) {
  struct Endless {
    std::string label;
    Bytes start;
    Bytes repeated;
    std::string error;
  };
  const std::vector<Endless> cases = {
      {"header", Of("HTTP/1.1 200 OK\r\n"), Of("X-Field: value\r\n"),
       "an HTTP header block longer than"},
      {"chunk line", Of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;a="),
       Of("bbbbbbbbbbbbbbbb"), "chunk line"},
  };
  for (const Endless& c : cases) {
    fpcommon::HeadAndTail kept;
    web::HttpPayloadDecoder decoder(web::SinkInto(kept));
    decoder.Feed(c.start.data(), c.start.size());
    // 4 MiB in all, more than the limit, in pieces.
    for (int i = 0; i < (4 << 20) / static_cast<int>(c.repeated.size()); ++i) {
      decoder.Feed(c.repeated.data(), c.repeated.size());
    }
    const web::HttpPayload& result = decoder.Finish();
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.label << ": " << result.error;
    EXPECT_EQ(kept.Size(), 0u) << c.label;
  }
}

}  // namespace
