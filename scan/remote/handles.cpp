/*
 * Lends out easy handles on one multi handle and takes them back for reuse. New pairs a fresh
 * Transfer with an idle or newly made handle, Start hands it to libcurl, and Release puts the
 * handle on its kind's idle list. A Transfer lives only from New to Release.
 */
#include "handles.h"

#include <utility>

#include "request.h"

namespace formatprobe::remote {

Handles::Handles(const Options& options, int connections, const S3Setup& s3,
                 const std::string& user_agent)
    : options_(options), s3_(s3), user_agent_(user_agent) {
  multi_ = Curl().curl_multi_init();
  Curl().curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(connections));
  Curl().curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  Curl().curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(connections));
  Curl().curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  headers_[0] = ConstantHeaders(nullptr);
  headers_[1] = ConstantHeaders(&s3_);
}

// Easy handles leave the multi handle before their cleanup, and the multi handle goes after them.
// The header lists go last, because libcurl does not copy them and the easy handles point to them
// until then.
Handles::~Handles() {
  for (auto& t : active_) {
    Curl().curl_multi_remove_handle(multi_, t->easy);
    Curl().curl_easy_cleanup(t->easy);
  }
  for (const std::vector<CURL*>& idle : idle_)
    for (CURL* easy : idle) Curl().curl_easy_cleanup(easy);
  Curl().curl_multi_cleanup(multi_);
  for (curl_slist* headers : headers_) Curl().curl_slist_free_all(headers);
}

Transfer& Handles::New(const std::string& url, Clock::time_point deadline, bool s3) {
  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.url = url;
  t.s3 = s3;
  std::vector<CURL*>& idle = idle_[s3 ? 1 : 0];
  if (!idle.empty()) {
    t.easy = idle.back();
    idle.pop_back();
  } else {
    t.easy = Curl().curl_easy_init();
    SetConstantOptions(t.easy, options_, s3 ? &s3_ : nullptr, user_agent_);
  }
  SetRequestOptions(t, options_, deadline);
  Curl().curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers_[s3 ? 1 : 0]);
  // A range and a parsed URL are an object request's own; a listing's page has neither.
  Curl().curl_easy_setopt(t.easy, CURLOPT_RANGE, static_cast<const char*>(nullptr));
  // libcurl keeps only the pointer, so a reused handle would otherwise still refer to an earlier
  // object's parsed URL.
  Curl().curl_easy_setopt(t.easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  // The Transfer is on the heap, so the returned reference stays good while the deque changes.
  active_.push_back(std::move(transfer));
  return t;
}

void Handles::Release(Transfer& t) {
  Curl().curl_multi_remove_handle(multi_, t.easy);
  idle_[t.s3 ? 1 : 0].push_back(t.easy);
  for (auto i = active_.begin(); i != active_.end(); ++i)
    if (i->get() == &t) {
      // This destroys `t`, so its handle and kind are read before.
      active_.erase(i);
      break;
    }
}

}  // namespace formatprobe::remote
