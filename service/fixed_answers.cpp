#include "fixed_answers.h"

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

}  // namespace formatprobe_service
