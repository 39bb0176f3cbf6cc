// Servers that would take more than a probe should give: an endpoint that redirects signed
// requests to another host, listings whose pages never end, servers that ignore Range on large
// or endless objects; and URLs that carry a password, which no record, reason or output line
// may show. Each server is scripted on loopback, 127.0.0.2 standing for another host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe_scan.h"
#include "probe_cases.h"
#include "remote.h"
#include "servers.h"

namespace {

using formatprobe::remote::Options;
using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;

std::string AsText(const fixtures::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
const std::string kTiff = AsText(fixtures::Tiff());
// Named only from its last bytes.
const fixtures::Bytes kTailBytes =
    probe_cases::NoiseWith(100000, 100000 - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});

std::string Partial(const std::string& body, long long first, long long last, long long size) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
         std::to_string(last) + "/" + std::to_string(size) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The first range the request asks for, served from `object`.
Reply Honest(const std::string& object, const std::string& request) {
  long long first = 0, last = 0;
  if (sscanf(RequestHeader(request, "Range").c_str(), "bytes=%lld-%lld", &first, &last) != 2)
    return {"HTTP/1.1 400 x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  const long long size = static_cast<long long>(object.size());
  last = std::min(last, size - 1);
  return {Partial(object.substr(first, last - first + 1), first, last, size)};
}

Reply Redirect(const std::string& to) {
  return {"HTTP/1.1 302 Found\r\nLocation: " + to +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}

std::string RequestTarget(const std::string& request) {
  const std::size_t space = request.find(' ');
  return request.substr(space + 1, request.find(' ', space + 1) - space - 1);
}

// Signs S3 requests with a key, a secret and a session token for the test's time.
class Credentials {
 public:
  Credentials() {
    setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI", 1);
    setenv("AWS_SESSION_TOKEN", "session-token-of-the-test", 1);
  }
  ~Credentials() {
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    unsetenv("AWS_SESSION_TOKEN");
  }
};

bool CarriesCredentials(const std::string& request) {
  return !RequestHeader(request, "Authorization").empty() ||
         !RequestHeader(request, "x-amz-security-token").empty() ||
         request.find("AKIDEXAMPLE") != std::string::npos;
}

// A signed request that the endpoint redirects to another host is not followed there, for an
// object and for a listing; one redirected on the endpoint itself is followed, signed again.
TEST(RemoteGuardTest, SignedRequestsNeverGoToAnotherHost) {
  const Credentials credentials;
  ScriptedServer other([](const std::string& request, int) { return Honest(kTiff, request); },
                       "127.0.0.2");
  ASSERT_TRUE(other.Started()) << "127.0.0.2 cannot be listened on";
  ScriptedServer endpoint([&](const std::string& request, int) {
    const std::string target = RequestTarget(request);
    if (target == "/bucket/moved.tif") return Redirect("/bucket/here.tif");
    if (target == "/bucket/here.tif") return Honest(kTiff, request);
    return Redirect(other.Url(target));
  });
  ASSERT_TRUE(endpoint.Started());
  Options options;
  options.s3_endpoint = endpoint.Url("");
  options.retries = 0;
  const std::vector<Record> records =
      Probe({"s3://bucket/away.tif", "s3://bucket/dir/", "s3://bucket/moved.tif"}, options);
  ASSERT_EQ(records.size(), 3u);
  for (const std::size_t i : {0u, 1u}) {
    EXPECT_EQ(records[i].result.status, FORMATPROBE_UNREADABLE) << records[i].source;
    EXPECT_EQ(records[i].result.error, EPERM) << records[i].reason;
    EXPECT_NE(records[i].reason.find("redirected to http://127.0.0.2:"), std::string::npos)
        << records[i].reason;
    EXPECT_NE(records[i].reason.find("not followed"), std::string::npos) << records[i].reason;
    EXPECT_EQ(records[i].http_status, 302);
  }
  EXPECT_EQ(records[1].reason.rfind("listing: ", 0), 0u) << records[1].reason;
  for (const std::string& request : other.Requests())
    EXPECT_FALSE(CarriesCredentials(request)) << request;
  EXPECT_TRUE(other.Requests().empty());

  EXPECT_EQ(records[2].result.status, FORMATPROBE_NAMED) << records[2].reason;
  EXPECT_STREQ(records[2].result.name, "TIFF");
  bool signed_again = false;
  for (const std::string& request : endpoint.Requests())
    if (RequestTarget(request) == "/bucket/here.tif")
      signed_again = RequestHeader(request, "Authorization").find("Credential=AKIDEXAMPLE/") !=
                     std::string::npos;
  EXPECT_TRUE(signed_again);
}

// A listing page of one key, truncated with `token`; the last page is not truncated.
std::string ListingPage(int page, const std::string& token, bool last) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bucket</Name>"
      "<Contents><Key>k" +
      std::to_string(page) + ".tif</Key><Size>" + std::to_string(kTiff.size()) +
      "</Size></Contents><IsTruncated>" + (last ? "false" : "true") + "</IsTruncated>" +
      (last ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>") +
      "</ListBucketResult>";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Listings that would go on: a continuation token that repeats, more pages than the bound, and
// pages slower than the listing's time. Each ends with the keys listed so far and an error
// record; the server here ends its listing after 30 pages, so that a reader without the bounds
// ends too (with 30 keys and no error).
TEST(RemoteGuardTest, ListingsThatWouldNotEndStopWithAnErrorRecord) {
  struct Case {
    std::string label;
    bool same_token;
    int max_pages;
    long timeout_ms;
    int delay_ms;
    int error;
    std::string reason;
    std::size_t fewest_keys, most_keys;
  };
  const std::vector<Case> cases = {
      {"repeated token", true, 100000, 3600000, 0, EPROTO,
       "listing: page 2 gave a continuation token that an earlier page gave", 2, 2},
      {"page bound", false, 4, 3600000, 0, E2BIG, "listing: more than 4 pages", 4, 4},
      {"time bound", false, 100000, 500, 120, ETIMEDOUT, "listing: ", 1, 5},
  };
  for (const Case& c : cases) {
    int pages = 0;
    ScriptedServer server([&](const std::string& request, int) {
      if (RequestTarget(request).find("list-type=2") == std::string::npos)
        return Honest(kTiff, request);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      ++pages;
      return Reply{
          ListingPage(pages, c.same_token ? "same" : "t" + std::to_string(pages), pages == 30)};
    });
    ASSERT_TRUE(server.Started());
    Options options;
    options.s3_endpoint = server.Url("");
    options.max_listing_pages = c.max_pages;
    options.listing_timeout_ms = c.timeout_ms;
    const std::vector<Record> records = Probe({"s3://bucket/"}, options);
    ASSERT_GE(records.size(), c.fewest_keys + 1) << c.label;
    ASSERT_LE(records.size(), c.most_keys + 1) << c.label;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      EXPECT_EQ(records[i].source, "s3://bucket/k" + std::to_string(i + 1) + ".tif") << c.label;
      EXPECT_STREQ(records[i].result.name, "TIFF") << c.label << ": " << records[i].reason;
    }
    const Record& last = records.back();
    EXPECT_EQ(last.source, "s3://bucket/") << c.label;
    EXPECT_EQ(last.result.status, FORMATPROBE_UNREADABLE) << c.label;
    EXPECT_EQ(last.result.error, c.error) << c.label << ": " << last.reason;
    EXPECT_EQ(last.reason.rfind(c.reason, 0), 0u) << c.label << ": " << last.reason;
  }
}

#ifdef FORMATPROBE_TOOL_FILE
// Everything the command writes, standard output and error together, for `arguments`.
std::string CommandOutput(const std::vector<std::string>& arguments) {
  std::string command = "'" FORMATPROBE_TOOL_FILE "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, got);
  pclose(pipe);
  return out;
}
#endif

// A whole answer of `length` declared bytes (or chunked, with none) that sends `sent` bytes of
// `object` repeated, then closes.
Reply WholeAnswer(const std::string& object, long long length, std::size_t sent) {
  std::string body;
  while (body.size() < sent) body += object;
  body.resize(sent);
  if (length >= 0)
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
            "\r\nConnection: close\r\n\r\n" + body};
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 65536) {
    const std::string chunk = body.substr(at, 65536);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    reply += size + chunk + "\r\n";
  }
  return {reply + "0\r\n\r\n"};
}

// A server that ignores Range on an object of a terabyte (it sends 4 MiB and then closes): the
// answer is read only as far as the probe needs. A TIFF is named from its first bytes; an
// object whose format is in its last bytes is answered from its first ones alone, with a note,
// where reading on would take the whole terabyte. An answer without a length past the bound
// the same, its size unknown.
TEST(RemoteGuardTest, ServerIgnoringRangeIsReadOnlyAsFarAsTheProbeNeeds) {
  const std::string tail_object(kTailBytes.begin(), kTailBytes.end());
  std::string tiff_object = kTiff;
  tiff_object.resize(100000, '\0');
  struct Case {
    std::string label;
    const std::string* object;
    long long length;
    formatprobe_status status;
    const char* name;
    long long size;
    bool note;
  };
  const long long terabyte = 1000000000000LL;
  const std::vector<Case> cases = {
      {"TIFF of a terabyte", &tiff_object, terabyte, FORMATPROBE_NAMED, "TIFF", terabyte, false},
      {"tail format of a terabyte", &tail_object, terabyte, FORMATPROBE_UNKNOWN, nullptr, terabyte,
       true},
      {"tail format, no length", &tail_object, -1, FORMATPROBE_UNKNOWN, nullptr, -1, true},
  };
  for (const Case& c : cases) {
    ScriptedServer server(
        [&](const std::string&, int) { return WholeAnswer(*c.object, c.length, 4u << 20); });
    ASSERT_TRUE(server.Started());
    Options options;
    options.retries = 0;
    const std::vector<Record> records = Probe({server.Url("/object.dat")}, options);
    ASSERT_EQ(records.size(), 1u);
    const Record& r = records[0];
    EXPECT_EQ(r.result.status, c.status) << c.label << ": " << r.reason;
    EXPECT_STREQ(r.result.name, c.name) << c.label;
    EXPECT_EQ(r.result.size, c.size) << c.label;
    EXPECT_EQ(r.requests, 1) << c.label;
    if (c.note)
      EXPECT_EQ(r.note.rfind("probed from its first 2048 bytes alone: the server ignores Range", 0),
                0u)
          << c.label << ": " << r.note;
    else
      EXPECT_EQ(r.note, "") << c.label;
  }
  // Short enough to read through: the last bytes are read, and the object named from them.
  ScriptedServer server([&](const std::string&, int) {
    return WholeAnswer(tail_object, static_cast<long long>(tail_object.size()), tail_object.size());
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/object.dat")});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].result.name, "OMF") << records[0].reason;
  EXPECT_EQ(records[0].note, "");
  // The scan library's record carries the note.
  ScriptedServer large(
      [&](const std::string&, int) { return WholeAnswer(tail_object, terabyte, 4u << 20); });
  ASSERT_TRUE(large.Started());
  const std::string url = large.Url("/object.dat");
  formatprobe_scan* scan = formatprobe_scan_open_path(url.c_str(), nullptr);
  ASSERT_NE(scan, nullptr);
  formatprobe_scan_record record;
  ASSERT_EQ(formatprobe_scan_next(scan, &record, 1), 1u);
  EXPECT_EQ(record.size, terabyte);
  ASSERT_NE(record.note, nullptr);
  EXPECT_EQ(std::string(record.note).rfind("probed from its first 2048 bytes alone", 0), 0u);
  formatprobe_scan_close(scan);
#ifdef FORMATPROBE_TOOL_FILE
  // The command says so on standard error.
  const std::string out = CommandOutput({large.Url("/object.dat")});
  EXPECT_NE(out.find(large.Url("/object.dat") + ": probed from its first 2048 bytes alone"),
            std::string::npos)
      << out;
#endif
}

// Requests share a few handles, one after another, over one connection here: a URL's user
// information goes with that URL's requests alone, never with the next URL's on the same handle.
TEST(RemoteGuardTest, UserInformationStaysWithItsOwnUrl) {
  ScriptedServer server([&](const std::string& request, int) { return Honest(kTiff, request); });
  ASSERT_TRUE(server.Started());
  const std::string authority = "127.0.0.1:" + server.Url("").substr(17);
  const std::vector<std::string> urls = {
      "http://reader:pa55word@" + authority + "/a.tif", "http://" + authority + "/b.tif",
      "http://" + authority + "/b.tif", "http://other:s3cret@" + authority + "/c.tif",
      "http://" + authority + "/b.tif"};
  Options options;
  options.connections = 1;
  const std::vector<Record> records = Probe(urls, options);
  ASSERT_EQ(records.size(), urls.size());
  for (const Record& record : records) EXPECT_STREQ(record.result.name, "TIFF") << record.reason;
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), urls.size());
  for (const std::string& request : requests) {
    const std::string target = RequestTarget(request);
    const std::string authorization = RequestHeader(request, "Authorization");
    if (target == "/a.tif") {
      EXPECT_EQ(authorization, "Basic cmVhZGVyOnBhNTV3b3Jk");  // reader:pa55word
    } else if (target == "/c.tif") {
      EXPECT_EQ(authorization, "Basic b3RoZXI6czNjcmV0");  // other:s3cret
    } else {
      EXPECT_EQ(authorization, "") << target;
    }
  }
}

// A password written in a URL reaches the server (as HTTP's basic authentication) and nothing
// else: not the record's source, reason or note, whether the object is named, missing, not
// reachable or of a scheme not read.
TEST(RemoteGuardTest, UserInformationNeverAppearsInRecords) {
  ScriptedServer server([&](const std::string& request, int) {
    if (RequestTarget(request) == "/gone.tif")
      return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    return Honest(kTiff, request);
  });
  ASSERT_TRUE(server.Started());
  const std::string authority = "127.0.0.1:" + server.Url("").substr(17);
  const int closed = remote_servers::FreePort();
  const std::vector<std::string> urls = {
      "http://reader:pa55word@" + authority + "/a.tif",
      "http://reader:pa55word@" + authority + "/gone.tif",
      "http://reader:pa55word@127.0.0.1:" + std::to_string(closed) + "/a.tif",
      "ftp://reader:pa55word@127.0.0.1/a.tif",
      "http://reader:pa55word@[::1/a.tif",
  };
  const std::vector<std::string> shown = {
      "http://" + authority + "/a.tif",
      "http://" + authority + "/gone.tif",
      "http://127.0.0.1:" + std::to_string(closed) + "/a.tif",
      "ftp://127.0.0.1/a.tif",
      "http://[::1/a.tif",
  };
  Options options;
  options.retries = 0;
  const std::vector<Record> records = Probe(urls, options);
  ASSERT_EQ(records.size(), urls.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].source, shown[i]);
    for (const std::string* text : {&records[i].source, &records[i].reason, &records[i].note})
      EXPECT_EQ(text->find("pa55word"), std::string::npos) << *text;
  }
  EXPECT_STREQ(records[0].result.name, "TIFF") << records[0].reason;
  EXPECT_EQ(records[1].result.error, ENOENT);
  EXPECT_EQ(records[2].result.error, ECONNREFUSED);
  EXPECT_EQ(records[3].result.error, EINVAL);
  EXPECT_EQ(records[4].result.error, EINVAL);
  // The server did get them, as the URL asks.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(RequestHeader(server.Requests()[0], "Authorization"), "Basic cmVhZGVyOnBhNTV3b3Jk");

  // The scan library's records, and every byte the command writes, JSON and plain.
  std::vector<const char*> paths;
  for (const std::string& url : urls) paths.push_back(url.c_str());
  formatprobe_scan* scan = formatprobe_scan_open_paths(paths.data(), paths.size(), nullptr);
  ASSERT_NE(scan, nullptr);
  formatprobe_scan_record record;
  std::size_t at = 0;
  while (formatprobe_scan_next(scan, &record, 1) == 1) {
    ASSERT_LT(at, shown.size());
    EXPECT_EQ(std::string(record.path), shown[at++]);
    if (record.error) {
      EXPECT_EQ(std::string(record.error).find("pa55word"), std::string::npos);
    }
  }
  formatprobe_scan_close(scan);
  EXPECT_EQ(at, shown.size());
#ifdef FORMATPROBE_TOOL_FILE
  for (const char* format : {"--json", "--csv", "--explain", "--progress"}) {
    std::vector<std::string> arguments = {format};
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    const std::string out = CommandOutput(arguments);
    EXPECT_NE(out.find(shown[0]), std::string::npos) << format << "\n" << out;
    EXPECT_EQ(out.find("pa55word"), std::string::npos) << format << "\n" << out;
  }
#endif
}

}  // namespace

namespace {

std::string S3Error(int status, const std::string& code) {
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                           "</Code><Message>no</Message></Error>";
  return "HTTP/1.1 " + std::to_string(status) +
         " x\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The failures a user of an object store meets, each a record that says what went wrong while
// the run goes on to the next source, and no credential in any of them.
TEST(RemoteGuardTest, StoreFailuresAreClearRecords) {
  struct Case {
    std::string label;
    bool signed_requests;
    std::string source;  // under s3://bucket/ or the server's http:// URL
    std::string reply;
    int error;
    std::string reason;
  };
  const std::string cut_listing =
      "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n<?xml version=\"1.0\"?>"
      "<ListBucketResult><Contents><Key>a.tif</Key>";
  const std::vector<Case> cases = {
      {"no credentials", false, "s3://bucket/a.tif", S3Error(403, "AccessDenied"), EACCES,
       "HTTP 403 (AccessDenied); the request was anonymous: AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY are not set"},
      {"refused credentials", true, "s3://bucket/a.tif", S3Error(403, "SignatureDoesNotMatch"),
       EACCES, "HTTP 403 (SignatureDoesNotMatch)"},
      {"no such bucket", true, "s3://bucket/dir/", S3Error(404, "NoSuchBucket"), ENOENT,
       "listing: HTTP 404 (NoSuchBucket)"},
      {"no such key", true, "s3://bucket/a.tif", S3Error(404, "NoSuchKey"), ENOENT,
       "HTTP 404 (NoSuchKey)"},
      {"forbidden", false, "/a.tif", S3Error(403, "Forbidden"), EACCES, "HTTP 403"},
      {"cut listing", true, "s3://bucket/dir/", cut_listing, EIO, "listing: page 1 was cut off: "},
      {"redirect to another scheme", false, "/a.tif",
       "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/a.tif\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       EINVAL, "HTTP 302: redirected to ftp://127.0.0.1/a.tif: only http and https are read"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Credentials> credentials;
    if (c.signed_requests) credentials = std::make_unique<Credentials>();
    ScriptedServer server([&](const std::string& request, int) {
      if (RequestTarget(request).find("good") != std::string::npos) return Honest(kTiff, request);
      return Reply{c.reply};
    });
    ASSERT_TRUE(server.Started());
    Options options;
    options.s3_endpoint = server.Url("");
    options.retries = 0;
    const std::string source = c.source[0] == '/' ? server.Url(c.source) : c.source;
    const std::vector<Record> records =
        Probe({source, server.Url("/good.tif"), "s3://bucket/good.tif"}, options);
    ASSERT_EQ(records.size(), 3u) << c.label;
    EXPECT_EQ(records[0].source, source) << c.label;
    EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE) << c.label;
    EXPECT_EQ(records[0].result.error, c.error) << c.label << ": " << records[0].reason;
    EXPECT_EQ(records[0].reason.rfind(c.reason, 0), 0u) << c.label << ": " << records[0].reason;
    for (const std::size_t i : {1u, 2u})
      EXPECT_STREQ(records[i].result.name, "TIFF") << c.label << ": " << records[i].reason;
    for (const Record& record : records)
      for (const char* secret : {"wJalrXUtnFEMI", "session-token-of-the-test", "AKIDEXAMPLE"})
        EXPECT_EQ(record.reason.find(secret), std::string::npos) << record.reason;
  }
}

}  // namespace
