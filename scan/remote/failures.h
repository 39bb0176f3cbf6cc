// How the remote reader reads a failure: the error number of an HTTP status or of libcurl's
// code, and which failures are worth another try or are a redirect.
#ifndef FORMATPROBE_REMOTE_FAILURES_H
#define FORMATPROBE_REMOTE_FAILURES_H

#include "curl_functions.h"

namespace formatprobe::remote {

// ENOENT for 404 and 410, EACCES for 401 and 403, EIO for any other.
int ErrnoOfStatus(long status);
int ErrnoOfCurl(CURLcode code);
// Connection resets, and connections closed before any answer: worth another try.
bool RetryableCurl(CURLcode code);
// 429 and 503.
bool RetryableStatus(long status);
bool IsRedirect(long status);

}  // namespace formatprobe::remote

#endif
