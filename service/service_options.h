// What the HTTP service is run with: the record of its options, with their defaults, and the
// reader of the address it listens on. Free of Boost, so that the command's option parser takes
// them in a build without the service too.
#ifndef FORMATPROBE_SERVICE_SERVICE_OPTIONS_H
#define FORMATPROBE_SERVICE_SERVICE_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace formatprobe_service {

struct ServiceOptions {
  std::string address = "127.0.0.1";             // where to listen: an IPv4 or IPv6 address
  std::uint16_t port = 0;                        // 0: a free port, which the service reports
  unsigned threads = 0;                          // worker threads; 0: one per processor, at most 8
  std::size_t maxHeaderBytes = 8 * 1024;         // a request's (or a part's) header section
  std::chrono::milliseconds idleTimeout{15000};  // waiting for a request's first byte
  // The whole header section, and then every further 64 KiB of a body (or the rest of it),
  // must arrive within this; an answer must be taken within it too.
  std::chrono::milliseconds readTimeout{30000};
  std::size_t maxConnections = 1024;  // past it, a new connection is answered 503
  // Connections of one client address at once; past it, a new one is answered 503 too.
  std::size_t maxClientConnections = 128;
  bool page = true;  // GET / answers the page for people; else 404
  std::uint64_t maxBodyBytes = std::uint64_t{64} << 30;  // bytes of one request's body
  // ?archives=1: the most bytes read from the members of one request's archive (decompressed,
  // nested archives included); past it the scan ends with a record saying so.
  std::uint64_t maxArchiveBytes = std::uint64_t{64} << 30;
  // ?archives=1: the most bytes read from the members for each byte of the body (0 for no such
  // limit); -1 for the scan library's default.
  long long maxInflationRatio = -1;
  bool accessLog = true;  // one line per request on standard error
  // Writes the bound port, and a line feed, to this file once the service listens.
  std::string portFile;
  // Called on a worker thread once the service listens, with the bound port and a function
  // that stops the service as SIGTERM does (for hosts that run it in-process).
  std::function<void(std::uint16_t port, std::function<void()> stop)> onListening;
  // Benchmarks only: /identify reads the body as always but answers a constant record
  // without probing, to measure the HTTP stack on its own.
  bool constantAnswer = false;
};

// The largest --max-header-bytes, and the fewest header bytes a request is allowed.
constexpr std::size_t kMaxHeaderBytesLimit = std::size_t{1} << 20;
constexpr std::size_t kMinHeaderBytes = 256;
// The most worker threads the service runs when it is not told a number.
constexpr unsigned kDefaultMaxThreads = 8;

// Reads "[ADDRESS:]PORT" ("8080", "127.0.0.1:8080", "[::1]:8080") into the options' address
// and port; the address stays as it is when none is given. False for anything else.
bool ParseListenAddress(const std::string& text, ServiceOptions& options);

}  // namespace formatprobe_service

#endif
