// Where the remote reader's requests go: a URL's parts and origin through libcurl's URL parser,
// and the S3 endpoint, region, addressing and credentials, with the URL of a bucket's key or
// listing.
#ifndef FORMATPROBE_REMOTE_ADDRESSES_H
#define FORMATPROBE_REMOTE_ADDRESSES_H

#include <string>
#include <string_view>

#include "curl_functions.h"
#include "remote.h"

namespace formatprobe::remote {

std::string Lowercase(std::string_view text);

// The URL's parts, through libcurl's URL parser; false with a reason when it does not parse.
struct UrlParts {
  std::string scheme, host, port, path;
};

bool ParseUrl(const std::string& url, UrlParts& parts, std::string& reason);
// The same check, and only the path taken (as parts.path): what each object of a long list needs.
// Given `parsed`, the parsed URL is handed over there (the caller cleans it up with
// curl_url_cleanup), for a request to take as CURLOPT_CURLU rather than parse the URL again.
bool ParseUrlPath(const std::string& url, std::string& path, std::string& reason,
                  CURLU** parsed = nullptr);

// scheme://host:port of a URL, the port given even where it is the scheme's default; "" for a
// URL that does not parse. Two URLs of one origin are one server's.
std::string Origin(const std::string& url);

// Where S3 requests go and how they are signed.
struct S3Setup {
  bool usable = false;
  std::string reason;  // why not, when not
  std::string scheme, host, port, base_path;
  bool virtual_host = false;
  std::string region;
  std::string access_key, secret_key, session_token;
};

// From the options, else the environment (AWS_ENDPOINT_URL, AWS_REGION, AWS_DEFAULT_REGION and
// the credentials), else AWS's regional endpoint.
S3Setup MakeS3Setup(const Options& options);

// The URL of `bucket`'s object `key` (a listing when `query` is given), already encoded.
std::string S3Url(const S3Setup& s3, const std::string& bucket, const std::string& key,
                  const std::string& query);

}  // namespace formatprobe::remote

#endif
