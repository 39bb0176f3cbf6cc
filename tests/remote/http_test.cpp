// The remote reader against nginx on loopback: every sample and edge case answers as the local
// probe of the same file does, in at most two requests and 2,072 body bytes, through a location
// that ignores ranges, a redirect, over TLS with a test CA; and the failures (a redirect loop, a
// slow server, refused connections, URLs that do not parse, schemes it does not take) come
// back as error records with their reasons while the run goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "parse.h"
#include "probe_cases.h"
#include "remote.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using formatprobe::remote::Options;
using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using remote_servers::LogLine;
using remote_servers::Nginx;

constexpr long long kMostBodyBytes = FORMATPROBE_MAX_HEAD_BYTES + FORMATPROBE_TAIL_BYTES;

// The server blocks: the files under /files/, the same files through a location that ignores
// Range, one that redirects to /files/, one that redirects to itself, one that sends 64 bytes a
// second, one that refuses everything; and, when a certificate was made, the files over TLS (HTTP/2
// offered).
const char kServers[] = R"(
  server {
    listen 127.0.0.1:@PORT@;
    root @DIR@/www;
    location /files/ { }
    location /norange/ { alias @DIR@/www/files/; max_ranges 0; }
    location /redirect/ { rewrite ^/redirect/(.*)$ /files/$1 redirect; }
    location /loop/ { rewrite ^/loop/(.*)$ /loop/$1 redirect; }
    location /slow/ { alias @DIR@/www/files/; limit_rate 64; }
    location /denied/ { deny all; }
  }
)";
const char kTlsServer[] = R"(
  server {
    listen 127.0.0.1:@TLS_PORT@ ssl http2;
    ssl_certificate @DIR@/server.pem;
    ssl_certificate_key @DIR@/server.key;
    root @DIR@/www;
  }
)";

std::string Name(const formatprobe_result& r) { return r.name ? r.name : "(none)"; }

// The record agrees with the local probe of the same file in everything but how it was read.
void ExpectSameAnswer(const Record& record, const formatprobe_result& local) {
  EXPECT_EQ(record.result.status, local.status) << record.source << ": " << record.reason;
  EXPECT_EQ(Name(record.result), Name(local)) << record.source;
  EXPECT_EQ(record.result.row, local.row) << record.source;
  EXPECT_EQ(record.result.by_extension, local.by_extension) << record.source;
  EXPECT_EQ(record.result.size, local.size) << record.source;
  EXPECT_EQ(record.result.error, 0) << record.source;
  EXPECT_EQ(record.reason, "") << record.source;
}

// The site the tests of one process share: the cases written under www/files/, nginx started.
struct Site {
  TempDirectory directory{"formatprobe-remote"};
  Nginx nginx;
  bool tls = false;
  std::vector<probe_cases::Case> cases = probe_cases::Cases();
  // Each case's file under www/files/: its own name, or LABEL/NAME where an earlier case took
  // that name, so that every case is served its own bytes.
  std::map<std::string, std::string> files;
  std::string started_reason;
  // Where the running test's lines of the access log begin.
  std::size_t log_start = 0;

  Site() {
    if (!directory.Made()) return;
    std::set<std::string> taken;
    for (const probe_cases::Case& c : cases) {
      const std::string file =
          taken.insert(c.fileName).second ? c.fileName : c.label + "/" + c.fileName;
      files[c.label] = file;
      const std::string path = "www/files/" + file;
      for (std::size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1))
        mkdir(directory.Path(path.substr(0, slash)).c_str(), 0755);
      directory.Write(path, c.bytes);
    }
    std::string servers = kServers;
    if (remote_servers::HaveProgram("openssl") &&
        remote_servers::MakeTestCertificates(directory.Directory())) {
      tls = true;
      servers += kTlsServer;
    }
    if (!nginx.Start(directory.Directory(), servers)) started_reason = "nginx did not start";
  }

  std::string LocalPath(const std::string& file) const {
    return directory.Path("www/files/" + file);
  }
  formatprobe_result Local(const std::string& file) const {
    formatprobe_result result;
    formatprobe_identify_path(LocalPath(file).c_str(), &result);
    return result;
  }
  std::string Url(const std::string& location, const std::string& file) const {
    return nginx.Url(location + formatprobe::remote::PercentEncode(file, true));
  }
  std::string TlsUrl(const std::string& file) const {
    return "https://localhost:" + std::to_string(nginx.tls_port()) + "/files/" +
           formatprobe::remote::PercentEncode(file, true);
  }
  // The access log's lines from the `from`th on, once there are `least` of them or after two
  // seconds.
  std::vector<LogLine> LogFrom(std::size_t from, std::size_t least) const {
    std::vector<LogLine> lines;
    for (int wait = 0; wait < 200; ++wait) {
      lines = remote_servers::ParseAccessLog(nginx.AccessLog());
      if (lines.size() >= from + least) break;
      usleep(10000);
    }
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())));
    return lines;
  }
  std::size_t LogLength() const { return nginx.AccessLog().size(); }

  // The access log's lines for one target, once at least `least` are written (nginx writes a
  // line just after the answer goes), or after two seconds.
  // Only the running test's lines count.
  std::vector<LogLine> Requests(const std::string& target_path, std::size_t least = 1) const {
    std::vector<LogLine> lines;
    for (int wait = 0; wait < 200; ++wait) {
      lines.clear();
      const std::vector<LogLine> log = remote_servers::ParseAccessLog(nginx.AccessLog());
      for (std::size_t i = log_start; i < log.size(); ++i)
        if (log[i].target == target_path) lines.push_back(log[i]);
      if (lines.size() >= least) break;
      usleep(10000);
    }
    return lines;
  }
};

Site* site = nullptr;

class RemoteHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!remote_servers::HaveProgram(Nginx::kProgram)) return;
    site = new Site();
  }
  static void TearDownTestSuite() {
    delete site;
    site = nullptr;
  }
  void SetUp() override {
    if (!site) GTEST_SKIP() << "nginx is not installed (" << Nginx::kProgram << ")";
    ASSERT_TRUE(site->started_reason.empty()) << site->started_reason;
    site->log_start = site->LogLength();
  }
};

class RemoteCaseTest : public RemoteHttpTest,
                       public ::testing::WithParamInterface<probe_cases::Case> {};

// Every case, alone: the local probe's answer, from one request or two, each asking an explicit
// range, at most 2,072 body bytes in all.
TEST_P(RemoteCaseTest, AnswersAsLocallyInTwoRanges) {
  const probe_cases::Case& c = GetParam();
  const std::string file = site->files.at(c.label);
  const std::vector<Record> records = Probe({site->Url("/files/", file)});
  ASSERT_EQ(records.size(), 1u);
  ExpectSameAnswer(records[0], site->Local(file));
  const std::vector<LogLine> requests =
      site->Requests("/files/" + formatprobe::remote::PercentEncode(file, true),
                     static_cast<std::size_t>(records[0].requests));
  EXPECT_EQ(static_cast<int>(requests.size()), records[0].requests);
  ASSERT_GE(requests.size(), 1u);
  EXPECT_LE(requests.size(), 2u);
  long long body = 0;
  for (const LogLine& l : requests) body += l.body_bytes;
  EXPECT_LE(body, kMostBodyBytes);
  EXPECT_EQ(requests[0].range, "bytes=0-2047");
  if (requests.size() == 2) {
    // Only for an object larger than what the first request brought, and by its own size.
    const long long size = static_cast<long long>(c.bytes.size());
    EXPECT_GT(size, FORMATPROBE_MAX_HEAD_BYTES);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(size - FORMATPROBE_TAIL_BYTES) + "-" +
                                     std::to_string(size - 1));
    EXPECT_EQ(requests[1].status, 206);
  }
}

// A location that ignores Range answers 200 with the whole file: the same answers, from one
// request.
TEST_P(RemoteCaseTest, AnswersAsLocallyIgnoringRange) {
  const std::string file = site->files.at(GetParam().label);
  const std::vector<Record> records = Probe({site->Url("/norange/", file)});
  ASSERT_EQ(records.size(), 1u);
  ExpectSameAnswer(records[0], site->Local(file));
  EXPECT_EQ(records[0].requests, 1);
  const std::vector<LogLine> requests =
      site->Requests("/norange/" + formatprobe::remote::PercentEncode(file, true));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteCaseTest, ::testing::ValuesIn(probe_cases::Cases()),
                         probe_cases::TestName);

// All cases at once, twice over, on a few connections and a small window: the records come in
// input order, each the local probe's; the input is pulled no further ahead than the window.
TEST_F(RemoteHttpTest, ManyInFlightAnswerInInputOrder) {
  std::vector<std::string> files;
  for (int round = 0; round < 2; ++round)
    for (const probe_cases::Case& c : site->cases) files.push_back(site->files.at(c.label));
  Options options;
  options.connections = 4;
  options.in_flight = 6;
  options.window = 8;
  std::size_t pulled = 0, handed = 0, most_ahead = 0;
  std::vector<Record> records;
  const std::size_t log_start = site->log_start;
  Probe(
      [&](std::string& source) {
        if (pulled == files.size()) return false;
        source = site->Url("/files/", files[pulled++]);
        most_ahead = std::max(most_ahead, pulled - handed);
        return true;
      },
      [&](Record&& record) {
        ++handed;
        records.push_back(std::move(record));
      },
      options);
  ASSERT_EQ(records.size(), files.size());
  EXPECT_LE(most_ahead, 8u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(records[i].source, site->Url("/files/", files[i]));
    ExpectSameAnswer(records[i], site->Local(files[i]));
  }
  // Four connections, kept alive and shared by all the requests.
  int requests = 0;
  for (const Record& r : records) requests += r.requests;
  const std::vector<LogLine> log = site->LogFrom(log_start, static_cast<std::size_t>(requests));
  EXPECT_EQ(log.size(), static_cast<std::size_t>(requests));
  std::set<long long> connections;
  for (const LogLine& l : log) connections.insert(l.connection);
  EXPECT_LE(connections.size(), 4u);
}

// A server that ignores Range is read only as far as the probe needs: a 64 MiB TIFF is named
// from its start, and the transfer is cut there.
TEST_F(RemoteHttpTest, WholeAnswerIsCutOnceTheProbeHasItsBytes) {
  fixtures::Bytes tiff = fixtures::Tiff();
  const std::string path = site->LocalPath("big.tif");
  site->directory.Write("www/files/big.tif", tiff);
  ASSERT_EQ(truncate(path.c_str(), 64LL << 20), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Record> records = Probe({site->Url("/norange/", "big.tif")});
  ASSERT_EQ(records.size(), 1u);
  ExpectSameAnswer(records[0], site->Local("big.tif"));
  EXPECT_EQ(Name(records[0].result), "TIFF");
  EXPECT_EQ(records[0].http_status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The log line is written once nginx finds the connection gone.
  const std::vector<LogLine> requests = site->Requests("/norange/big.tif");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LT(requests[0].body_bytes, 16LL << 20);
}

// The extension pass takes the URL's path: a query or fragment that looks like another
// extension changes nothing.
TEST_F(RemoteHttpTest, ExtensionComesFromThePathWithoutQuery) {
  // The same bytes under two names that the extension pass tells apart.
  const std::string mov = site->files.at("kva_as_mov"),
                    bare = site->files.at("kva_without_extension");
  const formatprobe_result as_mov = site->Local(mov), without = site->Local(bare);
  ASSERT_NE(Name(as_mov) + std::to_string(as_mov.by_extension),
            Name(without) + std::to_string(without.by_extension));
  const std::vector<Record> records =
      Probe({site->Url("/files/", mov) + "?as=clip.avi", site->Url("/files/", bare) + "?x=.mov",
             site->Url("/files/", bare) + "#frame.mov"});
  ASSERT_EQ(records.size(), 3u);
  ExpectSameAnswer(records[0], as_mov);
  ExpectSameAnswer(records[1], without);
  ExpectSameAnswer(records[2], without);
}

// A redirect is followed; the second request goes straight to where the first one ended.
TEST_F(RemoteHttpTest, RedirectIsFollowedAndTheTailAskedOfItsTarget) {
  const std::vector<Record> records =
      Probe({site->Url("/redirect/", "tail.omf"), site->Url("/redirect/", "scan.tif")});
  ASSERT_EQ(records.size(), 2u);
  ExpectSameAnswer(records[0], site->Local("tail.omf"));
  ExpectSameAnswer(records[1], site->Local("scan.tif"));
  EXPECT_EQ(Name(records[0].result), "OMF");
  EXPECT_EQ(records[0].requests, 2);
  EXPECT_EQ(site->Requests("/redirect/tail.omf").size(), 1u);
  EXPECT_EQ(site->Requests("/files/tail.omf", 2).size(), 2u);
}

TEST_F(RemoteHttpTest, RedirectLoopAndSlowServerAreErrorRecords) {
  Options options;
  options.max_redirects = 5;
  options.timeout_ms = 700;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Record> records =
      Probe({site->Url("/loop/", "scan.tif"), site->Url("/slow/", "tail.omf"),
             site->Url("/files/", "scan.tif")},
            options);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, ELOOP);
  EXPECT_NE(records[0].reason.find("redirect"), std::string::npos) << records[0].reason;
  EXPECT_EQ(site->Requests("/loop/scan.tif", 6).size(), 6u);  // the first and five redirects
  EXPECT_EQ(records[1].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[1].result.error, ETIMEDOUT);
  EXPECT_NE(records[1].reason, "");
  // The run goes on, and the slow object did not hold it past its own time.
  ExpectSameAnswer(records[2], site->Local("scan.tif"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// One transfer at a time, a slow object first: the objects queued behind it have their own time,
// counted from their first request.
TEST_F(RemoteHttpTest, QueuedObjectsTimeFromTheirOwnFirstRequest) {
  Options options;
  options.in_flight = 1;
  options.timeout_ms = 600;
  const std::vector<Record> records =
      Probe({site->Url("/slow/", "tail.omf"), site->Url("/files/", "scan.tif"),
             site->Url("/files/", "tail.omf")},
            options);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].result.error, ETIMEDOUT);
  ExpectSameAnswer(records[1], site->Local("scan.tif"));
  ExpectSameAnswer(records[2], site->Local("tail.omf"));
}

TEST_F(RemoteHttpTest, MissingAndForbiddenFilesAreErrorRecordsWithTheStatus) {
  const std::vector<Record> records =
      Probe({site->Url("/files/", "missing.tif"), site->Url("/denied/", "scan.tif"),
             site->Url("/files/", "scan.tif")});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, ENOENT);
  EXPECT_EQ(records[0].http_status, 404);
  EXPECT_EQ(records[0].reason, "HTTP 404");
  EXPECT_EQ(records[1].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[1].result.error, EACCES);
  EXPECT_EQ(records[1].http_status, 403);
  EXPECT_EQ(records[1].reason, "HTTP 403");
  ExpectSameAnswer(records[2], site->Local("scan.tif"));
}

// Over TLS: verified against the test's CA, refused without it, accepted with verification off.
TEST_F(RemoteHttpTest, TlsIsVerifiedAgainstTheCaFile) {
  if (!site->tls) GTEST_SKIP() << "openssl could not make a test certificate";
  std::vector<std::string> urls;
  for (const probe_cases::Case& c : site->cases)
    urls.push_back(site->TlsUrl(site->files.at(c.label)));
  Options verified;
  verified.ca_file = site->directory.Path("ca.pem");
  verified.connections = 2;
  verified.in_flight = 16;  // HTTP/2 streams share the connections
  const std::size_t log_start = site->log_start;
  const std::vector<Record> records = Probe(urls, verified);
  ASSERT_EQ(records.size(), urls.size());
  int requests = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    ExpectSameAnswer(records[i], site->Local(site->files.at(site->cases[i].label)));
    requests += records[i].requests;
  }
  // HTTP/2, its streams multiplexed on the two connections.
  const std::vector<LogLine> log = site->LogFrom(log_start, static_cast<std::size_t>(requests));
  EXPECT_EQ(log.size(), static_cast<std::size_t>(requests));
  std::set<long long> connections;
  for (const LogLine& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0");
    connections.insert(l.connection);
  }
  EXPECT_LE(connections.size(), 2u);

  const std::vector<Record> refused = Probe({site->TlsUrl("scan.tif")});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(refused[0].result.error, EIO);
  EXPECT_NE(refused[0].reason.find("certificate"), std::string::npos) << refused[0].reason;

  Options unverified;
  unverified.verify_tls = false;
  const std::vector<Record> accepted = Probe({site->TlsUrl("scan.tif")}, unverified);
  ASSERT_EQ(accepted.size(), 1u);
  ExpectSameAnswer(accepted[0], site->Local("scan.tif"));
}

struct BadInput {
  std::string label;
  std::string source;
  int error;
  std::string reason;  // a part of the reason
};

class RemoteBadInputTest : public ::testing::TestWithParam<BadInput> {};

// Each bad source is an error record with its reason, and the sources after it are still read.
TEST_P(RemoteBadInputTest, IsAnErrorRecordAndTheRunGoesOn) {
  const BadInput& bad = GetParam();
  std::string source = bad.source;
  const std::size_t port = source.find("@CLOSED@");
  if (port != std::string::npos)
    source.replace(port, 8, std::to_string(remote_servers::FreePort()));
  Options options;
  options.connect_timeout_ms = 2000;
  options.s3_endpoint = "http://127.0.0.1:1";
  const std::vector<Record> records = Probe({source, "ftp://after/x"}, options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, source);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, bad.error);
  EXPECT_EQ(records[0].result.name, nullptr);
  EXPECT_NE(records[0].reason.find(bad.reason), std::string::npos) << records[0].reason;
  EXPECT_EQ(records[1].source, "ftp://after/x");
  EXPECT_EQ(records[1].reason, "unsupported scheme \"ftp\"");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RemoteBadInputTest,
    ::testing::Values(
        BadInput{"no scheme", "example.com/a.tif", EINVAL, "not a URL"},
        BadInput{"unknown scheme", "gopher://127.0.0.1/a.tif", EINVAL,
                 "unsupported scheme \"gopher\""},
        BadInput{"file scheme", "file:///etc/passwd", EINVAL, "unsupported scheme \"file\""},
        BadInput{"space in host", "http://exa mple.com/a.tif", EINVAL, "the URL does not parse"},
        BadInput{"unclosed address", "http://[::1/a.tif", EINVAL, "the URL does not parse"},
        BadInput{"bad port", "http://127.0.0.1:99999/a.tif", EINVAL, "the URL does not parse"},
        BadInput{"s3 without bucket", "s3:///a.tif", EINVAL, "without a bucket"},
        BadInput{"refused", "http://127.0.0.1:@CLOSED@/a.tif", ECONNREFUSED, "onnect"},
        BadInput{"refused s3", "s3://bucket/a.tif", ECONNREFUSED, "onnect"}),
    [](const ::testing::TestParamInfo<BadInput>& info) {
      return test_names::FromLabel(info.param.label);
    });

}  // namespace
