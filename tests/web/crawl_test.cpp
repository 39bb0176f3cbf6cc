// Responses as a real server sends them and a real crawler stores them: nginx serves a small
// tree plain, gzip-encoded (gzip on, sent chunked) and chunked (server-side includes on), on a
// free loopback port; wget crawls it into a WARC file; the decoder, fed each response
// record's block, gives payloads equal to the original files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gunzip.h"
#include "http_payload.h"
#include "temp_directory.h"
#include "web_support.h"

extern char** environ;

namespace {

using namespace web_support;

// A port no one listens on now, on the loopback address.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(address.sin_port);
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

// nginx in the foreground, its files all in `directory`; stopped when the object goes.
class Nginx {
 public:
  Nginx(const TempDirectory& directory, const std::string& root, int port) {
    const std::string d = directory.Directory();
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\nevents {}\nhttp {\n"
         << "  access_log off;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location /plain/ { alias " << root << "/; }\n"
         << "    location /gzip/ { alias " << root << "/; gzip on; gzip_types *; "
         << "gzip_min_length 1; }\n"
         << "    location /chunked/ { alias " << root << "/; ssi on; ssi_types *; }\n"
         << "  }\n}\n";
    conf.close();
    const std::string config = d + "/nginx.conf";
    std::vector<std::string> args = {"nginx", "-p", d, "-c", config, "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0 && !Accepts(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

struct WarcRecord {
  std::string type;
  std::string uri;
  Bytes block;
  std::map<std::string, std::string> fields;  // every header field, by name
};

// A test's own splitter of a WARC file into records: enough for what wget writes.
std::vector<WarcRecord> SplitWarc(const Bytes& warc) {
  std::vector<WarcRecord> records;
  std::size_t at = 0;
  auto line = [&warc, &at]() {
    std::string text;
    while (at < warc.size() && warc[at] != '\n') text += static_cast<char>(warc[at++]);
    ++at;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  };
  while (at < warc.size()) {
    const std::string version = line();
    if (version.empty()) continue;
    if (version.compare(0, 5, "WARC/") != 0) break;
    WarcRecord record;
    std::size_t length = 0;
    for (std::string field = line(); !field.empty(); field = line()) {
      const std::size_t colon = field.find(':');
      const std::string name = field.substr(0, colon);
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "WARC-Type") record.type = value;
      // wget writes WARC 1.0, whose URIs stand in angle brackets.
      if (name == "WARC-Target-URI")
        record.uri = value.substr(value[0] == '<', value.size() - 2 * (value[0] == '<'));
      if (name == "Content-Length") length = std::stoul(value);
      record.fields[name] = value;
    }
    record.block = Cut(warc, at, length);
    at += length;
    records.push_back(record);
  }
  return records;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The WARC file wget wrote, its gzip members undone by the reader the ARC files use.
Bytes Gunzipped(const Bytes& compressed, std::string& error) {
  web::MemorySource source(compressed.data(), compressed.size(), 8192);
  web::GunzipSource plain(source);
  Bytes out;
  const unsigned char* data;
  long long length;
  while ((length = plain.Next(&data)) > 0) out.insert(out.end(), data, data + length);
  if (length < 0) error = plain.Error();
  return out;
}

// The small tree nginx serves, by name under its root.
std::map<std::string, Bytes> SiteFiles() {
  return {
      {"a.png", SamplePayload(200000, 11)},
      {"page.html", Of("<html><body>" + std::string(30000, 'x') + "</body></html>")},
      {"sub/small.txt", Of("short\n")},
      {"sub/b.tif", Concat({fixtures::Tiff(), SamplePayload(70000, 12)})},
  };
}

// nginx serving SiteFiles() under /plain/, /gzip/ and /chunked/ from `directory`/site, crawled
// by wget into `directory`/crawl.warc.gz (or .warc with `wgetFlags` "--no-warc-compression"),
// with one URL that is not there. Answers the URLs' common start ("http://127.0.0.1:PORT"),
// or empty, with the test failed, when it could not be done.
std::string CrawlSite(const TempDirectory& directory, const std::string& wgetFlags) {
  const std::string root = directory.Path("site");
  if (std::system(("mkdir -p " + root + "/sub").c_str()) != 0) {
    ADD_FAILURE() << "mkdir";
    return std::string();
  }
  const std::map<std::string, Bytes> files = SiteFiles();
  for (const auto& [name, bytes] : files) directory.Write("site/" + name, bytes);

  const int port = FreePort();
  if (port <= 0) {
    ADD_FAILURE() << "no free port";
    return std::string();
  }
  Nginx nginx(directory, root, port);
  if (!nginx.Running() || !Accepts(port)) {
    ADD_FAILURE() << "nginx did not start";
    return std::string();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string urls;
  for (const char* way : {"plain", "gzip", "chunked"}) {
    for (const auto& entry : files) urls += base + "/" + way + "/" + entry.first + "\n";
  }
  urls += base + "/plain/missing.png\n";
  directory.Write("urls.txt", Of(urls));
  const std::string wget = "cd " + directory.Directory() +
                           " && wget -q --tries=1 --compression=gzip --no-proxy -P download "
                           "--warc-file=crawl " +
                           wgetFlags + " -i urls.txt";
  // wget's status is 8 for the 404 it was asked for.
  const int status = std::system(wget.c_str());
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "wget: " << status;
    return std::string();
  }
  return base;
}

TEST(Crawl, WgetWarcOfNginxGivesTheOriginalPayloads) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl");
  ASSERT_TRUE(directory.Made());
  const std::map<std::string, Bytes> files = SiteFiles();
  const std::string base = CrawlSite(directory, "");
  ASSERT_NE(base, "");

  std::string error;
  const Bytes warc = Gunzipped(ReadFile(directory.Path("crawl.warc.gz")), error);
  ASSERT_EQ(error, "");
  std::map<std::string, int> ways;
  int responses = 0;
  for (const WarcRecord& record : SplitWarc(warc)) {
    if (record.type != "response") continue;
    ++responses;
    const Decoded decoded = Decode(record.block, 65536);
    SCOPED_TRACE(record.uri);
    if (record.uri.find("missing") != std::string::npos) {
      EXPECT_EQ(decoded.http.httpStatus, 404);
      continue;
    }
    const std::string path = record.uri.substr(base.size() + 1);
    const std::string way = path.substr(0, path.find('/'));
    const auto file = files.find(path.substr(way.size() + 1));
    ASSERT_NE(file, files.end());
    EXPECT_EQ(decoded.http.httpStatus, 200);
    EXPECT_EQ(decoded.http.error, "");
    EXPECT_EQ(decoded.http.note, "");
    EXPECT_EQ(decoded.payload, Kept(file->second));
    // The server sent each way as asked: the test would show nothing otherwise.
    if (way == "gzip") {
      EXPECT_EQ(decoded.http.contentEncoding, "gzip");
      EXPECT_EQ(decoded.http.transferEncoding, "chunked");
    } else if (way == "chunked") {
      EXPECT_EQ(decoded.http.contentEncoding, "");
      EXPECT_EQ(decoded.http.transferEncoding, "chunked");
    } else {
      EXPECT_EQ(decoded.http.transferEncoding, "");
    }
    ++ways[way];
  }
  EXPECT_EQ(responses, 13);
  EXPECT_EQ(ways["plain"], 4);
  EXPECT_EQ(ways["gzip"], 4);
  EXPECT_EQ(ways["chunked"], 4);
}

#ifdef FORMATPROBE_TOOL_FILE
struct CrawlForm {
  const char* label;
  const char* wgetFlags;
  const char* file;
  const char* container;  // what the command says the file is
};

class CrawlThroughTheCommand : public ::testing::TestWithParam<CrawlForm> {};

// What a user runs on what a crawler wrote: formatprobe -z --json on the WARC file gives each
// response record the answer of the file the server sent, whatever the server's framing and
// coding (plain, gzip on, chunked), with the status and the declared type.
TEST_P(CrawlThroughTheCommand, EveryRecordAnswersAsTheOriginalFile) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl-tool");
  ASSERT_TRUE(directory.Made());
  const std::string base = CrawlSite(directory, GetParam().wgetFlags);
  ASSERT_NE(base, "");
  const std::string tool = FORMATPROBE_TOOL_FILE;

  // The answers for the files themselves.
  std::map<std::string, std::string> original;
  for (const auto& entry : SiteFiles()) {
    const std::string line =
        Output("'" + tool + "' --json '" + directory.Path("site/" + entry.first) + "'");
    original[entry.first] = JsonValue(line, "format");
    ASSERT_NE(original[entry.first], "") << line;
  }
  EXPECT_EQ(original["a.png"], "\"PNG\"");
  EXPECT_EQ(original["sub/b.tif"], "\"TIFF\"");

  const std::string out =
      Output("'" + tool + "' -z --json '" + directory.Path(GetParam().file) + "'");
  std::map<std::string, int> ways;
  int records = 0;
  bool missingSeen = false;
  for (const std::string& line : Lines(out)) {
    const std::string member = JsonValue(line, "member");
    if (member.empty()) {
      EXPECT_EQ(JsonValue(line, "status"), "\"archive\"") << "the WARC file's own line: " << line;
      EXPECT_EQ(JsonValue(line, "container"), "\"" + std::string(GetParam().container) + "\"")
          << line;
      continue;
    }
    SCOPED_TRACE(line);
    const std::string uri = member.substr(1, member.size() - 2);
    // wget keeps its arguments and its log as resource records of its own.
    if (uri.compare(0, 11, "metadata://") == 0) continue;
    ++records;
    EXPECT_EQ(JsonValue(line, "error"), "");
    if (uri.find("missing") != std::string::npos) {
      missingSeen = true;
      EXPECT_EQ(JsonValue(line, "http_status"), "404");
      EXPECT_EQ(JsonValue(line, "declared_type"), "\"text/html\"");
      continue;
    }
    ASSERT_EQ(uri.compare(0, base.size() + 1, base + "/"), 0);
    const std::string path = uri.substr(base.size() + 1);
    const std::string way = path.substr(0, path.find('/'));
    const std::string name = path.substr(way.size() + 1);
    ASSERT_EQ(original.count(name), 1u) << name;
    EXPECT_EQ(JsonValue(line, "format"), original[name]);
    EXPECT_EQ(JsonValue(line, "size"), std::to_string(SiteFiles()[name].size()));
    EXPECT_EQ(JsonValue(line, "http_status"), "200");
    // This nginx knows no types but HTML's: it declares every other file a stream of bytes,
    // which is not the MIME type of any format named.
    const std::string declared = name.size() > 5 && name.substr(name.size() - 5) == ".html"
                                     ? "\"text/html\""
                                     : "\"application/octet-stream\"";
    EXPECT_EQ(JsonValue(line, "declared_type"), declared);
    const std::string mime = JsonValue(line, "mime_type");
    EXPECT_EQ(JsonValue(line, "declared_mismatch"),
              mime != "null" && mime != declared ? "true" : "false");
    ++ways[way];
  }
  EXPECT_EQ(records, 13) << out;
  EXPECT_TRUE(missingSeen);
  EXPECT_EQ(ways["plain"], 4);
  EXPECT_EQ(ways["gzip"], 4);
  EXPECT_EQ(ways["chunked"], 4);
}

// The one gzip member `bytes` is, decompressed; false when it is no gzip member, or when bytes
// follow its end (another member, or anything else).
bool GunzipOneMember(const Bytes& bytes, Bytes& out) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  unsigned char piece[65536];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), piece, piece + (sizeof piece - stream.avail_out));
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

// Each record's offset and length read it back alone, as an index's reader does: seek to the
// offset, read `length` bytes, and (gunzipped as the one member they are, for a gzip member per
// record) they parse as that one record, with its target URI and record id; the record's
// trailing line ends are its own, so the next record begins where it ends or later. The same
// places whether the command reads the file or a pipe.
TEST_P(CrawlThroughTheCommand, OffsetAndLengthReadEachRecordBack) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl-places");
  ASSERT_TRUE(directory.Made());
  ASSERT_NE(CrawlSite(directory, GetParam().wgetFlags), "");
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string file = directory.Path(GetParam().file);
  const Bytes stored = ReadFile(file);
  const bool gzipped = std::string(GetParam().container) == "warc.gz";

  const std::string fromFile = Output("'" + tool + "' -z --json '" + file + "'");
  const std::string fromPipe = Output("cat '" + file + "' | '" + tool + "' -z --json -");
  std::vector<std::string> places;
  for (const std::string& line : Lines(fromPipe)) {
    if (JsonValue(line, "member").empty()) continue;
    places.push_back(JsonValue(line, "offset") + " " + JsonValue(line, "length"));
  }

  int records = 0;
  long long lastEnd = 0;
  std::size_t index = 0;
  for (const std::string& line : Lines(fromFile)) {
    const std::string member = JsonValue(line, "member");
    if (member.empty()) {
      EXPECT_EQ(JsonValue(line, "offset"), "") << "the web archive's own line: " << line;
      continue;
    }
    SCOPED_TRACE(line);
    const std::string offsetText = JsonValue(line, "offset");
    const std::string lengthText = JsonValue(line, "length");
    ASSERT_NE(offsetText, "");
    ASSERT_NE(lengthText, "");
    ASSERT_LT(index, places.size());
    EXPECT_EQ(places[index++], offsetText + " " + lengthText) << "read from a pipe";
    const long long offset = std::stoll(offsetText);
    const long long length = std::stoll(lengthText);
    ASSERT_GE(offset, lastEnd) << "records in file order, none overlapping the one before";
    ASSERT_LE(offset + length, static_cast<long long>(stored.size()));
    lastEnd = offset + length;
    Bytes record = Cut(stored, static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (gzipped) {
      Bytes plain;
      ASSERT_TRUE(GunzipOneMember(record, plain)) << "not one whole gzip member";
      record = plain;
    }
    const std::string text(record.begin(), record.end());
    ASSERT_EQ(text.compare(0, 5, "WARC/"), 0);
    // One record, its line ends after it, nothing else.
    const std::vector<WarcRecord> split = SplitWarc(record);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ("\"" + split[0].uri + "\"", member);
    const std::string id = JsonValue(line, "warc_record_id");
    ASSERT_GT(id.size(), 2u);
    EXPECT_NE(text.find("WARC-Record-ID: " + id.substr(1, id.size() - 2) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    ++records;
  }
  // The 13 responses and wget's two resource records of its own.
  EXPECT_EQ(records, 15) << fromFile;
  EXPECT_EQ(index, places.size());
}

// The fields of one CDXJ line: its key, its timestamp and the JSON object's values as written.
struct CdxjLine {
  std::string key;
  std::string timestamp;
  std::string json;
  std::string Field(const std::string& name) const {
    const std::string value = JsonValue(json, name);
    return value.size() >= 2 ? value.substr(1, value.size() - 2) : value;
  }
};

CdxjLine ParseCdxj(const std::string& line) {
  CdxjLine parsed;
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  parsed.key = line.substr(0, first);
  parsed.timestamp = line.substr(first + 1, second - first - 1);
  parsed.json = line.substr(second + 1);
  return parsed;
}

// The record that `length` bytes from `offset` of `stored` hold, gunzipped when `gzipped`;
// fails the test unless they hold exactly one.
WarcRecord RecordAt(const Bytes& stored, const std::string& offset, const std::string& length,
                    bool gzipped) {
  Bytes record = Cut(stored, static_cast<std::size_t>(std::stoll(offset)),
                     static_cast<std::size_t>(std::stoll(length)));
  if (gzipped) {
    Bytes plain;
    EXPECT_TRUE(GunzipOneMember(record, plain));
    record = plain;
  }
  const std::vector<WarcRecord> split = SplitWarc(record);
  EXPECT_EQ(split.size(), 1u);
  return split.empty() ? WarcRecord() : split[0];
}

std::string Digits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// --cdxj on what wget wrote: a line for each response and resource record, each with the fields
// an index holds, read back from its offset and length as the record of its URL, date and
// payload digest, and its declared and detected types beside each other.
TEST_P(CrawlThroughTheCommand, CdxjLinesReadTheirCapturesBack) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl-cdxj");
  ASSERT_TRUE(directory.Made());
  const std::string base = CrawlSite(directory, GetParam().wgetFlags);
  ASSERT_NE(base, "");
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string file = directory.Path(GetParam().file);
  const Bytes stored = ReadFile(file);
  const bool gzipped = std::string(GetParam().container) == "warc.gz";
  const std::string port = base.substr(base.rfind(':') + 1);

  std::map<std::string, std::string> detected;  // by URL
  int lines = 0;
  for (const std::string& text : Lines(Output("'" + tool + "' --cdxj '" + file + "'"))) {
    SCOPED_TRACE(text);
    const CdxjLine line = ParseCdxj(text);
    ++lines;
    const std::string url = line.Field("url");
    ASSERT_NE(url, "");
    if (url.compare(0, base.size(), base) == 0) {
      // The host's labels reversed, the port kept, then the path.
      EXPECT_EQ(line.key, "1,0,0,127:" + port + ")" + url.substr(base.size()));
      EXPECT_NE(line.Field("status"), "");
    }
    EXPECT_EQ(line.Field("filename"), GetParam().file);
    const WarcRecord record = RecordAt(stored, line.Field("offset"), line.Field("length"), gzipped);
    EXPECT_EQ(record.uri, url);
    EXPECT_EQ(line.timestamp, Digits(record.fields.at("WARC-Date")));
    ASSERT_EQ(line.timestamp.size(), 14u);
    // wget declares no payload digest for its own resource records: the one computed then
    // stands in, which for a resource (its payload its block) is its block's digest.
    const auto declared = record.fields.find("WARC-Payload-Digest");
    const std::string expected = declared != record.fields.end() ? declared->second
                                 : record.fields.count("WARC-Block-Digest") != 0
                                     ? record.fields.at("WARC-Block-Digest")
                                     : std::string("none");
    EXPECT_EQ("sha1:" + line.Field("digest"), expected);
    detected[url] = line.Field("mime-detected");
    if (url.size() > 5 && url.substr(url.size() - 5) == ".html") {
      EXPECT_EQ(line.Field("mime"), "text/html");
    }
  }
  EXPECT_EQ(lines, 15);
  // Named as the loose files are (a.png by its extension, b.tif by its bytes).
  EXPECT_EQ(detected[base + "/plain/a.png"], "image/png");
  EXPECT_EQ(detected[base + "/chunked/sub/b.tif"], "image/tiff");
  EXPECT_EQ(detected[base + "/gzip/sub/b.tif"], "image/tiff");
}

// The payload digests wget declared verify: computed over each payload as WARC writers define
// it (the entity body, its chunked framing undone and its content coding kept), the SHA-1 in
// base 32 of the very file nginx served where the body was only chunked; a body wget digested
// with its framing kept is taken too, and said. A payload changed afterwards is a mismatch,
// and only that record is.
TEST_P(CrawlThroughTheCommand, PayloadDigestsVerify) {
  for (const char* tool : {"nginx", "wget", "sha1sum", "basenc", "base32"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl-digests");
  ASSERT_TRUE(directory.Made());
  const std::string base = CrawlSite(directory, GetParam().wgetFlags);
  ASSERT_NE(base, "");
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string file = directory.Path(GetParam().file);
  const auto sha1Base32 = [&directory](const std::string& name) {
    const std::string text = Output("sha1sum '" + directory.Path("site/" + name) +
                                    "' | cut -c1-40 | tr a-f A-F | basenc --base16 -d | base32");
    return "\"sha1:" + text.substr(0, text.find('\n')) + "\"";
  };

  int records = 0;
  int framed = 0;
  for (const std::string& line :
       Lines(Output("'" + tool + "' -z --payload-digests --json '" + file + "'"))) {
    const std::string member = JsonValue(line, "member");
    if (member.empty()) continue;
    SCOPED_TRACE(line);
    ++records;
    const std::string uri = member.substr(1, member.size() - 2);
    // wget declares payload digests for the responses; its own resource records have none.
    if (uri.compare(0, base.size(), base) == 0) {
      ASSERT_NE(JsonValue(line, "payload_digest"), "");
    }
    ASSERT_NE(JsonValue(line, "payload_digest_computed"), "");
    EXPECT_EQ(JsonValue(line, "payload_digest_mismatch"), "false");
    if (uri.compare(0, base.size() + 9, base + "/chunked/") == 0) {
      EXPECT_EQ(JsonValue(line, "payload_digest_computed"),
                sha1Base32(uri.substr(base.size() + 9)));
    } else if (uri.compare(0, base.size() + 7, base + "/plain/") == 0) {
      EXPECT_EQ(JsonValue(line, "payload_digest_computed"), JsonValue(line, "payload_digest"));
    }
    if (JsonValue(line, "payload_digest") != "" &&
        JsonValue(line, "payload_digest_computed") != JsonValue(line, "payload_digest")) {
      ++framed;
      EXPECT_NE(line.find("chunked framing kept"), std::string::npos);
    }
  }
  EXPECT_EQ(records, 15);
  EXPECT_EQ(framed, 8) << "wget digests each chunked body (4 gzip-encoded, 4 chunked) as it came";

  // One byte of a stored payload changed: that record's declared digest no longer holds.
  if (std::string(GetParam().container) != "warc") return;
  Bytes warc = ReadFile(file);
  const std::string text(warc.begin(), warc.end());
  const std::size_t record = text.find("WARC-Target-URI: <" + base + "/plain/page.html>");
  ASSERT_NE(record, std::string::npos);
  const std::size_t body = text.find("<html><body>xxxx", record);
  ASSERT_NE(body, std::string::npos);
  warc[body + 20] = 'y';
  directory.Write("changed.warc", warc);
  int mismatches = 0;
  for (const std::string& line : Lines(Output("'" + tool + "' -z --payload-digests --json '" +
                                              directory.Path("changed.warc") + "'"))) {
    if (JsonValue(line, "payload_digest_mismatch") != "true") continue;
    ++mismatches;
    EXPECT_EQ(JsonValue(line, "member"), "\"" + base + "/plain/page.html\"") << line;
  }
  EXPECT_EQ(mismatches, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Wget, CrawlThroughTheCommand,
    ::testing::Values(CrawlForm{"GzipPerRecord", "", "crawl.warc.gz", "warc.gz"},
                      CrawlForm{"Plain", "--no-warc-compression", "crawl.warc", "warc"}),
    [](const ::testing::TestParamInfo<CrawlForm>& info) { return info.param.label; });

// A JSON line's fields, each key with its value as written (a flat object, whose values may be
// arrays of strings).
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::size_t at = line.find('{');
  if (at == std::string::npos) return fields;
  ++at;
  const auto stringEnd = [&line](std::size_t from) {  // from the opening quote to past the close
    std::size_t i = from + 1;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    return i + 1;
  };
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == ',')) ++at;
    if (at >= line.size() || line[at] != '"') break;
    const std::size_t keyEnd = stringEnd(at);
    const std::string key = line.substr(at + 1, keyEnd - at - 2);
    at = line.find(':', keyEnd) + 1;
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    int depth = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c == '"') {
        at = stringEnd(at);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth-- == 0) break;
      if (c == ',' && depth == 0) break;
      ++at;
    }
    fields[key] = line.substr(start, at - start);
  }
  return fields;
}

class CrawledArchives : public ::testing::TestWithParam<CrawlForm> {};

// A site that serves archives (a zip, a tar.gz, a zip holding a zip), crawled by wget as nginx
// sends them plain and gzip-coded in chunks: formatprobe -z opens each archive stored in a
// record, names its members URI#MEMBER, and gives each the record the same archive on disk
// gives it, all but its path and place; the record itself is the archive's. With --depth 1
// none is opened, each marked as an archive nested deeper than that.
TEST_P(CrawledArchives, AreOpenedAsTheSameArchivesOnDisk) {
  for (const char* tool : {"nginx", "wget", "zip", "tar"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl-archives");
  ASSERT_TRUE(directory.Made());
  const std::string root = directory.Path("site");
  ASSERT_EQ(std::system(("mkdir -p " + root).c_str()), 0);
  directory.Write("site/scan.tif", Concat({fixtures::Tiff(), SamplePayload(70000, 12)}));
  directory.Write("site/a.png", SamplePayload(200000, 11));
  ASSERT_EQ(std::system(("cd " + root +
                         " && zip -q a.zip scan.tif a.png && tar czf a.tar.gz scan.tif a.png"
                         " && zip -q inner.zip scan.tif && zip -q nested.zip inner.zip a.png")
                            .c_str()),
            0);
  const std::vector<std::string> archives = {"a.zip", "a.tar.gz", "nested.zip"};
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    Nginx nginx(directory, root, port);
    ASSERT_TRUE(nginx.Running() && Accepts(port));
    std::string urls;
    for (const char* way : {"plain", "gzip"}) {
      for (const std::string& name : archives) urls += base + "/" + way + "/" + name + "\n";
    }
    directory.Write("urls.txt", Of(urls));
    const std::string wget = "cd " + directory.Directory() +
                             " && wget -q --tries=1 --compression=gzip --no-proxy -P download "
                             "--warc-file=crawl " +
                             GetParam().wgetFlags + " -i urls.txt";
    ASSERT_EQ(std::system(wget.c_str()), 0);
  }
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string warc = directory.Path(GetParam().file);
  std::map<std::string, std::map<std::string, std::string>> crawled;  // by member
  for (const std::string& line : Lines(Output("'" + tool + "' -z --json '" + warc + "'"))) {
    const std::string member = JsonValue(line, "member");
    if (!member.empty()) crawled[member.substr(1, member.size() - 2)] = Fields(line);
  }
  const std::set<std::string> placed = {"path", "member", "depth", "member_path"};
  int opened = 0;
  for (const std::string& name : archives) {
    const std::string file = root + "/" + name;
    std::map<std::string, std::string> own;
    std::vector<std::map<std::string, std::string>> members;
    for (const std::string& line : Lines(Output("'" + tool + "' -z --json '" + file + "'"))) {
      (JsonValue(line, "member").empty() ? own : (members.emplace_back(), members.back())) =
          Fields(line);
    }
    ASSERT_GE(members.size(), 2u) << name;
    for (const char* way : {"plain", "gzip"}) {
      const std::string uri = base + "/" + way + "/" + name;
      SCOPED_TRACE(uri);
      ASSERT_EQ(crawled.count(uri), 1u);
      const std::map<std::string, std::string>& record = crawled[uri];
      EXPECT_EQ(record.at("status"), "\"archive\"");
      EXPECT_EQ(record.at("container"), own.at("container"));
      EXPECT_EQ(record.at("size"), own.at("size"));
      EXPECT_EQ(record.at("http_status"), "200");
      EXPECT_EQ(record.count("error"), 0u);
      for (const auto& member : members) {
        const std::string inner = member.at("member");
        const std::string key = uri + "#" + inner.substr(1, inner.size() - 2);
        ASSERT_EQ(crawled.count(key), 1u) << key;
        const std::map<std::string, std::string>& got = crawled[key];
        EXPECT_EQ(std::stoi(got.at("depth")), std::stoi(member.at("depth")) + 1) << key;
        EXPECT_EQ(got.at("member_path").rfind("[\"" + uri + "\", ", 0), 0u) << key;
        for (const auto& [field, value] : member) {
          if (placed.count(field) > 0) continue;
          EXPECT_EQ(got.count(field) ? got.at(field) : "(none)", value) << key << " " << field;
        }
        for (const auto& entry : got) {
          EXPECT_TRUE(placed.count(entry.first) > 0 || member.count(entry.first) > 0)
              << key << " " << entry.first;
        }
        ++opened;
      }
    }
  }
  EXPECT_EQ(opened, 2 * (2 + 2 + 3));

  // At depth 1: the records alone, each marked as an archive not opened, and said to be.
  int marked = 0;
  int notes = 0;
  for (const std::string& line :
       Lines(Output("'" + tool + "' -z --depth 1 --json '" + warc + "' 2>&1"))) {
    if (line.find(": an archive nested deeper than --depth, not opened") != std::string::npos) {
      ++notes;
      continue;
    }
    const std::string member = JsonValue(line, "member");
    if (member.find("/plain/") == std::string::npos && member.find("/gzip/") == std::string::npos)
      continue;
    EXPECT_EQ(member.find('#'), std::string::npos) << line;
    EXPECT_EQ(JsonValue(line, "nested_archive"), "true") << line;
    ++marked;
  }
  EXPECT_EQ(marked, 6);
  EXPECT_EQ(notes, 6);
}

INSTANTIATE_TEST_SUITE_P(
    Wget, CrawledArchives,
    ::testing::Values(CrawlForm{"GzipPerRecord", "", "crawl.warc.gz", "warc.gz"},
                      CrawlForm{"Plain", "--no-warc-compression", "crawl.warc", "warc"}),
    [](const ::testing::TestParamInfo<CrawlForm>& info) { return info.param.label; });

// A second day's crawl, deduplicated against the first (wget --warc-dedup with the first's CDX
// file): its records are revisits, each naming its capture by record id. Scanned after the
// first day's file in the same run, each revisit carries its capture's answer, URI and date,
// and none counts as unknown or unreadable: the run exits as the first day's alone does.
TEST(Crawl, DeduplicatedCrawlGivesRevisitsWithTheirCapturesAnswers) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-dedup");
  ASSERT_TRUE(directory.Made());
  const std::string root = directory.Path("site");
  ASSERT_EQ(std::system(("mkdir -p " + root + "/sub").c_str()), 0);
  const std::map<std::string, Bytes> files = {{"a.png", SamplePayload(20000, 11)},
                                              {"sub/b.tif", fixtures::Tiff()}};
  for (const auto& [name, bytes] : files) directory.Write("site/" + name, bytes);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  {
    Nginx nginx(directory, root, port);
    ASSERT_TRUE(nginx.Running() && Accepts(port));
    std::string urls;
    for (const auto& entry : files) {
      urls += "http://127.0.0.1:" + std::to_string(port) + "/plain/" + entry.first + "\n";
    }
    directory.Write("urls.txt", Of(urls));
    const std::string wget = "cd " + directory.Directory() + " && wget -q --tries=1 --no-proxy ";
    ASSERT_EQ(std::system((wget + "-P one --warc-file=day1 --warc-cdx -i urls.txt").c_str()), 0);
    ASSERT_EQ(
        std::system((wget + "-P two --warc-file=day2 --warc-dedup=day1.cdx -i urls.txt").c_str()),
        0);
  }
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string day1 = directory.Path("day1.warc.gz");
  const std::string day2 = directory.Path("day2.warc.gz");
  // The same whatever the number of jobs: the first day's file is read before the second's.
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const std::string run =
        "'" + tool + "' -z --json -j " + jobs + " '" + day1 + "' '" + day2 + "'";
    std::map<std::string, std::string> first;  // the first day's answers and dates, by URI
    std::set<std::string> ids;
    int revisits = 0;
    for (const std::string& line : Lines(Output(run))) {
      const std::string member = JsonValue(line, "member");
      if (member.find("/plain/") == std::string::npos) continue;
      // Every record names itself as a CDX(J) index does: its record id and date, none twice.
      const std::string id = JsonValue(line, "warc_record_id");
      EXPECT_EQ(id.rfind("\"<urn:uuid:", 0), 0u) << line;
      EXPECT_TRUE(ids.insert(id).second) << line;
      EXPECT_EQ(JsonValue(line, "warc_date").size(), std::string("\"2026-01-01T00:00:00Z\"").size())
          << line;
      if (line.find(day1) != std::string::npos) {
        EXPECT_EQ(JsonValue(line, "status"), "\"named\"") << line;
        first[member] = JsonValue(line, "format");
        continue;
      }
      ++revisits;
      EXPECT_EQ(JsonValue(line, "status"), "\"revisit\"") << line;
      EXPECT_EQ(JsonValue(line, "format"), first[member]) << line;
      EXPECT_EQ(JsonValue(line, "refers_to_uri"), member) << line;
      EXPECT_NE(JsonValue(line, "refers_to_date"), "") << line;
      EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
    }
    EXPECT_EQ(revisits, 2);
    EXPECT_EQ(first.size(), 2u);
    // The revisits count as neither unknown nor unreadable.
    const auto status = [](const std::string& command) {
      const int code = std::system((command + " > /dev/null 2>&1").c_str());
      return WIFEXITED(code) ? WEXITSTATUS(code) : -1;
    };
    EXPECT_EQ(status(run), status("'" + tool + "' -z -j 1 '" + day1 + "'"));
  }
}

// Two days' crawls of the same URLs, the second deduplicated against the first: their CDXJ
// lines, written a file after the other and sorted bytewise (LC_ALL=C sort, as indexes are sorted),
// put each URL's captures together, oldest first: the first day's response, then the second
// day's revisit, which carries the capture's digest; each line reads its record back from its
// own file.
TEST(Crawl, CdxjLinesOfTwoDaysSortEachUrlsCapturesTogether) {
  for (const char* tool : {"nginx", "wget", "sort"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-cdxj-days");
  ASSERT_TRUE(directory.Made());
  const std::string root = directory.Path("site");
  ASSERT_EQ(std::system(("mkdir -p " + root + "/sub").c_str()), 0);
  const std::map<std::string, Bytes> files = {{"a.png", SamplePayload(20000, 11)},
                                              {"sub/b.tif", fixtures::Tiff()},
                                              {"z.html", Of("<html>z</html>")}};
  for (const auto& [name, bytes] : files) directory.Write("site/" + name, bytes);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  {
    Nginx nginx(directory, root, port);
    ASSERT_TRUE(nginx.Running() && Accepts(port));
    std::string urls;
    for (const auto& entry : files) {
      urls += "http://127.0.0.1:" + std::to_string(port) + "/plain/" + entry.first + "\n";
    }
    directory.Write("urls.txt", Of(urls));
    const std::string wget = "cd " + directory.Directory() + " && wget -q --tries=1 --no-proxy ";
    ASSERT_EQ(std::system((wget + "-P one --warc-file=day1 --warc-cdx -i urls.txt").c_str()), 0);
    // A second later: the days' timestamps differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(
        std::system((wget + "-P two --warc-file=day2 --warc-dedup=day1.cdx -i urls.txt").c_str()),
        0);
  }
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const std::string run =
      "cd '" + directory.Directory() + "' && '" + tool + "' --cdxj -j 1 day1.warc.gz day2.warc.gz";
  const std::vector<std::string> unsorted = Lines(Output(run));
  const std::vector<std::string> sorted = Lines(Output(run + " | LC_ALL=C sort"));
  ASSERT_EQ(sorted.size(), unsorted.size());
  EXPECT_NE(sorted, unsorted) << "written a file after the other, the lines need sorting";

  std::map<std::string, Bytes> stored = {
      {"day1.warc.gz", ReadFile(directory.Path("day1.warc.gz"))},
      {"day2.warc.gz", ReadFile(directory.Path("day2.warc.gz"))}};
  std::map<std::string, std::vector<CdxjLine>> byUrl;
  std::string lastKey;
  for (const std::string& text : sorted) {
    SCOPED_TRACE(text);
    const CdxjLine line = ParseCdxj(text);
    const std::string url = line.Field("url");
    if (url.find("/plain/") == std::string::npos) continue;  // wget's own records
    // Each URL's lines come one after another.
    if (line.key != lastKey) {
      EXPECT_EQ(byUrl.count(url), 0u) << "a URL's lines apart";
    }
    lastKey = line.key;
    byUrl[url].push_back(line);
    const std::string filename = line.Field("filename");
    ASSERT_EQ(stored.count(filename), 1u);
    const WarcRecord record =
        RecordAt(stored[filename], line.Field("offset"), line.Field("length"), true);
    EXPECT_EQ(record.uri, url);
    EXPECT_EQ(record.type, line.Field("mime") == "warc/revisit" ? "revisit" : "response");
  }
  ASSERT_EQ(byUrl.size(), files.size());
  for (const auto& [url, lines] : byUrl) {
    SCOPED_TRACE(url);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LT(lines[0].timestamp, lines[1].timestamp);
    EXPECT_EQ(lines[0].Field("filename"), "day1.warc.gz");
    EXPECT_NE(lines[0].Field("mime"), "warc/revisit");
    EXPECT_EQ(lines[1].Field("filename"), "day2.warc.gz");
    EXPECT_EQ(lines[1].Field("mime"), "warc/revisit");
    EXPECT_EQ(lines[1].Field("digest"), lines[0].Field("digest"));
    EXPECT_EQ(lines[1].Field("status"), lines[0].Field("status"));
    // The revisit carries its capture's answer where that was read before it in the same run
    // and named.
    EXPECT_NE(lines[0].Field("mime-detected"), "");
    if (lines[0].Field("mime-detected") != "application/octet-stream") {
      EXPECT_EQ(lines[1].Field("mime-detected"), lines[0].Field("mime-detected"));
    }
  }
}
#endif

}  // namespace
