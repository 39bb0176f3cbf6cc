// An answer streamed as its lines come: its header once, then each batch of lines as one
// chunk, then the last chunk. An HTTP/1.0 client gets the lines as they are, and the answer
// ends when the connection closes (the session closes it).
#ifndef FORMATPROBE_SERVICE_STREAMED_ANSWER_H
#define FORMATPROBE_SERVICE_STREAMED_ANSWER_H

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace formatprobe_service {

template <class Stream>
class StreamedAnswer {
 public:
  using Done = std::function<void(boost::beast::error_code)>;

  // Each write must be taken within `timeout`.
  StreamedAnswer(Stream& stream, std::chrono::milliseconds timeout)
      : stream_(stream), timeout_(timeout) {}

  bool Started() const { return header_.has_value(); }

  // Forgets the last request's answer.
  void Reset() {
    serializer_.reset();
    header_.reset();
  }

  // Starts an answer of 200 with the given type: its header goes out with the first lines.
  void Begin(const char* server, const char* type, unsigned version, bool keepAlive) {
    header_.emplace(boost::beast::http::status::ok, version);
    header_->set(boost::beast::http::field::server, server);
    header_->set(boost::beast::http::field::content_type, type);
    if (version == 11) header_->chunked(true);
    header_->keep_alive(keepAlive);
    serializer_.emplace(*header_);
    headerSent_ = false;
  }

  // Sends `lines` (emptied) as one chunk, after the header if it is not out yet; then `done`.
  // The caller keeps this object and `lines` alive until `done`.
  // `lines` outlives the write: what is added to it while the header goes out goes with them.
  void Send(std::string& lines, Done done) {
    if (!headerSent_) {
      headerSent_ = true;
      stream_.expires_after(timeout_);
      return boost::beast::http::async_write_header(
          stream_, *serializer_,
          [this, &lines, done = std::move(done)](boost::beast::error_code ec, std::size_t) mutable {
            if (ec) return done(ec);
            WriteChunk(lines, std::move(done));
          });
    }
    WriteChunk(lines, std::move(done));
  }

  // Ends the answer: the last chunk of a chunked one; nothing for HTTP/1.0.
  void End(Done done) {
    if (header_->version() != 11) return done({});
    stream_.expires_after(timeout_);
    boost::asio::async_write(
        stream_, boost::beast::http::make_chunk_last(),
        [done = std::move(done)](boost::beast::error_code ec, std::size_t) { done(ec); });
  }

 private:
  void WriteChunk(std::string& lines, Done done) {
    sending_.swap(lines);
    lines.clear();
    auto written = [done = std::move(done)](boost::beast::error_code ec, std::size_t) { done(ec); };
    stream_.expires_after(timeout_);
    if (header_->version() == 11) {
      boost::asio::async_write(
          stream_, boost::beast::http::make_chunk(boost::asio::buffer(sending_)), written);
    } else {
      boost::asio::async_write(stream_, boost::asio::buffer(sending_), written);
    }
  }

  Stream& stream_;
  const std::chrono::milliseconds timeout_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> header_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
      serializer_;
  bool headerSent_ = false;
  std::string sending_;  // the chunk being written
};

}  // namespace formatprobe_service

#endif
