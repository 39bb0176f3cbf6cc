// An object's requests: its first bytes, then its last ones when the probe asks for them, and
// what each answer makes of the object's record.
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

void Engine::StartObjectRequest(Object& o, bool tail) {
  // The object's time runs from its first request, not from when it joined the window.
  if (o.record.requests == 0) o.deadline = Deadline();
  if (Clock::now() >= o.deadline) {
    Fail(o, ETIMEDOUT, "timed out after " + std::to_string(options_.timeout_ms) + " ms");
    return;
  }
  Transfer& t = handles_.New(tail ? o.effective_url : o.url, o.deadline, o.s3);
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
    // The URL as the source's check parsed it, which libcurl then need not parse again (it
    // reads it and leaves it as it is); the tail goes where the first request ended.
    if (o.parsed) Curl().curl_easy_setopt(t.easy, CURLOPT_CURLU, o.parsed.get());
  }
  const std::string range = std::to_string(t.first) + "-" + std::to_string(t.last);
  Curl().curl_easy_setopt(t.easy, CURLOPT_RANGE, range.c_str());
  ++o.record.requests;
  handles_.Start(t);
}

// What a stream of the object needs: its first bytes, where they came from, its validators.
void Engine::KeepHead(const Transfer& t, Object& o) {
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

void Engine::CompleteObject(Transfer& t, CURLcode code) {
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

}  // namespace formatprobe::remote
