// Answers no well-behaved server gives, from a scripted server: a Content-Range that does not
// answer the request (for the first bytes, and for the tail as a server that mishandles it
// would), a partial answer without one, a connection closed mid-body, 416 on an empty and on a
// non-empty object, a whole answer of unknown length, and the statuses and resets that are
// tried again with backoff.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures.h"
#include "probe_cases.h"
#include "remote.h"
#include "servers.h"

namespace {

using formatprobe::remote::Options;
using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using remote_servers::Reply;
using remote_servers::ScriptedServer;

std::string Text(const fixtures::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Partial(const std::string& body, const std::string& content_range) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The range the request asked for, served honestly from `object`.
Reply Honest(const std::string& object, const std::string& request) {
  const std::string range = remote_servers::RequestHeader(request, "Range");
  long long first = 0, last = 0;
  if (sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last) != 2)
    return {"HTTP/1.1 400 x\r\n\r\n"};
  const long long size = static_cast<long long>(object.size());
  last = std::min(last, size - 1);
  return {Partial(
      object.substr(first, last - first + 1),
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size))};
}

Reply Status(int status) {
  return {"HTTP/1.1 " + std::to_string(status) +
          " Try later\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy"};
}

formatprobe_result Local(const std::string& bytes, const char* name) {
  formatprobe_result result;
  formatprobe_identify_memory(bytes.data(), bytes.size(), name, &result);
  return result;
}

// An object whose name needs its last bytes: OMF's signature is only in its tail.
const std::string kTailObject = Text(
    probe_cases::NoiseWith(100000, 100000 - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7}));

TEST(RemoteScriptedTest, ContentRangeThatDoesNotAnswerTheFirstRequest) {
  ScriptedServer server([](const std::string&, int) {
    return Reply{Partial(std::string(2048, 'x'), "bytes 100-2147/5000")};
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/a.tif")});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, EPROTO);
  EXPECT_EQ(records[0].reason,
            "Content-Range \"bytes 100-2147/5000\" does not answer the request for bytes=0-2047");
  EXPECT_EQ(records[0].http_status, 206);
}

// The tail asked for by its explicit range, answered with the object's first bytes (as some
// servers answer a suffix range): an error of the object, not a wrong name.
TEST(RemoteScriptedTest, TailAnsweredWithTheWrongBytesIsAnError) {
  ScriptedServer server([](const std::string& request, int index) {
    if (index == 0) return Honest(kTailObject, request);
    return Reply{Partial(kTailObject.substr(0, 24), "bytes 0-23/100000")};
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/tail.dat")});
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(remote_servers::RequestHeader(server.Requests()[1], "Range"), "bytes=99976-99999");
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, EPROTO);
  EXPECT_EQ(records[0].reason,
            "Content-Range \"bytes 0-23/100000\" does not answer the request for "
            "bytes=99976-99999 of 100000 bytes");
  EXPECT_EQ(records[0].result.size, 100000);
}

// The same server answering honestly names the object from its tail: the test above fails for
// the bytes, not for the way they were asked.
TEST(RemoteScriptedTest, TailAnsweredHonestlyNamesTheObject) {
  ScriptedServer server(
      [](const std::string& request, int) { return Honest(kTailObject, request); });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/tail.dat")});
  ASSERT_EQ(records.size(), 1u);
  const formatprobe_result local = Local(kTailObject, "/tail.dat");
  ASSERT_NE(local.name, nullptr);
  EXPECT_STREQ(records[0].result.name, local.name);
  EXPECT_EQ(records[0].result.row, local.row);
  EXPECT_EQ(records[0].requests, 2);
}

TEST(RemoteScriptedTest, MalformedPartialAnswers) {
  struct Case {
    std::string reply;
    int error;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd", EPROTO,
       "a partial answer without Content-Range"},
      {Partial("abcd", "bytes 0-3/*"), EPROTO, "\"bytes 0-3/*\" does not answer"},
      {Partial("abcd", "bytes 0-3/4, 5-6/7"), EPROTO, "does not answer"},
      // Says the object is 5,000 bytes long but sends only 4 of the 2,048 it promises.
      {Partial("abcd", "bytes 0-2047/5000"), EPROTO,
       "the answer holds 4 of the 2048 bytes of its Content-Range"},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2047/5000\r\nContent-Length: 5000"
       "\r\nConnection: close\r\n\r\n" +
           std::string(5000, 'x'),
       EPROTO, "more bytes than the Content-Range says"},
      {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5000\r\nContent-Length: 0"
       "\r\nConnection: close\r\n\r\n",
       EPROTO, "the range was refused with Content-Range \"bytes */5000\""},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", EIO, "HTTP 500"},
      {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ENOENT, "HTTP 410"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, int) { return Reply{c.reply}; });
    ASSERT_TRUE(server.Started());
    const std::vector<Record> records = Probe({server.Url("/a.tif")});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE) << c.reply.substr(0, 60);
    EXPECT_EQ(records[0].result.error, c.error) << c.reply.substr(0, 60);
    EXPECT_NE(records[0].reason.find(c.reason), std::string::npos) << records[0].reason;
  }
}

TEST(RemoteScriptedTest, ConnectionClosedMidBody) {
  ScriptedServer server([](const std::string&, int) {
    // 2,048 bytes promised, 100 sent, then the connection closes.
    return Reply{
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2047/5000\r\n"
        "Content-Length: 2048\r\nConnection: close\r\n\r\n" +
        std::string(100, 'x')};
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/a.tif")});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, EIO);
  EXPECT_NE(records[0].reason.find("1948 bytes remaining"), std::string::npos) << records[0].reason;
  EXPECT_EQ(server.Requests().size(), 1u);  // not tried again
}

// Refused (416, with or without "bytes */0"), or answered as some stores do with a range of
// "bytes 0-0/0" and one byte (or none) that is not the object's.
TEST(RemoteScriptedTest, RangeRefusedOnAnEmptyObjectIsEmpty) {
  const std::vector<std::string> replies = {
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n",
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      Partial("x", "bytes 0-0/0"),
      Partial("", "bytes 0-0/0"),
      // One byte promised, none sent.
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/0\r\nContent-Length: 1\r\n"
      "Connection: close\r\n\r\n",
  };
  for (const std::string& reply : replies) {
    ScriptedServer server([&](const std::string&, int) { return Reply{reply}; });
    ASSERT_TRUE(server.Started());
    const std::vector<Record> records = Probe({server.Url("/empty.png")});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result.status, FORMATPROBE_EMPTY) << records[0].reason;
    EXPECT_EQ(records[0].result.size, 0);
    EXPECT_EQ(records[0].http_status, reply.find(" 416 ") != std::string::npos ? 416 : 206);
  }
}

// A whole answer in chunks, with no length: read to its end for the tail the probe asks for.
TEST(RemoteScriptedTest, WholeAnswerOfUnknownLength) {
  ScriptedServer server([](const std::string&, int) {
    std::string reply =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (std::size_t at = 0; at < kTailObject.size(); at += 777) {
      const std::string chunk = kTailObject.substr(at, 777);
      char size[16];
      snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      reply += size + chunk + "\r\n";
    }
    return Reply{reply + "0\r\n\r\n"};
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/tail.dat")});
  ASSERT_EQ(records.size(), 1u);
  const formatprobe_result local = Local(kTailObject, "/tail.dat");
  EXPECT_EQ(records[0].result.status, local.status) << records[0].reason;
  ASSERT_NE(records[0].result.name, nullptr);
  EXPECT_STREQ(records[0].result.name, local.name);
  EXPECT_EQ(records[0].result.size, 100000);
  EXPECT_EQ(records[0].requests, 1);
}

struct RetryCase {
  std::string label;
  Reply failure;
};

class RemoteRetryTest : public ::testing::TestWithParam<RetryCase> {};

// Twice the failure, then the object: named after three requests, the second and third each
// waiting longer than the one before.
TEST_P(RemoteRetryTest, IsTriedAgainWithBackoff) {
  std::vector<std::chrono::steady_clock::time_point> times;
  const std::string tiff = Text(fixtures::Tiff());
  ScriptedServer server([&](const std::string& request, int index) {
    times.push_back(std::chrono::steady_clock::now());
    return index < 2 ? GetParam().failure : Honest(tiff, request);
  });
  ASSERT_TRUE(server.Started());
  Options options;
  options.retries = 3;
  options.retry_delay_ms = 100;
  const std::vector<Record> records = Probe({server.Url("/a.tif")}, options);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_NAMED) << records[0].reason;
  EXPECT_STREQ(records[0].result.name, "TIFF");
  EXPECT_EQ(records[0].requests, 3);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(100));
  EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(200));
}

// Past the retries, the object is an error record with the last failure.
TEST_P(RemoteRetryTest, GivesUpAfterTheRetries) {
  ScriptedServer server([&](const std::string&, int) { return GetParam().failure; });
  ASSERT_TRUE(server.Started());
  Options options;
  options.retries = 2;
  options.retry_delay_ms = 10;
  const std::vector<Record> records = Probe({server.Url("/a.tif")}, options);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(records[0].result.error, EIO);
  EXPECT_NE(records[0].reason, "");
  EXPECT_EQ(records[0].requests, 3);
  EXPECT_EQ(server.Requests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Failures, RemoteRetryTest,
                         ::testing::Values(RetryCase{"status_503", Status(503)},
                                           RetryCase{"status_429", Status(429)},
                                           RetryCase{"reset", Reply{"", true}},
                                           RetryCase{"closed_without_answer", Reply{""}}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) {
                           return info.param.label;
                         });

// Other statuses are not tried again.
TEST(RemoteScriptedTest, NotFoundIsNotTriedAgain) {
  ScriptedServer server([](const std::string&, int) {
    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  });
  ASSERT_TRUE(server.Started());
  const std::vector<Record> records = Probe({server.Url("/a.tif")});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.error, ENOENT);
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
