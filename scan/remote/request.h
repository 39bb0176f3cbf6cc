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

// The header that asks a later range of an object on the version its first bytes came from, so
// that an object replaced since is refused (412) rather than read as a mix of two: If-Match with
// its ETag; where the ETag is weak ("W/..."), which If-Match never matches as it compares
// strongly, or there is none, If-Unmodified-Since with its Last-Modified; "" where neither
// serves. Whatever it asks on, each answer's ETag is still compared with the first's
// (ChangedEtag) and its size with the object's.
std::string Precondition(const std::string& etag, const std::string& last_modified);

// Why an answer on `easy` is not of the version whose ETag was `etag`: "" when it is, or when
// either has no ETag.
std::string ChangedEtag(CURL* easy, const std::string& etag);

}  // namespace formatprobe::remote

#endif
