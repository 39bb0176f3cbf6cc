// The answers that take nothing from a request's body: those of /formats, /healthz, the page
// and /metrics, and the 503 of a connection the service does not take; and the content types
// and Server name every answer is written with.
#ifndef FORMATPROBE_SERVICE_FIXED_ANSWERS_H
#define FORMATPROBE_SERVICE_FIXED_ANSWERS_H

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

}  // namespace formatprobe_service

#endif
