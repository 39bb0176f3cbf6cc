// The remote reader's window and its scheduling: the engine's set-up, its loop on libcurl's
// multi interface, the window of objects in input order filled from the sources (and a prefix's
// listing), the requests started as connections free up or their retries come due, each
// finished request given to its object or listing, and the records handed on from the front of
// the window as they are done.
#include "engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "addresses.h"
#include "answer.h"
#include "curl_functions.h"
#include "failures.h"
#include "parse.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

Engine::Engine(const Options& options, const std::function<bool(std::string&)>& next,
               const std::function<void(Record&&)>& on_record)
    : options_(options),
      next_(next),
      on_record_(on_record),
      connections_(std::max(1, options.connections)),
      s3_(MakeS3Setup(options)),
      user_agent_(std::string("formatprobe/") + formatprobe_version()),
      handles_(options, connections_, s3_, user_agent_) {
  in_flight_ = options.in_flight > 0 ? options.in_flight : connections_;
  window_size_ = options.window > 0 ? static_cast<std::size_t>(options.window)
                                    : static_cast<std::size_t>(std::max(64, 4 * in_flight_));
}

void Engine::Run() {
  while (true) {
    Fill();
    StartReady();
    Emit();
    if (window_.empty() && inputs_done_ && !listing_) break;
    int running = 0;
    Curl().curl_multi_perform(handles_.Multi(), &running);
    int left = 0;
    while (CURLMsg* message = Curl().curl_multi_info_read(handles_.Multi(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Complete(message->easy_handle, message->data.result);
    }
    Emit();
    if (handles_.Active() == 0 && ready_.empty() && waiting_.empty()) continue;
    int wait_ms = 1000;
    if (!waiting_.empty()) {
      const auto now = Clock::now();
      for (const Waiting& w : waiting_) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.at - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, wait_ms));
      }
    }
    // A free connection and an object to start on it, or a source to take into the window's room:
    // round again at once rather than wait for an answer.
    if (static_cast<int>(handles_.Active()) < in_flight_ &&
        (!ready_.empty() || (!inputs_done_ && !listing_ && window_.size() < window_size_)))
      wait_ms = 0;
    if (wait_ms > 0) Curl().curl_multi_poll(handles_.Multi(), nullptr, 0, wait_ms, nullptr);
  }
}

Clock::time_point Engine::Deadline() const {
  return Clock::now() + std::chrono::milliseconds(std::max(1L, options_.timeout_ms));
}

void Engine::Fill() {
  while (window_.size() < window_size_) {
    if (listing_) {
      Listing& l = *listing_;
      if (!l.pending.empty()) {
        ListedObject listed = std::move(l.pending.front());
        l.pending.pop_front();
        if (options_.list_only) {
          Object& o = NewObject("s3://" + l.bucket + "/" + listed.key);
          o.record.name = listed.key;
          o.record.result =
              formatprobe_result{FORMATPROBE_UNKNOWN, nullptr, nullptr, -1, false, 0, listed.size};
          o.done = true;
          continue;
        }
        AddS3Object("s3://" + l.bucket + "/" + listed.key, l.bucket, listed.key);
        continue;
      }
      if (l.failed) {
        Object& o = NewObject(l.source);
        o.record = std::move(l.failure);
        o.done = true;
        listing_.reset();
        continue;
      }
      if (l.more) {
        if (!l.busy) StartListingPage();
        break;
      }
      listing_.reset();
      continue;
    }
    if (inputs_done_) break;
    std::string source;
    if (!next_(source)) {
      inputs_done_ = true;
      break;
    }
    AddSource(std::move(source));
  }
}

void Engine::Emit() {
  while (!window_.empty() && window_.front()->done) {
    on_record_(std::move(window_.front()->record));
    window_.pop_front();
  }
}

void Engine::StartReady() {
  const auto now = Clock::now();
  for (auto w = waiting_.begin(); w != waiting_.end();) {
    if (w->at > now) {
      ++w;
      continue;
    }
    if (w->object)
      ready_.push_front({w->object, w->tail});
    else
      StartListingRequest();
    w = waiting_.erase(w);
  }
  while (!ready_.empty() && static_cast<int>(handles_.Active()) < in_flight_) {
    const Ready r = ready_.front();
    ready_.pop_front();
    StartObjectRequest(*r.object, r.tail);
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
  handles_.Release(t);
}

}  // namespace formatprobe::remote
