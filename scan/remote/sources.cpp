// What each source given to the remote reader is: an http(s) URL or an S3 key (an object of the
// window), an S3 prefix (a listing), or an error record of its own.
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

// Each object is allocated on its own, so the reference returned, and the pointers to it in
// ready_, stay good as window_ grows. A source that cannot be read gets an object too, which Fail
// then turns into an error record.
Object& Engine::NewObject(const std::string& source) {
  window_.push_back(std::make_unique<Object>());
  Object& o = *window_.back();
  o.record.source = WithoutUserInfo(source);
  o.given = source;
  return o;
}

void Engine::AddS3Object(std::string source, const std::string& bucket, const std::string& key) {
  Object& o = NewObject(std::move(source));
  o.s3 = true;
  o.name = key;
  o.record.name = key;
  o.url = S3Url(s3_, bucket, key, "");
  ready_.push_back({&o, false});
}

void Engine::AddSource(std::string source) {
  const std::size_t colon = source.find("://");
  // Past this test "://" is known to be there and not at index 0, so the substr calls on colon
  // below stay in range.
  if (!IsUrl(source)) {
    Fail(NewObject(std::move(source)), EINVAL, "not a URL");
    return;
  }
  const std::string scheme = Lowercase(std::string_view(source).substr(0, colon));
  if (scheme == "s3") {
    if (!s3_.usable) {
      Fail(NewObject(std::move(source)), EINVAL, s3_.reason);
      return;
    }
    const std::string rest = source.substr(colon + 3);
    // With b/dir/x as the rest, slash is 1, the bucket b and the key dir/x. Without a slash the
    // whole rest is the bucket and the key is empty, which lists the bucket from its root.
    const std::size_t slash = rest.find('/');
    const std::string bucket = rest.substr(0, slash);
    const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (bucket.empty()) {
      Fail(NewObject(std::move(source)), EINVAL, "an s3:// URL without a bucket");
      return;
    }
    if (key.empty() || key.back() == '/') {
      // No object is made for a prefix. listing_ holds one listing and this replaces it, so an
      // earlier one must be finished before another prefix is added.
      listing_ = std::make_unique<Listing>();
      listing_->source = std::move(source);
      listing_->bucket = bucket;
      listing_->prefix = key;
      return;
    }
    if (options_.list_only) {
      Fail(NewObject(std::move(source)), EINVAL,
           "not an s3://BUCKET/PREFIX/ listing: only a prefix is listed");
      return;
    }
    AddS3Object(std::move(source), bucket, key);
    return;
  }
  if (options_.list_only) {
    Fail(NewObject(std::move(source)), EINVAL,
         "not an s3://BUCKET/PREFIX/ listing: only a prefix is listed");
    return;
  }
  if (scheme != "http" && scheme != "https") {
    Fail(NewObject(std::move(source)), EINVAL, "unsupported scheme \"" + scheme + "\"");
    return;
  }
  std::string path, reason;
  CURLU* parsed = nullptr;
  if (!ParseUrlPath(source, path, reason, &parsed)) {
    Fail(NewObject(std::move(source)), EINVAL, std::move(reason));
    return;
  }
  // source must still be whole here, as o.url takes it below. o.parsed owns the CURLU from here on
  // and cleans it up.
  Object& o = NewObject(source);
  o.parsed.reset(parsed);
  o.url = std::move(source);
  o.name = std::move(path);
  o.record.name = o.name;
  ready_.push_back({&o, false});
}

}  // namespace formatprobe::remote
