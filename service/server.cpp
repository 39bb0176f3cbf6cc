// The service's connections: each one a session on its own strand, which reads a request's
// header with Beast, routes it, streams its body through what keeps the bytes the probe needs,
// and answers; then waits for the next request on the same connection.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "access_log.h"
#include "archive_body.h"
#include "fixed_answers.h"
#include "formatprobe_scan.h"
#include "identify_answer.h"
#include "kept_body.h"
#include "metrics.h"
#include "multipart_body.h"
#include "page.h"
#include "record_json.h"
#include "request.h"
#include "router.h"
#include "service.h"
#include "shared.h"

namespace formatprobe_service {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A body's deadline moves on each time this many more bytes of it have arrived.
constexpr std::uint64_t kBodyProgressBytes = 64 * 1024;
// The bytes a body is read in; with the header buffer and the kept bytes, what one busy
// connection holds.
constexpr std::size_t kScratchBytes = 16 * 1024;
// What a body is read from the socket in, at most; an idle connection gives it back.
constexpr std::size_t kBodyReadBytes = 32 * 1024;
// After an answer that closes the connection, what is still read (and dropped) of a request
// that was not read in whole, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 1 << 20;
// A header section gets this long, then must keep coming at this many bytes a second at least
// (and end within the read timeout): a request sent at once is never near it.
constexpr auto kHeaderGrace = std::chrono::seconds(1);
constexpr std::uint64_t kHeaderMinRate = 256;
// Connections answered 503 at once, past which more are closed without an answer.
constexpr int kMaxRejecting = 64;

template <class Protocol>
std::string PeerOf(const typename Protocol::socket& socket) {
  if constexpr (std::is_same_v<Protocol, tcp>) {
    beast::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "-";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
  } else {
    return "local";
  }
}

template <class Protocol>
class Session : public std::enable_shared_from_this<Session<Protocol>> {
 public:
  using Stream = beast::basic_stream<Protocol>;

  // `client`: the client address this connection counts against (see Listener), or empty.
  Session(typename Protocol::socket socket, std::shared_ptr<Shared> shared, bool reject,
          std::string client = std::string(), bool overClient = false)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        options_(shared_->options),
        buffer_(std::max(options_.maxHeaderBytes + 4096, kBodyReadBytes)),
        reject_(reject),
        client_(std::move(client)),
        overClient_(overClient) {
    peer_ = PeerOf<Protocol>(stream_.socket());
    if (reject_) {
      shared_->rejecting.fetch_add(1);
    } else {
      shared_->metrics.connectionsOpen.fetch_add(1);
    }
  }

  ~Session() {
    archive_.End();
    ReleaseClient(*shared_, client_);
    if (reject_) {
      shared_->rejecting.fetch_sub(1);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stoppers.erase(this);
    }
    shared_->metrics.connectionsOpen.fetch_sub(1);
  }

  auto Executor() { return stream_.get_executor(); }

  void Start() {
    if (reject_) {
      started_ = Clock::now();
      endpoint_ = Endpoint::kOther;
      closeAfter_ = true;
      unread_ = true;
      Respond(http::status::service_unavailable, RejectedBody(overClient_), kJsonType, 11);
      return;
    }
    {
      std::weak_ptr<Session> weak = this->shared_from_this();
      auto executor = stream_.get_executor();
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stoppers[this] = [weak, executor](bool force) {
        net::post(executor, [weak, force] {
          if (auto self = weak.lock()) self->Stop(force);
        });
      };
    }
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoIdle, this->shared_from_this()));
  }

 private:
  using Mode = BodyMode;

  // The service stops: an idle or lingering connection closes now, a busy one after its
  // answer; once the drain time is over (`force`), every one now.
  void Stop(bool force) {
    stopRequested_ = true;
    if (force) return Close();
    if (idle_ || lingering_) stream_.cancel();
  }

  bool Stopping() const { return stopRequested_ || shared_->stopping.load(); }

  // Waits for the first byte of the next request, unless it is in the buffer already.
  void DoIdle() {
    idle_ = true;
    if (Stopping()) return Close();
    if (buffer_.size() != 0) return StartRequest();
    buffer_.shrink_to_fit();
    stream_.expires_after(options_.idleTimeout);
    const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 4096);
    stream_.async_read_some(buffer_.prepare(room),
                            beast::bind_front_handler(&Session::OnIdle, this->shared_from_this()));
  }

  void OnIdle(beast::error_code ec, std::size_t bytes) {
    buffer_.commit(bytes);
    if (ec) return Close();
    StartRequest();
  }

  void StartRequest() {
    ++requests_;
    idle_ = false;
    started_ = Clock::now();
    endpoint_ = Endpoint::kOther;
    closeAfter_ = false;
    unread_ = false;
    streaming_ = false;
    lines_.clear();
    requestLine_.clear();
    version_ = 11;
    head_ = false;
    received_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    // The service limits bodies itself. (Beast 1.74 compares a length with boost::none as
    // larger than it, so "no limit" is the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    headerBytes_ = buffer_.size();
    ParseHeader();
  }

  // The header section is read piece by piece, so that each wait for more of it has its own
  // deadline: the whole section within the read timeout, and its bytes at the minimum rate
  // (kHeaderGrace, then kHeaderMinRate bytes a second), so that a client that trickles a
  // header cannot hold a connection for the whole read timeout.
  void ParseHeader() {
    for (;;) {
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec || parser_->is_header_done()) return OnHeader(ec, 0);
      if (used == 0) break;
    }
    if (buffer_.size() >= buffer_.max_size()) return OnHeader(http::error::header_limit, 0);
    const auto rate =
        started_ + kHeaderGrace + std::chrono::milliseconds(headerBytes_ * 1000 / kHeaderMinRate);
    stream_.expires_at(std::min(started_ + options_.readTimeout, rate));
    const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 4096);
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](
                                                       beast::error_code ec, std::size_t bytes) {
      self->buffer_.commit(bytes);
      self->headerBytes_ += bytes;
      if (ec == net::error::eof) {
        self->parser_->put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      }
      if (ec) return self->OnHeader(ec, 0);
      self->ParseHeader();
    });
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) {
      closeAfter_ = true;
      unread_ = true;
      requestLine_ = "-";
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
          ec == beast::error_code(net::error::no_buffer_space)) {
        return Fail(431, "the request's header section is larger than " +
                             std::to_string(options_.maxHeaderBytes) + " bytes");
      }
      if (ec == http::error::partial_message) {
        return Fail(400, "the connection ended inside the request's header section");
      }
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream) {
        return Fail(400, "malformed request: " + ec.message());
      }
      return Close();
    }
    auto& request = parser_->get();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    requestLine_ = RequestLineOf(request.method_string(), request.target(), version_);
    const auto length = parser_->content_length();
    Route route =
        RouteRequest(request, parser_->chunked(),
                     length ? std::optional<std::uint64_t>(*length) : std::nullopt, options_);
    endpoint_ = route.endpoint;
    closeAfter_ = route.close;
    unread_ = route.unread;
    if (route.status != 0) {
      if (route.allow != nullptr) allow_ = route.allow;
      return Fail(route.status, route.problem);
    }
    if (endpoint_ == Endpoint::kIdentify) return StartIdentify(std::move(route));
    FixedAnswer answer = FixedAnswerOf(endpoint_, *shared_);
    policy_ = answer.policy;
    Respond(http::status::ok, std::move(answer.body), answer.type, version_);
  }

  // Carries out a routed /identify: the body is read in its mode.
  void StartIdentify(Route route) {
    target_ = std::move(route.target);
    mode_ = route.mode;
    hasName_ = route.hasName;
    name_ = std::move(route.name);
    plain_ = route.plain;
    const AnswerForm form{plain_, target_.hashes};
    BodyFault fault;
    if (mode_ == Mode::kRaw || mode_ == Mode::kHeadAndTail) {
      fault = kept_.Start(route, form);
    } else if (mode_ == Mode::kMultipart) {
      fault = multipart_.Start(route, form, *shared_, lines_);
    } else if (!StartArchiveScan()) {
      fault = {500, "the archive scan could not be started"};
    }
    if (fault.status != 0) return Fail(fault);
    bodyDeadline_ = Clock::now() + options_.readTimeout;
    progress_ = 0;
    if (route.expectContinue && !parser_->is_done()) {
      interim_.emplace(http::status::continue_, version_);
      stream_.expires_after(options_.readTimeout);
      return http::async_write(
          stream_, *interim_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->ReadBody();
          });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return FinishBody();
    if (!scratch_) scratch_.reset(new char[kScratchBytes]);
    if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(kBodyReadBytes);
    auto& body = parser_->get().body();
    body.data = scratch_.get();
    body.size = kScratchBytes;
    body.more = true;
    stream_.expires_at(bodyDeadline_);
    http::async_read_some(stream_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::OnBody, this->shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = kScratchBytes - parser_->get().body().size;
    if (got != 0) {
      received_ += got;
      shared_->metrics.Mine().bodyBytes.fetch_add(got, std::memory_order_relaxed);
      progress_ += got;
      if (progress_ >= kBodyProgressBytes) {
        progress_ = 0;
        bodyDeadline_ = Clock::now() + options_.readTimeout;
      }
      if (received_ > options_.maxBodyBytes) {
        return Fail(413,
                    "the body is larger than " + std::to_string(options_.maxBodyBytes) + " bytes");
      }
      if (mode_ == Mode::kArchives) {
        if (archive_.Write(scratch_.get(), got,
                           [self = this->shared_from_this(), ec] { self->AfterBody(ec); })) {
          return;
        }
      } else if (!Consume(scratch_.get(), got)) {
        return;
      }
    }
    AfterBody(ec);
  }

  // What follows a piece of the body once it is handed on: the body's end or fault, or the
  // next piece.
  void AfterBody(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::partial_message) {
        return Fail(400, "the connection ended inside the request's body");
      }
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        return Fail(400, "malformed body: " + ec.message());
      }
      return Close();
    }
    if (parser_->is_done()) return FinishBody();
    if (!lines_.empty()) {
      return SendLines([self = this->shared_from_this()] { self->ReadBody(); });
    }
    ReadBody();
  }

  // Hands a piece of the body on; false once an answer has been started for its fault.
  bool Consume(const char* data, std::size_t count) {
    switch (mode_) {
      case Mode::kRaw:
      case Mode::kHeadAndTail:
        if (kept_.Consume(data, count)) return true;
        Fail(kept_.Fault());
        return false;
      case Mode::kMultipart:
        if (multipart_.Feed(data, count)) return true;
        Fail(multipart_.Fault());
        return false;
      case Mode::kArchives:
        return true;
    }
    return true;
  }

  // ?archives=1: the scan's thread, reading the other end of a socket pair. The session
  // lives while its scan does: the scan's notice of lines ready holds it.
  bool StartArchiveScan() {
    return archive_.Start(stream_.get_executor(), shared_, hasName_, name_,
                          AnswerForm{plain_, target_.hashes},
                          [self = this->shared_from_this()] { self->FlushArchive(); });
  }

  // The body is read and the answer waits for the scan: a client that closes its connection
  // meanwhile has given up, and its scan is stopped. (A pipelined request's bytes end the
  // watch: that client is still there.)
  void WatchPeer() {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      stream_.socket().async_wait(
          tcp::socket::wait_read,
          [self = this->shared_from_this(), request = requests_](beast::error_code ec) {
            if (ec || !self->archive_.Active() || self->requests_ != request) return;
            char byte;
            const ssize_t got =
                ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got > 0) return;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              return self->WatchPeer();
            }
            self->Close();
          });
    }
  }

  // Sends the scan's lines as they come, one chunk at a time; once the body is read and the
  // scan has ended, ends the answer.
  void FlushArchive() {
    if (!archive_.Active() || archive_.writing) return;
    const bool done = archive_.TakeLines(lines_);
    if (!lines_.empty()) {
      // The body is read: the scan must give a line within the read timeout, each time, as a
      // client must take an answer within it; else it is stopped and the answer says so.
      if (archive_.ending && !archive_.Silent()) archive_.ArmTimer(this->shared_from_this());
      archive_.writing = true;
      return SendLines([self = this->shared_from_this()] {
        self->archive_.writing = false;
        if (self->archive_.faultPending) {
          self->archive_.faultPending = false;
          return self->EndStream();
        }
        self->FlushArchive();
      });
    }
    if (done && archive_.ending) {
      archive_.End();
      if (archive_.Silent()) {
        closeAfter_ = true;
        lines_ += ErrorJson(500, "the archive scan gave no record for " +
                                     std::to_string(options_.readTimeout.count()) + " ms: stopped");
      }
      EndStream();
    }
  }

  void FinishBody() {
    unread_ = false;
    switch (mode_) {
      case Mode::kRaw:
      case Mode::kHeadAndTail: {
        std::string out;
        const BodyFault fault = kept_.Finish(*shared_, hasName_, name_, out);
        if (fault.status != 0) return Fail(fault);
        return Respond(http::status::ok, std::move(out), plain_ ? kPlainType : kJsonType, version_);
      }
      case Mode::kArchives:
        archive_.CloseInput();
        archive_.ending = true;
        archive_.ArmTimer(this->shared_from_this());
        WatchPeer();
        return FlushArchive();
      case Mode::kMultipart:
        if (!multipart_.Finish()) return Fail(multipart_.Fault());
        if (!streaming_) {
          return Respond(http::status::ok, std::move(lines_), plain_ ? kPlainType : kLinesType,
                         version_);
        }
        return EndStream();
    }
  }

  // An answer given before the request's body was read in whole closes the connection.
  bool KeepAlive() const {
    return !closeAfter_ && !unread_ && !Stopping() && parser_ && parser_->get().keep_alive() &&
           version_ == 11;
  }

  // An error answer with its JSON body. Once a streamed answer has begun, its status can no
  // longer change: the error is its last line, and the connection closes.
  void Fail(const BodyFault& fault) { Fail(fault.status, fault.message); }

  void Fail(int status, const std::string& message) {
    if (archive_.Active()) {
      // The scan stops; its lines sent so far stand, and the error ends the answer.
      archive_.End();
      if (streaming_) {
        closeAfter_ = true;
        status_ = status;
        lines_ += ErrorJson(status, message);
        // A chunk being written ends the answer once it is out.
        if (archive_.writing) {
          archive_.faultPending = true;
        } else {
          EndStream();
        }
        return;
      }
    }
    if (streaming_) {
      closeAfter_ = true;
      status_ = status;
      lines_ += ErrorJson(status, message);
      return EndStream();
    }
    Respond(static_cast<http::status>(status), ErrorJson(status, message), kJsonType, version_);
  }

  void Respond(http::status status, std::string body, const char* type, unsigned version) {
    auto response = std::make_shared<http::response<http::string_body>>(status, version);
    response->set(http::field::server, kServerName);
    response->set(http::field::content_type, type);
    if (!allow_.empty()) response->set(http::field::allow, allow_);
    allow_.clear();
    if (policy_) response->set("Content-Security-Policy", kPagePolicy);
    policy_ = false;
    if (status == http::status::service_unavailable) response->set(http::field::retry_after, "1");
    response->keep_alive(KeepAlive());
    response->content_length(body.size());
    if (!head_) response->body() = std::move(body);
    status_ = static_cast<int>(status);
    stream_.expires_after(options_.readTimeout);
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](beast::error_code ec, std::size_t) {
          self->Answered(ec, response->keep_alive());
        });
  }

  // The answer is written (or could not be): counted and logged; then the next request, or
  // the end of the connection.
  void Answered(beast::error_code ec, bool keepAlive) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started_).count();
    CountRequest(shared_->metrics, endpoint_, status_, static_cast<std::uint64_t>(nanoseconds));
    if (reject_) shared_->metrics.connectionsRejected.fetch_add(1, std::memory_order_relaxed);
    if (options_.accessLog) {
      WriteLine(AccessLogLine({peer_, requestLine_, status_, received_, nanoseconds}));
    }
    if (ec) return Close();
    if (!keepAlive) return Linger();
    parser_.reset();
    DoIdle();
  }

  // Sends the lines ready so far as a chunk of the streamed answer, its header first.
  void SendLines(std::function<void()> then) {
    if (!streaming_) {
      streaming_ = true;
      status_ = 200;
      streamHeader_.emplace(http::status::ok, version_);
      streamHeader_->set(http::field::server, kServerName);
      streamHeader_->set(http::field::content_type, plain_ ? kPlainType : kLinesType);
      // HTTP/1.0 has no chunks: the answer ends when the connection closes.
      if (version_ == 11) {
        streamHeader_->chunked(true);
      } else {
        closeAfter_ = true;
      }
      // Kept alive if the body ends as it should; a fault after this closes the connection.
      streamHeader_->keep_alive(!closeAfter_ && !Stopping() && parser_->get().keep_alive());
      streamSerializer_.emplace(*streamHeader_);
      stream_.expires_after(options_.readTimeout);
      return http::async_write_header(
          stream_, *streamSerializer_,
          [self = this->shared_from_this(), then](beast::error_code ec, std::size_t) {
            if (ec) return self->Close();
            self->WriteChunk(then);
          });
    }
    WriteChunk(std::move(then));
  }

  void WriteChunk(std::function<void()> then) {
    sending_.swap(lines_);
    lines_.clear();
    auto done = [self = this->shared_from_this(), then](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      then();
    };
    stream_.expires_after(options_.readTimeout);
    if (version_ == 11) {
      net::async_write(stream_, http::make_chunk(net::buffer(sending_)), done);
    } else {
      net::async_write(stream_, net::buffer(sending_), done);
    }
  }

  // The streamed answer's last lines and its end.
  void EndStream() {
    const bool keepAlive = KeepAlive() && !closeAfter_;
    auto last = [self = this->shared_from_this(), keepAlive] {
      if (self->version_ != 11) return self->Answered({}, false);
      self->stream_.expires_after(self->options_.readTimeout);
      net::async_write(
          self->stream_, http::make_chunk_last(),
          [self, keepAlive](beast::error_code ec, std::size_t) { self->Answered(ec, keepAlive); });
    };
    if (lines_.empty()) return last();
    SendLines(last);
  }

  // Closes after an answer: what the client still sends is read for a little while, so that
  // the answer reaches it rather than a reset.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(net::socket_base::shutdown_send, ec);
    if (ec) return Close();
    lingering_ = true;
    if (Stopping()) return Close();
    lingerUntil_ = Clock::now() + kLingerTime;
    lingered_ = 0;
    LingerRead();
  }

  void LingerRead() {
    buffer_.clear();
    stream_.expires_at(lingerUntil_);
    stream_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(buffer_.max_size(), 4096)),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
          self->lingered_ += bytes;
          if (ec || self->lingered_ > kLingerBytes) return self->Close();
          self->LingerRead();
        });
  }

  void Close() {
    archive_.End();
    beast::error_code ec;
    stream_.socket().shutdown(net::socket_base::shutdown_both, ec);
    stream_.close();
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  const ServiceOptions& options_;
  beast::flat_buffer buffer_;
  const bool reject_;
  const std::string client_;
  const bool overClient_;  // rejected: past the connections of its client address
  std::string peer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<char[]> scratch_;  // allocated at the first body
  KeptBody kept_;                    // raw and head-and-tail bodies
  MultipartBody multipart_;          // multipart bodies
  std::optional<http::response<http::empty_body>> interim_;
  std::optional<http::response<http::empty_body>> streamHeader_;
  std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
  ArchiveBody archive_;         // archive bodies
  std::uint64_t requests_ = 0;  // requests begun on this connection, for late handlers

  // The request in hand.
  Endpoint endpoint_ = Endpoint::kOther;
  Target target_;
  Mode mode_ = Mode::kRaw;
  unsigned version_ = 11;
  bool head_ = false;
  bool plain_ = false;
  bool hasName_ = false;
  std::string name_;
  bool idle_ = true;
  bool lingering_ = false;  // the answer is out; what the client still sends is dropped
  bool stopRequested_ = false;
  bool closeAfter_ = false;
  bool unread_ = false;  // the request's body was not read in whole
  bool streaming_ = false;
  std::string allow_;
  bool policy_ = false;  // the answer is the page: with its Content-Security-Policy
  int status_ = 0;
  std::string requestLine_;
  Clock::time_point started_;
  Clock::time_point bodyDeadline_;
  Clock::time_point lingerUntil_;
  std::uint64_t received_ = 0;
  std::uint64_t headerBytes_ = 0;  // of the header section in hand, received so far
  std::uint64_t progress_ = 0;
  std::uint64_t lingered_ = 0;
  std::string lines_;    // lines of a streamed answer ready to be sent
  std::string sending_;  // the chunk being written
};

// Lets the process hold the connections it is allowed, when the soft limit on descriptors is
// lower than that and the hard one allows it.
void RaiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections + kMaxRejecting + 64);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A connection's client address as the per-client count knows it; empty when it has none.
std::string ClientKey(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::string();
  const net::ip::address address = peer.address();
  const auto bytes = address.is_v4()
                         ? net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes()
                         : address.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections are handed to the `loops` in turn: each loop is run by one thread, so that a
  // connection's handlers run on one thread, without a strand or a lock between them.
  Listener(std::vector<net::io_context*> loops, tcp::acceptor acceptor,
           std::shared_ptr<Shared> shared)
      : loops_(std::move(loops)),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        shared_(std::move(shared)) {}

  // A loop that has no thread to run it: no more connections go to it. Before Accept only.
  void DropLoop(net::io_context* loop) {
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
  }

  void Accept() {
    net::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(loop,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
        if (!waited) self->Accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    shared_->metrics.connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
    const auto open = shared_->metrics.connectionsOpen.load();
    // Counted against its address first: a connection past either limit is answered 503 (it
    // still counts, until it closes, as any connection of that address does).
    std::string client = ClientKey(socket);
    bool overClient = false;
    if (!client.empty()) {
      std::lock_guard<std::mutex> lock(shared_->clientsMutex);
      std::size_t& count = shared_->clients[client];
      overClient = count >= shared_->options.maxClientConnections;
      ++count;
    }
    if (overClient || open >= static_cast<std::int64_t>(shared_->options.maxConnections)) {
      if (shared_->rejecting.load() < kMaxRejecting) {
        StartOnItsLoop(std::make_shared<Session<tcp>>(std::move(socket), shared_, true,
                                                      std::move(client), overClient));
      } else {
        // Closed here, unanswered.
        ReleaseClient(*shared_, client);
      }
    } else {
      StartOnItsLoop(
          std::make_shared<Session<tcp>>(std::move(socket), shared_, false, std::move(client)));
    }
    Accept();
  }

  static void StartOnItsLoop(std::shared_ptr<Session<tcp>> session) {
    auto executor = session->Executor();
    net::post(executor, [session = std::move(session)] { session->Start(); });
  }

  std::vector<net::io_context*> loops_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

// Asks every session to stop; `force` closes the busy ones too. Answers how many there were.
std::size_t StopSessions(Shared& shared, bool force) {
  shared.stopping.store(true);
  std::vector<std::function<void(bool)>> stoppers;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (auto& entry : shared.stoppers) stoppers.push_back(entry.second);
  }
  for (auto& stop : stoppers) stop(force);
  return stoppers.size();
}

// After a stop, the requests in flight have the read timeout to end (as each phase of a request
// has): past it the connections still open are closed, whatever they do, their scans cancelled.
void WatchDrain(std::shared_ptr<net::steady_timer> timer, std::shared_ptr<Shared> shared,
                Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->stoppers.empty()) return;
  }
  if (Clock::now() >= deadline) {
    StopSessions(*shared, true);
    return;
  }
  timer->expires_after(std::chrono::milliseconds(50));
  timer->async_wait([timer, shared, deadline](beast::error_code ec) {
    if (!ec) WatchDrain(timer, shared, deadline);
  });
}

// The longest a stopped service waits for its archive scans' threads to end once every
// connection is closed: each was cancelled, and stops at its next block.
constexpr auto kScanEndWait = std::chrono::seconds(5);

}  // namespace

int RunService(const ServiceOptions& options) {
  const std::shared_ptr<Shared> shared = MakeShared(options);
  unsigned threads = options.threads;
  if (threads == 0)
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultMaxThreads);
  // One loop per thread; the first also accepts, and takes the signals.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::io_context*> targets;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    targets.push_back(loops.back().get());
  }
  net::io_context& io = *loops.front();

  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(options.address, ec);
  if (ec) {
    std::fprintf(stderr, "formatprobe: cannot listen on %s: not an IP address\n",
                 options.address.c_str());
    return 1;
  }
  const tcp::endpoint where(address, options.port);
  const std::string shown = (address.is_v6() ? "[" + options.address + "]" : options.address) +
                            ":" + std::to_string(options.port);
  tcp::acceptor acceptor(io);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "formatprobe: cannot listen on %s: %s\n", shown.c_str(),
                 ec.message().c_str());
    return 1;
  }
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  RaiseDescriptorLimit(options.maxConnections);

  auto listener = std::make_shared<Listener>(targets, std::move(acceptor), shared);
  net::signal_set signals(io, SIGINT, SIGTERM);
  // The stop function handed to the host may be called from any thread, and after the
  // service has ended: it posts only while the io_context lives, under the control's lock.
  struct StopControl {
    std::mutex mutex;
    bool running = true;
    bool stopped = false;
  };
  const auto control = std::make_shared<StopControl>();
  const auto stopNow = [&] {
    if (control->stopped) return;
    control->stopped = true;
    net::post(io, [&] {
      listener->Stop();
      signals.cancel();
      StopSessions(*shared, false);
      WatchDrain(std::make_shared<net::steady_timer>(io), shared,
                 Clock::now() + shared->options.readTimeout);
    });
  };
  signals.async_wait([&](beast::error_code waited, int) {
    if (waited) return;
    std::lock_guard<std::mutex> lock(control->mutex);
    stopNow();
  });
  const std::function<void()> stop = [control, &stopNow] {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (control->running) stopNow();
  };

  if (!options.portFile.empty()) {
    const std::string temporary = options.portFile + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
      std::fprintf(file, "%u\n", static_cast<unsigned>(port));
      std::fclose(file);
      std::rename(temporary.c_str(), options.portFile.c_str());
    }
  }
  if (options.accessLog) {
    const std::string bound = (address.is_v6() ? "[" + options.address + "]" : options.address) +
                              ":" + std::to_string(port);
    WriteLine("formatprobe: listening on " + bound + "\n");
  }
  if (options.onListening) {
    net::post(io, [&] { options.onListening(port, stop); });
  }

  // The other loops run until the first has ended (the service stopped and drained), and then
  // until their own connections have.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> held;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    held.push_back(net::make_work_guard(*loops[i]));
    try {
      workers.emplace_back([loop = loops[i].get()] { loop->run(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked: the connections go to the loops that have one.
      held.pop_back();
      listener->DropLoop(loops[i].get());
    }
  }
  listener->Accept();
  io.run();
  held.clear();
  for (auto& worker : workers) worker.join();
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->scansEnded.wait_for(lock, kScanEndWait, [&] { return shared->scans == 0; });
  }
  std::lock_guard<std::mutex> lock(control->mutex);
  control->running = false;
  return 0;
}

std::string ServeBytesInProcess(const ServiceOptions& options, const char* input,
                                std::size_t size) {
  using local = net::local::stream_protocol;
  net::io_context io(1);
  local::socket server(io);
  local::socket client(io);
  net::local::connect_pair(server, client);
  const std::shared_ptr<Shared> shared = MakeShared(options);
  std::make_shared<Session<local>>(std::move(server), shared, false)->Start();
  // The client sends everything, closes its side and reads the answers until the end.
  std::string answer;
  char piece[4096];
  std::function<void()> read = [&] {
    client.async_read_some(net::buffer(piece), [&](beast::error_code ec, std::size_t bytes) {
      answer.append(piece, bytes);
      if (!ec) read();
    });
  };
  net::async_write(client, net::buffer(input, size), [&](beast::error_code, std::size_t) {
    beast::error_code ec;
    client.shutdown(net::socket_base::shutdown_send, ec);
  });
  read();
  io.run();
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->scansEnded.wait_for(lock, kScanEndWait, [&] { return shared->scans == 0; });
  return answer;
}

}  // namespace formatprobe_service
