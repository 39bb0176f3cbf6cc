/*
 * Builds answers that need no request body, and turns read errors into the status and message to
 * send. A fault of status 0 means that no answer is sent, which is how errors outside the HTTP
 * parser's category, such as a socket reset, come out of both fault functions.
 */
#include "fixed_answers.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "record_json.h"

namespace formatprobe_service {

FixedAnswer FixedAnswerOf(Endpoint endpoint, Shared& shared) {
  switch (endpoint) {
    case Endpoint::kFormats:
      return {FormatsJson(), kJsonType};
    case Endpoint::kHealthz:
      return {"{\"status\": \"ok\"}\n", kJsonType};
    case Endpoint::kPage:
      return {shared.page, kHtmlType, true};
    // Every endpoint not named above gets the metrics, so callers must pass only those with a
    // fixed answer.
    default:
      return {MetricsText(shared.metrics), kMetricsType};
  }
}

std::string RejectedBody(bool overClient) {
  return ErrorJson(503, overClient ? "this client address has as many connections open as the "
                                     "service takes from one; retry later"
                                   : "the service has as many connections as it takes; retry "
                                     "later");
}

BodyFault HeaderReadFault(const boost::system::error_code& ec, std::size_t maxHeaderBytes) {
  namespace http = boost::beast::http;
  // Tested before the category check below: the parser's limit errors belong to that category too
  // and would be answered 400 instead of 431.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
      ec == boost::system::error_code(boost::asio::error::no_buffer_space)) {
    return {431, "the request's header section is larger than " + std::to_string(maxHeaderBytes) +
                     " bytes"};
  }
  if (ec == http::error::partial_message) {
    return {400, "the connection ended inside the request's header section"};
  }
  // bad_method serves only to name the parser's error category. end_of_stream is in it as well,
  // but means the peer closed before sending a request, so it gets no answer.
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream) {
    return {400, "malformed request: " + ec.message()};
  }
  return {};
}

BodyFault BodyReadFault(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::partial_message) {
    return {400, "the connection ended inside the request's body"};
  }
  if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
    return {400, "malformed body: " + ec.message()};
  }
  return {};
}

}  // namespace formatprobe_service
