#include "request.h"

#include <algorithm>

#include "answer.h"

namespace formatprobe::remote {

namespace {

// The SHA-256 of an empty body, which is every request's payload here.
constexpr char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

void SetRequest(Transfer& t, const Options& options, const S3Setup* s3,
                const std::string& user_agent, Clock::time_point deadline) {
  SetConstantOptions(t.easy, options, s3, user_agent);
  SetRequestOptions(t, options, deadline);
  t.headers = ConstantHeaders(s3);
  Curl().curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

void SetConstantOptions(CURL* e, const Options& options, const S3Setup* s3,
                        const std::string& user_agent) {
  Curl().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  Curl().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A signed request follows its redirects itself (see FollowSigned): libcurl would sign one
  // afresh for any host, and send the session token along.
  const bool follows = options.max_redirects > 0 && !(s3 && !s3->access_key.empty());
  Curl().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
  Curl().curl_easy_setopt(e, CURLOPT_MAXREDIRS,
                          static_cast<long>(std::max(0, options.max_redirects)));
  Curl().curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  Curl().curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  Curl().curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
  Curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
  Curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
  if (!options.ca_file.empty()) Curl().curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  if (s3) {
    // A key is a name, not a path: "a/../b" is a key of its own.
    Curl().curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (!s3->access_key.empty()) {
      const std::string provider = "aws:amz:" + s3->region + ":s3";
      Curl().curl_easy_setopt(e, CURLOPT_AWS_SIGV4, provider.c_str());
      Curl().curl_easy_setopt(e, CURLOPT_USERNAME, s3->access_key.c_str());
      Curl().curl_easy_setopt(e, CURLOPT_PASSWORD, s3->secret_key.c_str());
    }
  }
}

void SetRequestOptions(Transfer& t, const Options& options, Clock::time_point deadline) {
  CURL* e = t.easy;
  Curl().curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  Curl().curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  Curl().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
  Curl().curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  const long remaining = static_cast<long>(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  Curl().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining);
  Curl().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                          std::min(remaining, std::max(1L, options.connect_timeout_ms)));
}

curl_slist* ConstantHeaders(const S3Setup* s3) {
  // The object's own bytes, not a coding of them; an answer coded anyway is decoded.
  curl_slist* headers = Curl().curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (s3) {
    headers = Curl().curl_slist_append(
        headers, (std::string("x-amz-content-sha256: ") + kEmptyPayloadSha256).c_str());
    if (!s3->access_key.empty() && !s3->session_token.empty())
      headers =
          Curl().curl_slist_append(headers, ("x-amz-security-token: " + s3->session_token).c_str());
  }
  return headers;
}

std::string Precondition(const std::string& etag, const std::string& last_modified) {
  const bool weak = etag.rfind("W/", 0) == 0;
  if (!etag.empty() && !weak) return "If-Match: " + etag;
  if (!last_modified.empty()) return "If-Unmodified-Since: " + last_modified;
  return "";
}

std::string ChangedEtag(CURL* easy, const std::string& etag) {
  curl_header* header = nullptr;
  if (etag.empty() ||
      Curl().curl_easy_header(easy, "ETag", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
      etag == header->value)
    return "";
  return "the object changed since its first bytes were read (ETag " + etag + ", now " +
         header->value + ")";
}

}  // namespace formatprobe::remote
