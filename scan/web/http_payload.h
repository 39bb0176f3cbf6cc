// The payload of an HTTP response as the server meant it, from the response as it came over the
// wire (a WARC response record's block, an ARC record's body): the status line and header
// fields are parsed, and the transfer coding (chunked) and content codings (gzip, x-gzip,
// deflate, zstd, br, stacked in any order) undone, as a stream, in a fixed amount of memory.
#ifndef FORMATPROBE_WEB_HTTP_PAYLOAD_H
#define FORMATPROBE_WEB_HTTP_PAYLOAD_H

#include <cstddef>
#include <memory>
#include <string>

#include "payload.h"

namespace web {

// The most an HTTP header block may hold, the status line and the trailer fields each included.
constexpr std::size_t kMaxHttpHeaderBlock = 1 << 20;
// The most codings a payload may be stacked in, transfer and content codings together.
constexpr std::size_t kMaxStackedCodings = 8;

struct HttpPayload {
  // The bytes began with an HTTP response's header block, which parsed. When they did not, they
  // were handed on as they are, and `error` says so; an empty block is no message and no fault.
  bool httpMessage = false;
  int httpStatus = 0;
  std::string contentType;      // the Content-Type field as declared; empty when there was none
  std::string contentEncoding;  // the codings as declared, the Content-Encoding fields joined
  std::string transferEncoding;
  unsigned long long payloadSize = 0;  // the decoded bytes handed to the sink
  // Why the payload handed on is not the whole payload the server meant (a truncated body, a
  // broken chunk line, a broken or truncated compressed stream, a coding this build cannot
  // undo); empty when it is. The first fault found; decoding stops there.
  std::string error;
  // The first oddity that left the payload whole: a raw deflate stream where a zlib-wrapped one
  // was declared (decoded all the same), a Content-Length that disagrees with the chunks, bytes
  // after the end of the message, a body cut short (see `truncated`), a response that holds
  // no body.
  std::string note;
  // The bytes ended before the body its header block announced did (fewer than its
  // Content-Length, a chunked body without its last chunk): what came of it was handed on and
  // decoded as far as it goes, and `note` says how much there was. A response whose header
  // block is all there is (no byte of its body) is not truncated: its payload is empty.
  bool truncated = false;
  // The codings' output passed the budget the decoder was given: decoding stopped once the
  // payload's first FORMATPROBE_MAX_HEAD_BYTES were handed on (what a probe reads first), and
  // `note` says so and why. The payload handed on is its start, not the whole.
  bool limited = false;
};

// Fed the bytes of one response in pieces of any size, hands the decoded payload to `sink` in
// large pieces; the same result whatever the pieces. `headRequest`: the response answers a
// HEAD request, so it carries no body whatever its header fields say. `budget` (may be null: no
// limit) counts what the content and transfer codings produce; a payload taken as it came is
// not counted, its bytes are the record's own.
class HttpPayloadDecoder {
 public:
  explicit HttpPayloadDecoder(PayloadSink sink, bool headRequest = false,
                              PayloadBudget* budget = nullptr);
  ~HttpPayloadDecoder();
  HttpPayloadDecoder(const HttpPayloadDecoder&) = delete;
  HttpPayloadDecoder& operator=(const HttpPayloadDecoder&) = delete;

  void Feed(const void* data, std::size_t count);
  // Also hands the entity body, its transfer coding undone and its content codings kept, to
  // `tap` as it is parsed (what a WARC payload digest is computed over). Set before the first
  // Feed.
  void SetEntityTap(PayloadSink tap);
  // The response's bytes ended (the record's block did): what was found. Called once.
  const HttpPayload& Finish();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The decoded payload of the whole response `data`, fed in pieces of `piece` bytes, kept as a
// probe reads it.
HttpPayload DecodeHttpPayload(const void* data, std::size_t size, fpcommon::HeadAndTail& payload,
                              std::size_t piece = 1 << 16, PayloadBudget* budget = nullptr);

}  // namespace web

#endif
