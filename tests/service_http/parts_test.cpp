// The service's parts in-process: what it keeps of a body against the whole file, the
// head-and-tail rule at its edges, the multipart splitter fed in every size of piece, and the
// reading of targets, Accept, Content-Disposition and listen addresses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formatprobe.h"
#include "kept_bytes.h"
#include "multipart.h"
#include "record_json.h"
#include "request.h"
#include "router.h"
#include "service.h"

namespace formatprobe_service {
namespace {

// Opened in binary mode so that no byte is translated on the way in. A file that cannot be opened
// reads as an empty string, and the callers do not tell that apart from an empty sample.
std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(FORMATPROBE_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files whose answers depend on their head, their tail and their size: the samples, and
// bytes about the edges of what is kept.
std::vector<std::pair<std::string, std::string>> Files() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"scan.tif", "photo.jpg", "frame.yuv", "clip.mov", "movie.mov",
                           "noise.bin", "render.tga", "picture.pict", "frame.rla", "dot.png"}) {
    files.emplace_back(name, ReadSample(name));
  }
  // The seed is fixed, so the padding bytes are the same in every run and a failure can be
  // repeated.
  std::mt19937 random(7);
  const std::string tiff = ReadSample("scan.tif");
  // The head is 2048 bytes and the tail 24, so the sizes sit on each side of 24, 2048 and 2048 +
  // 24 = 2072. At 2071 head and tail still cover the file, at 2073 one byte lies between them, and
  // at 70000 most of the file does.
  for (const std::size_t size : {0, 1, 23, 24, 25, 2047, 2048, 2049, 2071, 2072, 2073, 70000}) {
    std::string bytes = tiff;
    while (bytes.size() < size) bytes += static_cast<char>(random());
    // Cuts the bytes down where the sample itself is longer than the size wanted; size 0 gives an
    // empty file.
    bytes.resize(size);
    files.emplace_back("edge" + std::to_string(size) + ".tif", bytes);
  }
  return files;
}

// Results are compared through their JSON, so two are equal when everything the record shows is
// equal, and a mismatch prints readably.
std::string Record(const formatprobe_result& result, const std::string& name) {
  std::string out;
  RecordJson(out, true, name, result);
  return out;
}

// The answer from the whole file in memory is the reference. The same bytes then go through Clear,
// Append and Probe in pieces of each size, and the record must not depend on where the pieces were
// cut.
TEST(KeptBytes, StreamedInAnyPiecesAnswersAsTheWholeFileInMemory) {
  for (const auto& [name, bytes] : Files()) {
    formatprobe_result whole;
    formatprobe_identify_memory(bytes.data(), bytes.size(), name.c_str(), &whole);
    // Pieces of 1 and 5 bytes are shorter than the 24-byte tail, so the tail has to be gathered
    // over several calls; 1 << 20 hands over each edge file in a single call.
    for (const std::size_t piece : {1, 5, 24, 1000, 4096, 1 << 20}) {
      KeptBytes kept;
      Clear(kept);
      // For the 0-byte file this loop does not run at all, so Probe has to answer from a KeptBytes
      // that was just cleared.
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        Append(kept, bytes.data() + at, std::min(piece, bytes.size() - at));
      }
      // Append does the counting here: nothing else in this test sets the size.
      ASSERT_EQ(kept.size, bytes.size());
      formatprobe_result streamed;
      Probe(kept, name.c_str(), streamed);
      EXPECT_EQ(Record(streamed, name), Record(whole, name)) << name << " in pieces of " << piece;
    }
  }
}

TEST(KeptBytes, TheHeadAndTailFormAnswersAsTheWholeFile) {
  for (const auto& [name, bytes] : Files()) {
    const std::uint64_t size = bytes.size();
    // The tail is what lies past the head, at most 24 bytes, so the two never overlap: size 2049
    // gives a tail of 1, 2071 gives 23, 70000 gives 24. The test against 2048 comes first because
    // size is unsigned, and the subtraction would wrap for a shorter file.
    const std::size_t tail =
        static_cast<std::size_t>(std::min<std::uint64_t>(24, size > 2048 ? size - 2048 : 0));
    // With a tail of 0 the second substr starts exactly at the end of the string, which is allowed
    // and gives nothing.
    const std::string body = bytes.substr(0, 2048) + bytes.substr(bytes.size() - tail);
    ASSERT_EQ(HeadAndTailBodyLength(size), body.size()) << name;
    formatprobe_result whole;
    formatprobe_identify_memory(bytes.data(), bytes.size(), name.c_str(), &whole);
    // Where the body has a tail, the pieces meet the border at 2048 in different ways: 7 does not
    // divide 2048, so one piece holds the end of the head and the start of the tail; 2048 ends
    // right on the border; 4096 takes the whole body, at most 2072 bytes, at once.
    for (const std::size_t piece : {1, 7, 2048, 4096}) {
      KeptBytes kept;
      Clear(kept);
      // The body does not say how long the file is, so the size is set by hand, after Clear and
      // before the first AppendHeadAndTail.
      kept.size = size;
      // The caller holds the count of body bytes taken so far. It must start at 0 for each body
      // and be passed on unchanged from call to call.
      std::uint64_t received = 0;
      for (std::size_t at = 0; at < body.size(); at += piece) {
        ASSERT_TRUE(
            AppendHeadAndTail(kept, received, body.data() + at, std::min(piece, body.size() - at)));
      }
      formatprobe_result sent;
      Probe(kept, name.c_str(), sent);
      EXPECT_EQ(Record(sent, name), Record(whole, name)) << name << " in pieces of " << piece;
    }
  }
}

TEST(KeptBytes, TheHeadAndTailBodyLengthAtItsEdges) {
  // Up to 2072 the body is as long as the file; from 2073 on it stays at 2072. The last size, 5 <<
  // 30, does not fit in 32 bits, so it shows that the length is worked out in 64, and the 5 is
  // made a uint64_t before the shift for the same reason.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 0},       {1, 1},       {2048, 2048}, {2049, 2049},
      {2071, 2071}, {2072, 2072}, {2073, 2072}, {std::uint64_t{5} << 30, 2072}};
  for (const auto& [size, length] : cases) EXPECT_EQ(HeadAndTailBodyLength(size), length) << size;
}

TEST(KeptBytes, AHeadAndTailBodyPastItsLengthIsRefused) {
  KeptBytes kept;
  Clear(kept);
  // A 10-byte file has a 10-byte body: the first call fills it exactly and the eleventh byte is
  // refused.
  kept.size = 10;
  std::uint64_t received = 0;
  const std::string bytes(11, 'x');
  EXPECT_TRUE(AppendHeadAndTail(kept, received, bytes.data(), 10));
  EXPECT_FALSE(AppendHeadAndTail(kept, received, bytes.data(), 1));
  Clear(kept);
  // Now the limit is 2072 rather than the file's size, and a single piece of 2073 bytes crosses it
  // in one call. The count goes back to 0 for the new body.
  kept.size = 1 << 20;
  received = 0;
  EXPECT_FALSE(AppendHeadAndTail(kept, received, std::string(2073, 'x').data(), 2073));
}

// What a splitter handed on, as text: "[HEADERS]CONTENT|" per part.
struct Collected {
  std::string text;
  int parts = 0;
};

// The callbacks capture nothing and reach their Collected through the context pointer, so it must
// outlive the splitter that is given these events.
MultipartEvents Collector(Collected& collected) {
  MultipartEvents events;
  events.context = &collected;
  events.partBegins = [](void* context, std::string_view headers) {
    auto& c = *static_cast<Collected*>(context);
    c.text += "[" + std::string(headers) + "]";
    return true;
  };
  events.partData = [](void* context, const char* data, std::size_t count) {
    static_cast<Collected*>(context)->text.append(data, count);
  };
  events.partEnds = [](void* context) {
    auto& c = *static_cast<Collected*>(context);
    c.text += "|";
    ++c.parts;
    return true;
  };
  return events;
}

// Splits `body` in pieces of every size from 1 to its own, and answers what each gave; all
// must agree.
std::string SplitInEveryPieceSize(const std::string& body, const std::string& boundary,
                                  MultipartError& error) {
  std::string first;
  // Each size gets a new splitter and a new Collected. The one-byte run comes first because it
  // cuts the body at every possible place; its text and error are what the longer pieces are held
  // to.
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    Collected collected;
    MultipartSplitter splitter;
    // The 200 is the limit on a part's header section, which the case of 300 bytes without a line
    // end in FaultsAreNamed runs into.
    Start(splitter, boundary, 200, Collector(collected));
    bool fed = true;
    // Feeding stops at the first refusal, and Finish is called just for a body that was taken
    // whole. It tells the splitter that no more bytes come, which is when a missing closing
    // delimiter can be known.
    for (std::size_t at = 0; at < body.size() && fed; at += piece) {
      fed = Feed(splitter, body.data() + at, std::min(piece, body.size() - at));
    }
    if (fed) Finish(splitter);
    if (piece == 1) {
      first = collected.text;
      error = splitter.error;
    }
    EXPECT_EQ(collected.text, first) << "pieces of " << piece;
    EXPECT_EQ(splitter.error, error) << "pieces of " << piece;
  }
  return first;
}

TEST(Multipart, PartsAreSplitAlikeInEveryPieceSize) {
  struct Case {
    const char* name;
    std::string body;
    std::string parts;
    MultipartError error;
  };
  // The expected text shows whose each line end is. Header lines keep their CRLF, the blank line
  // after them is dropped, and the CRLF before a delimiter belongs to the delimiter. So "B: 2"
  // followed by three CRLFs gives the headers "B: 2\r\n" and content that starts with the third.
  // Preamble and epilogue are not handed on. In the prefix case the part has already ended, hence
  // its "|", when the "z" makes the body malformed.
  const std::vector<Case> cases = {
      {"two parts", "--xy\r\nA: 1\r\n\r\nhello\r\n--xy\r\nB: 2\r\n\r\n\r\nworld\r\n--xy--\r\n",
       "[A: 1\r\n]hello|[B: 2\r\n]\r\nworld|", MultipartError::kNone},
      {"preamble and epilogue", "junk\r\n--xy\r\n\r\nabc\r\n--xy--\r\nafter", "[]abc|",
       MultipartError::kNone},
      {"padding after the delimiter", "--xy \t\r\nA: 1\r\n\r\nz\r\n--xy--", "[A: 1\r\n]z|",
       MultipartError::kNone},
      // Starts of the delimiter are content; "--xyz" is the delimiter followed by junk.
      {"delimiter prefixes in content", "--xy\r\n\r\n\r\n--x\r\r\n--\r\n-xy\r\n--xyz\r\n--xy--",
       "[]\r\n--x\r\r\n--\r\n-xy|", MultipartError::kMalformed},
      {"no parts", "--xy--\r\n", "", MultipartError::kNone},
  };
  for (const Case& c : cases) {
    MultipartError error;
    EXPECT_EQ(SplitInEveryPieceSize(c.body, "xy", error), c.parts) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(Multipart, FaultsAreNamed) {
  // Truncated means that the bytes so far could still have become a good body: "--xy" at the end
  // might go on with a line end or with "--". Malformed means that no continuation could help: one
  // dash not followed by a second, or a CR not followed by LF.
  const std::vector<std::pair<std::string, MultipartError>> cases = {
      {"--xy\r\n\r\nabc", MultipartError::kTruncated},
      {"--xy\r\n\r\nabc\r\n--xy", MultipartError::kTruncated},
      {"no delimiter at all", MultipartError::kTruncated},
      {"", MultipartError::kTruncated},
      {"--xyjunk\r\n\r\n", MultipartError::kMalformed},
      {"--xy-x", MultipartError::kMalformed},
      {"--xy\rx", MultipartError::kMalformed},
      {"--xy\r\n" + std::string(300, 'h'), MultipartError::kHeaderTooLarge},
  };
  for (const auto& [body, expected] : cases) {
    MultipartError error;
    SplitInEveryPieceSize(body, "xy", error);
    EXPECT_EQ(error, expected) << body;
  }
}

TEST(Multipart, BoundariesAsTheMediaTypeAllowsThem) {
  for (const char* good : {"a", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a b", "x'()+_,-./:=?"}) {
    EXPECT_TRUE(IsValidBoundary(good)) << good;
  }
  // A boundary has 1 to 70 characters, so 71 are refused. A space may stand inside, as in "a b"
  // above, but not at the end.
  for (const std::string& bad : {std::string(), std::string("trailing "), std::string(71, 'a'),
                                 std::string("semi;colon"), std::string("quo\"te")}) {
    EXPECT_FALSE(IsValidBoundary(bad)) << bad;
  }
}

TEST(Request, TargetsAndTheirQueries) {
  // One Target serves all the calls, so ParseTarget has to clear what the last one left: the flags
  // set by the first two are expected false after "/for%6dats".
  Target target;
  std::string problem;
  ASSERT_TRUE(
      ParseTarget("/identify?name=a%20b+c.tif&size=2072&archives=1&other=x", target, problem));
  EXPECT_EQ(target.path, "/identify");
  EXPECT_TRUE(target.hasName);
  EXPECT_EQ(target.name, "a b c.tif");
  EXPECT_TRUE(target.hasSize);
  EXPECT_EQ(target.size, 2072u);
  EXPECT_TRUE(target.archives);
  // A name that is given but empty still counts as given. The size is the largest accepted, 2^63 -
  // 1; one more is among the refused targets below.
  ASSERT_TRUE(ParseTarget("/identify?name=&size=9223372036854775807", target, problem));
  EXPECT_TRUE(target.hasName);
  EXPECT_EQ(target.name, "");
  EXPECT_EQ(target.size, 9223372036854775807u);
  ASSERT_TRUE(ParseTarget("/for%6dats", target, problem));
  EXPECT_EQ(target.path, "/formats");
  EXPECT_FALSE(target.hasName || target.hasSize || target.archives);
  // Refused are a target that does not start with a slash, a cut or non-hex escape, an encoded NUL
  // in path or name, and a size that is empty, signed, too large or not all digits.
  for (const char* bad : {"", "identify", "http://host/identify", "/a%2", "/a%zz", "/a%00",
                          "/identify?name=%00", "/identify?size=", "/identify?size=-1",
                          "/identify?size=9223372036854775808", "/identify?size=1e3"}) {
    EXPECT_FALSE(ParseTarget(bad, target, problem)) << bad;
    EXPECT_FALSE(problem.empty()) << bad;
  }
}

TEST(Request, AcceptChoosesPlainTextOrJson) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", false},
      {"*/*", false},
      {"text/plain", true},
      {"TEXT/PLAIN;q=0.5", true},
      {"text/*", true},
      {"application/json, text/plain", false},
      {"text/html, text/plain;q=0.9, application/json", true},
      {"  text/plain  ", true},
  };
  for (const auto& [accept, plain] : cases) EXPECT_EQ(WantsPlainText(accept), plain) << accept;
}

TEST(Request, FileNamesOfContentDisposition) {
  std::string name;
  EXPECT_TRUE(DispositionFilename("form-data; name=\"f\"; filename=\"a b.tif\"", name));
  EXPECT_EQ(name, "a b.tif");
  EXPECT_TRUE(DispositionFilename("attachment;filename=plain.jpg", name));
  EXPECT_EQ(name, "plain.jpg");
  // Parameter names are matched without regard to case, and a backslash in a quoted value stands
  // for the character after it.
  EXPECT_TRUE(DispositionFilename("attachment; FILENAME=\"q\\\"uote.png\"", name));
  EXPECT_EQ(name, "q\"uote.png");
  EXPECT_FALSE(DispositionFilename("form-data; name=\"field\"", name));
  // The extended parameter wins where it reads; else the plain one.
  const struct {
    const char* disposition;
    const char* name;
  } extended[] = {
      {"attachment; filename=\"x.bin\"; filename*=UTF-8''t%C3%A9l%C3%A9.png",
       "t\xC3\xA9l\xC3\xA9.png"},
      {"attachment; filename*=utf-8'en'a%20b.tif", "a b.tif"},
      {"attachment; filename*=ISO-8859-1''caf%E9.jpg", "caf\xC3\xA9.jpg"},
      {"attachment; filename*=KOI8-R''x.jpg; filename=\"fallback.jpg\"", "fallback.jpg"},
      {"attachment; filename*=UTF-8''bad%zz.jpg; filename=plain.jpg", "plain.jpg"},
      {"attachment; filename*=UTF-8''nul%00.jpg; filename=plain.jpg", "plain.jpg"},
  };
  for (const auto& c : extended) {
    EXPECT_TRUE(DispositionFilename(c.disposition, name)) << c.disposition;
    EXPECT_EQ(name, c.name) << c.disposition;
  }
  // A form's file name: the quote, CR and LF as form writers escape them.
  EXPECT_TRUE(PartFilename("form-data; name=\"f\"; filename=\"q%22uo%0D%0Ate.png\"", name));
  EXPECT_EQ(name, "q\"uo\r\nte.png");
  // Just the three escapes %22, %0D and %0A are undone in a form's file name. A percent sign is
  // not escaped by form writers, so "%25" is part of the name and stays.
  EXPECT_TRUE(PartFilename("form-data; name=\"f\"; filename=\"100%25.png\"", name));
  EXPECT_EQ(name, "100%25.png");
  EXPECT_FALSE(DispositionFilename("", name));
}

TEST(Request, PartHeadersAreReadAsMimeHeaders) {
  PartHeaders parsed;
  ASSERT_TRUE(
      ParsePartHeaders("Content-Disposition: form-data; name=\"f\"; filename=\"x.tif\"\r\n"
                       "content-type: image/tiff\r\n",
                       parsed));
  EXPECT_EQ(parsed.disposition, "form-data; name=\"f\"; filename=\"x.tif\"");
  EXPECT_EQ(parsed.contentType, "image/tiff");
  // An empty header section is valid, and the disposition from the call before must be gone.
  ASSERT_TRUE(ParsePartHeaders("", parsed));
  EXPECT_EQ(parsed.disposition, "");
  EXPECT_FALSE(ParsePartHeaders("no colon here\r\n", parsed));
  EXPECT_FALSE(ParsePartHeaders("Bad\x01Name: x\r\n", parsed));
}

TEST(Request, ListenAddresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* address;
    std::uint16_t port;
  };
  // A port alone means the loopback address. An IPv6 address needs brackets, since in "::1:80" the
  // port could not be told from the address; host names are not looked up. Port 65536 is one more
  // than 16 bits hold.
  const std::vector<Case> cases = {
      {"8080", true, "127.0.0.1", 8080},
      {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"[::1]:9000", true, "::1", 9000},
      {"65536", false, "", 0},
      {"host:80", false, "", 0},
      {"::1:80", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"", false, "", 0},
      {"80x", false, "", 0},
  };
  for (const Case& c : cases) {
    // New options for each case, so an address or port set by an earlier one cannot satisfy the
    // checks.
    ServiceOptions options;
    EXPECT_EQ(ParseListenAddress(c.text, options), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(options.address, c.address) << c.text;
      EXPECT_EQ(options.port, c.port) << c.text;
    }
  }
}

TEST(RecordJson, NamesThatAreNotUtf8AreEscapedAndGivenAsBytes) {
  formatprobe_result result;
  formatprobe_identify_memory("x", 1, nullptr, &result);
  std::string out;
  RecordJson(out, true, std::string("a\xff\"\n.tif"), result);
  const std::string named =
      "{\"path\": \"a\\u00ff\\\"\\n.tif\", \"path_bytes\": \"Yf8iCi50aWY=\", ";
  // Just the start of the record is compared, so what the probe says of the one-byte input does
  // not matter here.
  EXPECT_EQ(out.substr(0, named.size()), named);
  out.clear();
  // Without a name the path is null, and status follows at once, with no path_bytes between them.
  RecordJson(out, false, {}, result);
  const std::string unnamed = "{\"path\": null, \"status\": \"unknown\", \"format\": null";
  EXPECT_EQ(out.substr(0, unnamed.size()), unnamed);
}

}  // namespace
}  // namespace formatprobe_service

namespace formatprobe_service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// Routing is decided from a header section alone: each case is one, read by Beast's parser.
TEST(Router, EachRequestGetsItsEndpointModeNameOrError) {
  const struct {
    const char* header;
    // 0 means that the request was routed without an error; otherwise the HTTP status of the
    // refusal.
    int status;
    // Not the same as unread: the 415 rows have a body still to come and keep the connection,
    // while "/healthz%zz" has none and closes it.
    bool close;
    // In these rows, true exactly where the header announces a body by Content-Length or
    // Transfer-Encoding.
    bool unread;
    Endpoint endpoint;
    BodyMode mode;
    const char* name;  // nullptr: none
  } cases[] = {
      {"PUT /identify?name=a.tif HTTP/1.1\r\nContent-Length: 3\r\n", 0, false, true,
       Endpoint::kIdentify, BodyMode::kRaw, "a.tif"},
      {"PUT /identify/b%20c.png HTTP/1.1\r\nContent-Length: 3\r\n", 0, false, true,
       Endpoint::kIdentify, BodyMode::kRaw, "b c.png"},
      {"POST /identify/x.png?name=y.gif HTTP/1.1\r\nContent-Length: 3\r\n", 0, false, true,
       Endpoint::kIdentify, BodyMode::kRaw, "y.gif"},
      {"POST /identify?size=5000 HTTP/1.1\r\nContent-Length: 2072\r\n", 0, false, true,
       Endpoint::kIdentify, BodyMode::kHeadAndTail, nullptr},
      {"POST /identify?size=5000 HTTP/1.1\r\nContent-Length: 2071\r\n", 400, false, true,
       Endpoint::kIdentify, BodyMode::kHeadAndTail, nullptr},
      {"POST /identify?archives=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 0, false, true,
       Endpoint::kIdentify, BodyMode::kArchives, nullptr},
      {"POST /identify HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=q\r\n"
       "Content-Length: 9\r\n",
       0, false, true, Endpoint::kIdentify, BodyMode::kMultipart, nullptr},
      {"POST /identify HTTP/1.1\r\nContent-Type: multipart/mixed; boundary=q\r\n"
       "Content-Length: 9\r\n",
       415, false, true, Endpoint::kIdentify, BodyMode::kRaw, nullptr},
      {"POST /identify HTTP/1.1\r\nContent-Length: 1\r\nContent-Encoding: gzip\r\n", 415, false,
       true, Endpoint::kIdentify, BodyMode::kRaw, nullptr},
      {"POST /identify HTTP/1.1\r\nContent-Disposition: attachment; "
       "filename*=UTF-8''%C3%A9.tif\r\nContent-Length: 1\r\n",
       0, false, true, Endpoint::kIdentify, BodyMode::kRaw, "\xC3\xA9.tif"},
      {"POST /identify HTTP/1.1\r\n", 411, false, false, Endpoint::kIdentify, BodyMode::kRaw,
       nullptr},
      {"POST /identify HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n", 400, true, true,
       Endpoint::kOther, BodyMode::kRaw, nullptr},
      {"POST /identify HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", 501, true, true,
       Endpoint::kOther, BodyMode::kRaw, nullptr},
      {"GET /identify HTTP/1.1\r\n", 405, false, false, Endpoint::kIdentify, BodyMode::kRaw,
       nullptr},
      {"GET /identify/x.png HTTP/1.1\r\n", 404, false, false, Endpoint::kOther, BodyMode::kRaw,
       nullptr},
      {"GET / HTTP/1.1\r\n", 0, false, false, Endpoint::kPage, BodyMode::kRaw, nullptr},
      {"POST /healthz HTTP/1.1\r\nContent-Length: 4\r\n", 405, true, true, Endpoint::kHealthz,
       BodyMode::kRaw, nullptr},
      {"GET /nowhere HTTP/1.1\r\n", 404, false, false, Endpoint::kOther, BodyMode::kRaw, nullptr},
      {"GET /healthz%zz HTTP/1.1\r\n", 400, true, false, Endpoint::kOther, BodyMode::kRaw, nullptr},
  };
  const ServiceOptions options;
  // Some rows hang together. A size of 5000 calls for a body of 2072 bytes, so a Content-Length of
  // 2071 is answered 400 before any body is read. A name in the query wins over one in the path,
  // and Content-Disposition serves where neither is given.
  for (const auto& c : cases) {
    http::request_parser<http::empty_body> parser;
    beast::error_code ec;
    // Each row ends with the CRLF of its last header line; this adds the empty line that closes
    // the section. No body bytes follow, whatever length the row declares.
    const std::string text = std::string(c.header) + "\r\n";
    parser.put(net::buffer(text), ec);
    // What counts is that the header section was read to its end; the error code is just shown
    // with a failure.
    ASSERT_TRUE(parser.is_header_done()) << c.header << ec.message();
    const auto length = parser.content_length();
    // Beast gives a boost::optional, which is turned into the std::optional that RouteRequest
    // takes. A missing length stays distinct from a length of 0, as the 411 row needs.
    const Route route =
        RouteRequest(parser.get(), parser.chunked(),
                     length ? std::optional<std::uint64_t>(*length) : std::nullopt, options);
    EXPECT_EQ(route.status, c.status) << c.header << route.problem;
    EXPECT_EQ(route.close, c.close) << c.header;
    EXPECT_EQ(route.unread, c.unread) << c.header;
    EXPECT_EQ(route.endpoint, c.endpoint) << c.header;
    // For the other statuses the mode in the table is a filler and is not compared.
    if (c.status == 0 || c.status == 400) {
      EXPECT_EQ(route.mode, c.mode) << c.header;
    }
    if (c.name != nullptr) {
      EXPECT_TRUE(route.hasName) << c.header;
      EXPECT_EQ(route.name, c.name) << c.header;
    }
  }
  // With the page turned off, the same "GET /" that the table routes to kPage is answered 404.
  ServiceOptions noPage;
  noPage.page = false;
  http::request_parser<http::empty_body> parser;
  beast::error_code ec;
  parser.put(net::buffer(std::string("GET / HTTP/1.1\r\n\r\n")), ec);
  EXPECT_EQ(RouteRequest(parser.get(), false, std::nullopt, noPage).status, 404);
}

}  // namespace
}  // namespace formatprobe_service
