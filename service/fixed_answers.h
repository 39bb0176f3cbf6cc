// The answers that take nothing from a request's body: those of /formats, /healthz, the page
// and /metrics, the 503 of a connection the service does not take, and the errors of a
// request that could not be read; and the content types and Server name of every answer.
#ifndef FORMATPROBE_SERVICE_FIXED_ANSWERS_H
#define FORMATPROBE_SERVICE_FIXED_ANSWERS_H

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

#include "metrics.h"
#include "shared.h"

namespace formatprobe_service {

constexpr char kJsonType[] = "application/json";
constexpr char kLinesType[] = "application/x-ndjson";
constexpr char kPlainType[] = "text/plain; charset=utf-8";
constexpr char kHtmlType[] = "text/html; charset=utf-8";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kServerName[] = "formatprobe";

// An error that answers a request: its HTTP status (0: none) and message.
struct BodyFault {
  int status = 0;
  std::string message;
};

struct FixedAnswer {
  std::string body;
  const char* type = kJsonType;
  bool policy = false;  // the page: sent with its Content-Security-Policy
};

// The 200 answer of `endpoint`, one of kFormats, kHealthz, kPage and kMetrics.
FixedAnswer FixedAnswerOf(Endpoint endpoint, Shared& shared);

// The 503's body for a connection past the connections the service takes, or (`overClient`)
// past those it takes from one client address.
std::string RejectedBody(bool overClient);

// The error that answers a request whose header section could not be read (`ec` from the
// parser or the socket; `maxHeaderBytes` its limit). Status 0: none, the connection closes.
BodyFault HeaderReadFault(const boost::system::error_code& ec, std::size_t maxHeaderBytes);

// The same for a request whose body could not be read.
BodyFault BodyReadFault(const boost::system::error_code& ec);

}  // namespace formatprobe_service

#endif
