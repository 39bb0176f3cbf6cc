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

// SetRequest in the parts that a reader making many requests keeps apart. What is the same for
// every request of a run of one kind (plain or S3): protocols, redirects, HTTP version, TLS, the
// user agent, signing. It stays on a handle that is not reset between requests, so that each
// request sets only its own part, below.
void SetConstantOptions(CURL* easy, const Options& options, const S3Setup* s3,
                        const std::string& user_agent);
// What is each request's own: the URL, where its body goes, its timeouts.
void SetRequestOptions(Transfer& t, const Options& options, Clock::time_point deadline);
// The headers every request of the kind sends (Accept-Encoding, and for S3 the payload's hash
// and the session token); the caller frees the list, and may share it between requests.
curl_slist* ConstantHeaders(const S3Setup* s3);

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
