// The easy handles of the remote reader's requests: set up for a request, kept for the next
// once it is done, and each finished transfer given to the object or listing it was for.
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

Transfer& Engine::NewTransfer(const std::string& url, Clock::time_point deadline, bool s3) {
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
  Curl().curl_easy_setopt(t.easy, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  active_.push_back(std::move(transfer));
  return t;
}

void Engine::Release(Transfer& t) {
  Curl().curl_multi_remove_handle(multi_, t.easy);
  idle_[t.s3 ? 1 : 0].push_back(t.easy);
  for (auto i = active_.begin(); i != active_.end(); ++i)
    if (i->get() == &t) {
      active_.erase(i);
      break;
    }
}

void Engine::Complete(CURL* easy, CURLcode code) {
  Transfer* found = nullptr;
  Curl().curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&found));
  Transfer& t = *found;
  if (t.listing) {
    CompleteListing(t, code);
  } else {
    CompleteObject(t, code);
  }
  Release(t);
}

}  // namespace formatprobe::remote
