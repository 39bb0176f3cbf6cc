// The rest of an object after the first bytes a probe had: one GET of `bytes=OFFSET-` on a
// multi handle of its own, paused while the caller has not taken what came, resumed from where
// it stopped after a cut, with the object's validator so that a changed object fails rather
// than mixes two versions.
#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "addresses.h"
#include "curl_functions.h"
#include "parse.h"
#include "remote.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

namespace {

// What is held before the transfer is paused until the caller takes it.
constexpr std::size_t kHeldBytes = 256 * 1024;

class CurlStream : public ObjectStream {
 public:
  CurlStream(const Record& record, const Options& options)
      : options_(options),
        url_(record.stream_url),
        head_(record.head),
        size_(record.result.size),
        etag_(record.etag),
        last_modified_(record.last_modified),
        received_(static_cast<long long>(record.head.size())) {
    if (record.s3) s3_ = MakeS3Setup(options);
    s3_.usable = record.s3;
    multi_ = Curl().curl_multi_init();
  }

  ~CurlStream() override {
    EndTransfer();
    Curl().curl_multi_cleanup(multi_);
  }

  long long Next(const unsigned char** data) override {
    if (!error_.empty()) return -1;
    if (!head_given_) {
      head_given_ = true;
      if (!head_.empty()) {
        *data = reinterpret_cast<const unsigned char*>(head_.data());
        return static_cast<long long>(head_.size());
      }
    }
    while (true) {
      if (!buffer_.empty()) {
        handed_.swap(buffer_);
        buffer_.clear();
        if (paused_) {
          paused_ = false;
          Curl().curl_easy_pause(transfer_.easy, CURLPAUSE_CONT);
        }
        *data = reinterpret_cast<const unsigned char*>(handed_.data());
        return static_cast<long long>(handed_.size());
      }
      if (size_ >= 0 && received_ >= size_ && !transfer_.easy) return 0;
      if (!transfer_.easy && !Start()) return -1;
      if (!Step()) return -1;
      if (ended_) return 0;
    }
  }

  const std::string& Error() const override { return error_; }
  int ErrorNumber() const override { return errno_; }
  int Requests() const override { return requests_; }

 private:
  bool Failed(int error, std::string reason) {
    errno_ = error;
    error_ = std::move(reason);
    // Within libcurl's callbacks the handle is still in use: Step ends it once libcurl returns.
    if (!in_perform_) EndTransfer();
    return false;
  }

  void EndTransfer() {
    if (!transfer_.easy) return;
    Curl().curl_multi_remove_handle(multi_, transfer_.easy);
    Curl().curl_easy_cleanup(transfer_.easy);
    Curl().curl_slist_free_all(transfer_.headers);
    transfer_.easy = nullptr;
    transfer_.headers = nullptr;
    paused_ = false;
  }

  // A GET of the object from the first byte not yet received, on the object's validator.
  bool Start() {
    transfer_ = Transfer{};
    transfer_.url = url_;
    transfer_.easy = Curl().curl_easy_init();
    if (!transfer_.easy) return Failed(ENOMEM, "out of memory");
    started_ = false;
    range_first_ = received_;
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(std::max(1L, options_.timeout_ms));
    SetRequest(transfer_, options_, s3_.usable ? &s3_ : nullptr, UserAgent(), deadline);
    // The body comes here rather than to the probe's answer reader.
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_WRITEFUNCTION, &CurlStream::OnBody);
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_WRITEDATA, this);
    // However long the object, the stream takes as long as it takes; a server that stops
    // sending for the object's timeout is a cut, resumed as any other.
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_TIMEOUT_MS, 0L);
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_LOW_SPEED_TIME,
                            std::max(1L, options_.timeout_ms / 1000));
    const std::string range = std::to_string(received_) + "-";
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_RANGE, range.c_str());
    const std::string precondition = Precondition(etag_, last_modified_);
    if (!precondition.empty())
      transfer_.headers = Curl().curl_slist_append(transfer_.headers, precondition.c_str());
    Curl().curl_easy_setopt(transfer_.easy, CURLOPT_HTTPHEADER, transfer_.headers);
    ++requests_;
    Curl().curl_multi_add_handle(multi_, transfer_.easy);
    return true;
  }

  const std::string& UserAgent() {
    if (user_agent_.empty()) user_agent_ = std::string("formatprobe/") + formatprobe_version();
    return user_agent_;
  }

  // Runs the transfer until bytes came, it ended, or it failed; a cut is resumed.
  bool Step() {
    int running = 0;
    in_perform_ = true;
    Curl().curl_multi_perform(multi_, &running);
    in_perform_ = false;
    if (!error_.empty()) {
      EndTransfer();
      return false;
    }
    int left = 0;
    while (CURLMsg* message = Curl().curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      return Done(message->data.result);
    }
    if (!error_.empty()) return false;
    if (buffer_.empty() && !paused_) Curl().curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    return true;
  }

  bool Done(CURLcode code) {
    if (!error_.empty()) return false;
    if (code == CURLE_OK || code == CURLE_PARTIAL_FILE) CheckAnswer();
    if (!error_.empty()) return false;
    if (code == CURLE_OK && transfer_.status == 206 && (size_ < 0 || received_ >= size_)) {
      EndTransfer();
      ended_ = buffer_.empty();
      return true;
    }
    if (code == CURLE_OK && transfer_.status != 206) {
      return Failed(ErrnoOfStatusCode(transfer_.status), StatusReason());
    }
    // Cut short (or answered in full but short of the size): resumed from where it stopped.
    const std::string why = transfer_.error[0] ? std::string(transfer_.error)
                                               : std::string(Curl().curl_easy_strerror(code));
    EndTransfer();
    if (attempts_ >= options_.retries)
      return Failed(EIO, "cut off after " + std::to_string(received_) + " of " +
                             std::to_string(size_) + " bytes, " + std::to_string(attempts_) +
                             " resumptions tried: " + why);
    const long long delay = std::max(0L, options_.retry_delay_ms) << std::min(attempts_, 20);
    ++attempts_;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return true;
  }

  static int ErrnoOfStatusCode(long status) {
    if (status == 412) return ESTALE;
    if (status == 404 || status == 410) return ENOENT;
    if (status == 401 || status == 403) return EACCES;
    return EIO;
  }

  std::string StatusReason() const {
    if (transfer_.status == 412)
      return "HTTP 412: the object changed since its first bytes were read";
    if (transfer_.status == 200) return "the server ignored the range of the object's rest";
    return "HTTP " + std::to_string(transfer_.status);
  }

  // The answer's head, once: a 206 of the range asked for, of an object of the same size and
  // ETag; anything else ends the stream.
  void CheckAnswer() {
    if (started_) return;
    started_ = true;
    Curl().curl_easy_getinfo(transfer_.easy, CURLINFO_RESPONSE_CODE, &transfer_.status);
    if (transfer_.status != 206) return;
    curl_header* header = nullptr;
    if (Curl().curl_easy_header(transfer_.easy, "Content-Encoding", 0, CURLH_HEADER, -1, &header) ==
            CURLHE_OK &&
        Lowercase(header->value) != "identity") {
      Failed(EPROTO, std::string("the object's rest came with Content-Encoding ") + header->value);
      return;
    }
    if (std::string changed = ChangedEtag(transfer_.easy, etag_); !changed.empty()) {
      Failed(ESTALE, std::move(changed));
      return;
    }
    if (Curl().curl_easy_header(transfer_.easy, "Content-Range", 0, CURLH_HEADER, -1, &header) !=
        CURLHE_OK) {
      Failed(EPROTO, "a partial answer without Content-Range");
      return;
    }
    const ContentRange range = ParseContentRange(header->value);
    if (!range.valid || !range.satisfied || range.first != range_first_ ||
        (size_ >= 0 && range.size != size_)) {
      Failed(range.valid && range.size != size_ ? ESTALE : EPROTO,
             std::string("Content-Range \"") + header->value + "\" does not answer bytes=" +
                 std::to_string(range_first_) + "- of " + std::to_string(size_) + " bytes");
      return;
    }
  }

  static size_t OnBody(char* data, size_t one, size_t count, void* context) {
    CurlStream& s = *static_cast<CurlStream*>(context);
    const size_t length = one * count;
    s.CheckAnswer();
    if (!s.error_.empty()) return 0;
    if (s.transfer_.status != 206) return length;  // an error answer's body: not the object's
    if (s.buffer_.size() >= kHeldBytes) {
      s.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s.size_ >= 0 && s.received_ + static_cast<long long>(length) > s.size_) {
      s.Failed(EPROTO, "more bytes than the object's size");
      return 0;
    }
    s.buffer_.append(data, length);
    s.received_ += static_cast<long long>(length);
    return length;
  }

  const Options options_;
  S3Setup s3_;
  std::string url_, head_;
  long long size_;
  std::string etag_, last_modified_;
  long long received_;  // the head and every byte of the rest that came
  long long range_first_ = 0;
  CURLM* multi_ = nullptr;
  Transfer transfer_;
  std::string user_agent_;
  std::string buffer_, handed_;
  bool head_given_ = false, started_ = false, paused_ = false, ended_ = false;
  bool in_perform_ = false;  // within curl_multi_perform, so within the transfer's callbacks
  int attempts_ = 0, requests_ = 0, errno_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<ObjectStream> OpenObjectStream(const Record& record, const Options& options) {
  if (!Curl().why.empty() || record.stream_url.empty()) return nullptr;
  return std::make_unique<CurlStream>(record, options);
}

}  // namespace formatprobe::remote
