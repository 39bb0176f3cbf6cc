// The remote reader's easy handles on one multi handle: the connection limits, a handle set up
// for each request, and the handles of finished requests kept, by kind (plain, S3), for the
// next request of their kind. A kept handle is not reset: it keeps the options that are the same
// for every request of its kind (request.h's SetConstantOptions), so that a request sets only
// its own, and libcurl's parsing of the rest is not redone; every request of a kind shares one
// header list.
#ifndef FORMATPROBE_REMOTE_HANDLES_H
#define FORMATPROBE_REMOTE_HANDLES_H

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "addresses.h"
#include "curl_functions.h"
#include "remote.h"
#include "transfer.h"

namespace formatprobe::remote {

class Handles {
 public:
  // `s3` and `user_agent` are the engine's and outlive this.
  Handles(const Options& options, int connections, const S3Setup& s3,
          const std::string& user_agent);
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  CURLM* Multi() const { return multi_; }
  // A request of `url` that ends by `deadline`, set up but not started: the caller sets what is
  // its own (a range, a parsed URL), then starts it.
  Transfer& New(const std::string& url, Clock::time_point deadline, bool s3);
  void Start(Transfer& t) { Curl().curl_multi_add_handle(multi_, t.easy); }
  // Takes the finished request off the multi handle, keeps its handle, and lets `t` go.
  void Release(Transfer& t);
  std::size_t Active() const { return active_.size(); }

 private:
  const Options& options_;
  const S3Setup& s3_;
  const std::string& user_agent_;
  CURLM* multi_ = nullptr;
  std::deque<std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idle_[2];  // by kind: plain, S3
  curl_slist* headers_[2] = {nullptr, nullptr};
};

}  // namespace formatprobe::remote

#endif
