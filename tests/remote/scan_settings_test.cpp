// The remote reader's settings as a host of the scan library sets them in
// formatprobe_scan_options: the retries of a request answered 503, the time one object may take,
// the certificates a server is verified with (or none), and the S3 endpoint, region and path
// addressing of s3:// URLs. Each is shown to change what the scan does, against a scripted
// server or nginx over TLS on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe_scan.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using remote_servers::Nginx;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;

struct Seen {
  formatprobe_status status = FORMATPROBE_UNKNOWN;
  std::string format;
  std::string error;
  int errorNumber = 0;
};

// The one record of `url`, scanned with `options`.
Seen ScanOne(const std::string& url, const formatprobe_scan_options& options) {
  Seen seen;
  formatprobe_scan* scan = formatprobe_scan_open_path(url.c_str(), &options);
  if (scan == nullptr) return seen;
  formatprobe_scan_record record;
  if (formatprobe_scan_next(scan, &record, 1) == 1) {
    seen.status = record.status;
    if (record.format != nullptr) seen.format = record.format;
    if (record.error != nullptr) seen.error = record.error;
    seen.errorNumber = record.error_number;
  }
  formatprobe_scan_close(scan);
  return seen;
}

formatprobe_scan_options Defaults() {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  return options;
}

std::string PngAnswer() {
  const fixtures::Bytes png = fixtures::Png();
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(png.size()) +
         "\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" +
         std::string(png.begin(), png.end());
}

TEST(ScanRemoteSettings, RetriesAreTheOptionsNumber) {
  // The first two requests are answered 503, every later one with the file: the first scan's
  // one request, then the second scan's first.
  int requests = 0;
  ScriptedServer server([&](const std::string&, int index) {
    requests = index + 1;
    Reply reply;
    reply.bytes = index < 2 ? std::string(
                                  "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n"
                                  "Retry-After: 0\r\nConnection: close\r\n\r\n")
                            : PngAnswer();
    return reply;
  });
  ASSERT_TRUE(server.Started());
  formatprobe_scan_options options = Defaults();
  options.retries = 0;
  const Seen once = ScanOne(server.Url("/one.png"), options);
  EXPECT_EQ(once.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(once.error, "HTTP 503");
  EXPECT_EQ(requests, 1);
  options.retries = 1;
  const Seen retried = ScanOne(server.Url("/two.png"), options);
  EXPECT_EQ(retried.format, "PNG") << retried.error;
  EXPECT_EQ(requests, 3);
}

TEST(ScanRemoteSettings, AnObjectEndsAtItsTimeout) {
  // A server that takes the connection and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/silent.png";
  formatprobe_scan_options options = Defaults();
  options.timeout_ms = 300;
  options.retries = 0;
  const Seen seen = ScanOne(url, options);
  EXPECT_EQ(seen.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(seen.errorNumber, ETIMEDOUT) << seen.error;
  close(listener);
}

TEST(ScanRemoteSettings, TlsIsVerifiedWithTheCaFileOrNotAtAllWhenInsecure) {
  if (!remote_servers::HaveProgram("openssl")) GTEST_SKIP() << "no openssl to make certificates";
  if (!remote_servers::HaveProgram(Nginx::kProgram)) GTEST_SKIP() << "no nginx";
  TempDirectory directory("formatprobe-scan-tls");
  ASSERT_TRUE(directory.Made());
  ASSERT_TRUE(remote_servers::MakeTestCertificates(directory.Directory()));
  ASSERT_EQ(mkdir(directory.Path("www").c_str(), 0755), 0);
  directory.Write("www/dot.png", fixtures::Png());
  Nginx nginx;
  ASSERT_TRUE(nginx.Start(directory.Directory(), R"(
  server {
    listen 127.0.0.1:@PORT@;
    listen 127.0.0.1:@TLS_PORT@ ssl;
    ssl_certificate @DIR@/server.pem;
    ssl_certificate_key @DIR@/server.key;
    root @DIR@/www;
  }
)"));
  const std::string url = "https://localhost:" + std::to_string(nginx.tls_port()) + "/dot.png";
  // The test authority is not the system's: verified against the system's, the server fails.
  const Seen unverified = ScanOne(url, Defaults());
  EXPECT_EQ(unverified.status, FORMATPROBE_UNREADABLE);
  formatprobe_scan_options options = Defaults();
  const std::string ca = directory.Path("ca.pem");
  options.ca_file = ca.c_str();
  EXPECT_EQ(ScanOne(url, options).format, "PNG") << ScanOne(url, options).error;
  options = Defaults();
  options.flags |= FORMATPROBE_SCAN_INSECURE_TLS;
  EXPECT_EQ(ScanOne(url, options).format, "PNG");
  nginx.Stop();
}

TEST(ScanRemoteSettings, S3GoesToTheEndpointInTheRegionAskedForByPath) {
  std::vector<std::string> heads;
  ScriptedServer server([&](const std::string& request, int) {
    heads.push_back(request);
    Reply reply;
    reply.bytes = PngAnswer();
    return reply;
  });
  ASSERT_TRUE(server.Started());
  // Credentials of the test's own, so that the request is signed for its region.
  setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", 1);
  unsetenv("AWS_ENDPOINT_URL");
  formatprobe_scan_options options = Defaults();
  const std::string endpoint = server.Url("");
  options.s3_endpoint = endpoint.c_str();
  options.s3_region = "eu-west-3";
  options.flags |= FORMATPROBE_SCAN_S3_PATH_STYLE;
  const Seen seen = ScanOne("s3://bucket/dir/dot.png", options);
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(seen.format, "PNG") << seen.error;
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads[0].rfind("GET /bucket/dir/dot.png ", 0), 0u) << heads[0];
  EXPECT_NE(RequestHeader(heads[0], "Authorization").find("/eu-west-3/s3/aws4_request"),
            std::string::npos)
      << heads[0];
}

}  // namespace
