/*
 * Maps HTTP statuses and libcurl codes to errno values and to yes-or-no answers, without keeping
 * state, so that callers can choose between failing, trying again and redirecting.
 */
#include "failures.h"

#include <cerrno>

namespace formatprobe::remote {

int ErrnoOfStatus(long status) {
  if (status == 404 || status == 410) return ENOENT;
  if (status == 401 || status == 403) return EACCES;
  return EIO;
}

// Codes without a case of their own, such as CURLE_PARTIAL_FILE, become EIO. CURLE_OK would too,
// so callers ask only after a failure.
int ErrnoOfCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_TOO_MANY_REDIRECTS:
      return ELOOP;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return EINVAL;
    default:
      return EIO;
  }
}

// CURLE_OPERATION_TIMEDOUT is not among these, so a timed-out request fails without another try.
bool RetryableCurl(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

bool RetryableStatus(long status) { return status == 429 || status == 503; }

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace formatprobe::remote
