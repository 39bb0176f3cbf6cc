// What the service does with a request, decided from its header section alone: which endpoint,
// how its body is to be read, or which error answers it and whether the connection closes
// after. A pure function of the header and the options, so that every rule of routing is
// tested without a socket; the session (session.h) carries it out.
#ifndef FORMATPROBE_SERVICE_ROUTER_H
#define FORMATPROBE_SERVICE_ROUTER_H

#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "metrics.h"
#include "request.h"
#include "service_options.h"

namespace formatprobe_service {

// How an /identify body is read.
enum class BodyMode { kRaw, kHeadAndTail, kMultipart, kArchives };

struct Route {
  Endpoint endpoint = Endpoint::kOther;
  // 0 when the request is served; else the status of the error that answers it, `problem`
  // its message and `allow` the methods a 405 lists.
  int status = 0;
  std::string problem;
  const char* allow = nullptr;
  bool close = false;   // the connection closes after the answer
  bool unread = false;  // the request has a body that is not read in whole before the answer
  // /identify: the target's parameters, the body's mode, the name for the extension pass, the
  // multipart boundary, the head-and-tail body's length, and the answer's form.
  Target target;
  BodyMode mode = BodyMode::kRaw;
  bool hasName = false;
  std::string name;
  std::string boundary;
  std::uint64_t headAndTailLength = 0;
  bool plain = false;
  bool expectContinue = false;
};

// `chunked` and `contentLength` as the parser read the framing.
Route RouteRequest(const boost::beast::http::request_header<>& header, bool chunked,
                   std::optional<std::uint64_t> contentLength, const ServiceOptions& options);

// The error message of a head-and-tail body of the wrong length, for a file of `size` bytes.
std::string HeadAndTailRule(std::uint64_t size);

}  // namespace formatprobe_service

#endif
