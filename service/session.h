// A connection of the service: a session reads each request's header with Beast (each wait
// for more of it with its own deadline), routes it (router.h), feeds its body to the handler
// of its mode (body_handler.h) or to an archive scan (archive_body.h), and writes the answer,
// whole or streamed (streamed_answer.h); then waits for the next request on the same
// connection, or lingers and closes. The request in hand is an Exchange (exchange.h). Its
// handlers run on one thread (its loop's), without a strand.
#ifndef FORMATPROBE_SERVICE_SESSION_H
#define FORMATPROBE_SERVICE_SESSION_H

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "access_log.h"
#include "archive_body.h"
#include "body_handler.h"
#include "exchange.h"
#include "fixed_answers.h"
#include "identify_answer.h"
#include "metrics.h"
#include "page.h"
#include "record_json.h"
#include "router.h"
#include "shared.h"
#include "streamed_answer.h"

namespace formatprobe_service {

// A body's deadline moves on each time this many more bytes of it have arrived.
inline constexpr std::uint64_t kBodyProgressBytes = 64 * 1024;
// The bytes a body is read in; with the header buffer and the kept bytes, what one busy
// connection holds.
inline constexpr std::size_t kScratchBytes = 16 * 1024;
// What a body is read from the socket in, at most; an idle connection gives it back.
inline constexpr std::size_t kBodyReadBytes = 32 * 1024;
// After an answer that closes the connection, what is still read (and dropped) of a request
// that was not read in whole, so that the answer is not lost to a reset.
inline constexpr auto kLingerTime = std::chrono::seconds(2);
inline constexpr std::uint64_t kLingerBytes = 1 << 20;
// A header section gets this long, then must keep coming at this many bytes a second at least
// (and end within the read timeout): a request sent at once is never near it.
inline constexpr auto kHeaderGrace = std::chrono::seconds(1);
inline constexpr std::uint64_t kHeaderMinRate = 256;
template <class Protocol>
std::string PeerOf(const typename Protocol::socket& socket) {
  if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
    boost::beast::error_code ec;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return "-";
    return peer.address().to_string() + ":" + std::to_string(peer.port());
  } else {
    return "local";
  }
}

template <class Protocol>
class Session : public std::enable_shared_from_this<Session<Protocol>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Stream = boost::beast::basic_stream<Protocol>;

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
      exchange_.started = Clock::now();
      exchange_.endpoint = Endpoint::kOther;
      exchange_.closeAfter = true;
      exchange_.unread = true;
      Respond(boost::beast::http::status::service_unavailable, RejectedBody(overClient_), kJsonType,
              11);
      return;
    }
    {
      std::weak_ptr<Session> weak = this->shared_from_this();
      auto executor = stream_.get_executor();
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->stoppers[this] = [weak, executor](bool force) {
        boost::asio::post(executor, [weak, force] {
          if (auto self = weak.lock()) self->Stop(force);
        });
      };
    }
    boost::asio::dispatch(stream_.get_executor(), boost::beast::bind_front_handler(
                                                      &Session::DoIdle, this->shared_from_this()));
  }

 private:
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
    stream_.async_read_some(buffer_.prepare(room), boost::beast::bind_front_handler(
                                                       &Session::OnIdle, this->shared_from_this()));
  }

  void OnIdle(boost::beast::error_code ec, std::size_t bytes) {
    buffer_.commit(bytes);
    if (ec) return Close();
    StartRequest();
  }

  void StartRequest() {
    ++requests_;
    idle_ = false;
    exchange_ = Exchange{};
    body_ = nullptr;
    exchange_.started = Clock::now();
    answer_.Reset();
    lines_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    // The service limits bodies itself. (Beast 1.74 compares a length with boost::none as
    // larger than it, so "no limit" is the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    exchange_.headerBytes = buffer_.size();
    ParseHeader();
  }

  // The header section is read piece by piece, so that each wait for more of it has its own
  // deadline: the whole section within the read timeout, and its bytes at the minimum rate
  // (kHeaderGrace, then kHeaderMinRate bytes a second), so that a client that trickles a
  // header cannot hold a connection for the whole read timeout.
  void ParseHeader() {
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec || parser_->is_header_done()) return OnHeader(ec, 0);
      if (used == 0) break;
    }
    if (buffer_.size() >= buffer_.max_size())
      return OnHeader(boost::beast::http::error::header_limit, 0);
    const auto rate = exchange_.started + kHeaderGrace +
                      std::chrono::milliseconds(exchange_.headerBytes * 1000 / kHeaderMinRate);
    stream_.expires_at(std::min(exchange_.started + options_.readTimeout, rate));
    const std::size_t room = std::min<std::size_t>(buffer_.max_size() - buffer_.size(), 4096);
    stream_.async_read_some(
        buffer_.prepare(room),
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
          self->buffer_.commit(bytes);
          self->exchange_.headerBytes += bytes;
          if (ec == boost::asio::error::eof) {
            self->parser_->put_eof(ec);
            if (!ec) ec = boost::beast::http::error::partial_message;
          }
          if (ec) return self->OnHeader(ec, 0);
          self->ParseHeader();
        });
  }

  void OnHeader(boost::beast::error_code ec, std::size_t) {
    if (ec) {
      exchange_.closeAfter = true;
      exchange_.unread = true;
      exchange_.requestLine = "-";
      const BodyFault fault = HeaderReadFault(ec, options_.maxHeaderBytes);
      if (fault.status != 0) return Fail(fault);
      return Close();
    }
    auto& request = parser_->get();
    exchange_.version = request.version();
    exchange_.head = request.method() == boost::beast::http::verb::head;
    exchange_.requestLine =
        RequestLineOf(request.method_string(), request.target(), exchange_.version);
    const auto length = parser_->content_length();
    Route route =
        RouteRequest(request, parser_->chunked(),
                     length ? std::optional<std::uint64_t>(*length) : std::nullopt, options_);
    exchange_.endpoint = route.endpoint;
    exchange_.closeAfter = route.close;
    exchange_.unread = route.unread;
    if (route.status != 0) {
      if (route.allow != nullptr) exchange_.allow = route.allow;
      return Fail(route.status, route.problem);
    }
    if (exchange_.endpoint == Endpoint::kIdentify) return StartIdentify(std::move(route));
    FixedAnswer answer = FixedAnswerOf(exchange_.endpoint, *shared_);
    exchange_.policy = answer.policy;
    Respond(boost::beast::http::status::ok, std::move(answer.body), answer.type, exchange_.version);
  }

  // Carries out a routed /identify: the body is read in its mode.
  void StartIdentify(Route route) {
    exchange_.target = std::move(route.target);
    exchange_.hasName = route.hasName;
    exchange_.name = std::move(route.name);
    exchange_.plain = route.plain;
    const AnswerForm form{exchange_.plain, exchange_.target.hashes};
    BodyFault fault;
    body_ = BodyHandlerFor(route, bodies_);
    if (body_ != nullptr) {
      fault = body_->Start(route, form, *shared_, lines_);
    } else if (!StartArchiveScan()) {
      fault = {500, "the archive scan could not be started"};
    }
    if (fault.status != 0) return Fail(fault);
    exchange_.bodyDeadline = Clock::now() + options_.readTimeout;
    exchange_.progress = 0;
    if (route.expectContinue && !parser_->is_done()) {
      interim_.emplace(boost::beast::http::status::continue_, exchange_.version);
      stream_.expires_after(options_.readTimeout);
      return boost::beast::http::async_write(
          stream_, *interim_,
          [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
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
    stream_.expires_at(exchange_.bodyDeadline);
    boost::beast::http::async_read_some(
        stream_, buffer_, *parser_,
        boost::beast::bind_front_handler(&Session::OnBody, this->shared_from_this()));
  }

  void OnBody(boost::beast::error_code ec, std::size_t) {
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    const std::size_t got = kScratchBytes - parser_->get().body().size;
    if (got != 0) {
      exchange_.received += got;
      shared_->metrics.Mine().bodyBytes.fetch_add(got, std::memory_order_relaxed);
      exchange_.progress += got;
      if (exchange_.progress >= kBodyProgressBytes) {
        exchange_.progress = 0;
        exchange_.bodyDeadline = Clock::now() + options_.readTimeout;
      }
      if (exchange_.received > options_.maxBodyBytes) {
        return Fail(413,
                    "the body is larger than " + std::to_string(options_.maxBodyBytes) + " bytes");
      }
      if (body_ == nullptr) {
        if (archive_.Write(scratch_.get(), got,
                           [self = this->shared_from_this(), ec] { self->AfterBody(ec); })) {
          return;
        }
      } else if (!body_->Feed(scratch_.get(), got)) {
        return Fail(body_->Fault());
      }
    }
    AfterBody(ec);
  }

  // What follows a piece of the body once it is handed on: the body's end or fault, or the
  // next piece.
  void AfterBody(boost::beast::error_code ec) {
    if (ec) {
      const BodyFault fault = BodyReadFault(ec);
      if (fault.status != 0) return Fail(fault);
      return Close();
    }
    if (parser_->is_done()) return FinishBody();
    if (!lines_.empty()) {
      return SendLines([self = this->shared_from_this()] { self->ReadBody(); });
    }
    ReadBody();
  }

  // ?archives=1: the scan's thread, reading the other end of a socket pair. The session
  // lives while its scan does: the scan's notice of lines ready holds it.
  bool StartArchiveScan() {
    return archive_.Start(stream_.get_executor(), shared_, exchange_.hasName, exchange_.name,
                          AnswerForm{exchange_.plain, exchange_.target.hashes},
                          [self = this->shared_from_this()] { self->FlushArchive(); });
  }

  // The body is read and the answer waits for the scan: a client that closes its connection
  // meanwhile has given up, and its scan is stopped. (A pipelined request's bytes end the
  // watch: that client is still there.)
  void WatchPeer() {
    if constexpr (std::is_same_v<Protocol, boost::asio::ip::tcp>) {
      stream_.socket().async_wait(
          boost::asio::ip::tcp::socket::wait_read,
          [self = this->shared_from_this(), request = requests_](boost::beast::error_code ec) {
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
        exchange_.closeAfter = true;
        lines_ += ErrorJson(500, "the archive scan gave no record for " +
                                     std::to_string(options_.readTimeout.count()) + " ms: stopped");
      }
      EndStream();
    }
  }

  void FinishBody() {
    exchange_.unread = false;
    if (body_ == nullptr) {
      archive_.CloseInput();
      archive_.ending = true;
      archive_.ArmTimer(this->shared_from_this());
      WatchPeer();
      return FlushArchive();
    }
    const BodyFault fault = body_->Finish(*shared_, exchange_.hasName, exchange_.name);
    if (fault.status != 0) return Fail(fault);
    if (answer_.Started()) return EndStream();
    Respond(boost::beast::http::status::ok, std::move(lines_), body_->Type(exchange_.plain),
            exchange_.version);
  }

  // An answer given before the request's body was read in whole closes the connection.
  bool KeepAlive() const {
    return !exchange_.closeAfter && !exchange_.unread && !Stopping() && parser_ &&
           parser_->get().keep_alive() && exchange_.version == 11;
  }

  // An error answer with its JSON body. Once a streamed answer has begun, its status can no
  // longer change: the error is its last line, and the connection closes.
  void Fail(const BodyFault& fault) { Fail(fault.status, fault.message); }

  void Fail(int status, const std::string& message) {
    if (archive_.Active()) {
      // The scan stops; its lines sent so far stand, and the error ends the answer.
      archive_.End();
      if (answer_.Started()) {
        exchange_.closeAfter = true;
        exchange_.status = status;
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
    if (answer_.Started()) {
      exchange_.closeAfter = true;
      exchange_.status = status;
      lines_ += ErrorJson(status, message);
      return EndStream();
    }
    Respond(static_cast<boost::beast::http::status>(status), ErrorJson(status, message), kJsonType,
            exchange_.version);
  }

  void Respond(boost::beast::http::status status, std::string body, const char* type,
               unsigned version) {
    auto response = std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
        status, version);
    response->set(boost::beast::http::field::server, kServerName);
    response->set(boost::beast::http::field::content_type, type);
    if (!exchange_.allow.empty()) response->set(boost::beast::http::field::allow, exchange_.allow);
    exchange_.allow.clear();
    if (exchange_.policy) response->set("Content-Security-Policy", kPagePolicy);
    exchange_.policy = false;
    if (status == boost::beast::http::status::service_unavailable)
      response->set(boost::beast::http::field::retry_after, "1");
    response->keep_alive(KeepAlive());
    response->content_length(body.size());
    if (!exchange_.head) response->body() = std::move(body);
    exchange_.status = static_cast<int>(status);
    stream_.expires_after(options_.readTimeout);
    boost::beast::http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response](boost::beast::error_code ec, std::size_t) {
          self->Answered(ec, response->keep_alive());
        });
  }

  // The answer is written (or could not be): counted and logged; then the next request, or
  // the end of the connection.
  void Answered(boost::beast::error_code ec, bool keepAlive) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - exchange_.started)
            .count();
    CountRequest(shared_->metrics, exchange_.endpoint, exchange_.status,
                 static_cast<std::uint64_t>(nanoseconds));
    if (reject_) shared_->metrics.connectionsRejected.fetch_add(1, std::memory_order_relaxed);
    if (options_.accessLog) {
      WriteLine(AccessLogLine(
          {peer_, exchange_.requestLine, exchange_.status, exchange_.received, nanoseconds}));
    }
    if (ec) return Close();
    if (!keepAlive) return Linger();
    parser_.reset();
    DoIdle();
  }

  // Sends the lines ready so far as a chunk of the streamed answer, its header first.
  void SendLines(std::function<void()> then) {
    if (!answer_.Started()) {
      exchange_.status = 200;
      // HTTP/1.0 has no chunks: the answer ends when the connection closes.
      if (exchange_.version != 11) exchange_.closeAfter = true;
      // Kept alive if the body ends as it should; a fault after this closes the connection.
      answer_.Begin(kServerName, exchange_.plain ? kPlainType : kLinesType, exchange_.version,
                    !exchange_.closeAfter && !Stopping() && parser_->get().keep_alive());
    }
    answer_.Send(lines_, [self = this->shared_from_this(), then](boost::beast::error_code ec) {
      if (ec) return self->Close();
      then();
    });
  }

  // The streamed answer's last lines and its end.
  void EndStream() {
    const bool keepAlive = KeepAlive() && !exchange_.closeAfter;
    auto last = [self = this->shared_from_this(), keepAlive] {
      if (self->exchange_.version != 11) return self->Answered({}, false);
      self->answer_.End(
          [self, keepAlive](boost::beast::error_code ec) { self->Answered(ec, keepAlive); });
    };
    if (lines_.empty()) return last();
    SendLines(last);
  }

  // Closes after an answer: what the client still sends is read for a little while, so that
  // the answer reaches it rather than a reset.
  void Linger() {
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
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
        [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
          self->lingered_ += bytes;
          if (ec || self->lingered_ > kLingerBytes) return self->Close();
          self->LingerRead();
        });
  }

  void Close() {
    archive_.End();
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    stream_.close();
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  const ServiceOptions& options_;
  boost::beast::flat_buffer buffer_;
  const bool reject_;
  const std::string client_;
  const bool overClient_;  // rejected: past the connections of its client address
  std::string peer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::unique_ptr<char[]> scratch_;  // allocated at the first body
  BodyHandlers bodies_;              // raw, head-and-tail and multipart bodies
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> interim_;
  StreamedAnswer<Stream> answer_{stream_, options_.readTimeout};  // a streamed answer
  ArchiveBody archive_;                                           // archive bodies
  std::uint64_t requests_ = 0;  // requests begun on this connection, for late handlers

  Exchange exchange_;            // the request in hand
  BodyHandler* body_ = nullptr;  // its body's handler in bodies_; null for an archive body
  bool idle_ = true;
  bool lingering_ = false;  // the answer is out; what the client still sends is dropped
  bool stopRequested_ = false;
  Clock::time_point lingerUntil_;
  std::uint64_t lingered_ = 0;
  std::string lines_;  // lines of a streamed answer ready to be sent
};

}  // namespace formatprobe_service

#endif
