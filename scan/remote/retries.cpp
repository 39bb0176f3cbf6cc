// What the remote reader does after a failed or redirected answer: another try after a delay
// that doubles, a signed request's redirect followed to the endpoint alone, and the hint for an
// anonymous request refused.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "addresses.h"
#include "answer.h"
#include "curl_functions.h"
#include "engine.h"
#include "failures.h"
#include "parse.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

// Schedules another try of the request, or answers false when none is left.
bool Engine::Retry(int& attempts, Clock::time_point deadline, Object* object, bool tail) {
  if (attempts >= options_.retries) return false;
  const long long delay = std::max(0L, options_.retry_delay_ms) << std::min(attempts, 20);
  const auto at = Clock::now() + std::chrono::milliseconds(delay);
  if (at >= deadline) return false;
  ++attempts;
  waiting_.push_back({at, object, tail});
  return true;
}

// A signed request answered with a redirect: the URL to send it to again, or "" with the
// record's error when it is not followed. Credentials go to the endpoint's own scheme, host and
// port only; a redirect anywhere else is refused rather than followed without them, as an S3
// request without them would be answered for another account or not at all.
std::string Engine::FollowSigned(const Transfer& t, int redirects, int& error,
                                 std::string& reason) {
  char* location = nullptr;
  Curl().curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  if (!location) {
    error = EIO;
    reason = StatusReason(t);
    return "";
  }
  const std::string to = location;
  if (Origin(to) != Origin(t.url)) {
    error = EPERM;
    reason = "HTTP " + std::to_string(t.status) + ": redirected to " + Origin(to) +
             ", another host than the endpoint; not followed, as the request is signed "
             "with credentials";
    return "";
  }
  if (redirects >= options_.max_redirects) {
    error = ELOOP;
    reason = "more than " + std::to_string(options_.max_redirects) + " redirects";
    return "";
  }
  return to;
}

// What a refusal of an anonymous S3 request most likely means.
std::string Engine::AnonymousHint(const Transfer& t) const {
  if (Signed() || (t.status != 401 && t.status != 403)) return "";
  return "; the request was anonymous: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set";
}

}  // namespace formatprobe::remote
