#include "answer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "addresses.h"

namespace formatprobe::remote {

namespace {

// Codings stacked on one answer past this are refused: no server stacks more.
constexpr std::size_t kMaxCodings = 4;

// The decoding of one Content-Encoding token, with the scan library's payload decoders (those
// of web-archive records); null with the reason where this build has none.
std::unique_ptr<web::Decoding> MakeCodingDecoding(const std::string& name, std::string& why) {
#if FORMATPROBE_REMOTE_HAVE_CODINGS
  return web::MakeDecoding(name, why);
#else
  (void)name;
  why = "this build has no decoder of content codings";
  return nullptr;
#endif
}

void SetFailure(Transfer& t, int error, std::string reason) {
  if (!t.failure.empty()) return;
  t.failure_errno = error;
  t.failure = std::move(reason);
}

// An answer sent with a Content-Encoding despite the request's "Accept-Encoding: identity":
// its decodings made, innermost coding first. True when the answer is coded (its mode then
// decoded, or discard with the failure set).
bool StartDecoding(Transfer& t) {
  curl_header* header = nullptr;
  std::string codings;
  for (std::size_t i = 0; Curl().curl_easy_header(t.easy, "Content-Encoding", i, CURLH_HEADER, -1,
                                                  &header) == CURLHE_OK;
       ++i)
    codings += (codings.empty() ? "" : ",") + std::string(header->value);
  std::vector<std::string> names;
  for (std::size_t at = 0; at <= codings.size();) {
    const std::size_t comma = std::min(codings.find(',', at), codings.size());
    std::string name = Lowercase(codings.substr(at, comma - at));
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (!name.empty() && name != "identity") names.push_back(name);
    at = comma + 1;
  }
  if (names.empty()) return false;
  if (t.tail_request) {
    SetFailure(t, EPROTO, "the last bytes were sent with Content-Encoding " + codings);
    t.mode = Mode::discard;
    return true;
  }
  if (names.size() > kMaxCodings) {
    SetFailure(
        t, EPROTO,
        "Content-Encoding " + codings + ": more than " + std::to_string(kMaxCodings) + " codings");
    t.mode = Mode::discard;
    return true;
  }
  t.codings = codings;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    std::string why;
    std::unique_ptr<web::Decoding> decoding = MakeCodingDecoding(*name, why);
    if (!decoding) {
      SetFailure(t, EPROTO, "Content-Encoding " + codings + " is not undone: " + why);
      t.mode = Mode::discard;
      return true;
    }
    t.decodings.push_back(std::move(decoding));
  }
  t.known_size = -1;  // a Content-Length counts the coded bytes
  t.mode = Mode::decoded;
  return true;
}

// A server that ignored the range: keep the head and the last bytes; stop as soon as the
// probe has what it needs.
size_t OnWholeBody(Transfer& t, const char* data, size_t length) {
  Object& o = *t.object;
  const size_t room = static_cast<size_t>(kHeadBytes) - o.head.size();
  o.head.append(data, std::min(room, length));
  t.received += static_cast<long long>(length);
  if (t.known_size >= 0 && t.received > t.known_size) {
    SetFailure(t, EPROTO, "more bytes than the Content-Length says");
    return 0;
  }
  const size_t keep = static_cast<size_t>(kTailBytes);
  if (length >= keep) {
    t.last_bytes.assign(data + length - keep, keep);
  } else {
    t.last_bytes.append(data, length);
    if (t.last_bytes.size() > keep) t.last_bytes.erase(0, t.last_bytes.size() - keep);
  }
  if (!t.head_probed && t.known_size > kHeadBytes &&
      static_cast<long long>(o.head.size()) == kHeadBytes) {
    // Once the head is in, the rest is read only for the tail, and only when it is short.
    t.head_probed = true;
    o.size = t.known_size;
    const std::string note = HeadOnlyNote(std::to_string(t.known_size) + " bytes");
    if (ProbeHeld(o, t.known_size > kMaxWholeAnswerBytes ? &note : nullptr)) {
      t.settled = true;
      return 0;
    }
  }
  if (t.known_size < 0 && t.received > kMaxWholeAnswerBytes) {
    // No length, and longer than is worth reading for its last bytes.
    StopHeadOnly(t, HeadOnlyNote("more than " + std::to_string(kMaxWholeAnswerBytes) + " bytes"));
    return 0;
  }
  return length;
}

// Hands `count` bytes to the decoding at `level`, and what the last one makes of them to the
// answer's body as for a whole answer. Nothing more is decoded once the object's record is
// written or the answer failed.
void Decode(Transfer& t, std::size_t level, const unsigned char* data, std::size_t count) {
  if (t.settled || !t.failure.empty()) return;
  if (level == t.decodings.size()) {
    OnWholeBody(t, reinterpret_cast<const char*>(data), count);
    return;
  }
  const web::PayloadSink next = [&t, level](const unsigned char* out, std::size_t n) {
    Decode(t, level + 1, out, n);
  };
  if (!t.decodings[level]->Write(data, count, next))
    SetFailure(
        t, EPROTO,
        "Content-Encoding " + t.codings + " does not decode: " + t.decodings[level]->Error());
}

}  // namespace

void Begin(Transfer& t) {
  if (t.mode != Mode::undecided) return;
  Curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status == 206) {
    curl_header* header = nullptr;
    if (Curl().curl_easy_header(t.easy, "Content-Range", 0, CURLH_HEADER, -1, &header) !=
        CURLHE_OK) {
      SetFailure(t, EPROTO, "a partial answer without Content-Range");
      t.mode = Mode::discard;
      return;
    }
    const ContentRange range = ParseContentRange(header->value);
    const Object& o = *t.object;
    if (range.empty_object && !t.tail_request) {
      // An empty object, as some stores answer it: whatever byte follows is not the object's.
      t.empty_object = true;
      t.mode = Mode::discard;
      return;
    }
    bool fits;
    if (t.tail_request) {
      fits = range.valid && range.satisfied && range.first == t.first && range.last == t.last &&
             range.size == o.size;
    } else {
      fits = range.valid && range.satisfied && range.first == 0 && range.size > 0 &&
             range.last == std::min(range.size, kHeadBytes) - 1;
    }
    if (!fits) {
      SetFailure(t, EPROTO,
                 std::string("Content-Range \"") + header->value +
                     "\" does not answer the request for " + DescribeRange(t.first, t.last) +
                     (t.tail_request ? " of " + std::to_string(o.size) + " bytes" : ""));
      t.mode = Mode::discard;
      return;
    }
    if (StartDecoding(t)) {
      // The range is of the coded bytes: the object is what they decode to.
      t.coded_partial = range.last + 1 < range.size;
      return;
    }
    t.mode = Mode::range;
    t.expected = range.last - range.first + 1;
    if (!t.tail_request) t.object->size = range.size;
    return;
  }
  if (t.status == 200) {
    if (t.tail_request) {
      SetFailure(t, EPROTO, "the server ignored the range of the second request");
      t.mode = Mode::discard;
      return;
    }
    curl_off_t length = -1;
    if (Curl().curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    t.known_size = length;
    t.mode = Mode::whole;
    StartDecoding(t);
    return;
  }
  t.mode = Mode::discard;
}

bool FinishDecoding(Transfer& t, std::string& why) {
  for (std::size_t level = 0; level < t.decodings.size(); ++level) {
    const web::PayloadSink next = [&t, level](const unsigned char* out, std::size_t n) {
      Decode(t, level + 1, out, n);
    };
    if (!t.decodings[level]->Finish(next)) {
      why = t.decodings[level]->Error();
      return false;
    }
  }
  return true;
}

size_t OnBody(char* data, size_t one, size_t count, void* context) {
  Transfer& t = *static_cast<Transfer*>(context);
  const size_t length = one * count;
  Begin(t);
  if (!t.failure.empty()) return 0;
  switch (t.mode) {
    case Mode::listing:
      if (t.body.size() + length > kMaxListingBytes) {
        SetFailure(t, EPROTO,
                   "a listing page of more than " + std::to_string(kMaxListingBytes) + " bytes");
        return 0;
      }
      t.body.append(data, length);
      return length;
    case Mode::discard:
      if (t.body.size() < kMaxErrorBodyBytes)
        t.body.append(data, std::min(length, kMaxErrorBodyBytes - t.body.size()));
      return length;
    case Mode::range: {
      std::string& into = t.tail_request ? t.object->tail : t.object->head;
      if (static_cast<long long>(into.size() + length) > t.expected) {
        SetFailure(t, EPROTO, "more bytes than the Content-Range says");
        return 0;
      }
      into.append(data, length);
      return length;
    }
    case Mode::whole:
      return OnWholeBody(t, data, length);
    case Mode::decoded:
      t.coded_received += static_cast<long long>(length);
      Decode(t, 0, reinterpret_cast<const unsigned char*>(data), length);
      if (!t.settled && t.failure.empty() && t.coded_received > kMaxWholeAnswerBytes)
        StopHeadOnly(
            t, HeadOnlyNote("more than " + std::to_string(kMaxWholeAnswerBytes) + " coded bytes"));
      return t.settled || !t.failure.empty() ? 0 : length;
    case Mode::undecided:
      break;
  }
  return 0;
}

void StopHeadOnly(Transfer& t, const std::string& note) {
  Object& o = *t.object;
  o.size = t.received;
  o.tail.clear();
  ProbeHeld(o, &note);
  o.size = -1;
  o.record.result.size = -1;
  t.settled = true;
}

std::string StatusReason(const Transfer& t) {
  std::string reason = "HTTP " + std::to_string(t.status);
  if (t.body.find("<Error") != std::string::npos) {
    const ListingPage error = ParseListingPage(t.body);
    if (!error.error_code.empty()) reason += " (" + error.error_code + ")";
  }
  return reason;
}

std::string CurlReason(const Transfer& t, CURLcode code) {
  return t.error[0] ? std::string(t.error) : std::string(Curl().curl_easy_strerror(code));
}

std::string FailureReason(const Transfer& t, CURLcode code) {
  char* location = nullptr;
  long status = 0;
  if (code == CURLE_UNSUPPORTED_PROTOCOL &&
      Curl().curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &location) == CURLE_OK && location &&
      t.url != location) {
    Curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    return "HTTP " + std::to_string(status) + ": redirected to " + WithoutUserInfo(location) +
           ": only http and https are read";
  }
  return CurlReason(t, code);
}

}  // namespace formatprobe::remote
