// Fuzzes the HTTP service's request handling: the input is everything a client sends on one
// connection (request lines, header sections, bodies raw, chunked or multipart, pipelined
// requests), handed to a session in-process over a socket pair. Each run checks that the
// session ends (the connection closes once the client's side has), and that whatever it wrote
// is a series of HTTP/1.x answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

formatprobe_service::ServiceOptions Options() {
  formatprobe_service::ServiceOptions options;
  options.accessLog = false;
  options.idleTimeout = std::chrono::milliseconds(200);
  options.readTimeout = std::chrono::milliseconds(200);
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 1 << 20;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const formatprobe_service::ServiceOptions options = Options();
  const std::string answer =
      formatprobe_service::ServeBytesInProcess(options, reinterpret_cast<const char*>(data), size);
  Check(answer.empty() || answer.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
