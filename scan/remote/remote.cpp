// The remote reader: a loop on libcurl's multi interface that keeps a window of objects in input
// order, starts each object's first ranged GET, its second only when the probe asks for the
// tail, and a prefix's listing pages one after another, and hands the records on from the front
// of the window as they are done.
#include "remote.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <utility>

#include "codings.h"
#include "curl_functions.h"
#include "parse.h"

namespace formatprobe::remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kHeadBytes = FORMATPROBE_MAX_HEAD_BYTES;
constexpr long long kTailBytes = FORMATPROBE_TAIL_BYTES;
// A listing page of 1,000 keys takes a few hundred KiB; an answer past this is not one.
constexpr std::size_t kMaxListingBytes = 16u << 20;
// Of an error answer's body, what is kept to read an S3 error code from.
constexpr std::size_t kMaxErrorBodyBytes = 4096;
// The SHA-256 of an empty body, which is every request's payload here.
constexpr char kEmptyPayloadSha256[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The URL's parts, through libcurl's URL parser; false with a reason when it does not parse.
struct UrlParts {
  std::string scheme, host, port, path;
};

bool ParseUrl(const std::string& url, UrlParts& parts, std::string& reason) {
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
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, 0);
  get(CURLUPART_PATH, parts.path, CURLU_URLDECODE);
  if (parts.path.empty()) get(CURLUPART_PATH, parts.path, 0);
  Curl().curl_url_cleanup(handle);
  return true;
}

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

// scheme://host:port of a URL, the port given even where it is the scheme's default; "" for a
// URL that does not parse. Two URLs of one origin are one server's.
std::string Origin(const std::string& url) {
  CURLU* handle = Curl().curl_url();
  if (!handle) return "";
  std::string origin;
  if (Curl().curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* value = nullptr;
      Curl().curl_url_get(handle, part, &value, CURLU_DEFAULT_PORT);
      origin += part == CURLUPART_SCHEME ? "" : part == CURLUPART_HOST ? "://" : ":";
      origin += Lowercase(value ? value : "");
      Curl().curl_free(value);
    }
  }
  Curl().curl_url_cleanup(handle);
  return origin;
}

// Where S3 requests go and how they are signed.
struct S3Setup {
  bool usable = false;
  std::string reason;  // why not, when not
  std::string scheme, host, port, base_path;
  bool virtual_host = false;
  std::string region;
  std::string access_key, secret_key, session_token;
};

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
  s3.base_path = parts.path;
  while (!s3.base_path.empty() && s3.base_path.back() == '/') s3.base_path.pop_back();
  s3.virtual_host = options.s3_addressing == S3Addressing::virtual_host ||
                    (options.s3_addressing == S3Addressing::automatic && default_endpoint);
  s3.access_key = Environment("AWS_ACCESS_KEY_ID");
  s3.secret_key = Environment("AWS_SECRET_ACCESS_KEY");
  if (s3.access_key.empty() || s3.secret_key.empty())
    s3.access_key.clear(), s3.secret_key.clear();
  else
    s3.session_token = Environment("AWS_SESSION_TOKEN");
  s3.usable = true;
  return s3;
}

// The URL of `bucket`'s object `key` (a listing when `query` is given), already encoded.
std::string S3Url(const S3Setup& s3, const std::string& bucket, const std::string& key,
                  const std::string& query) {
  std::string url = s3.scheme + "://";
  // A bucket name with dots breaks the certificate's wildcard: such buckets go path style.
  const bool virtual_host = s3.virtual_host && bucket.find('.') == std::string::npos;
  if (virtual_host) url += PercentEncode(bucket, false) + ".";
  url += s3.host;
  if (!s3.port.empty()) url += ":" + s3.port;
  url += s3.base_path;
  if (!virtual_host) url += "/" + PercentEncode(bucket, false);
  url += "/" + PercentEncode(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

int ErrnoOfStatus(long status) {
  if (status == 404 || status == 410) return ENOENT;
  if (status == 401 || status == 403) return EACCES;
  return EIO;
}

int ErrnoOfCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ECONNREFUSED;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_TOO_MANY_REDIRECTS:
      return ELOOP;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return EINVAL;
    default:
      return EIO;
  }
}

// Connection resets, and connections closed before any answer: worth another try.
bool RetryableCurl(CURLcode code) {
  return code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING;
}

bool RetryableStatus(long status) { return status == 429 || status == 503; }

struct Object {
  std::string url;   // of the first request
  std::string name;  // for the extension pass
  bool s3 = false;
  std::string effective_url;  // where the first request ended, after redirects
  std::string head, tail;
  long long size = -1;
  Clock::time_point deadline;
  int attempts = 0;   // retries of the current request
  int redirects = 0;  // followed by the reader itself, for a signed request
  bool done = false;
  std::string given;  // the source as given, user information and all: never shown
  Record record;
};

struct Listing {
  std::string source, bucket, prefix, token;
  std::deque<ListedObject> pending;
  bool more = true;
  bool busy = false;  // a page is in flight or waits for its retry
  int attempts = 0;
  Clock::time_point deadline;  // of the page in flight
  int pages = 0;               // pages read so far
  std::string redirected;      // where the page in flight was sent, when it was
  int redirects = 0;
  Clock::time_point ends;        // of the whole listing, set as its first page starts
  std::set<std::string> tokens;  // every continuation token given so far
  bool failed = false;
  Record failure;
};

// How an answer's body is taken: a range of the object, the whole object (a server that ignored
// Range), the object under a Content-Encoding (decoded, then taken as whole), or not at all.
enum class Mode { undecided, range, whole, decoded, discard, listing };

// Codings stacked on one answer past this are refused: no server stacks more.
constexpr std::size_t kMaxCodings = 4;

// One request in flight.
struct Transfer {
  std::string url;
  CURL* easy = nullptr;
  Object* object = nullptr;
  Listing* listing = nullptr;
  bool tail_request = false;
  long long first = 0, last = 0;  // the range asked for
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Mode mode = Mode::undecided;
  long status = 0;
  long long expected = 0;     // the body bytes a range answer carries
  long long known_size = -1;  // a whole answer's Content-Length
  // A coded answer: its Content-Encoding as sent, the decodings (innermost coding first), the
  // coded bytes so far, and whether they are a range of the coded object rather than all of it.
  std::string codings;
  std::vector<std::unique_ptr<web::Decoding>> decodings;
  long long coded_received = 0;
  bool coded_partial = false;
  long long received = 0;
  bool head_probed = false;
  bool settled = false;       // the record is written: the transfer was ended on purpose
  bool empty_object = false;  // answered "bytes 0-0/0": an object of no bytes
  int failure_errno = 0;
  std::string failure;
  std::string body;  // a listing page, or the start of an error answer
  std::string last_bytes;
};

// Serves the probe the bytes an object's requests brought: the head from offset 0 and, once
// fetched, the tail at the end. A read of anything else notes that the tail is wanted.
struct HeldBytes {
  const Object* object;
  bool tail_wanted = false;
};

long long ReadHeld(void* context, long long offset, void* destination, size_t count) {
  HeldBytes& held = *static_cast<HeldBytes*>(context);
  const Object& o = *held.object;
  const long long head = static_cast<long long>(o.head.size());
  if (offset < head) {
    const long long n = std::min<long long>(static_cast<long long>(count), head - offset);
    std::memcpy(destination, o.head.data() + offset, static_cast<size_t>(n));
    return n;
  }
  const long long tail_first = o.size - static_cast<long long>(o.tail.size());
  if (!o.tail.empty() && offset >= tail_first && offset < o.size) {
    const long long n = std::min<long long>(static_cast<long long>(count), o.size - offset);
    std::memcpy(destination, o.tail.data() + (offset - tail_first), static_cast<size_t>(n));
    return n;
  }
  held.tail_wanted = true;
  return -1;
}

// Probes what the object holds. False when the probe asked for the tail and it is not there
// yet; the record is written otherwise. Given `head_only`, the record is written from the head
// alone whatever the probe asked, with that note when the probe did ask for more.
bool ProbeHeld(Object& o, const std::string* head_only = nullptr) {
  HeldBytes held{&o};
  const formatprobe_reader reader{o.size, &held, ReadHeld};
  formatprobe_result result;
  formatprobe_identify_reader(&reader, o.name.c_str(), &result);
  const bool tail_missing =
      held.tail_wanted && o.tail.empty() && o.size > static_cast<long long>(o.head.size());
  if (tail_missing && !head_only) return false;
  if (tail_missing) o.record.note = *head_only;
  o.record.result = result;
  o.done = true;
  return true;
}

// The note of an object probed from its head alone, as its server ignores Range and sends the
// last bytes only after `before` (a count, or "more than ..." bytes).
std::string HeadOnlyNote(const std::string& before) {
  return "probed from its first " + std::to_string(kHeadBytes) +
         " bytes alone: the server ignores Range and would send its last " +
         std::to_string(kTailBytes) + " bytes only after " + before;
}

void Fail(Object& o, int error, std::string reason) {
  o.record.result =
      formatprobe_result{FORMATPROBE_UNREADABLE, nullptr, nullptr, -1, false, error, o.size};
  o.record.reason = WithoutUserInfoOf(o.given, std::move(reason));
  o.done = true;
}

std::string DescribeRange(long long first, long long last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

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
      AddS3Object(std::move(source), bucket, key);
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
    CURL* e = t.easy;
    Curl().curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    Curl().curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    Curl().curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    Curl().curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::OnBody);
    Curl().curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    Curl().curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A signed request follows its redirects itself (see FollowSigned): libcurl would sign one
    // afresh for any host, and send the session token along.
    const bool follows = options_.max_redirects > 0 && !(s3 && Signed());
    Curl().curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follows ? 1L : 0L);
    Curl().curl_easy_setopt(e, CURLOPT_MAXREDIRS,
                            static_cast<long>(std::max(0, options_.max_redirects)));
    const long remaining = static_cast<long>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    Curl().curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining);
    Curl().curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                            std::min(remaining, std::max(1L, options_.connect_timeout_ms)));
    Curl().curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    Curl().curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    Curl().curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    Curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
    Curl().curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
    if (!options_.ca_file.empty())
      Curl().curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    // The object's own bytes, not a coding of them; an answer coded anyway is decoded.
    t.headers = Curl().curl_slist_append(t.headers, "Accept-Encoding: identity");
    if (s3) {
      // A key is a name, not a path: "a/../b" is a key of its own.
      Curl().curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
      t.headers = Curl().curl_slist_append(
          t.headers, (std::string("x-amz-content-sha256: ") + kEmptyPayloadSha256).c_str());
      if (!s3_.access_key.empty()) {
        const std::string provider = "aws:amz:" + s3_.region + ":s3";
        Curl().curl_easy_setopt(e, CURLOPT_AWS_SIGV4, provider.c_str());
        Curl().curl_easy_setopt(e, CURLOPT_USERNAME, s3_.access_key.c_str());
        Curl().curl_easy_setopt(e, CURLOPT_PASSWORD, s3_.secret_key.c_str());
        if (!s3_.session_token.empty())
          t.headers = Curl().curl_slist_append(
              t.headers, ("x-amz-security-token: " + s3_.session_token).c_str());
      }
    }
    Curl().curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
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

  static bool IsRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  static void SetFailure(Transfer& t, int error, std::string reason) {
    if (!t.failure.empty()) return;
    t.failure_errno = error;
    t.failure = std::move(reason);
  }

  // Decides, once the final answer's head is in, what its body is.
  static void Begin(Transfer& t) {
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

  // An answer sent with a Content-Encoding despite the request's "Accept-Encoding: identity":
  // its decodings made, innermost coding first. True when the answer is coded (its mode then
  // decoded, or discard with the failure set).
  static bool StartDecoding(Transfer& t) {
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
      SetFailure(t, EPROTO,
                 "Content-Encoding " + codings + ": more than " + std::to_string(kMaxCodings) +
                     " codings");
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

  // Hands `count` bytes to the decoding at `level`, and what the last one makes of them to the
  // answer's body as for a whole answer. Nothing more is decoded once the object's record is
  // written or the answer failed.
  static void Decode(Transfer& t, std::size_t level, const unsigned char* data, std::size_t count) {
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

  // The coded answer ended: what the decodings still hold. False when a coded stream was cut
  // short (the reason in `why`).
  static bool FinishDecoding(Transfer& t, std::string& why) {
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

  static size_t OnBody(char* data, size_t one, size_t count, void* context) {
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
          StopHeadOnly(t, HeadOnlyNote("more than " + std::to_string(kMaxWholeAnswerBytes) +
                                       " coded bytes"));
        return t.settled || !t.failure.empty() ? 0 : length;
      case Mode::undecided:
        break;
    }
    return 0;
  }

  // A server that ignored the range: keep the head and the last bytes; stop as soon as the
  // probe has what it needs.
  static size_t OnWholeBody(Transfer& t, const char* data, size_t length) {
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

  // What came of the object is all the probe gets, and its size is not known: the record is
  // written, with `note` when the probe asked for more.
  static void StopHeadOnly(Transfer& t, const std::string& note) {
    Object& o = *t.object;
    o.size = t.received;
    o.tail.clear();
    ProbeHeld(o, &note);
    o.size = -1;
    o.record.result.size = -1;
    t.settled = true;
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

  static std::string StatusReason(const Transfer& t) {
    std::string reason = "HTTP " + std::to_string(t.status);
    if (t.body.find("<Error") != std::string::npos) {
      const ListingPage error = ParseListingPage(t.body);
      if (!error.error_code.empty()) reason += " (" + error.error_code + ")";
    }
    return reason;
  }

  // What a refusal of an anonymous S3 request most likely means.
  std::string AnonymousHint(const Transfer& t) const {
    if (Signed() || (t.status != 401 && t.status != 403)) return "";
    return "; the request was anonymous: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set";
  }

  // Why a transfer failed, as libcurl says, or where a redirect it would not follow went.
  static std::string FailureReason(const Transfer& t, CURLcode code) {
    char* location = nullptr;
    long status = 0;
    if (code == CURLE_UNSUPPORTED_PROTOCOL &&
        Curl().curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &location) == CURLE_OK &&
        location && t.url != location) {
      Curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      return "HTTP " + std::to_string(status) + ": redirected to " + WithoutUserInfo(location) +
             ": only http and https are read";
    }
    return CurlReason(t, code);
  }

  static std::string CurlReason(const Transfer& t, CURLcode code) {
    return t.error[0] ? std::string(t.error) : std::string(Curl().curl_easy_strerror(code));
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
