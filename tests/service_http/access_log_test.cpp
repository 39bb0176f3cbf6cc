// The access log's line: a request line a client wrote cannot break the log's fields or
// lines, and each field is where a reader of the log looks for it.
#include "access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace formatprobe_service {
namespace {

TEST(AccessLog, RequestLinesAreEscapedSoThatTheyStayOneField) {
  struct Case {
    std::string method, target;
    unsigned version;
    std::string logged;
  };
  const Case cases[] = {
      {"GET", "/healthz", 11, "GET /healthz HTTP/1.1"},
      {"POST", "/identify?name=a b.tif", 10, "POST /identify?name=a b.tif HTTP/1.0"},
      // A quote would end the field; a line feed would start a forged line.
      {"GET", "/x\"y", 11, "GET /x\\x22y HTTP/1.1"},
      {"GET", std::string("/a\nb\r\x01\x7f", 7), 11, "GET /a\\x0ab\\x0d\\x01\\x7f HTTP/1.1"},
      {"GET", "/back\\slash", 11, "GET /back\\x5cslash HTTP/1.1"},
      // Bytes past ASCII are kept as they are.
      {"G\tT", "/caf\xc3\xa9", 11, "G\\x09T /caf\xc3\xa9 HTTP/1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestLineOf(c.method, c.target, c.version), c.logged) << c.target;
  }
}

TEST(AccessLog, LineHoldsPeerRequestStatusBytesAndSeconds) {
  EXPECT_EQ(AccessLogLine({"127.0.0.1:4000", "POST /identify HTTP/1.1", 200, 2048, 1500000}),
            "127.0.0.1:4000 \"POST /identify HTTP/1.1\" 200 2048 0.001500\n");
  // A request whose header could not be read has no request line.
  EXPECT_EQ(AccessLogLine({"local", "", 431, 0, 2000000000}), "local \"-\" 431 0 2.000000\n");
}

}  // namespace
}  // namespace formatprobe_service
