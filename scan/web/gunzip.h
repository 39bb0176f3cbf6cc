// A gzip stream of one member or many (as .arc.gz and .warc.gz files are written, one member
// per record), read as the bytes it holds. Every member's CRC and length are checked; bytes
// after a member that begin no other member end the stream with an error, the bytes of the
// members before them all handed on first.
#ifndef FORMATPROBE_WEB_GUNZIP_H
#define FORMATPROBE_WEB_GUNZIP_H

#include <memory>
#include <string>

#include "payload.h"

namespace web {

class GunzipSource : public ByteSource {
 public:
  explicit GunzipSource(ByteSource& compressed);
  ~GunzipSource() override;
  long long Next(const unsigned char** data) override;
  std::string Error() const override { return error_; }
  // The stream failed a check of bytes already handed on (a member's CRC or length): they are
  // not to be trusted. False for a failure before any byte of a member was handed on.
  bool HandedBytesFailed() const { return handedBytesFailed_; }

  struct State;

 private:
  long long NotAMember();

  ByteSource& compressed_;
  std::unique_ptr<State> state_;
  std::string error_;
  bool handedBytesFailed_ = false;
};

// Whether a stream that begins with `data` is gzip.
bool LooksGzipped(const unsigned char* data, std::size_t count);

}  // namespace web

#endif
