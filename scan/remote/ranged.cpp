// An object read at any offset: the block cache's misses fetched with ranged GETs, one easy
// handle (and so one kept-alive connection) for the object's whole read, every request on the
// validator the object's first answer gave.
#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "addresses.h"
#include "block_cache.h"
#include "curl_functions.h"
#include "parse.h"
#include "remote.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

namespace {

class CurlReader : public ObjectReader {
 public:
  CurlReader(const Record& record, const Options& options)
      : options_(options),
        url_(record.stream_url),
        etag_(record.etag),
        last_modified_(record.last_modified),
        cache_(record.result.size, record.head,
               [this](long long first, long long last, std::string& bytes) {
                 return Fetch(first, last, bytes);
               }) {
    if (record.s3) s3_ = MakeS3Setup(options);
    s3_.usable = record.s3;
    user_agent_ = std::string("formatprobe/") + formatprobe_version();
    easy_ = Curl().curl_easy_init();
  }

  ~CurlReader() override {
    if (easy_) Curl().curl_easy_cleanup(easy_);
  }

  long long ReadAt(long long offset, void* data, std::size_t count) override {
    if (!error_.empty()) return -1;
    return cache_.Read(offset, data, count);
  }
  long long Size() const override { return cache_.Size(); }
  const std::string& Error() const override { return error_; }
  int ErrorNumber() const override { return errno_; }
  int Requests() const override { return requests_; }
  long long BodyBytes() const override { return body_bytes_; }

 private:
  bool Failed(int error, std::string reason) {
    errno_ = error;
    error_ = std::move(reason);
    return false;
  }

  // Bytes FIRST..LAST appended to `bytes`: a cut answer resumed from where it stopped, a busy
  // server or a connection reset before an answer tried again, with backoff, up to the bound.
  bool Fetch(long long first, long long last, std::string& bytes) {
    if (!easy_) return Failed(ENOMEM, "out of memory");
    const std::size_t had = bytes.size();
    int attempts = 0;
    while (true) {
      const long long from = first + static_cast<long long>(bytes.size() - had);
      const Outcome outcome = Request(from, last, bytes);
      if (outcome == Outcome::done) {
        if (first + static_cast<long long>(bytes.size() - had) > last) return true;
        retry_errno_ = EIO;
        retry_reason_ = "the answer ended short of the range";
      } else if (outcome == Outcome::failed) {
        return false;
      }
      // Cut short, refused for now, or a reset connection: tried again from where it stopped.
      if (attempts >= options_.retries) {
        const long long got = first + static_cast<long long>(bytes.size() - had);
        return Failed(retry_errno_ ? retry_errno_ : EIO,
                      "bytes=" + std::to_string(first) + "-" + std::to_string(last) +
                          " stopped at " + std::to_string(got) + " after " +
                          std::to_string(attempts) + " retries: " + retry_reason_);
      }
      const long long delay = std::max(0L, options_.retry_delay_ms) << std::min(attempts, 20);
      ++attempts;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
  }

  enum class Outcome { done, again, failed };

  struct Answer {
    CurlReader* reader;
    std::string* bytes;
    long long first, last;
    long long received = 0;
    bool checked = false;
    long status = 0;
  };

  Outcome Request(long long first, long long last, std::string& bytes) {
    Curl().curl_easy_reset(easy_);
    Transfer t;
    t.url = url_;
    t.easy = easy_;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::max(1L, options_.timeout_ms));
    SetRequest(t, options_, s3_.usable ? &s3_ : nullptr, user_agent_, deadline);
    Answer answer{this, &bytes, first, last};
    // A range of a few MiB takes as long as it takes; a server that stops sending for the
    // object's timeout is a cut, resumed from where it stopped as any other.
    Curl().curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 0L);
    Curl().curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                            std::max(1L, options_.timeout_ms / 1000));
    Curl().curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReader::OnBody);
    Curl().curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer);
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    Curl().curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
    const std::string precondition = Precondition(etag_, last_modified_);
    if (!precondition.empty())
      t.headers = Curl().curl_slist_append(t.headers, precondition.c_str());
    Curl().curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, t.headers);
    ++requests_;
    const CURLcode code = Curl().curl_easy_perform(easy_);
    Curl().curl_slist_free_all(t.headers);
    body_bytes_ += answer.received;
    if (!error_.empty()) return Outcome::failed;
    if (!answer.checked) Check(answer);
    if (!error_.empty()) return Outcome::failed;
    const long status = answer.status;
    if (status == 206 && code == CURLE_OK) return Outcome::done;
    if (status == 429 || status == 503) {
      retry_errno_ = EIO;
      retry_reason_ = "HTTP " + std::to_string(status);
      return Outcome::again;
    }
    if (code != CURLE_OK && (status == 0 || status == 206)) {
      // Reset, closed or cut part way: asked again from the first byte that did not come.
      retry_errno_ = code == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : EIO;
      retry_reason_ =
          t.error[0] ? std::string(t.error) : std::string(Curl().curl_easy_strerror(code));
      return Outcome::again;
    }
    if (status == 412) {
      Failed(ESTALE, "HTTP 412: the object changed since its first bytes were read");
    } else if (status == 200) {
      Failed(EIO, "the server ignored the range bytes=" + range);
    } else if (status == 404 || status == 410) {
      Failed(ENOENT, "HTTP " + std::to_string(status));
    } else if (status == 401 || status == 403) {
      Failed(EACCES, "HTTP " + std::to_string(status));
    } else if (status != 0) {
      Failed(EIO, "HTTP " + std::to_string(status));
    } else {
      Failed(EIO, t.error[0] ? std::string(t.error) : std::string(Curl().curl_easy_strerror(code)));
    }
    return Outcome::failed;
  }

  // The answer's head, once its body starts (or it ended without one): a 206 of exactly the
  // range asked for, of an object of the same size and ETag, not coded.
  void Check(Answer& a) {
    a.checked = true;
    Curl().curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.status != 206) return;
    curl_header* header = nullptr;
    if (Curl().curl_easy_header(easy_, "Content-Encoding", 0, CURLH_HEADER, -1, &header) ==
            CURLHE_OK &&
        Lowercase(header->value) != "identity") {
      Failed(EPROTO,
             std::string("a range of the object came with Content-Encoding ") + header->value);
      return;
    }
    if (std::string changed = ChangedEtag(easy_, etag_); !changed.empty()) {
      Failed(ESTALE, std::move(changed));
      return;
    }
    if (Curl().curl_easy_header(easy_, "Content-Range", 0, CURLH_HEADER, -1, &header) !=
        CURLHE_OK) {
      Failed(EPROTO, "a partial answer without Content-Range");
      return;
    }
    const ContentRange range = ParseContentRange(header->value);
    if (range.valid && range.size != cache_.Size()) {
      Failed(ESTALE, "the object changed since its first bytes were read (" +
                         std::to_string(cache_.Size()) + " bytes, now " +
                         std::to_string(range.size) + ")");
      return;
    }
    if (!range.valid || !range.satisfied || range.first != a.first || range.last != a.last) {
      Failed(EPROTO, std::string("Content-Range \"") + header->value + "\" does not answer bytes=" +
                         std::to_string(a.first) + "-" + std::to_string(a.last));
    }
  }

  static size_t OnBody(char* data, size_t one, size_t count, void* context) {
    Answer& a = *static_cast<Answer*>(context);
    CurlReader& r = *a.reader;
    const size_t length = one * count;
    if (!a.checked) r.Check(a);
    if (!r.error_.empty()) return 0;
    // An error answer's body is not the object's; a whole object sent for a range is not read.
    if (a.status == 200) return 0;
    if (a.status != 206) return length;
    if (a.first + a.received + static_cast<long long>(length) > a.last + 1) {
      r.Failed(EPROTO, "more bytes than the range asked for");
      return 0;
    }
    a.bytes->append(data, length);
    a.received += static_cast<long long>(length);
    return length;
  }

  const Options options_;
  S3Setup s3_;
  std::string url_, etag_, last_modified_, user_agent_;
  CURL* easy_ = nullptr;
  int requests_ = 0, errno_ = 0, retry_errno_ = 0;
  long long body_bytes_ = 0;
  std::string error_, retry_reason_;
  BlockCache cache_;
};

}  // namespace

std::unique_ptr<ObjectReader> OpenObjectReader(const Record& record, const Options& options) {
  if (!Curl().why.empty() || record.stream_url.empty() || record.result.size < 0) return nullptr;
  return std::make_unique<CurlReader>(record, options);
}

}  // namespace formatprobe::remote
