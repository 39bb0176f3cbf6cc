// Web archives read record by record from a stream: which records are probed, under which
// name, from which bytes, whatever the blocks the stream comes in; and the records that stop
// the reading.
#include "warc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "test_names.h"
#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "gzipped.h"
#endif

namespace {

using fixtures::Bytes;

// The iterator range takes the length from the container, so zero bytes in a fixture are kept; a
// C-string constructor would stop at the first one.
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The stream in blocks of `chunk` bytes; failing instead of giving the block at `failAt`.
class ChunkedSource : public fpscan::BlockSource {
 public:
  // The stream's bytes are owned here, so the pointers that Next gives out stay valid as long as
  // the source lives. A `chunk` of 0 would make the first block look like the end of the stream.
  // With `failAt` left at npos the position never reaches it and no read fails.
  ChunkedSource(std::string bytes, std::size_t chunk, std::size_t failAt = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), failAt_(failAt) {}
  // Gives the number of bytes at `*data`, 0 at the end of the stream and again on each later call,
  // or -1 for a failed read.
  long long Next(const unsigned char** data) override {
    // Only the start of a block is compared with `failAt`. With blocks of 50 and `failAt` 60, the
    // blocks at 0 and 50 are given whole and the failure comes at 100, which is why WarcFaults
    // rounds its offsets to a block's start.
    if (at_ >= failAt_) return -1;
    const std::size_t length = std::min(chunk_, bytes_.size() - at_);
    *data = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
    at_ += length;
    return static_cast<long long>(length);
  }
  // BadCases looks for this text in the reason the scan returns, which shows that the source's own
  // words reach the caller.
  std::string Error() const override { return "the disk went away"; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t failAt_;
  // Offset of the next byte to hand out. The minimum taken in Next keeps it from passing the end
  // of `bytes_`, so the subtraction there cannot wrap.
  std::size_t at_ = 0;
};

// Builds one whole record, with the blank line after its header and the two line ends after its
// block. `extraFields` goes into the header as it is, so each field in it must end in its own
// CRLF. An empty `uri` leaves the target field out, as the warcinfo record needs.
std::string Record(const std::string& type, const std::string& uri, const std::string& block,
                   const std::string& contentType, const std::string& extraFields = "") {
  std::string record = "WARC/1.1\r\nWARC-Type: " + type + "\r\n";
  if (!uri.empty()) record += "WARC-Target-URI: " + uri + "\r\n";
  // Segments refer to each other by record ID, so a caller that gives an ID must not get a second
  // one. The search is case-sensitive: an ID field spelled in another case would leave the record
  // with two. Records made without an ID all share the same one.
  if (extraFields.find("WARC-Record-ID:") == std::string::npos) {
    record += "WARC-Record-ID: <urn:uuid:0>\r\n";
  }
  record += extraFields;
  record += "Content-Type: " + contentType + "\r\n";
  // The length counts the block alone, not the two line ends after it: a 14-byte TIFF gives 14,
  // and the next record starts 18 bytes after the block's start.
  record += "Content-Length: " + std::to_string(block.size()) + "\r\n\r\n";
  return record + block + "\r\n\r\n";
}

std::string HttpResponse(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the scan should report for one member. The later fields have defaults so that a plain
// payload needs only its name, the name to probe it under and its bytes.
struct Seen {
  std::string name;
  std::string bytesName;  // what the payload should be probed as
  // The bytes after chunked framing and codings are undone; the member's size is compared with
  // this length, not with the length of the record's block.
  std::string payload;
  std::string error = std::string();  // a substring of the record's reason; "" when probed
  int httpStatus = 0;
  // The Content-Type of the HTTP header block, not of the record: a resource record stating
  // image/png is still expected to have none.
  std::string declaredType = std::string();
  bool revisit = false;
};

#ifdef FORMATPROBE_SCAN_HAVE_WEB
using scan_tests::Gzipped;

// `body` in chunks of `size` bytes, with a chunk extension on each.
std::string InChunks(const std::string& body, std::size_t size) {
  std::string out;
  // Room enough for 16 hexadecimal digits, the extension, the line end and the terminating zero:
  // 23 bytes.
  char line[32];
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::size_t length = std::min(size, body.size() - at);
    std::snprintf(line, sizeof line, "%zx;x=1\r\n", length);
    out += line + body.substr(at, length) + "\r\n";
  }
  // A trailer field follows the last chunk, so a decoder that expects the blank line straight
  // after the 0 would stumble here.
  return out + "0\r\nX-Trailer: done\r\n\r\n";
}
#endif

// A crawl's records: only the response and resource records are members.
std::string Crawl(std::vector<Seen>& members) {
  // Each record that should be reported is followed by its entry in `members`, in the order the
  // reader hands them out. That order is also the index the tests use, so a record added in the
  // middle shifts the fixed positions below and in the test that reads them.
  const std::string tiff = AsText(fixtures::Tiff());
  const std::string png = AsText(fixtures::Png());
  // 14 characters and 5000 zeros make 5014 bytes, longer than many of the block sizes the stream
  // is read in.
  std::string omf = "an OMF payload" + std::string(5000, '\0');
  const std::string signature = "\xA4\x43\x4D\xA5\x48\x64\x72\xD7";
  // The signature overwrites 8 bytes at offset 4990 and leaves the length as it was. Because the
  // format is told by bytes near the end, the answer is right only if the payload's end is found
  // exactly; one stray or lost byte at the end would move the mark.
  omf.replace(omf.size() - 24, signature.size(), signature);
  // A body that begins as an HTTP header block would: it is the body, not headers.
  const std::string bodyWithBlankLines = "\r\n\r\nnot headers";
  std::string warc;
  warc += Record("warcinfo", "", "software: test\r\nformat: WARC\r\n", "application/warc-fields");
  warc += Record("request", "http://example.com/scan.tif", "GET /scan.tif HTTP/1.1\r\n\r\n",
                 "application/http; msgtype=request");
  // The URI carries a query and a fragment. Both stay in the member's name, but the probe gets
  // only the path, whose extension is .tif.
  warc += Record("response", "http://example.com/scan.tif?size=big#top", HttpResponse(tiff),
                 "application/http; msgtype=response");
  members.push_back({"http://example.com/scan.tif?size=big#top", "/scan.tif", tiff});
  warc +=
      Record("metadata", "http://example.com/scan.tif", "via: x\r\n", "application/warc-fields");
  // A revisit stands for the capture it names, and is no fault; the header block it keeps gives
  // its HTTP status.
  warc += Record("revisit", "http://example.com/scan.tif", "HTTP/1.1 304 Not Modified\r\n\r\n",
                 "application/http; msgtype=response",
                 "WARC-Refers-To-Target-URI: <http://example.com/scan.tif?size=big#top>\r\n"
                 "WARC-Refers-To-Date: 2026-01-01T00:00:00Z\r\n");
  // The status 304 is expected in every build, unlike that of the ordinary responses, which is
  // filled in further down only where the web decoder is built in.
  members.push_back({"http://example.com/scan.tif", "", "", "", 304, "", true});
  // WARC 1.0 wrote the URI in angle brackets; header names in any case.
  warc += Record("resource", "<file:///deposit/dot.png>", png, "image/png");
  members.push_back({"file:///deposit/dot.png", "/deposit/dot.png", png});
  // The media type is in capitals with no space before its parameter, and the block must still be
  // recognised as HTTP; otherwise the header block would be counted in the payload and the size
  // would differ.
  warc += Record("response", "http://example.com/long", HttpResponse(omf),
                 "APPLICATION/HTTP;msgtype=response", "warc-concurrent-to: <urn:uuid:1>\r\n");
  members.push_back({"http://example.com/long", "/long", omf});
  warc += Record("response", "http://example.com/odd.bin",
                 "HTTP/1.0 200 OK\r\n\r\n" + bodyWithBlankLines, "application/http");
  members.push_back({"http://example.com/odd.bin", "/odd.bin", bodyWithBlankLines});
  // A response that is not HTTP (a DNS answer): its whole block is the payload.
  warc += Record("response", "dns:example.com", "20260101 example.com. A 192.0.2.1\n", "text/dns");
  members.push_back({"dns:example.com", "example.com", "20260101 example.com. A 192.0.2.1\n"});
  warc += Record("response", "http://example.com/empty.png", "HTTP/1.1 204 No Content\r\n\r\n",
                 "application/http; msgtype=response");
  // A header block with nothing after it is an empty payload, not a fault; the probe should answer
  // that it is empty despite the .png in the name.
  members.push_back({"http://example.com/empty.png", "/empty.png", ""});
  // A conversion record's block is probed as it is.
  warc += Record("conversion", "http://example.com/scan.png", png, "image/png");
  members.push_back({"http://example.com/scan.png", "/scan.png", png});
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  // What servers send: gzip-encoded and chunked, a 404 page, each its payload as meant.
  const std::string coded =
      "HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\n"
      "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
      InChunks(Gzipped(omf), 100);
  warc += Record("response", "http://example.com/coded.omf", coded, "application/http");
  // The expected payload is the 5014 bytes from before gzip and chunking, so both layers have to
  // come off, in the right order, for size and format to match.
  members.push_back({"http://example.com/coded.omf", "/coded.omf", omf, "", 200, "image/tiff"});
  const std::string page = "<html><body>gone</body></html>";
  warc += Record("response", "http://example.com/gone.png",
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\n\r\n" + page,
                 "application/http");
  // An error page is still a member: it is probed from its own bytes under the URI's .png name,
  // and the 404 and the declared type are reported beside the answer.
  members.push_back({"http://example.com/gone.png", "/gone.png", page, "", 404, "text/html"});
  // A coding that breaks: the reason, and the records after it read on.
  warc += Record("response", "http://example.com/broken.tif",
                 "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n" +
                     std::string("\x1f\x8b\x08\x00garbage!", 12),
                 "application/http");
  // The status is expected although the payload could not be decoded, since it comes from the
  // header block, which is whole. The body is built with an explicit length of 12 because its
  // fourth byte is zero.
  members.push_back({"http://example.com/broken.tif", "", "", "HTTP payload not decoded", 200});
  warc += Record("resource", "urn:after.png", png, "image/png");
  members.push_back({"urn:after.png", "urn:after.png", png});
  // Positions in the list above: 0, 3, 4 and 6 are its HTTP responses. Those at 4 and 6 have no
  // Content-Type header, so their declared type stays empty. Without the web decoder these fields
  // keep their defaults.
  members[0].httpStatus = 200;
  members[0].declaredType = "image/tiff";
  members[3].httpStatus = 200;
  members[3].declaredType = "image/tiff";
  members[4].httpStatus = 200;
  members[6].httpStatus = 204;

  // A response written in three segments, its chunked framing cut across them, with a record
  // between them: put together, and handed out in the place of its last segment.
  const std::string whole =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      InChunks(omf, 700);
  const std::string segmented = "http://example.com/long/segmented.omf";
  // The header block takes 87 bytes and each full chunk 711 (9 for its size line, 700 of data, 2
  // for the line end). The cut at 1500 therefore falls in the data of the second chunk and the one
  // at 3000 in that of the fifth, so the decoder's state has to carry over from segment to
  // segment.
  warc += Record("response", segmented, whole.substr(0, 1500), "application/http; msgtype=response",
                 "WARC-Record-ID: <urn:uuid:s1>\r\nWARC-Segment-Number: 1\r\n");
  warc += Record("resource", "urn:between.png", png, "image/png");
  // Listed before the segmented response although it stands after its first segment, because that
  // response is handed out only when its last segment has been read.
  members.push_back({"urn:between.png", "urn:between.png", png});
  warc += Record("continuation", segmented, whole.substr(1500, 1500), "application/http",
                 "WARC-Record-ID: <urn:uuid:s2>\r\nWARC-Segment-Origin-ID: <urn:uuid:s1>\r\n"
                 "WARC-Segment-Number: 2\r\n");
  // The total length is on the last segment only and counts the blocks of all three, HTTP header
  // and chunk framing included.
  warc += Record("continuation", segmented, whole.substr(3000), "application/http",
                 "WARC-Record-ID: <urn:uuid:s3>\r\nWARC-Segment-Origin-ID: <urn:uuid:s1>\r\n"
                 "WARC-Segment-Number: 3\r\nWARC-Segment-Total-Length: " +
                     std::to_string(whole.size()) + "\r\n");
  // Status and declared type come from the header block in the first segment and must be kept
  // until the last one is read.
  members.push_back({segmented, "/long/segmented.omf", omf, "", 200, "application/octet-stream"});
  // Segments that cannot be put together: each gets a reason.
  warc += Record("continuation", "http://example.com/lost.tif", "the rest", "application/http",
                 "WARC-Record-ID: <urn:uuid:l2>\r\nWARC-Segment-Origin-ID: <urn:uuid:gone>\r\n"
                 "WARC-Segment-Number: 2\r\n");
  // The origin ID names a record that never occurred, so there is nothing to join this to; it
  // becomes a member with a reason instead of being dropped.
  members.push_back({"http://example.com/lost.tif", "", "", "first segment is not in the file"});
  warc += Record("resource", "urn:skipped.tif", tiff.substr(0, 8), "image/tiff",
                 "WARC-Record-ID: <urn:uuid:k1>\r\nWARC-Segment-Number: 1\r\n");
  // Number 3 comes straight after number 1. The total of 14 fits the 8 and 6 bytes given, so only
  // the numbering shows the gap, and the two records give one faulty member between them.
  warc += Record("continuation", "urn:skipped.tif", tiff.substr(8), "image/tiff",
                 "WARC-Record-ID: <urn:uuid:k3>\r\nWARC-Segment-Origin-ID: <urn:uuid:k1>\r\n"
                 "WARC-Segment-Number: 3\r\nWARC-Segment-Total-Length: 14\r\n");
  members.push_back({"urn:skipped.tif", "", "", "segment 2 is not where it was due"});
  warc += Record("resource", "urn:half.tif", tiff.substr(0, 8), "image/tiff",
                 "WARC-Record-ID: <urn:uuid:h1>\r\nWARC-Segment-Number: 1\r\n");
  warc += Record("resource", "urn:last.png", png, "image/png");
  // This record comes last in the stream, yet the unfinished urn:half.tif follows it in the list:
  // only the end of the stream proves that no further segment is coming.
  members.push_back({"urn:last.png", "urn:last.png", png});
  // One whose other segments never came: at the end of the stream.
  members.push_back({"urn:half.tif", "", "", "segment 2 is not in the file"});
#endif
  return warc;
}

class WarcChunks : public ::testing::TestWithParam<std::size_t> {};

// Reads the same crawl in blocks of each size and compares each member with a direct probe of its
// payload in memory, so the answers cannot depend on where the blocks happen to be cut.
TEST_P(WarcChunks, ProbeResponsePayloadsAndResourceBlocks) {
  std::vector<Seen> expected;
  ChunkedSource source(Crawl(expected), GetParam());
  std::vector<fpscan::ArchiveMember> seen;
  const std::string error = fpscan::ScanWarc(
      source, [&](const fpscan::ArchiveMember& member) { seen.push_back(member); });
  // The returned reason is about the stream as a whole. It stays empty here even though several
  // members carry errors of their own.
  EXPECT_EQ(error, "");
  // Must stop the test on a mismatch: the loop uses one index for both lists.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& want = expected[i];
    const fpscan::ArchiveMember& got = seen[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.httpStatus, want.httpStatus) << want.name;
    EXPECT_EQ(got.declaredType, want.declaredType) << want.name;
    EXPECT_EQ(got.revisit, want.revisit) << want.name;
    // A revisit has no payload of its own to probe, so its answer stays unknown and the checks on
    // size and format are skipped. The URI it refers to was written in angle brackets and is
    // expected without them.
    if (want.revisit) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(got.refersToUri, "http://example.com/scan.tif?size=big#top");
      EXPECT_EQ(got.refersToDate, "2026-01-01T00:00:00Z");
      EXPECT_EQ(got.result.status, FORMATPROBE_UNKNOWN);
      continue;
    }
    // For a faulty member the name, status, declared type and reason are checked, but not its size
    // or format.
    if (!want.error.empty()) {
      EXPECT_NE(got.error.find(want.error), std::string::npos) << want.name << ": " << got.error;
      continue;
    }
    EXPECT_EQ(got.error, "") << want.name;
    EXPECT_EQ(got.size, static_cast<long long>(want.payload.size())) << want.name;
    formatprobe_result answer;
    // The reference answer sees the whole payload at once under the expected name, while the scan
    // got it in pieces. Equal row and extension flag show that the same rule matched, not just the
    // same format name.
    formatprobe_identify_memory(want.payload.data(), want.payload.size(), want.bytesName.c_str(),
                                &answer);
    EXPECT_EQ(got.result.status, answer.status) << want.name;
    EXPECT_STREQ(got.result.name, answer.name) << want.name;
    EXPECT_EQ(got.result.row, answer.row) << want.name;
    EXPECT_EQ(got.result.by_extension, answer.by_extension) << want.name;
  }
  // The payloads were found where they are: the answers are those of their formats.
  EXPECT_STREQ(seen[0].result.name, "TIFF");
  // Without this the loop could pass on two equal wrong answers; here the answer itself is fixed,
  // and it must have used the extension taken from the URI.
  EXPECT_TRUE(seen[0].result.by_extension) << "the URI's path gives the extension";
  EXPECT_STREQ(seen[2].result.name, "PNG");
  EXPECT_STREQ(seen[3].result.name, "OMF");
  EXPECT_EQ(seen[6].result.status, FORMATPROBE_EMPTY);
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  EXPECT_STREQ(seen[8].result.name, "OMF") << "the chunks and the gzip coding undone";
  // Its last 24 bytes came with its last segment.
  EXPECT_STREQ(seen[seen.size() - 5].result.name, "OMF") << "the segments put together";
#endif
}

// Blocks of 1 byte put a boundary inside every line end, field name and chunk size; 7 and 1000 cut
// at places that shift from record to record.
INSTANTIATE_TEST_SUITE_P(Blocks, WarcChunks, ::testing::Values(1, 2, 3, 7, 64, 1000, 1 << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "InBlocksOf" + std::to_string(info.param);
                         });

// One damaged stream, the members expected before or around the damage, and the reason expected
// for the stream. Damage inside a payload leaves that reason empty; damage to the records' framing
// does not.
struct BadCase {
  std::string label;
  std::string bytes;
  std::size_t failAt;  // the offset whose block fails to read, or npos
  // The members visited, each with an error (a substring) or "" when probed.
  std::vector<std::pair<std::string, std::string>> members;
  std::string error;  // a substring of the reason reading stopped; "" when it did not
};

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// The wording depends on which code reads the HTTP header. The decoder tells an unfinished header
// block from a block that is no HTTP response at all; without it both cases give the same reason.
constexpr char kNoHeaderEnd[] = "HTTP payload not decoded: a truncated HTTP header block";
constexpr char kNoHttpResponse[] = "HTTP payload not decoded: no HTTP response header";
#else
constexpr char kNoHeaderEnd[] = "HTTP header block does not end";
constexpr char kNoHttpResponse[] = "HTTP header block does not end";
#endif

std::vector<BadCase> BadCases() {
  const std::string tiff = AsText(fixtures::Tiff());
  const std::string good = Record("resource", "urn:a.tif", tiff, "image/tiff");
  const std::string response = Record("response", "http://h/b.tif", HttpResponse(tiff),
                                      "application/http; msgtype=response");
  // The header block is unfinished, but the record's Content-Length is right, so the next record
  // can still be found and reading goes on.
  const std::string noEnd = Record("response", "http://h/c.tif", "HTTP/1.1 200 OK\r\nX: y",
                                   "application/http; msgtype=response");
  // A block of 2014 bytes, so that a failure 1000 bytes after the record's start lies inside the
  // block and not in its header.
  const std::string large =
      Record("resource", "urn:a.tif", tiff + std::string(2000, '\0'), "image/tiff");
  // With no length there is no telling where the record ends, so reading stops and the record is
  // not reported as a member.
  const std::string missingLength = "WARC/1.0\r\nWARC-Type: resource\r\n\r\nabc\r\n\r\n";
  // Begins with digits, which a lenient number parser would take as 12; the whole value has to be
  // refused.
  const std::string badLength =
      "WARC/1.0\r\nWARC-Type: resource\r\nContent-Length: 12x\r\n\r\nabc\r\n\r\n";
  // A record cut in its block is still reported, with an error, because its header was complete;
  // one cut in its header is not. The block cut short loses 10 bytes: the 4 of the closing line
  // ends and 6 of the TIFF. The length of twenty nines is more than 64 bits can hold and counts as
  // invalid, whereas 999999999999999 is a valid number that the stream merely fails to fill.
  std::vector<BadCase> cases = {
      {"Not a web archive", "GIF89a", std::string::npos, {}, "not a WARC record at byte 0"},
      {"Garbage after a record",
       good + "PK\3\4",
       std::string::npos,
       {{"urn:a.tif", ""}},
       "not a WARC record"},
      {"Header cut short",
       good + "WARC/1.0\r\nWARC-Type: resou",
       std::string::npos,
       {{"urn:a.tif", ""}},
       "truncated record header"},
      {"Block cut short",
       good + response.substr(0, response.size() - 10),
       std::string::npos,
       {{"urn:a.tif", ""}, {"http://h/b.tif", "truncated record"}},
       "truncated record"},
      {"HTTP headers cut short",
       response.substr(0, response.find("image/tiff") + 5),
       std::string::npos,
       {{"http://h/b.tif", "truncated record"}},
       "truncated record"},
      {"HTTP headers without end",
       noEnd + good,
       std::string::npos,
       {{"http://h/c.tif", kNoHeaderEnd}, {"urn:a.tif", ""}},
       ""},
      {"No Content-Length", missingLength, std::string::npos, {}, "without a valid Content-Length"},
      {"Negative Content-Length",
       good + "WARC/1.0\r\nWARC-Type: resource\r\nContent-Length: -5\r\n\r\nabc\r\n\r\n",
       std::string::npos,
       {{"urn:a.tif", ""}},
       "without a valid Content-Length"},
      {"Content-Length past any number",
       good + "WARC/1.0\r\nWARC-Type: resource\r\nContent-Length: 99999999999999999999\r\n\r\n",
       std::string::npos,
       {{"urn:a.tif", ""}},
       "without a valid Content-Length"},
      {"Content-Length past the stream",
       good +
           "WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: urn:b.tif\r\n"
           "Content-Length: 999999999999999\r\n\r\n" +
           tiff,
       std::string::npos,
       {{"urn:a.tif", ""}, {"urn:b.tif", "truncated record"}},
       "truncated record"},
      {"Response without an HTTP header block",
       Record("response", "http://h/bare.tif", tiff, "application/http; msgtype=response") + good,
       std::string::npos,
       {{"http://h/bare.tif", kNoHttpResponse}, {"urn:a.tif", ""}},
       ""},
      {"Bad Content-Length", badLength, std::string::npos, {}, "without a valid Content-Length"},
      {"Read fails between records",
       good + good,
       good.size(),
       {{"urn:a.tif", ""}},
       "the disk went away"},
      {"Read fails in a block",
       good + large,
       good.size() + 1000,
       {{"urn:a.tif", ""}, {"urn:a.tif", "the disk went away"}},
       "the disk went away"},
      {"Empty stream", "", std::string::npos, {}, ""},
      {"Blank lines only", "\r\n\r\n", std::string::npos, {}, ""},
  };
  return cases;
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A record written in segments that is cut short, or whose other segments never come, is handed
// out the same however its bytes came: what its decoder held back counts in its size too.
TEST(WarcSegments, CutOrUnfinishedGiveTheSameRecordsInAnyBlocks) {
  // A TIFF's start and bytes that do not compress, so that the coded body is long.
  std::string tiff = AsText(fixtures::Tiff());
  // Pseudo-random bytes from a fixed seed: the same on each run, and too irregular for gzip to
  // shrink. Unsigned arithmetic wraps by definition, so the multiplication cannot overflow into
  // undefined behaviour.
  for (unsigned state = 1; tiff.size() < 3000;) {
    state = state * 1103515245u + 12345u;
    tiff += static_cast<char>(state >> 24);
  }
  const std::string coded =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      InChunks(Gzipped(tiff), 100);
  const std::string first = "WARC-Record-ID: <urn:uuid:f>\r\nWARC-Segment-Number: 1\r\n";
  // The first 300 bytes hold the 71-byte header block, two whole chunks of 110 bytes, the third
  // chunk's 8-byte size line and one byte of its data. The segment thus ends with the decoder
  // inside a chunk and inside the gzip stream.
  const std::string start = Record("response", "http://h/a.tif", coded.substr(0, 300),
                                   "application/http; msgtype=response", first);
  // In the last case `substr` applies to the continuation alone, so the first segment is whole and
  // the second keeps its header and the start of its block. The first case loses the 4 closing
  // bytes and 146 of the 300 in the block.
  const struct {
    const char* label;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"cut in its first segment", start.substr(0, start.size() - 150), "truncated"},
      {"cut in what is no HTTP header",
       "WARC/\nContent-Type: applicat1.1\r\nWARC-Type: response\r\nWARC-Tar@et-URI: "
       "http://h/a.tif\r\nWARC-Record-ID: <urn:uuid:1>\r\nWARC-Segment-Number: 1\r\n"
       "Content-Type: application/http; msgtype=r^sponse\r\nContent-Length: 900\r\n\r\nHTTWP/",
       "truncated"},
      {"never continued", start, "segment 2 is not in the file"},
      {"cut in a continuation",
       start + Record("continuation", "http://h/a.tif", coded.substr(300), "application/http",
                      "WARC-Record-ID: <urn:uuid:c>\r\nWARC-Segment-Origin-ID: <urn:uuid:f>\r\n"
                      "WARC-Segment-Number: 2\r\n")
                   .substr(0, 400),
       "truncated"},
  };
  for (const auto& c : cases) {
    // The result for the stream in a single block, which is the first size tried; the smaller
    // blocks are held to it.
    std::vector<std::string> whole;
    for (const std::size_t chunk :
         {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
      ChunkedSource source(c.bytes, chunk);
      std::vector<std::string> seen;
      fpscan::ScanWarc(source, [&](const fpscan::ArchiveMember& member) {
        // Size is part of the compared text, so bytes that the decoder has taken in but not yet
        // given out must be counted alike for each block size.
        seen.push_back(member.name + "|" + std::to_string(member.size) + "|" + member.error);
      });
      // One member even where the stream holds two records, since a first segment and its
      // continuation make one response.
      ASSERT_EQ(seen.size(), 1u) << c.label;
      EXPECT_NE(seen[0].find(c.error), std::string::npos) << c.label << ": " << seen[0];
      if (whole.empty()) whole = seen;
      EXPECT_EQ(seen, whole) << c.label << ", blocks of " << chunk;
    }
  }
}
#endif

class WarcFaults : public ::testing::TestWithParam<BadCase> {};

TEST_P(WarcFaults, StopWithAReasonAfterTheRecordsBefore) {
  const BadCase& c = GetParam();
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{50}, std::size_t{1} << 20}) {
    // A failure is placed at a block's start.
    const std::size_t failAt =
        c.failAt == std::string::npos ? c.failAt : (c.failAt + chunk - 1) / chunk * chunk;
    // With blocks larger than the offset, the first block would already hold bytes from beyond the
    // failure, and for these short streams the failure would never be reached, so the case says
    // nothing.
    if (c.failAt != std::string::npos && chunk > c.failAt) continue;
    ChunkedSource source(c.bytes, chunk, failAt);
    std::vector<fpscan::ArchiveMember> seen;
    const std::string error = fpscan::ScanWarc(
        source, [&](const fpscan::ArchiveMember& member) { seen.push_back(member); });
    // Kept apart because a search for an empty string succeeds in any text and would let an
    // unexpected error pass.
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << "blocks of " << chunk;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error << " (blocks of " << chunk << ")";
    }
    ASSERT_EQ(seen.size(), c.members.size()) << "blocks of " << chunk;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].name, c.members[i].first);
      // An empty reason also means that the payload must be named TIFF, so a member expected to be
      // good in BadCases has to hold the TIFF fixture.
      if (c.members[i].second.empty()) {
        EXPECT_EQ(seen[i].error, "") << seen[i].name;
        EXPECT_STREQ(seen[i].result.name, "TIFF") << seen[i].name;
      } else {
        EXPECT_NE(seen[i].error.find(c.members[i].second), std::string::npos)
            << seen[i].name << ": " << seen[i].error;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Records, WarcFaults, ::testing::ValuesIn(BadCases()),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

struct UriCase {
  const char* uri;
  const char* path;
};

class UriPaths : public ::testing::TestWithParam<UriCase> {};

// The path matters because its extension takes part in the probe: a query such as ?x=1.tif must
// not make a PNG look like a TIFF by name.
TEST_P(UriPaths, GiveTheNameWhoseExtensionIsProbed) {
  EXPECT_EQ(fpscan::PathOfUri(GetParam().uri), GetParam().path);
}

// Where the URI has an authority, the path runs from the slash after it to the query or fragment,
// and is empty if there is no slash, so that .com is not taken for an extension. Without an
// authority, what follows the first colon is used: urn:uuid:1234 gives uuid:1234. Text with no
// scheme comes back unchanged.
const UriCase kUris[] = {
    {"http://example.com/a/b.png", "/a/b.png"},
    {"https://example.com:8443/b.png?x=1.tif", "/b.png"},
    {"http://example.com/b.png#part.tif", "/b.png"},
    {"http://example.com", ""},
    {"http://example.com?q=1.tif", ""},
    {"file:///deposit/scan.tif", "/deposit/scan.tif"},
    {"dns:example.com", "example.com"},
    {"urn:uuid:1234", "uuid:1234"},
    {"relative/scan.tif", "relative/scan.tif"},
    {"", ""},
};

INSTANTIATE_TEST_SUITE_P(Uris, UriPaths, ::testing::ValuesIn(kUris),
                         [](const ::testing::TestParamInfo<UriCase>& info) {
                           // GoogleTest does not accept an empty test name, and the last entry's
                           // empty URI would give one.
                           return test_names::FromLabel(info.param.uri).empty()
                                      ? std::string("Empty")
                                      : test_names::FromLabel(info.param.uri);
                         });

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// Responses as writers other than strict HTTP/1.x ones store them, and records whose payload
// is not all there: each is read as the status it states and probed from the bytes there,
// with a note where the reader should know; none is an error.
TEST(WarcResponses, ReadAsWritersStoreThem) {
  const std::string movie = AsText(fixtures::QuickTime());
  const std::string png = AsText(fixtures::Png());
  const std::string tiff = AsText(fixtures::Tiff());
  const std::string http = "application/http; msgtype=response";
  // Only joins its parts, so `fields` has to bring the blank line that ends the header block, in
  // whichever line ends the case is about.
  const auto response = [](const std::string& status, const std::string& fields,
                           const std::string& body) { return status + fields + body; };
  // The HEAD case needs its own record IDs: the response is tied to the request by
  // WARC-Concurrent-To naming the request's ID. The same response without the request gets the
  // note about a header block alone. Neither counts as truncated although 123456 bytes are
  // announced; a body that has begun but is shorter than announced does.
  const struct {
    const char* label;
    std::string records;  // the last is the one checked
    // 0 for the resource record, which has no HTTP header block to state one.
    int status;
    const char* format;  // nullptr: empty
    bool truncated;
    std::string note;  // a part of the record's note; "" for none
  } cases[] = {
      {"HTTP/2 status line",
       Record("response", "http://h/a.png",
              response("HTTP/2 200\r\n", "content-type: image/png\r\n\r\n", png), http),
       200, "PNG", false, ""},
      {"HTTP/2.0 status line with a reason",
       Record("response", "http://h/a.png",
              response("HTTP/2.0 200 OK\r\n", "Content-Type: image/png\r\n\r\n", png), http),
       200, "PNG", false, ""},
      {"status line without a reason",
       Record("response", "http://h/a.png", response("HTTP/1.1 200\r\n", "\r\n", png), http), 200,
       "PNG", false, ""},
      {"header block with bare LF line ends",
       Record("response", "http://h/a.png",
              response(
                  "HTTP/1.1 200 OK\n",
                  "Content-Type: image/png\nContent-Length: " + std::to_string(png.size()) + "\n\n",
                  png),
              http),
       200, "PNG", false, ""},
      {"response to a HEAD request",
       Record("request", "http://h/a.mov", "HEAD /a.mov HTTP/1.1\r\nHost: h\r\n\r\n",
              "application/http; msgtype=request", "WARC-Record-ID: <urn:uuid:q>\r\n") +
           Record("response", "http://h/a.mov", "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\n\r\n",
                  http, "WARC-Record-ID: <urn:uuid:r>\r\nWARC-Concurrent-To: <urn:uuid:q>\r\n"),
       200, nullptr, false, "a response to a HEAD request"},
      {"response of its header block alone",
       Record("response", "http://h/a.mov", "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\n\r\n",
              http),
       200, nullptr, false, "header block alone"},
      {"body shorter than its Content-Length",
       Record("response", "http://h/a.mov",
              "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n" + movie, http),
       200, "QuickTime", true, "a truncated body: " + std::to_string(movie.size()) + " of the"},
      {"writer truncated the response",
       Record("response", "http://h/a.mov",
              "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n" + movie, http,
              "WARC-Truncated: length\r\n"),
       200, "QuickTime", true, "WARC-Truncated: length"},
      {"writer truncated a resource",
       Record("resource", "file:///d/scan.tif", tiff, "image/tiff", "WARC-Truncated: time\r\n"), 0,
       "TIFF", true, "WARC-Truncated: time"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{1} << 20}) {
      ChunkedSource source(c.records, chunk);
      std::vector<fpscan::ArchiveMember> seen;
      const std::string error = fpscan::ScanWarc(
          source, [&](const fpscan::ArchiveMember& member) { seen.push_back(member); });
      EXPECT_EQ(error, "") << c.label;
      // The request record in the HEAD case is read but is not a member, so one member is expected
      // there too.
      ASSERT_EQ(seen.size(), 1u) << c.label;
      const fpscan::ArchiveMember& got = seen.back();
      EXPECT_EQ(got.error, "") << c.label;
      EXPECT_EQ(got.httpStatus, c.status) << c.label;
      if (c.format == nullptr) {
        EXPECT_EQ(got.result.status, FORMATPROBE_EMPTY) << c.label;
      } else {
        EXPECT_STREQ(got.result.name, c.format) << c.label;
      }
      EXPECT_EQ(got.truncated, c.truncated) << c.label;
      if (c.note.empty()) {
        EXPECT_EQ(got.note, "") << c.label;
      } else {
        EXPECT_NE(got.note.find(c.note), std::string::npos) << c.label << ": " << got.note;
      }
      // Both causes must lead to this wording: a WARC-Truncated field, and a body that falls short
      // of its Content-Length with no such field.
      if (c.truncated) {
        EXPECT_NE(got.note.find("truncated by its writer"), std::string::npos) << got.note;
      }
    }
  }
}
#endif

}  // namespace

namespace {

// A record whose HTTP header block never ends carries its own size, not the size of the record
// handed out before it; and it is read one record at a time, the next after it.
TEST(WarcReader, AFaultyRecordCarriesItsOwnSize) {
  const std::string tiff = AsText(fixtures::Tiff());
  const std::string good =
      Record("resource", "urn:a.tif", tiff + std::string(5000, 'x'), "image/tiff");
  const std::string noEnd = Record("response", "http://h/c.tif", "HTTP/1.1 200 OK\r\nX: y",
                                   "application/http; msgtype=response");
  ChunkedSource source(good + noEnd + good, 100);
  fpscan::WarcReader reader(source);
  // The same object is passed to each call of Next, so a size left over from the first record
  // would show up in the second.
  fpscan::ArchiveMember member;
  ASSERT_TRUE(reader.Next(member));
  // 14 bytes of TIFF and 5000 of filler.
  EXPECT_EQ(member.size, 5014);
  ASSERT_TRUE(reader.Next(member));
  EXPECT_EQ(member.name, "http://h/c.tif");
  EXPECT_NE(member.error, "");
  // The header block never ended, so no byte of the block counts as payload.
  EXPECT_EQ(member.size, 0);
  ASSERT_TRUE(reader.Next(member));
  EXPECT_EQ(member.error, "");
  // The probed name is the path of urn:a.tif, without its scheme, while the member's name keeps
  // the whole URI.
  EXPECT_EQ(member.probedName, "a.tif");
  EXPECT_FALSE(reader.Next(member));
  // Next gives false both at the end and when reading stops on a fault; the empty reason shows
  // that this was the end.
  EXPECT_EQ(reader.Error(), "");
}

// A response record of no bytes is empty, not a record whose HTTP header block never ends.
TEST(WarcReader, AZeroLengthResponseIsEmpty) {
  const std::string empty =
      Record("response", "http://h/empty.tif", "", "application/http; msgtype=response");
  // Two such records in a row: the second is found only if the reader steps correctly over a block
  // of no bytes.
  ChunkedSource source(empty + empty, 7);
  fpscan::WarcReader reader(source);
  fpscan::ArchiveMember member;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader.Next(member));
    EXPECT_EQ(member.error, "");
    EXPECT_EQ(member.result.status, FORMATPROBE_EMPTY);
    EXPECT_EQ(member.size, 0);
  }
  EXPECT_FALSE(reader.Next(member));
  EXPECT_EQ(reader.Error(), "");
}

// A revisit's HTTP status comes from the status line it keeps: three digits, then a space, the
// line's end or its CR; anything else is no status (0).
TEST(WarcReader, ARevisitsStatusIsThreeDigitsOfItsStatusLine) {
  // The refused lines are ones a looser parser would turn into a number: 2000 and 304x begin with
  // three digits, -30 is three characters long, and 20 is a number but too short. The line that
  // ends right after 404 has no line end at all, so the end of the block must do as one.
  const struct {
    const char* block;
    int status;
  } cases[] = {
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304},
      {"HTTP/1.1 200\r\n\r\n", 200},
      {"HTTP/1.1 404", 404},
      {"HTTP/2 301 x\r\n\r\n", 301},
      {"HTTP/1.1 20 OK\r\n\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0},
      {"HTTP/1.1 30x OK\r\n\r\n", 0},
      {"HTTP/1.1 -30 OK\r\n\r\n", 0},
      {"HTTP/1.1 304x\r\n\r\n", 0},
      {"ICY 200 OK\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    const std::string revisit =
        Record("revisit", "http://h/a.tif", c.block, "application/http; msgtype=response",
               "WARC-Refers-To-Target-URI: http://h/a.tif\r\n");
    // Blocks of 5 bytes split each of these status lines, the shortest being 12 bytes long, so the
    // line has to be gathered before it is read.
    ChunkedSource source(revisit, 5);
    fpscan::WarcReader reader(source);
    fpscan::ArchiveMember member;
    // A status line that cannot be read does not cost the member: the revisit is handed out with
    // status 0.
    ASSERT_TRUE(reader.Next(member)) << c.block;
    EXPECT_EQ(member.httpStatus, c.status) << c.block;
  }
}

}  // namespace
