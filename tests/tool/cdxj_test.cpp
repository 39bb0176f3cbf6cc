// CDXJ lines alone: the SURT keys replay indexes sort captures by, the 14-digit timestamps, and
// which records get a line with which fields.
#include "cdxj.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
  const char* name;
  const char* url;
  const char* key;
};

class SurtKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SurtKeys, AreThoseIndexesSortBy) { EXPECT_EQ(cli::SurtKey(GetParam().url), GetParam().key); }

const KeyCase kKeys[] = {
    {"HostReversedPathKept", "http://example.com/a/b.png", "com,example)/a/b.png"},
    {"NoPathIsTheRoot", "http://example.com", "com,example)/"},
    {"WwwAndDefaultPortDropped", "http://www.Example.COM:80/Index.HTML", "com,example)/index.html"},
    {"NumberedWwwDropped", "https://www12.example.org:443/", "org,example)/"},
    {"WwwInsideALabelKept", "http://wwwexample.com/", "com,wwwexample)/"},
    {"OtherPortKept", "https://example.com:8443/x", "com,example:8443)/x"},
    {"HttpPortOnHttpsKept", "https://example.com:80/", "com,example:80)/"},
    {"UserInformationDropped", "http://user:secret@example.com/p", "com,example)/p"},
    {"IpAddressReversed", "http://127.0.0.1:8080/x.txt", "1,0,0,127:8080)/x.txt"},
    {"TrailingDotOfTheHost", "http://example.com./x", "com,example)/x"},
    {"FragmentDropped", "http://example.com/page#top", "com,example)/page"},
    {"TrailingSlashDropped", "http://example.com/dir/", "com,example)/dir"},
    {"DotSegmentsAndDoubleSlashes", "http://example.com/a/./b/../c//d", "com,example)/a/c/d"},
    {"QuerySortedAndLowerCased", "http://example.com/s?Z=1&b=2&a=B", "com,example)/s?a=b&b=2&z=1"},
    {"QueryArgumentsWithoutValuesFirst", "http://example.com/?b&a=1&a", "com,example)/?a&a=1&b"},
    {"EmptyQueryDropped", "http://example.com/x?", "com,example)/x"},
    {"EscapesUndoneAsFarAsTheyGo", "http://example.com/%7Euser/%2541", "com,example)/~user/a"},
    {"SpacesAndBytesPastAsciiEscaped", "http://example.com/a b/\xC3\xBC",
     "com,example)/a%20b/%c3%bc"},
    {"NoSchemeIsHttp", "example.com/page", "com,example)/page"},
    {"NoHostIsTheSchemeAndPath", "file:///Notes/x.txt", "file:/notes/x.txt"},
    {"OtherSchemesWithAnAuthority", "ftp://files.example.net/pub/", "net,example,files)/pub"},
    {"NoAuthorityKeptLowerCased", "dns:WWW.example.com", "dns:www.example.com"},
    {"ArcVersionBlockKept", "filedesc://crawl.arc", "filedesc://crawl.arc"},
    {"Empty", "", "-"},
};

INSTANTIATE_TEST_SUITE_P(Cdxj, SurtKeys, ::testing::ValuesIn(kKeys),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CdxjTimestamps, AreTheFirstFourteenDigits) {
  EXPECT_EQ(cli::CdxjTimestamp("2026-01-02T03:04:05Z"), "20260102030405");
  EXPECT_EQ(cli::CdxjTimestamp("2026-01-02T03:04:05.123456Z"), "20260102030405");
  EXPECT_EQ(cli::CdxjTimestamp("2026-01-02"), "20260102000000");
}

// A response record as the scan gives it, read straight from crawl.warc.gz.
cli::Record Response() {
  cli::Record record;
  record.path = "crawls/2026/crawl.warc.gz";
  record.isMember = true;
  record.member = "http://www.example.com/a.png?b=2&a=1";
  record.depth = 1;
  record.status = cli::Status::kNamed;
  record.format = "PNG";
  record.mimeType = "image/png";
  record.httpStatus = 200;
  record.hasDeclaredType = true;
  record.declaredType = "image/png; charset=binary";
  record.hasWarcDate = true;
  record.warcDate = "2026-01-02T03:04:05Z";
  record.offset = 1234;
  record.length = 567;
  record.warcType = "response";
  record.recordContentType = "application/http; msgtype=response";
  record.payloadDigest = "sha1:B2LTWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A";
  return record;
}

std::string LineOf(const cli::Record& record) {
  std::string out;
  const bool written = cli::AppendCdxjLine(out, record);
  EXPECT_EQ(written, !out.empty());
  return out;
}

TEST(CdxjLines, HoldTheFieldsIndexesNameInTheirOrder) {
  EXPECT_EQ(LineOf(Response()),
            "com,example)/a.png?a=1&b=2 20260102030405 {\"url\": "
            "\"http://www.example.com/a.png?b=2&a=1\", \"mime\": \"image/png\", \"mime-detected\": "
            "\"image/png\", \"status\": \"200\", \"digest\": \"B2LTWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A\", "
            "\"length\": \"567\", \"offset\": \"1234\", \"filename\": \"crawl.warc.gz\"}\n");
}

TEST(CdxjLines, TakeEachFieldFromWhereIndexersDo) {
  // A revisit's type is the index's own word; a digest computed stands in for one not declared.
  cli::Record revisit = Response();
  revisit.warcType = "revisit";
  revisit.status = cli::Status::kRevisit;
  revisit.hasDeclaredType = false;
  revisit.payloadDigest = "";
  revisit.payloadDigestComputed = "sha1:AAAAWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A";
  const std::string revisitLine = LineOf(revisit);
  EXPECT_NE(revisitLine.find("\"mime\": \"warc/revisit\", \"mime-detected\": \"image/png\""),
            std::string::npos)
      << revisitLine;
  EXPECT_NE(revisitLine.find("\"digest\": \"AAAAWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A\""),
            std::string::npos);

  // A resource's type is its record's; an unknown payload is a stream of bytes.
  cli::Record resource = Response();
  resource.warcType = "resource";
  resource.member = "file:///notes/x.txt";
  resource.hasDeclaredType = false;
  resource.httpStatus = 0;
  resource.recordContentType = "text/plain; charset=utf-8";
  resource.status = cli::Status::kUnknown;
  resource.format = nullptr;
  resource.mimeType = nullptr;
  const std::string resourceLine = LineOf(resource);
  EXPECT_EQ(resourceLine.rfind("file:/notes/x.txt 20260102030405 {", 0), 0u) << resourceLine;
  EXPECT_NE(resourceLine.find("\"mime\": \"text/plain\", \"mime-detected\": "
                              "\"application/octet-stream\", \"digest\""),
            std::string::npos)
      << resourceLine;

  // An ARC record: no WARC-Type, its record line's type where no HTTP type was declared.
  cli::Record arc = Response();
  arc.warcType = "";
  arc.hasDeclaredType = false;
  arc.recordContentType = "image/png";
  arc.payloadDigest = "";
  EXPECT_NE(LineOf(arc).find("\"mime\": \"image/png\""), std::string::npos);

  // A record whose place is not known has no length or offset.
  cli::Record unplaced = Response();
  unplaced.offset = unplaced.length = -1;
  const std::string unplacedLine = LineOf(unplaced);
  EXPECT_EQ(unplacedLine.find("\"offset\""), std::string::npos) << unplacedLine;
  EXPECT_NE(unplacedLine.find("\"filename\""), std::string::npos) << unplacedLine;

  // The standard input is no file to name.
  cli::Record piped = Response();
  piped.path = "-";
  const std::string pipedLine = LineOf(piped);
  EXPECT_EQ(pipedLine.find("\"filename\""), std::string::npos) << pipedLine;
  EXPECT_NE(pipedLine.find("\"offset\": \"1234\"}"), std::string::npos) << pipedLine;
}

TEST(CdxjLines, AreForCapturesReadStraightFromAWebArchive) {
  const auto lined = [](void (*change)(cli::Record&)) {
    cli::Record record = Response();
    change(record);
    return !LineOf(record).empty();
  };
  EXPECT_TRUE(lined([](cli::Record&) {}));
  EXPECT_TRUE(lined([](cli::Record& r) { r.warcType = "resource"; }));
  // A writer's own notes, other record types, a record in an archive inside another, a loose
  // file, a record cut short.
  EXPECT_FALSE(lined([](cli::Record& r) {
    r.warcType = "resource";
    r.recordContentType = "application/warc-fields";
  }));
  EXPECT_FALSE(lined([](cli::Record& r) { r.warcType = "conversion"; }));
  EXPECT_FALSE(lined([](cli::Record& r) { r.depth = 2; }));
  EXPECT_FALSE(lined([](cli::Record& r) {
    r.isMember = false;
    r.depth = 0;
  }));
  EXPECT_FALSE(lined([](cli::Record& r) {
    r.warcType = "";
    r.warcDate = "";
  }));
  EXPECT_FALSE(lined([](cli::Record& r) {
    r.status = cli::Status::kError;
    r.offset = r.length = -1;
  }));
  // One that could not be decoded still is a capture, where it can be read back.
  EXPECT_TRUE(lined([](cli::Record& r) { r.status = cli::Status::kError; }));
}

}  // namespace
