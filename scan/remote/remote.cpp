// The remote reader: a loop on libcurl's multi interface that keeps a window of objects in input
// order, starts each object's first ranged GET, its second only when the probe asks for the
// tail, and a prefix's listing pages one after another, and hands the records on from the front
// of the window as they are done. How an answer's body is taken is answer.cpp's; where requests
// go, addresses.cpp's.
#include "remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include "addresses.h"
#include "answer.h"
#include "curl_functions.h"
#include "failures.h"
#include "parse.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

namespace {

class Engine {
 public:
  Engine(const Options& options, const std::function<bool(std::string&)>& next,
         const std::function<void(Record&&)>& on_record)
      : options_(options), next_(next), on_record_(on_record) {
    connections_ = std::max(1, options.connections);
    in_flight_ = options.in_flight > 0 ? options.in_flight : connections_;
    window_size_ = options.window > 0 ? static_cast<std::size_t>(options.window)
                                      : static_cast<std::size_t>(std::max(64, 4 * in_flight_));
    multi_ = Curl().curl_multi_init();
    Curl().curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                             static_cast<long>(connections_));
    Curl().curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                             static_cast<long>(connections_));
    Curl().curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(connections_));
    Curl().curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    s3_ = MakeS3Setup(options);
    user_agent_ = std::string("formatprobe/") + formatprobe_version();
  }

  ~Engine() {
    for (auto& t : active_) {
      Curl().curl_multi_remove_handle(multi_, t->easy);
      Curl().curl_easy_cleanup(t->easy);
      Curl().curl_slist_free_all(t->headers);
    }
    for (CURL* easy : idle_) Curl().curl_easy_cleanup(easy);
    Curl().curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Run() {
    while (true) {
      Fill();
      StartReady();
      Emit();
      if (window_.empty() && inputs_done_ && !listing_) break;
      int running = 0;
      Curl().curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = Curl().curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Complete(message->easy_handle, message->data.result);
      }
      Emit();
      if (active_.empty() && ready_.empty() && waiting_.empty()) continue;
      int wait_ms = 1000;
      if (!waiting_.empty()) {
        const auto now = Clock::now();
        for (const Waiting& w : waiting_) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.at - now).count();
          wait_ms = static_cast<int>(std::clamp<long long>(ms, 0, wait_ms));
        }
      }
      if (!ready_.empty() && static_cast<int>(active_.size()) < in_flight_) wait_ms = 0;
      if (wait_ms > 0) Curl().curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

 private:
  struct Ready {
    Object* object;
    bool tail;
  };
  struct Waiting {
    Clock::time_point at;
    Object* object;  // or nullptr for the listing's page
    bool tail;
  };

  Clock::time_point Deadline() const {
    return Clock::now() + std::chrono::milliseconds(std::max(1L, options_.timeout_ms));
  }

  Object& NewObject(const std::string& source) {
    window_.push_back(std::make_unique<Object>());
    Object& o = *window_.back();
    o.record.source = WithoutUserInfo(source);
    o.given = source;
    return o;
  }

  void AddS3Object(std::string source, const std::string& bucket, const std::string& key) {
    Object& o = NewObject(std::move(source));
    o.s3 = true;
    o.name = key;
    o.record.name = key;
    o.url = S3Url(s3_, bucket, key, "");
    ready_.push_back({&o, false});
  }

  void AddSource(std::string source) {
    const std::size_t colon = source.find("://");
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
      const std::size_t slash = rest.find('/');
      const std::string bucket = rest.substr(0, slash);
      const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (bucket.empty()) {
        Fail(NewObject(std::move(source)), EINVAL, "an s3:// URL without a bucket");
        return;
      }
      if (key.empty() || key.back() == '/') {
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
    UrlParts parts;
    std::string reason;
    if (!ParseUrl(source, parts, reason)) {
      Fail(NewObject(std::move(source)), EINVAL, std::move(reason));
      return;
    }
    Object& o = NewObject(source);
    o.url = std::move(source);
    o.name = parts.path;
    o.record.name = o.name;
    ready_.push_back({&o, false});
  }

  void Fill() {
    while (window_.size() < window_size_) {
      if (listing_) {
        Listing& l = *listing_;
        if (!l.pending.empty()) {
          ListedObject listed = std::move(l.pending.front());
          l.pending.pop_front();
          if (options_.list_only) {
            Object& o = NewObject("s3://" + l.bucket + "/" + listed.key);
            o.record.name = listed.key;
            o.record.result = formatprobe_result{
                FORMATPROBE_UNKNOWN, nullptr, nullptr, -1, false, 0, listed.size};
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

  void Emit() {
    while (!window_.empty() && window_.front()->done) {
      on_record_(std::move(window_.front()->record));
      window_.pop_front();
    }
  }

  void StartReady() {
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
    while (!ready_.empty() && static_cast<int>(active_.size()) < in_flight_) {
      const Ready r = ready_.front();
      ready_.pop_front();
      StartObjectRequest(*r.object, r.tail);
    }
  }

  Transfer& NewTransfer(const std::string& url, Clock::time_point deadline, bool s3) {
    auto transfer = std::make_unique<Transfer>();
    Transfer& t = *transfer;
    t.url = url;
    if (!idle_.empty()) {
      t.easy = idle_.back();
      idle_.pop_back();
    } else {
      t.easy = Curl().curl_easy_init();
    }
    SetRequest(t, options_, s3 ? &s3_ : nullptr, user_agent_, deadline);
    active_.push_back(std::move(transfer));
    return t;
  }

  void StartObjectRequest(Object& o, bool tail) {
    // The object's time runs from its first request, not from when it joined the window.
    if (o.record.requests == 0) o.deadline = Deadline();
    if (Clock::now() >= o.deadline) {
      Fail(o, ETIMEDOUT, "timed out after " + std::to_string(options_.timeout_ms) + " ms");
      return;
    }
    Transfer& t = NewTransfer(tail ? o.effective_url : o.url, o.deadline, o.s3);
    t.object = &o;
    t.tail_request = tail;
    if (tail) {
      t.first = std::max(0LL, o.size - kTailBytes);
      t.last = o.size - 1;
      o.tail.clear();
    } else {
      t.first = 0;
      t.last = kHeadBytes - 1;
      o.head.clear();
    }
    const std::string range = std::to_string(t.first) + "-" + std::to_string(t.last);
    Curl().curl_easy_setopt(t.easy, CURLOPT_RANGE, range.c_str());
    ++o.record.requests;
    Curl().curl_multi_add_handle(multi_, t.easy);
  }

  void StartListingPage() {
    Listing& l = *listing_;
    l.busy = true;
    l.attempts = 0;
    l.redirected.clear();
    l.redirects = 0;
    if (l.pages == 0)
      l.ends = Clock::now() + std::chrono::milliseconds(std::max(1L, options_.listing_timeout_ms));
    l.deadline = std::min(Deadline(), l.ends);
    StartListingRequest();
  }

  void StartListingRequest() {
    Listing& l = *listing_;
    // The query's parameters in the order that signing sorts them into.
    std::string query;
    if (!l.token.empty()) query += "continuation-token=" + PercentEncode(l.token, false) + "&";
    query += "list-type=2";
    if (!l.prefix.empty()) query += "&prefix=" + PercentEncode(l.prefix, false);
    Transfer& t = NewTransfer(l.redirected.empty() ? S3Url(s3_, l.bucket, "", query) : l.redirected,
                              l.deadline, true);
    t.listing = &l;
    t.mode = Mode::listing;
    Curl().curl_multi_add_handle(multi_, t.easy);
  }

  bool Signed() const { return !s3_.access_key.empty(); }

  // A signed request answered with a redirect: the URL to send it to again, or "" with the
  // record's error when it is not followed. Credentials go to the endpoint's own scheme, host and
  // port only; a redirect anywhere else is refused rather than followed without them, as an S3
  // request without them would be answered for another account or not at all.
  std::string FollowSigned(const Transfer& t, int redirects, int& error, std::string& reason) {
    char* location = nullptr;
    Curl().curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (!location) {
      error = EIO;
      reason = StatusReason(t);
      return "";
    }
    const std::string to = location;
    if (Origin(to) != Origin(t.url)) {
      error = EPERM;
      reason = "HTTP " + std::to_string(t.status) + ": redirected to " + Origin(to) +
               ", another host than the endpoint; not followed, as the request is signed "
               "with credentials";
      return "";
    }
    if (redirects >= options_.max_redirects) {
      error = ELOOP;
      reason = "more than " + std::to_string(options_.max_redirects) + " redirects";
      return "";
    }
    return to;
  }

  // What a stream of the object needs: its first bytes, where they came from, its validators.
  static void KeepHead(const Transfer& t, Object& o) {
    Record& r = o.record;
    r.head = o.head;
    r.stream_url = o.effective_url;
    r.s3 = o.s3;
    curl_header* header = nullptr;
    if (Curl().curl_easy_header(t.easy, "ETag", 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
      r.etag = header->value;
    if (Curl().curl_easy_header(t.easy, "Last-Modified", 0, CURLH_HEADER, -1, &header) == CURLHE_OK)
      r.last_modified = header->value;
  }

  void Release(Transfer& t) {
    Curl().curl_multi_remove_handle(multi_, t.easy);
    Curl().curl_slist_free_all(t.headers);
    Curl().curl_easy_reset(t.easy);
    idle_.push_back(t.easy);
    for (auto i = active_.begin(); i != active_.end(); ++i)
      if (i->get() == &t) {
        active_.erase(i);
        break;
      }
  }

  // Schedules another try of the request, or answers false when none is left.
  bool Retry(int& attempts, Clock::time_point deadline, Object* object, bool tail) {
    if (attempts >= options_.retries) return false;
    const long long delay = std::max(0L, options_.retry_delay_ms) << std::min(attempts, 20);
    const auto at = Clock::now() + std::chrono::milliseconds(delay);
    if (at >= deadline) return false;
    ++attempts;
    waiting_.push_back({at, object, tail});
    return true;
  }

  // What a refusal of an anonymous S3 request most likely means.
  std::string AnonymousHint(const Transfer& t) const {
    if (Signed() || (t.status != 401 && t.status != 403)) return "";
    return "; the request was anonymous: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set";
  }

  void Complete(CURL* easy, CURLcode code) {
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

  void CompleteObject(Transfer& t, CURLcode code) {
    Object& o = *t.object;
    if (code == CURLE_OK || code == CURLE_PARTIAL_FILE) Begin(t);
    if (t.status) o.record.http_status = t.status;
    if (t.settled) return;
    if (!t.failure.empty()) return Fail(o, t.failure_errno, t.failure);
    if (t.empty_object && (code == CURLE_OK || code == CURLE_PARTIAL_FILE)) {
      // The byte such an answer promises may not even come: it is not the object's anyway.
      o.size = 0;
      o.head.clear();
      ProbeHeld(o);
      return;
    }
    if (code != CURLE_OK) {
      if (RetryableCurl(code) && Retry(o.attempts, o.deadline, &o, t.tail_request)) return;
      return Fail(o, ErrnoOfCurl(code), FailureReason(t, code));
    }
    if (RetryableStatus(t.status)) {
      if (Retry(o.attempts, o.deadline, &o, t.tail_request)) return;
      return Fail(o, EIO, StatusReason(t));
    }
    if (o.s3 && Signed() && IsRedirect(t.status)) {
      int error = 0;
      std::string reason;
      const std::string to = FollowSigned(t, o.redirects, error, reason);
      if (to.empty()) return Fail(o, error, std::move(reason));
      ++o.redirects;
      (t.tail_request ? o.effective_url : o.url) = to;
      ready_.push_front({&o, t.tail_request});
      return;
    }
    switch (t.mode) {
      case Mode::range: {
        const std::string& got = t.tail_request ? o.tail : o.head;
        if (static_cast<long long>(got.size()) != t.expected)
          return Fail(o, EPROTO,
                      "the answer holds " + std::to_string(got.size()) + " of the " +
                          std::to_string(t.expected) + " bytes of its Content-Range");
        if (!t.tail_request) {
          char* effective = nullptr;
          Curl().curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
          o.effective_url = effective ? effective : o.url;
          if (options_.keep_head) KeepHead(t, o);
        }
        if (ProbeHeld(o)) return;
        if (t.tail_request) return Fail(o, EPROTO, "the probe asked for bytes never served");
        o.attempts = 0;
        ready_.push_front({&o, true});
        return;
      }
      case Mode::decoded: {
        std::string why;
        if (t.coded_partial) {
          // A range of the coded object: what it decoded to is all there is to probe.
          StopHeadOnly(t, "probed from what the first " + std::to_string(t.coded_received) +
                              " bytes of its Content-Encoding " + t.codings +
                              " decode to: the server coded a range of the object");
          return;
        }
        if (!FinishDecoding(t, why))
          return Fail(o, EPROTO, "Content-Encoding " + t.codings + " does not decode: " + why);
        if (!t.failure.empty()) return Fail(o, t.failure_errno, t.failure);
        if (t.settled) return;
        o.size = t.received;
        if (o.size > static_cast<long long>(o.head.size())) o.tail = t.last_bytes;
        ProbeHeld(o);
        return;
      }
      case Mode::whole:
        if (t.known_size >= 0 && t.received != t.known_size)
          return Fail(o, EIO,
                      "the answer ended after " + std::to_string(t.received) + " of " +
                          std::to_string(t.known_size) + " bytes");
        o.size = t.received;
        if (o.size > static_cast<long long>(o.head.size())) o.tail = t.last_bytes;
        ProbeHeld(o);
        return;
      default:
        break;
    }
    if (t.status == 416) {
      curl_header* header = nullptr;
      if (Curl().curl_easy_header(t.easy, "Content-Range", 0, CURLH_HEADER, -1, &header) ==
          CURLHE_OK) {
        const ContentRange range = ParseContentRange(header->value);
        if (!range.valid || range.satisfied || range.size != 0)
          return Fail(
              o, EPROTO,
              std::string("the range was refused with Content-Range \"") + header->value + "\"");
      }
      // A range from byte 0 is refused only when there is no byte at all.
      o.size = 0;
      o.head.clear();
      ProbeHeld(o);
      return;
    }
    Fail(o, ErrnoOfStatus(t.status), StatusReason(t) + (o.s3 ? AnonymousHint(t) : ""));
  }

  void CompleteListing(Transfer& t, CURLcode code) {
    Listing& l = *t.listing;
    const auto fail = [&](int error, std::string reason) {
      l.failed = true;
      l.busy = false;
      l.more = false;
      l.failure.source = WithoutUserInfo(l.source);
      l.failure.result =
          formatprobe_result{FORMATPROBE_UNREADABLE, nullptr, nullptr, -1, false, error, -1};
      l.failure.reason = WithoutUserInfoOf(l.source, "listing: " + std::move(reason));
      l.failure.http_status = t.status;
    };
    if (code == CURLE_OK) Curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
    if (!t.failure.empty()) return fail(t.failure_errno, t.failure);
    if (code != CURLE_OK) {
      if (RetryableCurl(code) && Retry(l.attempts, l.deadline, nullptr, false)) return;
      if (code == CURLE_PARTIAL_FILE)
        return fail(EIO,
                    "page " + std::to_string(l.pages + 1) + " was cut off: " + CurlReason(t, code));
      return fail(ErrnoOfCurl(code), FailureReason(t, code));
    }
    if (RetryableStatus(t.status) && Retry(l.attempts, l.deadline, nullptr, false)) return;
    if (Signed() && IsRedirect(t.status)) {
      int error = 0;
      std::string reason;
      const std::string to = FollowSigned(t, l.redirects, error, reason);
      if (to.empty()) return fail(error, std::move(reason));
      ++l.redirects;
      l.redirected = to;
      return StartListingRequest();
    }
    if (t.status != 200) return fail(ErrnoOfStatus(t.status), StatusReason(t) + AnonymousHint(t));
    ListingPage page = ParseListingPage(t.body);
    if (!page.valid) return fail(EPROTO, "the answer is not a listing");
    if (page.truncated && page.next_token.empty())
      return fail(EPROTO, "a truncated listing without a continuation token");
    for (ListedObject& listed : page.objects) {
      // Keys that end in "/" are the folders some tools make: nothing to probe.
      if (!listed.key.empty() && listed.key.back() != '/') l.pending.push_back(std::move(listed));
    }
    ++l.pages;
    if (page.truncated) {
      if (!l.tokens.insert(page.next_token).second)
        return fail(EPROTO, "page " + std::to_string(l.pages) +
                                " gave a continuation token that an earlier page gave; the "
                                "listing stops there");
      if (l.pages >= options_.max_listing_pages)
        return fail(E2BIG, "more than " + std::to_string(options_.max_listing_pages) +
                               " pages; the listing stops there");
      if (Clock::now() >= l.ends)
        return fail(ETIMEDOUT, "not done after " + std::to_string(options_.listing_timeout_ms) +
                                   " ms; the listing stops there");
    }
    l.more = page.truncated;
    l.token = std::move(page.next_token);
    l.busy = false;
  }

  const Options& options_;
  const std::function<bool(std::string&)>& next_;
  const std::function<void(Record&&)>& on_record_;
  int connections_ = 1;
  int in_flight_ = 1;
  std::size_t window_size_ = 64;
  CURLM* multi_ = nullptr;
  S3Setup s3_;
  std::string user_agent_;
  bool inputs_done_ = false;
  std::deque<std::unique_ptr<Object>> window_;
  std::unique_ptr<Listing> listing_;
  std::deque<Ready> ready_;
  std::deque<Waiting> waiting_;
  std::deque<std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idle_;
};

}  // namespace

void Probe(const std::function<bool(std::string&)>& next,
           const std::function<void(Record&&)>& on_record, const Options& options) {
  if (!Curl().why.empty()) {
    Refuse(next, on_record, "libcurl could not be opened (" + Curl().why + "): URLs are not read");
    return;
  }
  Engine engine(options, next, on_record);
  engine.Run();
}

}  // namespace formatprobe::remote
