// The service in-process on several worker threads, with many clients at once over keep-alive
// connections: every answer is the one the probe gives the same bytes, the counters add up,
// and the stop function ends RunService with 0. Run under ThreadSanitizer by the sanitizer
// stage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "record_json.h"
#include "service.h"

namespace formatprobe_service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Read in binary and whole. A file that cannot be opened gives an empty string and no failure, so
// a name has to exist in the samples directory for its test to mean something.
std::string ReadSample(const std::string& name) {
  std::ifstream in(std::string(FORMATPROBE_SAMPLES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Probes the bytes in this process and writes the record with the service's own RecordJson, so a
// response can be compared byte for byte. What is tested is the way through the service, not the
// JSON format.
std::string Expected(const std::string& name, const std::string& bytes) {
  formatprobe_result result;
  formatprobe_identify_memory(bytes.data(), bytes.size(), name.c_str(), &result);
  std::string out;
  RecordJson(out, true, name, result);
  return out;
}

// The service on a thread of its own, stopped and joined at the end.
class RunningService {
 public:
  // Returns once the service has reported its port, so clients can connect at once. It waits for
  // onListening without a limit, so the options must let the service listen. The callback refers
  // to a promise local to this constructor and must run just once: a second set_value would throw.
  explicit RunningService(ServiceOptions options) {
    std::promise<std::pair<std::uint16_t, std::function<void()>>> listening;
    auto ready = listening.get_future();
    options.onListening = [&listening](std::uint16_t port, std::function<void()> stop) {
      listening.set_value({port, std::move(stop)});
    };
    // The thread takes its own copy of the options, as the parameter ends with the constructor. It
    // starts in the body, after exitCode_ has its -1: thread_ is declared first, so starting it in
    // the initializer list could let that -1 overwrite the result.
    thread_ = std::thread([this, options] { exitCode_ = RunService(options); });
    auto [port, stop] = ready.get();
    port_ = port;
    stop_ = std::move(stop);
  }
  // After Stop() the thread is no longer joinable and nothing is left to do. When a failed
  // assertion leaves a test early, this stops the service; destroying a joinable std::thread would
  // end the process.
  ~RunningService() {
    if (thread_.joinable()) Stop();
  }
  // To be called once, as a second join would throw. The service thread writes exitCode_ without a
  // lock, and reading it after the join is what makes that sound.
  int Stop() {
    stop_();
    thread_.join();
    return exitCode_;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::function<void()> stop_;
  // Neither of the codes the tests expect, 0 and 1, so a result that was not set cannot pass for
  // one.
  int exitCode_ = -1;
};

TEST(Concurrency, ManyClientsOnManyThreadsGetTheProbesAnswers) {
  ServiceOptions options;
  options.threads = 4;
  options.accessLog = false;
  RunningService service(options);

  const std::vector<std::string> names = {"scan.tif",  "photo.jpg", "clip.avi", "render.tga",
                                          "noise.bin", "frame.rla", "dot.png",  "layers.psd"};
  constexpr int kClients = 8;
  constexpr int kRequests = 60;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      net::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port()));
      beast::flat_buffer buffer;
      for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
        const std::string& name = names[(c + i) % names.size()];
        const std::string bytes = ReadSample(name);
        http::request<http::string_body> request;
        request.version(11);
        request.set(http::field::host, "127.0.0.1");
        std::string expected = Expected(name, bytes);
        switch (i % 3) {
          case 0:
            request.method(http::verb::put);
            request.target("/identify?name=" + name);
            request.body() = bytes;
            break;
          case 1:
            request.method(http::verb::post);
            request.target("/identify?size=" + std::to_string(bytes.size()) + "&name=" + name);
            request.body() = bytes.substr(0, 2048);  // the samples are small: the whole file
            break;
          default:
            request.method(http::verb::post);
            request.target("/identify");
            request.set(http::field::content_type, "multipart/form-data; boundary=zz");
            request.body() = "--zz\r\nContent-Disposition: form-data; name=f; filename=\"" + name +
                             "\"\r\n\r\n" + bytes + "\r\n--zz\r\nContent-Disposition: form-data;" +
                             " name=g; filename=\"" + name + "\"\r\n\r\n" + bytes +
                             "\r\n--zz--\r\n";
            expected += expected;
        }
        request.prepare_payload();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200 || response.body() != expected) {
          failures[c] = name + " form " + std::to_string(i % 3) + ": " + response.body();
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;

  // Every request was counted, from all the threads. A request is counted once its answer is
  // written, which its client may read first: the last few may take a moment to show.
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port()));
  const std::string line =
      "formatprobe_http_requests_total{endpoint=\"/identify\",status=\"200\"} " +
      std::to_string(kClients * kRequests) + "\n";
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
    http::write(stream, request);
    response = {};
    http::read(stream, buffer, response);
    if (response.body().find(line) != std::string::npos) break;
  }
  EXPECT_NE(response.body().find(line), std::string::npos) << response.body();
  stream.close();
  EXPECT_EQ(service.Stop(), 0);
}

std::string ReadArchive(const std::string& name) {
  std::ifstream in(std::string(FORMATPROBE_ARCHIVES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records the scan library gives the file, in the order the service sends them: its
// members, then the archive's own record.
std::string ExpectedScan(const std::string& name) {
  // The descriptor remains this function's to close, after the scan that reads from it. The scan
  // gets the bare name and not the path, because the service knows the archive by that name too.
  const int fd = open((std::string(FORMATPROBE_ARCHIVES_DIR) + "/" + name).c_str(), O_RDONLY);
  formatprobe_scan_options options;
  // Fills in the defaults, so it must come before the flags are set.
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  formatprobe_scan* scan = formatprobe_scan_open_fd(fd, name.c_str(), &options);
  std::string own;
  std::string members;
  formatprobe_scan_record record;
  while (formatprobe_scan_next(scan, &record, 1) == 1) {
    // The first record without a member name is the archive's own and is kept apart; the others
    // are collected in the order they come. Wherever the scan gives it, it ends up last, as in the
    // response.
    ScanRecordJson(record.member == nullptr && own.empty() ? own : members, record);
  }
  formatprobe_scan_close(scan);
  close(fd);
  return members + own;
}

TEST(Concurrency, ArchiveBodiesOfManyClientsAreScannedWhileOthersLeaveMidBody) {
  ServiceOptions options;
  options.threads = 4;
  options.accessLog = false;
  RunningService service(options);
  const std::vector<std::string> names = {"plain.tar", "deflated.zip", "web.warc", "plain.tgz"};
  std::vector<std::string> expected;
  // Worked out before the clients start; from then on the threads only read these strings and need
  // no lock.
  for (const std::string& name : names) expected.push_back(ExpectedScan(name));
  constexpr int kClients = 6;
  constexpr int kRequests = 12;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      net::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port()));
      beast::flat_buffer buffer;
      for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
        // Four archives over 12 requests: each client sends each archive three times over one
        // connection.
        const std::size_t k = static_cast<std::size_t>(c + i) % names.size();
        http::request<http::string_body> request(http::verb::post,
                                                 "/identify?archives=1&name=" + names[k], 11);
        request.set(http::field::host, "127.0.0.1");
        request.body() = ReadArchive(names[k]);
        request.prepare_payload();
        http::write(stream, request);
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result_int() != 200 || response.body() != expected[k]) {
          failures[c] = names[k] + ": " + response.body();
        }
      }
    });
  }
  // Clients that send the start of an archive and leave: their scans end with them.
  std::thread leaving([&] {
    const std::string tar = ReadArchive("plain.tar");
    for (int i = 0; i < 20; ++i) {
      net::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port()));
      // The header promises 100,000,000 bytes and half an archive follows, so the service is still
      // waiting for the body when the connection closes.
      const std::string start =
          "POST /identify?archives=1 HTTP/1.1\r\nHost: x\r\n"
          "Content-Length: 100000000\r\n\r\n" +
          tar.substr(0, tar.size() / 2);
      net::write(stream, net::buffer(start));
      stream.close();
    }
  });
  // These clients and the others must be done before Stop(): a connect that fails throws, and an
  // exception that leaves a thread ends the process.
  leaving.join();
  for (auto& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(failures[c], "") << "client " << c;
  EXPECT_EQ(service.Stop(), 0);
}

// The start of a zip of one stored member whose zip64 sizes claim 2^62 bytes: its data is
// whatever comes after, for as long as it comes.
std::string EndlessMemberStart() {
  std::string zip(
      "PK\x03\x04\x2d\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff"
      "\x01\0\x14\0a\x01\0\x10\0",
      35);
  const unsigned long long declared = 1ULL << 62;
  for (int i = 0; i < 8; ++i) zip += static_cast<char>((declared >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) zip += static_cast<char>((declared >> (8 * i)) & 0xFF);
  return zip;
}

TEST(Concurrency, ACancelledScanStopsInsideAMemberThatNeverEnds) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // The member's bytes keep coming until the scan is cancelled; then its stream ends, as the
  // service closes an upload's socket when it stops its scan.
  std::atomic<bool> stop{false};
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([fd = ends[1], &stop] {
    const std::string start = EndlessMemberStart();
    if (write(fd, start.data(), start.size()) == static_cast<ssize_t>(start.size())) {
      const std::string zeros(1 << 16, '\0');
      while (!stop && write(fd, zeros.data(), zeros.size()) > 0) {
      }
    }
    close(fd);
  });
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  formatprobe_scan* scan = formatprobe_scan_open_fd(ends[0], "endless.zip", &options);
  ASSERT_NE(scan, nullptr);
  auto records = std::async(std::launch::async, [scan] {
    std::vector<std::string> errors;
    formatprobe_scan_record record;
    while (formatprobe_scan_next(scan, &record, 1) == 1) {
      errors.push_back(record.error != nullptr ? record.error : "");
    }
    return errors;
  });
  // Left alone, the scan reads the member for as long as its bytes come: it is well inside it.
  EXPECT_EQ(records.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  formatprobe_scan_cancel(scan);
  stop = true;
  ASSERT_EQ(records.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::vector<std::string> errors = records.get();
  EXPECT_NE(std::find(errors.begin(), errors.end(), "the scan was cancelled: stopped"),
            errors.end());
  // Once cancelled, nothing more.
  formatprobe_scan_record record;
  EXPECT_EQ(formatprobe_scan_next(scan, &record, 1), 0u);
  formatprobe_scan_close(scan);
  formatprobe_scan_cancel(nullptr);
  close(ends[0]);
  writer.join();
}

TEST(Concurrency, StoppingClosesIdleConnectionsAndAnswersZero) {
  ServiceOptions options;
  options.threads = 2;
  options.accessLog = false;
  // Far longer than the five seconds allowed below, so connections that close in time were closed
  // by the stop and not by this timeout.
  options.idleTimeout = std::chrono::minutes(5);
  RunningService service(options);
  // Declared ahead of the streams so that it is destroyed after them, since they use it.
  net::io_context io;
  std::vector<beast::tcp_stream> idle;
  for (int i = 0; i < 20; ++i) {
    idle.emplace_back(io);
    idle.back().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), service.port()));
    // Answered once, so that the service holds it, idle, waiting for the next request.
    http::request<http::empty_body> request(http::verb::get, "/healthz", 11);
    http::write(idle.back(), request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(idle.back(), buffer, response);
    ASSERT_EQ(response.result_int(), 200);
    ASSERT_TRUE(response.keep_alive());
  }
  // The idle connections do not hold the service up.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (auto& stream : idle) {
    char byte;
    beast::error_code ec;
    // Stop() has joined the service by now, so the read finds the connection closed. It must
    // report an orderly end, eof, and not a reset; the error_code form keeps that from being
    // thrown.
    stream.socket().read_some(net::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, net::error::eof);
  }
}

TEST(Concurrency, AnAddressThatCannotBeListenedOnAnswersOne) {
  ServiceOptions options;
  options.address = "192.0.2.1";  // not an address of this machine
  options.accessLog = false;
  // Called directly, since RunningService would wait for a port that is not reported. This address
  // is well formed and fails when the service tries to listen on it; the next one cannot even be
  // parsed.
  EXPECT_EQ(RunService(options), 1);
  options.address = "not an address";
  EXPECT_EQ(RunService(options), 1);
}

}  // namespace
}  // namespace formatprobe_service
