// The options of one request: where it goes and for how long, TLS, redirects, the headers, and
// for S3 how it is signed.
#ifndef FORMATPROBE_REMOTE_REQUEST_H
#define FORMATPROBE_REMOTE_REQUEST_H

#include <string>

#include "addresses.h"
#include "transfer.h"

namespace formatprobe::remote {

// Sets up `t.easy` for a GET of `t.url` that ends by `deadline`, its body taken by OnBody into
// `t`; `s3` signs it (when it holds credentials) as S3 wants, or is null for a plain URL. A
// signed request does not follow redirects: the engine follows those to the endpoint alone.
void SetRequest(Transfer& t, const Options& options, const S3Setup* s3,
                const std::string& user_agent, Clock::time_point deadline);

}  // namespace formatprobe::remote

#endif
