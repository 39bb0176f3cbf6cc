// The service's access log: one line a request on standard error,
//   PEER "METHOD TARGET HTTP/1.x" STATUS BODY_BYTES SECONDS
// made from a summary of the request and its answer, so that its form is a plain function.
#ifndef FORMATPROBE_SERVICE_ACCESS_LOG_H
#define FORMATPROBE_SERVICE_ACCESS_LOG_H

#include <cstdint>
#include <string>
#include <string_view>

namespace formatprobe_service {

struct AccessSummary {
  std::string_view peer;         // "ADDRESS:PORT", "local" or "-"
  std::string_view requestLine;  // from RequestLineOf; empty when none was read
  int status = 0;
  std::uint64_t bodyBytes = 0;   // of the request's body, received
  std::int64_t nanoseconds = 0;  // from the request's first byte to its answer's last
};

// The start line of a request as the log shows it: its method's and target's bytes below
// space, DEL, '"' and '\' escaped as \xHH.
std::string RequestLineOf(std::string_view method, std::string_view target, unsigned version);

// The log's line for `summary`, ending in a line feed.
std::string AccessLogLine(const AccessSummary& summary);

// Writes a line to standard error in one write, so that the lines of several threads do not
// mix.
void WriteLine(const std::string& line);

}  // namespace formatprobe_service

#endif
