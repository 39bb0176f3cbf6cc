// Objects served with a Content-Encoding although the request asks for the identity: each
// coding (gzip, deflate with and without zlib's wrapping, zstd, br, two stacked), in a whole
// answer with a length, a chunked one, and a range that holds the whole coded object, answers
// as the object's own bytes do from the disk. A coding that does not decode, or that this build
// cannot undo, is an error record, and so is a coded answer to the request for the last bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "remote.h"
#include "servers.h"
#include "web_support.h"

namespace {

using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;
using web_support::Bytes;

Bytes Sample(const std::string& name) {
  std::ifstream in(std::string(FORMATPROBE_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

enum class Framing { kLength, kChunked, kWholeRange };

std::string Answer(const std::string& coding, const Bytes& coded, Framing framing) {
  std::string head;
  if (framing == Framing::kWholeRange)
    head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
           std::to_string(coded.size() - 1) + "/" + std::to_string(coded.size()) + "\r\n";
  else
    head = "HTTP/1.1 200 OK\r\n";
  head += "Content-Encoding: " + coding + "\r\nConnection: close\r\n";
  if (framing != Framing::kChunked)
    return head + "Content-Length: " + std::to_string(coded.size()) + "\r\n\r\n" + Text(coded);
  return head + "Transfer-Encoding: chunked\r\n\r\n" +
         Text(web_support::Chunked(coded, {100, 1000, 7}));
}

TEST(RemoteCodingTest, CodedAnswersAnswerAsTheObjectItself) {
  struct Coding {
    std::string header;
    Bytes (*code)(const Bytes&);
  };
  const std::vector<Coding> codings = {
    {"gzip", [](const Bytes& b) { return web_support::GzipWithZlib(b); }},
    {"x-gzip", [](const Bytes& b) { return web_support::GzipWithZlib(b); }},
    {"deflate", [](const Bytes& b) { return web_support::DeflateWithZlib(b, true); }},
    {"Deflate", [](const Bytes& b) { return web_support::DeflateWithZlib(b, false); }},
    {"zstd", [](const Bytes& b) { return web_support::ZstdWithLibrary(b); }},
#if FORMATPROBE_WEB_HAVE_BROTLI
    {"br", [](const Bytes& b) { return web_support::BrotliWithLibrary(b); }},
#endif
    {"gzip, zstd",
     [](const Bytes& b) { return web_support::ZstdWithLibrary(web_support::GzipWithZlib(b)); }},
  };
  // A format named from its first bytes, and one named from its last ones.
  for (const std::string name : {"layers.psd", "composition.omf", "photo.jpg"}) {
    const Bytes object = Sample(name);
    ASSERT_FALSE(object.empty()) << name;
    formatprobe_result local;
    formatprobe_identify_memory(object.data(), object.size(), ("/" + name).c_str(), &local);
    ASSERT_EQ(local.status, FORMATPROBE_NAMED) << name;
    for (const Coding& coding : codings) {
      const Bytes coded = coding.code(object);
      for (const Framing framing : {Framing::kLength, Framing::kChunked, Framing::kWholeRange}) {
        ScriptedServer server(
            [&](const std::string&, int) { return Reply{Answer(coding.header, coded, framing)}; });
        ASSERT_TRUE(server.Started());
        const std::vector<Record> records = Probe({server.Url("/" + name)});
        ASSERT_EQ(records.size(), 1u);
        const std::string label =
            name + " " + coding.header + " " + std::to_string(static_cast<int>(framing));
        EXPECT_EQ(records[0].result.status, local.status) << label << ": " << records[0].reason;
        EXPECT_STREQ(records[0].result.name, local.name) << label;
        EXPECT_EQ(records[0].result.size, local.size) << label;
        EXPECT_EQ(records[0].note, "") << label;
        EXPECT_EQ(records[0].requests, 1) << label;
        ASSERT_FALSE(server.Requests().empty());
        EXPECT_EQ(RequestHeader(server.Requests()[0], "Accept-Encoding"), "identity") << label;
      }
    }
  }
}

TEST(RemoteCodingTest, CodingsThatCannotBeUndoneAreErrorRecords) {
  const Bytes object = Sample("layers.psd");
  Bytes cut = web_support::GzipWithZlib(object);
  cut.resize(cut.size() / 2);
  struct Case {
    std::string reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Answer("gzip", cut, Framing::kLength), "Content-Encoding gzip does not decode: "},
      {Answer("gzip", object, Framing::kLength), "Content-Encoding gzip does not decode: "},
      {Answer("compress", object, Framing::kLength), "Content-Encoding compress is not undone: "},
      {Answer("gzip, gzip, gzip, gzip, gzip", object, Framing::kLength),
       "Content-Encoding gzip, gzip, gzip, gzip, gzip: more than 4 codings"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const std::string&, int) { return Reply{c.reply}; });
    ASSERT_TRUE(server.Started());
    const std::vector<Record> records = Probe({server.Url("/layers.psd")});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].result.status, FORMATPROBE_UNREADABLE) << c.reason;
    EXPECT_EQ(records[0].result.error, EPROTO) << c.reason;
    EXPECT_EQ(records[0].reason.rfind(c.reason, 0), 0u) << records[0].reason;
  }
}

}  // namespace
