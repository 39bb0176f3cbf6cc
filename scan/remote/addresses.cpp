/*
 * Splits URLs into the parts requests are addressed by, and builds S3 object and listing URLs from
 * the options and the environment. ParseUrl and ParseUrlPath share one internal parse, while
 * Origin reads its parts itself because it wants the default port filled in. MakeS3Setup sends its
 * endpoint through ParseUrl, and S3Url later joins the stored parts with a bucket and key. A
 * parsed handle outlives its call only when the caller asks for it.
 */
#include "addresses.h"

#include <cstdlib>
#include <utility>

#include "curl_functions.h"
#include "parse.h"

namespace formatprobe::remote {

namespace {

std::string Environment(const char* name) {
  // An unset variable and an empty one read alike, so the fallbacks in MakeS3Setup pass over both.
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The URL through libcurl's parser: its scheme, host and port too when `all`, its path always.
bool Parse(const std::string& url, bool all, UrlParts& parts, std::string& reason,
           CURLU** parsed = nullptr) {
  CURLU* handle = Curl().curl_url();
  if (!handle) {
    reason = "out of memory";
    return false;
  }
  const CURLUcode code = Curl().curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    reason = std::string("the URL does not parse: ") + Curl().curl_url_strerror(code);
    Curl().curl_url_cleanup(handle);
    return false;
  }
  const auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* value = nullptr;
    if (Curl().curl_url_get(handle, part, &value, flags) == CURLUE_OK && value) into = value;
    Curl().curl_free(value);
  };
  if (all) {
    get(CURLUPART_SCHEME, parts.scheme, 0);
    get(CURLUPART_HOST, parts.host, 0);
    get(CURLUPART_PORT, parts.port, 0);
  }
  get(CURLUPART_PATH, parts.path, CURLU_URLDECODE);
  // The decoding get fails when the decoded path would hold a control byte, as from %0A; the path
  // is then taken still encoded.
  if (parts.path.empty()) get(CURLUPART_PATH, parts.path, 0);
  if (parsed)
    *parsed = handle;
  else
    Curl().curl_url_cleanup(handle);
  return true;
}

}  // namespace

bool ParseUrl(const std::string& url, UrlParts& parts, std::string& reason) {
  return Parse(url, true, parts, reason);
}

bool ParseUrlPath(const std::string& url, std::string& path, std::string& reason, CURLU** parsed) {
  UrlParts parts;
  // On failure the handle is already cleaned up and `parsed` is not written, so the caller has
  // nothing to free.
  if (!Parse(url, false, parts, reason, parsed)) return false;
  path = std::move(parts.path);
  return true;
}

std::string Origin(const std::string& url) {
  CURLU* handle = Curl().curl_url();
  if (!handle) return "";
  std::string origin;
  if (Curl().curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      // With the default port filled in, an https URL without a port gets ":443" and matches one
      // that writes it out.
      Curl().curl_url_get(handle, part, &value, CURLU_DEFAULT_PORT);
      origin += part == CURLUPART_SCHEME ? "" : part == CURLUPART_HOST ? "://" : ":";
      origin += Lowercase(value ? value : "");
      Curl().curl_free(value);
    }
  }
  Curl().curl_url_cleanup(handle);
  return origin;
}

S3Setup MakeS3Setup(const Options& options) {
  S3Setup s3;
  s3.region = options.s3_region;
  if (s3.region.empty()) s3.region = Environment("AWS_REGION");
  if (s3.region.empty()) s3.region = Environment("AWS_DEFAULT_REGION");
  if (s3.region.empty()) s3.region = "us-east-1";
  std::string endpoint = options.s3_endpoint;
  if (endpoint.empty()) endpoint = Environment("AWS_ENDPOINT_URL");
  const bool default_endpoint = endpoint.empty();
  if (default_endpoint) endpoint = "https://s3." + s3.region + ".amazonaws.com";
  UrlParts parts;
  if (!ParseUrl(endpoint, parts, s3.reason)) {
    s3.reason = "the S3 endpoint " + s3.reason.substr(4);
    return s3;
  }
  s3.scheme = parts.scheme;
  s3.host = parts.host;
  s3.port = parts.port;
  // Trailing slashes go, since S3Url puts its own "/" before what follows: a bare "/" becomes "".
  s3.base_path = parts.path;
  while (!s3.base_path.empty() && s3.base_path.back() == '/') s3.base_path.pop_back();
  // Automatic addressing puts the bucket in the host name only for the endpoint built from the
  // region, not for one given.
  s3.virtual_host = options.s3_addressing == S3Addressing::virtual_host ||
                    (options.s3_addressing == S3Addressing::automatic && default_endpoint);
  s3.access_key = Environment("AWS_ACCESS_KEY_ID");
  s3.secret_key = Environment("AWS_SECRET_ACCESS_KEY");
  // Half a key pair counts as none, and the session token is read only beside a full pair.
  if (s3.access_key.empty() || s3.secret_key.empty())
    s3.access_key.clear(), s3.secret_key.clear();
  else
    s3.session_token = Environment("AWS_SESSION_TOKEN");
  s3.usable = true;
  return s3;
}

std::string S3Url(const S3Setup& s3, const std::string& bucket, const std::string& key,
                  const std::string& query) {
  std::string url = s3.scheme + "://";
  // A bucket name with dots breaks the certificate's wildcard: such buckets go path style.
  const bool virtual_host = s3.virtual_host && bucket.find('.') == std::string::npos;
  if (virtual_host) url += PercentEncode(bucket, false) + ".";
  url += s3.host;
  if (!s3.port.empty()) url += ":" + s3.port;
  url += s3.base_path;
  // With base path /s3, bucket b and key k this gives host/s3/b/k; the virtual-host form gives
  // b.host/s3/k.
  if (!virtual_host) url += "/" + PercentEncode(bucket, false);
  url += "/" + PercentEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

}  // namespace formatprobe::remote
