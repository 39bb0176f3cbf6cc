/*
 * Turns a request's header into a Route, without reading any body byte or keeping state between
 * calls. RouteRequest settles the framing first, then the target, then the endpoint, and passes
 * /identify on to RouteIdentify, which picks how the body is read and the name to use. The Route
 * is moved along and filled in on the way, so a refusal still carries the endpoint and the close
 * and unread flags set before it. The first rule broken decides the status, so the order of the
 * checks is part of the behaviour.
 */
#include "router.h"

#include "formatprobe.h"
#include "kept_bytes.h"
#include "multipart.h"

namespace formatprobe_service {

namespace http = boost::beast::http;

namespace {

Route Refuse(Route route, int status, std::string problem) {
  route.status = status;
  route.problem = std::move(problem);
  return route;
}

// /identify's own rules: the method, the body's coding, type and length, and the name.
Route RouteIdentify(const http::request_header<>& header, bool chunked,
                    std::optional<std::uint64_t> length, const ServiceOptions& options,
                    Route route) {
  if (header.method() != http::verb::post && header.method() != http::verb::put) {
    route.allow = "POST, PUT";
    return Refuse(std::move(route), 405, "/identify takes the file as the body of a POST or PUT");
  }
  // An absent field reads as an empty string, so a request without Content-Encoding passes like
  // "identity".
  const auto encoding = header[http::field::content_encoding];
  if (!encoding.empty() && !boost::beast::iequals(encoding, "identity")) {
    return Refuse(std::move(route), 415,
                  "bodies are taken as they are, without a Content-Encoding");
  }
  const Target& target = route.target;
  const MediaType media = ParseMediaType(header[http::field::content_type]);
  const bool multipart = media.type.compare(0, 10, "multipart/") == 0;
  // Provisional: the archive and multipart branches below replace it.
  route.mode = target.hasSize ? BodyMode::kHeadAndTail : BodyMode::kRaw;
  // Tested before the subtype, so archives=1 with multipart/mixed gets this 400 and not the 415
  // further down.
  if (target.archives && (target.hasSize || multipart)) {
    return Refuse(std::move(route), 400,
                  "archives=1 takes the archive's bytes as the body, whole: not with size= or a "
                  "multipart body");
  }
  if (target.archives) route.mode = BodyMode::kArchives;
  if (media.type == "multipart/form-data") {
    if (target.hasSize) {
      return Refuse(std::move(route), 400,
                    "the head-and-tail form (size=) takes the bytes, not a multipart body");
    }
    if (!FindParameter(media.parameters, "boundary", route.boundary) ||
        !IsValidBoundary(route.boundary)) {
      return Refuse(std::move(route), 400,
                    "a multipart/form-data body needs a boundary parameter of 1 to 70 "
                    "characters");
    }
    route.mode = BodyMode::kMultipart;
  } else if (multipart) {
    return Refuse(std::move(route), 415, "multipart bodies are taken as multipart/form-data only");
  }
  // The field's presence is tested, not its value: "Content-Length: 0" passes as an empty body,
  // while a request with no framing at all gets 411.
  if (!chunked && header.count(http::field::content_length) == 0) {
    return Refuse(std::move(route), 411, "/identify needs a Content-Length or a chunked body");
  }
  // A chunked body has no length to test yet; the session counts its bytes as they arrive and
  // answers 413 there.
  if (length && *length > options.maxBodyBytes) {
    return Refuse(std::move(route), 413,
                  "the body is larger than " + std::to_string(options.maxBodyBytes) + " bytes");
  }
  // The expected length stays in the route that the body's handler is started with, since a
  // chunked body cannot be compared here.
  if (route.mode == BodyMode::kHeadAndTail) {
    route.headAndTailLength = HeadAndTailBodyLength(target.size);
    if (length && *length != route.headAndTailLength) {
      return Refuse(std::move(route), 400, HeadAndTailRule(target.size));
    }
  }
  // A name from the target wins; Content-Disposition is consulted only when the target gave none.
  route.hasName = target.hasName;
  route.name = target.name;
  if (!route.hasName) {
    route.hasName = DispositionFilename(header[http::field::content_disposition], route.name);
    if (route.hasName && route.name.find('\0') != std::string::npos) {
      return Refuse(std::move(route), 400, "the file name holds a NUL byte");
    }
  }
  route.plain = WantsPlainText(header[http::field::accept]);
  route.expectContinue = boost::beast::iequals(header[http::field::expect], "100-continue");
  return route;
}

}  // namespace

std::string HeadAndTailRule(std::uint64_t size) {
  return "for size=" + std::to_string(size) + " the body must be " +
         std::to_string(HeadAndTailBodyLength(size)) + " bytes: the file's first min(size, " +
         std::to_string(FORMATPROBE_MAX_HEAD_BYTES) + ") bytes, then its last min(" +
         std::to_string(FORMATPROBE_TAIL_BYTES) + ", max(0, size - " +
         std::to_string(FORMATPROBE_MAX_HEAD_BYTES) + "))";
}

Route RouteRequest(const http::request_header<>& header, bool chunked,
                   std::optional<std::uint64_t> contentLength, const ServiceOptions& options) {
  Route route;
  // "Content-Length: 0" counts as no body, so such a GET does not force the connection closed.
  const bool hasBody = chunked || contentLength.value_or(0) != 0;
  // Set before any check, so that an early refusal is not followed by keep-alive; the session
  // clears it once the body has been read.
  route.unread = hasBody;
  // A body whose framing the service does not read to its end: its bytes must never be taken
  // for the next request, so the connection closes after the answer.
  if (header.count(http::field::transfer_encoding) != 0) {
    // Repeated fields form one list in order: "gzip" and then "chunked" are checked as "gzip,
    // chunked".
    std::string codings;
    const auto fields = header.equal_range(http::field::transfer_encoding);
    for (auto field = fields.first; field != fields.second; ++field) {
      if (!codings.empty()) codings += ", ";
      codings.append(field->value().data(), field->value().size());
    }
    std::string problem;
    int status = CheckTransferCodings(codings, problem);
    if (status == 0 && header.count(http::field::content_length) != 0) {
      status = 400;
      problem = "a request with both a Transfer-Encoding and a Content-Length is refused";
    }
    if (status != 0) {
      route.close = true;
      route.unread = true;
      return Refuse(std::move(route), status, std::move(problem));
    }
  }
  std::string problem;
  if (!ParseTarget(header.target(), route.target, problem)) {
    route.close = true;
    return Refuse(std::move(route), 400, std::move(problem));
  }
  Target& target = route.target;
  // PUT /identify/NAME, as `curl -T NAME URL/identify/` sends it: the name from the path.
  const bool upload = header.method() == http::verb::put || header.method() == http::verb::post;
  // "/identify/a.png" gives the name "a.png", and the path is cut to its first 9 characters,
  // "/identify". A name= parameter is kept over the path's, and "/identify/" alone gives no name.
  // Other methods skip this, so GET /identify/a.png ends in the 404.
  if (upload && target.path.compare(0, 10, "/identify/") == 0) {
    if (!target.hasName && target.path.size() > 10) {
      target.hasName = true;
      target.name = target.path.substr(10);
    }
    target.path.resize(9);
  }
  if (target.path == "/identify") {
    // Set before the checks, so that refused requests are also counted under this endpoint.
    route.endpoint = Endpoint::kIdentify;
    return RouteIdentify(header, chunked, contentLength, options, std::move(route));
  }
  if (target.path == "/formats") {
    route.endpoint = Endpoint::kFormats;
  } else if (target.path == "/healthz") {
    route.endpoint = Endpoint::kHealthz;
  } else if (target.path == "/metrics") {
    route.endpoint = Endpoint::kMetrics;
  } else if (target.path == "/" && options.page) {
    route.endpoint = Endpoint::kPage;
  } else {
    route.close = hasBody;
    return Refuse(std::move(route), 404,
                  "no such endpoint: /identify, /formats, /healthz and /metrics are served");
  }
  // Bodies of these requests are not read: the connection closes after the answer.
  route.close = hasBody;
  if (header.method() != http::verb::get && header.method() != http::verb::head) {
    route.allow = "GET, HEAD";
    return Refuse(std::move(route), 405, "this endpoint answers GET and HEAD");
  }
  return route;
}

}  // namespace formatprobe_service
