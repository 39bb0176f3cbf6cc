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

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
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

TEST(Crawl, WgetWarcOfNginxGivesTheOriginalPayloads) {
  for (const char* tool : {"nginx", "wget"}) {
    if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing";
  }
  TempDirectory directory("formatprobe-crawl");
  ASSERT_TRUE(directory.Made());
  const std::string root = directory.Path("site");
  ASSERT_EQ(0, std::system(("mkdir -p " + root + "/sub").c_str()));
  const std::map<std::string, Bytes> files = {
      {"a.png", SamplePayload(200000, 11)},
      {"page.html", Of("<html><body>" + std::string(30000, 'x') + "</body></html>")},
      {"sub/small.txt", Of("short\n")},
      {"sub/b.tif", Concat({fixtures::Tiff(), SamplePayload(70000, 12)})},
  };
  for (const auto& [name, bytes] : files) directory.Write("site/" + name, bytes);

  const int port = FreePort();
  ASSERT_GT(port, 0);
  Nginx nginx(directory, root, port);
  ASSERT_TRUE(nginx.Running());
  ASSERT_TRUE(Accepts(port)) << "nginx did not start";

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string urls;
  for (const char* way : {"plain", "gzip", "chunked"}) {
    for (const auto& entry : files) urls += base + "/" + way + "/" + entry.first + "\n";
  }
  urls += base + "/plain/missing.png\n";
  directory.Write("urls.txt", Of(urls));
  const std::string wget = "cd " + directory.Directory() +
                           " && wget -q --tries=1 --compression=gzip --no-proxy -P download "
                           "--warc-file=crawl -i urls.txt";
  // wget's status is 8 for the 404 it was asked for.
  const int status = std::system(wget.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;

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

}  // namespace
