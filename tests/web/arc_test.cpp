// The ARC reader over ARC files the tests write, plain and as gzip members made by the gzip
// command and by zlib; version 1 and version 2 record lines; and broken files, each fault
// with its reason and the records after it still found.
#include "arc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gunzip.h"
#include "temp_directory.h"
#include "test_names.h"
#include "web_support.h"

namespace {

using namespace web_support;

// One document to be archived. Records() and the tool test write it into an ARC record through
// Record(), and ExpectDocuments reads the same fields back as the expected URL, archive type and
// length.
struct Document {
  std::string url;
  std::string type;
  Bytes body;  // as it came over the wire
};

// A record: its line and its document, then the line end that parts it from the next.
Bytes Record(const std::string& url, const std::string& type, const Bytes& body, int version,
             const std::string& length = "") {
  // These are the fields both versions share. With the length at the end, a version 1 line has 5
  // fields.
  std::string line = url + " 192.0.2.7 20260102030405 " + type;
  // Version 2 puts five more fields before the length, making 10. The result code is a fixed 200,
  // even for the document whose response says 404, so a reader that took the status from this line
  // would fail ExpectDocuments.
  if (version == 2) line += " 200 - - 0 crawl.arc";
  // An empty `length` writes the body's true size. The broken files pass their own text here, such
  // as "12a" or a number three too small, while the body stays whole.
  line += " " + (length.empty() ? std::to_string(body.size()) : length) + "\n";
  return Concat({Of(line), body, Of("\n")});
}

// The record that opens an ARC file. Its block gives the version and then names the fields of the
// record lines, so the names must match, in number and order, what Record() writes for that
// version.
Bytes VersionBlock(int version) {
  const std::string fields =
      version == 2 ? "URL IP-address Archive-date Content-type Result-code Checksum Location "
                     "Offset Filename Archive-length"
                   : "URL IP-address Archive-date Content-type Archive-length";
  const Bytes block = Of(std::to_string(version) + " 1 Test crawler\n" + fields + "\n");
  // The block is wrapped by Record() in the same version, so its own line already has the shape
  // that the block declares.
  Bytes record = Record("filedesc://crawl.arc", "text/plain", block, version);
  return record;
}

// Built once and shared, so the bytes put into the files and the bytes expected back are the same
// object.
const Bytes& Png() {
  static const Bytes png = SamplePayload(20000, 3);
  return png;
}

// The order matters: ExpectDocuments and the tool test hold their expected statuses, types and
// formats in lists matched to it by index. The second document is gzipped first and chunked
// afterwards, so a reader has to undo the chunks before the gzip.
std::vector<Document> Documents() {
  const Bytes html = Of("<html>not here</html>");
  return {
      {"http://example.com/images/a.png", "image/png",
       Concat({Header("HTTP/1.0 200 OK", {"Content-Type: image/png",
                                          "Content-Length: " + std::to_string(Png().size())}),
               Png()})},
      {"http://example.com/b.png?size=large", "image/png",
       Concat({Header("HTTP/1.1 200 OK", {"Content-Type: image/png", "Content-Encoding: gzip",
                                          "Transfer-Encoding: chunked"}),
               Chunked(GzipWithZlib(Png()), {4000})})},
      {"http://example.com/missing", "text/html",
       Concat({Header("HTTP/1.1 404 Not Found", {"Content-Type: text/html"}), html})},
      {"dns:example.com", "text/dns", Of("20260102030405\nexample.com. 3600 IN A 192.0.2.7\n")},
  };
}

// What one scan gave: the visited records in file order, and the answer of ScanArc, which is empty
// when the scan ended without a fault.
struct Seen {
  std::vector<web::ArcRecord> records;
  std::string end;
};

// Runs ScanArc over bytes in memory, handed out in blocks of the given size. Each record is copied
// in the callback, so scans can be compared after their sources are gone.
Seen Scan(const Bytes& file, std::size_t block) {
  Seen seen;
  web::MemorySource source(file.data(), file.size(), block);
  seen.end = web::ScanArc(source, [&seen](const web::ArcRecord& r) { seen.records.push_back(r); });
  return seen;
}

// The same records, field by field, whatever the block size.
void ExpectSameRecords(const Seen& a, const Seen& b, const std::string& what) {
  // A fatal failure leaves this helper at once, which keeps the loop below from indexing past the
  // end of `b`. The calling test still goes on.
  ASSERT_EQ(a.records.size(), b.records.size()) << what;
  EXPECT_EQ(a.end, b.end) << what;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const web::ArcRecord& x = a.records[i];
    const web::ArcRecord& y = b.records[i];
    EXPECT_EQ(x.url, y.url) << what << " record " << i;
    EXPECT_EQ(x.archiveType, y.archiveType) << what << " record " << i;
    EXPECT_EQ(x.length, y.length) << what << " record " << i;
    EXPECT_EQ(x.error, y.error) << what << " record " << i;
    EXPECT_EQ(x.http.httpStatus, y.http.httpStatus) << what << " record " << i;
    EXPECT_EQ(x.http.contentType, y.http.contentType) << what << " record " << i;
    EXPECT_EQ(x.http.error, y.http.error) << what << " record " << i;
    // EXPECT_TRUE prints no operands, so a mismatch names the record without dumping two whole
    // payloads.
    EXPECT_TRUE(x.payload == y.payload) << what << " record " << i;
  }
}

// Holds a scan of a good file against Documents(). The same expectations serve both versions and
// both ways of compressing.
void ExpectDocuments(const Seen& seen) {
  ASSERT_EQ(seen.end, "");
  // The file holds five records, but the version block is not handed to the callback, which leaves
  // the four documents.
  ASSERT_EQ(seen.records.size(), 4u);
  const std::vector<Document> documents = Documents();
  // The dns record holds no HTTP response, so its status stays 0 and its HTTP content type below
  // stays empty, though its archive type is text/dns.
  const std::vector<int> statuses = {200, 200, 404, 0};
  const std::vector<std::string> types = {"image/png", "image/png", "text/html", ""};
  for (std::size_t i = 0; i < 4; ++i) {
    const web::ArcRecord& r = seen.records[i];
    EXPECT_EQ(r.url, documents[i].url);
    EXPECT_EQ(r.archiveType, documents[i].type);
    EXPECT_EQ(r.ip, "192.0.2.7");
    EXPECT_EQ(r.date, "20260102030405");
    // The length counts the stored bytes, with HTTP header, chunk framing and gzip coding
    // included. It is therefore not the size of the decoded payload checked below.
    EXPECT_EQ(r.length, documents[i].body.size());
    EXPECT_EQ(r.error, "") << r.url;
    EXPECT_EQ(r.http.error, "") << r.url;
    EXPECT_EQ(r.http.httpStatus, statuses[i]) << r.url;
    EXPECT_EQ(r.http.contentType, types[i]) << r.url;
  }
  // The first two documents carry the same image, one as it is and one gzipped and chunked, so
  // both must decode to the same payload.
  EXPECT_EQ(seen.records[0].payload, Kept(Png()));
  EXPECT_EQ(seen.records[1].payload, Kept(Png()));
  EXPECT_EQ(seen.records[2].payload, Kept(Of("<html>not here</html>")));
  // A dns record is no HTTP response: its document is the payload as it is.
  EXPECT_EQ(seen.records[3].payload, Kept(documents[3].body));
}

// One record after another; for a compressed file, each record its own gzip member.
std::vector<Bytes> Records(int version) {
  // The version block has to come first. The records stay separate here so that the caller can
  // compress each one before joining them.
  std::vector<Bytes> records = {VersionBlock(version)};
  for (const Document& d : Documents()) records.push_back(Record(d.url, d.type, d.body, version));
  return records;
}

struct Form {
  std::string label;
  int version;
  std::string compression;  // "", "zlib", or a command
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Form. Failures then show the label instead of raw bytes.
void PrintTo(const Form& f, std::ostream* out) { *out << f.label; }

class ArcForms : public ::testing::TestWithParam<Form> {};

TEST_P(ArcForms, ReadsEveryRecordWhateverTheBlockSize) {
  const Form& form = GetParam();
  std::vector<Bytes> records = Records(form.version);
  if (form.compression == "zlib") {
    // Compressing before Concat makes each record a gzip member of its own. Compressing the joined
    // file would give a single member.
    for (Bytes& r : records) r = GzipWithZlib(r);
  } else if (!form.compression.empty()) {
    if (!HaveCommand("gzip")) GTEST_SKIP() << "gzip is missing";
    for (Bytes& r : records) r = ThroughCommand(form.compression, r);
  }
  const Bytes file = Concat(records);
  // The scan in one block is checked against the known documents first and then serves as the
  // reference for the smaller blocks.
  const Seen whole = Scan(file, file.size());
  ExpectDocuments(whole);
  // Small sizes make block ends fall inside record lines, HTTP headers, chunk sizes and gzip
  // headers. With blocks of 1, a break falls after each byte.
  for (std::size_t block : {1, 2, 7, 100, 4096}) {
    ExpectSameRecords(whole, Scan(file, block), "blocks of " + std::to_string(block));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ArcForms,
                         ::testing::Values(Form{"version 1 plain", 1, ""},
                                           Form{"version 2 plain", 2, ""},
                                           Form{"version 1 gzip command", 1, "gzip -c -n"},
                                           Form{"version 2 zlib members", 2, "zlib"}),
                         [](const ::testing::TestParamInfo<Form>& info) {
                           // The labels contain spaces, which GoogleTest does not allow in
                           // parameter names, so they are converted first.
                           return test_names::FromLabel(info.param.label);
                         });

// A URL with spaces in it, as some crawlers wrote them: the fields are counted from the end.
TEST(ArcRecordLines, UrlWithSpacesKeepsThemAll) {
  const Bytes body = Concat({Header("HTTP/1.0 200 OK", {"Content-Type: image/png"}), Png()});
  const Bytes file =
      Concat({VersionBlock(2), Record("http://example.com/my photo.png", "image/png", body, 2)});
  const Seen seen = Scan(file, 64);
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0].url, "http://example.com/my photo.png");
  EXPECT_EQ(seen.records[0].archiveType, "image/png");
  EXPECT_EQ(seen.records[0].payload, Kept(Png()));
}

// One faulty file and what a scan of it must give. `urls` and `errors` are parallel lists, read
// with one index, so they must have the same length.
struct Broken {
  std::string label;
  // A function, so that the file's bytes are put together when the case runs and not when the
  // parameters are listed.
  std::function<Bytes()> build;
  std::vector<std::string> urls;    // the records visited, in order
  std::vector<std::string> errors;  // a part of each one's error; empty: none
  std::string end;                  // a part of the answer; empty: none
};

void PrintTo(const Broken& b, std::ostream* out) { *out << b.label; }

// A sound version 1 record. Placed after a fault, it shows that the reader found its way back to a
// record line.
const Bytes& GoodRecord() {
  static const Bytes record =
      Record("http://example.com/good.png", "image/png",
             Concat({Header("HTTP/1.0 200 OK", {"Content-Type: image/png"}), Png()}), 1);
  return record;
}

std::vector<Broken> BrokenFiles() {
  const Bytes small = Concat({Header("HTTP/1.0 200 OK", {"Content-Length: 5"}), Of("hello")});
  return {
      {"a truncated last record",
       [] {
         const Bytes whole = Concat({VersionBlock(1), GoodRecord()});
         // The last 500 bytes are the closing line end and 499 bytes of the image. The record line
         // survives, so the record is still visited with its URL, and the fault shows both in its
         // error and in the final answer.
         return Cut(whole, 0, whole.size() - 500);
       },
       {"http://example.com/good.png"},
       {"a truncated record: "},
       "a truncated record at byte"},
      {"a length that is no number",
       [small] {
         // Without a usable length the reader cannot tell where the block ends. The expected list
         // has no entry for the response's own lines: the next record after the bad one is the
         // good one.
         return Concat({VersionBlock(1),
                        Record("http://example.com/x", "text/plain", small, 1, "12a"),
                        GoodRecord()});
       },
       {"http://example.com/x", "http://example.com/good.png"},
       {"a record line whose length is not a number: 12a", ""},
       ""},
      {"a length too short",
       [small] {
         // Three bytes short, the block ends after "he". The remaining "llo" is then read as a
         // record line of one field, which gives the middle entry with an empty URL, before the
         // good record is found.
         return Concat({VersionBlock(1),
                        Record("http://example.com/x", "text/plain", small, 1,
                               std::to_string(small.size() - 3)),
                        GoodRecord()});
       },
       {"http://example.com/x", "", "http://example.com/good.png"},
       {"", "a record line of 1 fields, not 5", ""},
       ""},
      {"a record line of too few fields",
       [] {
         // Only URL, date and length are given, and no block follows. The URL is still reported,
         // and the next line is the good record's.
         return Concat(
             {VersionBlock(1), Of("http://example.com/y 20260102030405 9\n"), GoodRecord()});
       },
       {"http://example.com/y", "http://example.com/good.png"},
       {"a record line of 3 fields, not 5", ""},
       ""},
      {"a record line longer than the limit",
       [] {
         // Ten bytes over the limit. No URL is expected from such a line, but its line end still
         // leads on to the good record.
         return Concat({VersionBlock(1), Of(std::string(web::kMaxArcHeaderLine + 10, 'x') + "\n"),
                        GoodRecord()});
       },
       {"", "http://example.com/good.png"},
       {"a record line longer than", ""},
       ""},
      {"junk between gzip members",
       [] {
         // Unlike a bad record line, junk between members ends the scan: the good record after it
         // is not among the expected URLs, and the fault is told in the final answer.
         return Concat({GzipWithZlib(VersionBlock(1)), GzipWithZlib(GoodRecord()), Of("junk!"),
                        GzipWithZlib(GoodRecord())});
       },
       {"http://example.com/good.png"},
       {""},
       "bytes after a gzip member that begin no other member"},
      {"junk that begins as gzip does",
       [] {
         // The explicit length 6 is needed because the zero byte would otherwise end the string
         // after one character. 0x1f is the first byte of a gzip member, but 0x8b would have to
         // follow, so the junk shows itself at its second byte.
         return Concat({GzipWithZlib(VersionBlock(1)), GzipWithZlib(GoodRecord()),
                        Of(std::string("\x1f\x00junk", 6))});
       },
       {"http://example.com/good.png"},
       {""},
       "bytes after a gzip member that begin no other member at byte"},
      {"a gzip member with a bad CRC",
       [] {
         Bytes member = GzipWithZlib(GoodRecord());
         // A gzip member ends with a 4-byte CRC and a 4-byte size, so the eighth byte from the end
         // is the first of the CRC. The compressed data stays intact, and the checksum alone is
         // wrong.
         member[member.size() - 8] ^= 1;
         return Concat({GzipWithZlib(VersionBlock(1)), member});
       },
       {"http://example.com/good.png"},
       {"a gzip CRC mismatch"},
       "a gzip CRC mismatch"},
  };
}

class ArcBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(ArcBroken, ReportsTheFaultAndGoesOn) {
  const Broken& b = GetParam();
  const Bytes file = b.build();
  const Seen whole = Scan(file, file.size());
  // Fatal, because the loop below indexes `records` by the length of `urls`, and a later check
  // takes the last record.
  ASSERT_EQ(whole.records.size(), b.urls.size()) << whole.end;
  for (std::size_t i = 0; i < b.urls.size(); ++i) {
    EXPECT_EQ(whole.records[i].url, b.urls[i]);
    // An empty expectation needs an exact comparison, since find("") succeeds in any string and
    // would let an unexpected error pass.
    if (b.errors[i].empty()) {
      EXPECT_EQ(whole.records[i].error, "") << i;
    } else {
      EXPECT_NE(whole.records[i].error.find(b.errors[i]), std::string::npos)
          << i << ": " << whole.records[i].error;
    }
  }
  // A record read whole after the fault is read right.
  if (b.urls.back() == "http://example.com/good.png" && b.errors.back().empty()) {
    // The truncated file and the bad CRC also end on this URL, but they expect an error there, so
    // their payload is not compared.
    EXPECT_EQ(whole.records.back().payload, Kept(Png()));
  }
  if (b.end.empty()) {
    EXPECT_EQ(whole.end, "");
  } else {
    EXPECT_NE(whole.end.find(b.end), std::string::npos) << whole.end;
  }
  // The error texts are compared in full here, so a byte position named in one must not depend on
  // the block size.
  for (std::size_t block : {1, 3, 500}) {
    ExpectSameRecords(whole, Scan(file, block), "blocks of " + std::to_string(block));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ArcBroken, ::testing::ValuesIn(BrokenFiles()),
                         [](const ::testing::TestParamInfo<Broken>& info) {
                           return test_names::FromLabel(info.param.label);
                         });

#ifdef FORMATPROBE_TOOL_FILE
// One way of storing the file for the command. The label is used unchanged as the test's name, so
// it may hold only letters, digits and underscores.
struct ArcForm {
  const char* label;
  const char* file;
  bool gzipPerRecord;
};

class ArcThroughTheCommand : public ::testing::TestWithParam<ArcForm> {};

// formatprobe -z --json on an ARC file, plain and as .arc.gz of one gzip member per record:
// each document is a member named by its URL, its payload as the server meant it probed, with
// the status and the declared type of an HTTP response.
TEST_P(ArcThroughTheCommand, NamesEachDocumentByItsUrl) {
  TempDirectory directory("formatprobe-arc-tool");
  ASSERT_TRUE(directory.Made());
  std::vector<Bytes> records = {VersionBlock(1)};
  for (const Document& document : Documents()) {
    records.push_back(Record(document.url, document.type, document.body, 1));
  }
  Bytes file;
  for (const Bytes& record : records) {
    if (GetParam().gzipPerRecord) {
      // Even empty input gives gzip a header and trailer to write, so empty output means that the
      // command did not run properly.
      const Bytes member = ThroughCommand("gzip -c -n", record);
      if (member.empty()) GTEST_SKIP() << "gzip is missing";
      file = Concat({file, member});
    } else {
      file = Concat({file, record});
    }
  }
  directory.Write(GetParam().file, file);
  const std::string path = directory.Path(GetParam().file);
  const std::vector<std::string> lines =
      Lines(Output("'" FORMATPROBE_TOOL_FILE "' -z --json '" + path + "'"));
  // One line for the ARC file itself and then one for each document; the version block gets none.
  ASSERT_EQ(lines.size(), 1 + Documents().size()) << lines.size();
  EXPECT_EQ(JsonValue(lines[0], "member"), "");
  // Expected values as JSON text, so strings keep their quotes and null is a value. An empty
  // string is no JSON value and stands for a key with nothing to give.
  struct Want {
    const char* format;
    const char* status;
    const char* httpStatus;
    const char* declared;
  };
  // In the order of Documents(), whose URLs are looked up with the same index below.
  const std::vector<Want> wants = {
      {"\"PNG\"", "\"named\"", "200", "\"image/png\""},
      {"\"PNG\"", "\"named\"", "200", "\"image/png\""},  // chunked and gzip-encoded
      {"null", "\"unknown\"", "404", "\"text/html\""},
      {"null", "\"unknown\"", "", ""},  // no HTTP: the document as it is
  };
  for (std::size_t i = 0; i < wants.size(); ++i) {
    // Skips the archive's own line at index 0.
    const std::string& line = lines[i + 1];
    SCOPED_TRACE(line);
    EXPECT_EQ(JsonValue(line, "path"), "\"" + path + "\"");
    EXPECT_EQ(JsonValue(line, "member"), "\"" + Documents()[i].url + "\"");
    EXPECT_EQ(JsonValue(line, "format"), wants[i].format);
    EXPECT_EQ(JsonValue(line, "status"), wants[i].status);
    EXPECT_EQ(JsonValue(line, "http_status"), wants[i].httpStatus);
    EXPECT_EQ(JsonValue(line, "declared_type"), wants[i].declared);
  }
  // Both sizes are those of the decoded image, although the second document is stored gzipped and
  // chunked.
  EXPECT_EQ(JsonValue(lines[1], "size"), std::to_string(Png().size()));
  EXPECT_EQ(JsonValue(lines[2], "size"), std::to_string(Png().size()));
  // The URL ends in "b.png?size=large", so taking all that follows the last dot would give
  // "png?size=large".
  EXPECT_EQ(JsonValue(lines[2], "extension"), "\"png\"") << "the URL's path, not its query";
}

INSTANTIATE_TEST_SUITE_P(Files, ArcThroughTheCommand,
                         ::testing::Values(ArcForm{"Plain", "crawl.arc", false},
                                           ArcForm{"GzipPerRecord", "crawl.arc.gz", true}),
                         [](const ::testing::TestParamInfo<ArcForm>& info) {
                           return info.param.label;
                         });
#endif

}  // namespace
