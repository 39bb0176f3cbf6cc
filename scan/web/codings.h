// The content and transfer codings a web server applies to a payload, undone as a stream: each
// decoding takes the coded bytes in pieces of any size and hands the decoded bytes on in large
// pieces, in a fixed amount of memory.
#ifndef FORMATPROBE_WEB_CODINGS_H
#define FORMATPROBE_WEB_CODINGS_H

#include <cstddef>
#include <memory>
#include <string>

#include "payload.h"

namespace web {

class Decoding {
 public:
  virtual ~Decoding() = default;
  // Decodes the next `count` coded bytes, handing what they decode to on to `out`. False once
  // the stream is broken, with the reason in Error(); nothing more is decoded after that.
  virtual bool Write(const unsigned char* data, std::size_t count, const PayloadSink& out) = 0;
  // The coded stream ended: false when it was cut short (the reason in Error()).
  virtual bool Finish(const PayloadSink& out) = 0;
  // The coded stream was cut short where it stands: hands on what the bytes written decode
  // to and the library still holds, so that what is handed on does not depend on how the
  // bytes came.
  virtual void Drain(const PayloadSink& out) { (void)out; }

  const std::string& Error() const { return error_; }
  // Something odd that left the decoded stream whole (bytes after its end, a raw deflate
  // stream sent as zlib-wrapped): empty when there was none.
  const std::string& Note() const { return note_; }

  // Once `*halted` is true, Write hands nothing more on and returns at once, however much of
  // its input is left: what takes the pieces wants no more (a payload past its limits).
  void HaltWhen(const bool* halted) { halted_ = halted; }

 protected:
  bool Halted() const { return halted_ != nullptr && *halted_; }
  const bool* halted_ = nullptr;
  std::string error_;
  std::string note_;
};

// The decoding of the coding named `coding` (a token of Content-Encoding or Transfer-Encoding,
// compared without case): gzip, x-gzip, deflate (zlib-wrapped or raw, told apart by its first
// bytes), zstd, br, and identity. Null for a coding this build cannot undo, with the reason in
// `why` (an unknown coding; br in a build without brotli).
std::unique_ptr<Decoding> MakeDecoding(const std::string& coding, std::string& why);

// The size of the pieces the decodings hand on: large, so that the libraries run at their own
// speed and whatever takes the pieces is called seldom.
constexpr std::size_t kDecodedPiece = 128 * 1024;

}  // namespace web

#endif
