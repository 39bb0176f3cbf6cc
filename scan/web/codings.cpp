/*
 * Undoes gzip, deflate, zstd, brotli and identity codings as streams. MakeDecoding picks a decoder
 * by the coding's name, and the caller then gives it the coded bytes through Write and ends with
 * Finish. The compressed formats decode into one buffer of kDecodedPiece bytes, reused for each
 * piece, so a sink must finish with a piece before it returns. A fault is kept in error_ and makes
 * later Write and Finish calls answer false, while an oddity that spoils nothing goes to note_.
 * Being halted by the sink is no fault, so those decoders' Write then answers true with the rest
 * of its input dropped.
 */
#include "codings.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#if FORMATPROBE_WEB_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include "ascii.h"

namespace web {

namespace {

// The largest window a zstd payload may ask for: 8 MiB, what HTTP's zstd coding lets a
// decoder insist on, which bounds the decoder's memory.
constexpr int kZstdWindowLogMax = 23;

// Passes the caller's own bytes on without a copy, so the pieces are as large as the caller's, not
// kDecodedPiece. The coding marks no end of its own, so Finish has no truncation to find.
class Identity : public Decoding {
 public:
  bool Write(const unsigned char* data, std::size_t count, const PayloadSink& out) override {
    if (count > 0) out(data, count);
    return true;
  }
  bool Finish(const PayloadSink&) override { return true; }
};

// gzip (one member after another, as gzip(1) writes them when appending) and deflate.
class Inflate : public Decoding {
 public:
  enum class Kind { kGzip, kDeflate };
  explicit Inflate(Kind kind) : kind_(kind), out_(new unsigned char[kDecodedPiece]) {}
  // stream_ stays uninitialised until Start succeeds, so started_ decides whether zlib has
  // anything to free.
  ~Inflate() override {
    if (started_) inflateEnd(&stream_);
  }

  bool Write(const unsigned char* data, std::size_t count, const PayloadSink& out) override {
    if (!error_.empty()) return false;
    if (ended_) return Trailing(count);
    if (!started_) {
      if (kind_ == Kind::kDeflate) {
        // A zlib header is two bytes: the method 8 in the low nibble, and a check that makes
        // them a multiple of 31. Anything else is taken as a raw deflate stream.
        const std::size_t take = std::min(count, sizeof first_ - firstLength_);
        // The two header bytes may come in separate calls. If the first Write brings one byte, it
        // is kept here and the answer is true; the next Write adds the second, and only then is
        // the format chosen.
        std::memcpy(first_ + firstLength_, data, take);
        firstLength_ += take;
        data += take;
        count -= take;
        if (firstLength_ < sizeof first_) return true;
        // For example, 0x78 0x9c is a zlib header: the low nibble is 8, the high one 7, and 0x789c
        // is 30876, or 31 * 996. 0x03 0x00 has the low nibble 3 and is read as raw deflate.
        const bool zlib = (first_[0] & 0x0f) == 8 && (first_[0] >> 4) <= 7 &&
                          ((first_[0] << 8) | first_[1]) % 31 == 0;
        if (!zlib) note_ = "the deflate coding holds a raw deflate stream, not a zlib-wrapped one";
        // To zlib, 15 means a zlib wrapper with a window of up to 32 KiB, and a negative value
        // means raw deflate with no header or checksum.
        if (!Start(zlib ? 15 : -15)) return false;
        // The bytes held back belong to the stream in either form, so they must go in before the
        // rest of this piece.
        if (!Inflated(first_, firstLength_, out)) return false;
        return count == 0 || Inflated(data, count, out);
      }
      // Adding 16 makes zlib expect a gzip wrapper and check each member's CRC and length.
      if (!Start(15 + 16)) return false;
    }
    return Inflated(data, count, out);
  }

  bool Finish(const PayloadSink& out) override {
    if (!error_.empty()) return false;
    if (!started_ && firstLength_ > 0) {
      // A deflate payload of one byte can be no whole stream.
      error_ = "a truncated deflate stream";
      return false;
    }
    // An end between gzip members is a clean one, and so is a payload of no bytes at all, where
    // nothing was started.
    if (started_ && !ended_ && !betweenMembers_) {
      error_ = kind_ == Kind::kGzip ? "a truncated gzip stream" : "a truncated deflate stream";
      return false;
    }
    (void)out;
    return true;
  }

 private:
  bool Start(int windowBits) {
    std::memset(&stream_, 0, sizeof stream_);
    if (inflateInit2(&stream_, windowBits) != Z_OK) {
      error_ = "zlib could not start";
      return false;
    }
    started_ = true;
    return true;
  }

  bool Inflated(const unsigned char* data, std::size_t count, const PayloadSink& out) {
    while (count > 0) {
      if (betweenMembers_) {
        // After a gzip member: another member, or bytes that end the stream.
        if (data[0] != 0x1f) {
          ended_ = true;
          return Trailing(count);
        }
        inflateReset(&stream_);
        betweenMembers_ = false;
      }
      // zlib counts in 32 bits: large pieces go in steps.
      const std::size_t step = std::min<std::size_t>(count, 1u << 30);
      // zlib declares next_in without const, but inflate does not write to its input.
      stream_.next_in = const_cast<unsigned char*>(data);
      stream_.avail_in = static_cast<uInt>(step);
      int status;
      // Runs on while input is left or the output was filled, since a full buffer may mean zlib
      // holds more. If it was filled exactly and nothing is left, the extra call makes no progress
      // and gives Z_BUF_ERROR, which ends the loop without a fault.
      do {
        stream_.next_out = out_.get();
        stream_.avail_out = static_cast<uInt>(kDecodedPiece);
        status = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t produced = kDecodedPiece - stream_.avail_out;
        if (produced > 0) out(out_.get(), produced);
        if (Halted()) return true;
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && stream_.avail_in == 0) break;  // all input taken
        // This also catches Z_NEED_DICT: a zlib stream that asks for a preset dictionary is
        // reported as broken.
        if (status != Z_OK) return Failed(status);
      } while (stream_.avail_in > 0 || stream_.avail_out == 0);
      // If a member ends 400 bytes into a piece of 1000, avail_in is 600 and used is 400. The
      // outer loop then looks at the remaining 600 as a new member or trailing bytes.
      const std::size_t used = step - stream_.avail_in;
      data += used;
      count -= used;
      if (status == Z_STREAM_END) {
        if (kind_ == Kind::kGzip) {
          betweenMembers_ = true;
        } else {
          ended_ = true;
          return Trailing(count);
        }
      }
    }
    return true;
  }

  bool Failed(int status) {
    const std::string message = stream_.msg != nullptr ? stream_.msg : zError(status);
    const char* name = kind_ == Kind::kGzip ? "gzip" : "deflate";
    // zlib gives the same Z_DATA_ERROR for a bad checksum, a bad length and corrupt data, so only
    // the message text tells them apart.
    if (message == "incorrect data check") {
      error_ = kind_ == Kind::kGzip ? "a gzip CRC mismatch" : "a deflate Adler-32 mismatch";
    } else if (message == "incorrect length check") {
      error_ = "a gzip length mismatch";
    } else {
      error_ = std::string("a broken ") + name + " stream: " + message;
    }
    return false;
  }

  bool Trailing(std::size_t count) {
    // The first note stays: a raw deflate stream with bytes after it keeps the note about being
    // raw.
    if (count > 0 && note_.empty()) {
      note_ = kind_ == Kind::kGzip ? "bytes after the end of the gzip stream"
                                   : "bytes after the end of the deflate stream";
    }
    return true;
  }

  Kind kind_;
  std::unique_ptr<unsigned char[]> out_;
  z_stream stream_;
  bool started_ = false;
  bool ended_ = false;
  // Set when a gzip member has ended and the byte that decides what follows has not been seen; it
  // lasts from one Write to the next.
  bool betweenMembers_ = false;
  unsigned char first_[2];
  std::size_t firstLength_ = 0;
};

// Frames may follow one another. Bytes after a finished frame are read as the start of another, so
// stray ones there give an error, not a note as with gzip and brotli.
class Zstd : public Decoding {
 public:
  Zstd() : context_(ZSTD_createDCtx()), out_(new unsigned char[kDecodedPiece]) {
    if (context_ != nullptr)
      ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~Zstd() override { ZSTD_freeDCtx(context_); }

  bool Write(const unsigned char* data, std::size_t count, const PayloadSink& out) override {
    if (!error_.empty()) return false;
    if (context_ == nullptr) {
      error_ = "zstd could not start";
      return false;
    }
    ZSTD_inBuffer in{data, count, 0};
    while (in.pos < in.size) {
      ZSTD_outBuffer piece{out_.get(), kDecodedPiece, 0};
      const std::size_t status = ZSTD_decompressStream(context_, &piece, &in);
      if (ZSTD_isError(status)) {
        const ZSTD_ErrorCode code = ZSTD_getErrorCode(status);
        error_ = code == ZSTD_error_frameParameter_windowTooLarge
                     ? "a zstd stream whose window is larger than 8 MiB"
                     : std::string("a broken zstd stream: ") + ZSTD_getErrorName(status);
        return false;
      }
      if (piece.pos > 0) out(out_.get(), piece.pos);
      if (Halted()) return true;
      inFrame_ = status != 0;
      // Output held back in the decoder comes out before more input goes in.
      while (piece.pos == piece.size) {
        piece.pos = 0;
        const std::size_t more = ZSTD_decompressStream(context_, &piece, &in);
        if (ZSTD_isError(more)) {
          error_ = std::string("a broken zstd stream: ") + ZSTD_getErrorName(more);
          return false;
        }
        if (piece.pos > 0) out(out_.get(), piece.pos);
        if (Halted()) return true;
        inFrame_ = more != 0;
      }
    }
    return true;
  }

  void Drain(const PayloadSink& out) override {
    if (context_ == nullptr || !error_.empty()) return;
    ZSTD_inBuffer none{nullptr, 0, 0};
    // With no input to give, each call can only bring out held output. A piece left partly empty
    // shows that nothing more is waiting.
    for (;;) {
      ZSTD_outBuffer piece{out_.get(), kDecodedPiece, 0};
      const std::size_t status = ZSTD_decompressStream(context_, &piece, &none);
      if (ZSTD_isError(status)) return;
      if (piece.pos > 0) out(out_.get(), piece.pos);
      if (piece.pos < piece.size || Halted()) return;
    }
  }

  bool Finish(const PayloadSink& out) override {
    if (!error_.empty()) return false;
    // What the decoder holds of the bytes it was given comes out first, however they came.
    Drain(out);
    if (inFrame_) {
      error_ = "a truncated zstd stream";
      return false;
    }
    return true;
  }

 private:
  ZSTD_DCtx* context_;
  std::unique_ptr<unsigned char[]> out_;
  bool inFrame_ = false;
};

#if FORMATPROBE_WEB_HAVE_BROTLI
// Unlike gzip and zstd here, a brotli payload is a single stream: once done_ is set, further bytes
// are only noted.
class Brotli : public Decoding {
 public:
  Brotli()
      : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
        out_(new unsigned char[kDecodedPiece]) {}
  ~Brotli() override { BrotliDecoderDestroyInstance(state_); }

  bool Write(const unsigned char* data, std::size_t count, const PayloadSink& out) override {
    if (!error_.empty()) return false;
    if (state_ == nullptr) {
      error_ = "brotli could not start";
      return false;
    }
    if (done_) return Trailing(count);
    // Lets Finish tell an empty payload, which passes, from one that began and was cut short.
    started_ = started_ || count > 0;
    std::size_t availableIn = count;
    const uint8_t* nextIn = data;
    for (;;) {
      std::size_t availableOut = kDecodedPiece;
      uint8_t* nextOut = out_.get();
      const BrotliDecoderResult result = BrotliDecoderDecompressStream(
          state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      const std::size_t produced = kDecodedPiece - availableOut;
      if (produced > 0) out(out_.get(), produced);
      if (Halted()) return true;
      if (result == BROTLI_DECODER_RESULT_ERROR) {
        error_ = std::string("a broken brotli stream: ") +
                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
        return false;
      }
      if (result == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        // The decoder has lowered availableIn by what it used, so what remains lies after the
        // stream's end.
        return Trailing(availableIn);
      }
      // The one result left is a full output buffer, which goes round again with the same input
      // position.
      if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
    }
  }

  bool Finish(const PayloadSink& out) override {
    if (!error_.empty()) return false;
    // What the decoder holds of the bytes it was given comes out first, however they came.
    Drain(out);
    if (started_ && !done_) {
      error_ = "a truncated brotli stream";
      return false;
    }
    return true;
  }

  void Drain(const PayloadSink& out) override {
    if (state_ == nullptr || !error_.empty()) return;
    while (!Halted() && BrotliDecoderHasMoreOutput(state_)) {
      std::size_t count = kDecodedPiece;
      // count goes in as the most wanted and comes back as the number given. The bytes lie in the
      // decoder's own memory, valid only until its next call, so they are handed on at once
      // without passing through out_.
      const uint8_t* data = BrotliDecoderTakeOutput(state_, &count);
      if (count == 0) break;
      out(data, count);
    }
  }

 private:
  bool Trailing(std::size_t count) {
    if (count > 0 && note_.empty()) note_ = "bytes after the end of the brotli stream";
    return true;
  }

  BrotliDecoderState* state_;
  std::unique_ptr<unsigned char[]> out_;
  bool started_ = false;
  bool done_ = false;
};
#endif

}  // namespace

// `why` is written only when the answer is null; on success it keeps whatever the caller had in
// it.
std::unique_ptr<Decoding> MakeDecoding(const std::string& coding, std::string& why) {
  const auto is = [&coding](const char* name) {
    return fpcommon::EqualsIgnoringCase(coding, name);
  };
  if (is("gzip") || is("x-gzip")) return std::make_unique<Inflate>(Inflate::Kind::kGzip);
  if (is("deflate")) return std::make_unique<Inflate>(Inflate::Kind::kDeflate);
  if (is("zstd")) return std::make_unique<Zstd>();
  if (is("identity")) return std::make_unique<Identity>();
  // br is matched even in a build without brotli, so that the reason names the build and not an
  // unknown coding.
  if (is("br")) {
#if FORMATPROBE_WEB_HAVE_BROTLI
    return std::make_unique<Brotli>();
#else
    why = "the br coding cannot be undone: built without brotli";
    return nullptr;
#endif
  }
  why = "an unknown coding: " + coding;
  return nullptr;
}

}  // namespace web
