// The HTTP identification service: one function that serves until SIGTERM or SIGINT, and the
// record of its options.
//
//   PUT|POST /identify[?name=FILE]     the body is the file; the answer is its JSON record
//   POST /identify?size=N[&name=FILE]  the body is the file's head and tail (kept_bytes.h)
//   POST /identify  multipart/form-data   one JSON line per file part, streamed in order
//   GET /formats, GET /healthz, GET /metrics
//
// Only the first FORMATPROBE_MAX_HEAD_BYTES and the last FORMATPROBE_TAIL_BYTES bytes of a
// body are kept, whatever its size.
#ifndef FORMATPROBE_SERVICE_SERVICE_H
#define FORMATPROBE_SERVICE_SERVICE_H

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
  std::uint64_t maxBodyBytes = std::uint64_t{64} << 30;  // bytes of one request's body
  bool accessLog = true;                                 // one line per request on standard error
  // Writes the bound port, and a line feed, to this file once the service listens.
  std::string portFile;
  // Called on a worker thread once the service listens, with the bound port and a function
  // that stops the service as SIGTERM does (for hosts that run it in-process).
  std::function<void(std::uint16_t port, std::function<void()> stop)> onListening;
  // Benchmarks only: /identify reads the body as always but answers a constant record
  // without probing, to measure the HTTP stack on its own.
  bool constantAnswer = false;
};

// Serves until SIGTERM or SIGINT (or the stop function): then stops accepting, finishes the
// requests in flight, closes idle connections and answers 0. Answers 1 at once, with a message
// on standard error, when the address cannot be listened on (a port in use, a bad address).
int RunService(const ServiceOptions& options);

// Reads "[ADDRESS:]PORT" ("8080", "127.0.0.1:8080", "[::1]:8080") into the options' address
// and port; the address stays as it is when none is given. False for anything else.
bool ParseListenAddress(const std::string& text, ServiceOptions& options);

// The bytes of one connection handed to the request handling in-process, over a socket pair
// rather than the network: `input` is what the client sends before it closes its side; answers
// what the service wrote back until it closed the connection. For the fuzzer.
std::string ServeBytesInProcess(const ServiceOptions& options, const char* input, std::size_t size);

}  // namespace formatprobe_service

#endif
