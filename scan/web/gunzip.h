// A gzip stream of one member or many (as .arc.gz and .warc.gz files are written, one member
// per record), read as the bytes it holds. Every member's CRC and length are checked; bytes
// after a member that begin no other member end the stream with an error, the bytes of the
// members before them all handed on first.
#ifndef FORMATPROBE_WEB_GUNZIP_H
#define FORMATPROBE_WEB_GUNZIP_H

#include <deque>
#include <memory>
#include <string>

#include "payload.h"

namespace web {

class GunzipSource : public BlockSource {
 public:
  explicit GunzipSource(BlockSource& compressed);
  ~GunzipSource() override;
  long long Next(const unsigned char** data) override;
  std::string Error() const override { return error_; }
  // The stream failed a check of bytes already handed on (a member's CRC or length): they are
  // not to be trusted. False for a failure before any byte of a member was handed on.
  bool HandedBytesFailed() const override { return handedBytesFailed_; }

  // Where a member lies: its bytes in the compressed stream and those it decoded to, each as
  // [start, end). An end is kNotEnded while the member is being read.
  static constexpr unsigned long long kNotEnded = ~0ull;
  struct Member {
    unsigned long long compressedStart = 0;
    unsigned long long compressedEnd = kNotEnded;
    unsigned long long start = 0;  // of the decoded bytes handed on
    unsigned long long end = kNotEnded;
  };
  // The member that decoded byte `offset` of those handed on, among those remembered: the one
  // holding the offset given to ForgetBefore last and the kRememberedMembers read after it.
  // Null when it is not one of them.
  const Member* MemberOf(unsigned long long offset) const;
  // The members that end before the one holding decoded byte `offset` are no longer asked for.
  void ForgetBefore(unsigned long long offset);
  static constexpr std::size_t kRememberedMembers = 1024;

  struct State;

 private:
  long long NotAMember();

  BlockSource& compressed_;
  std::unique_ptr<State> state_;
  std::string error_;
  bool handedBytesFailed_ = false;
};

// Whether a stream that begins with `data` is gzip.
bool LooksGzipped(const unsigned char* data, std::size_t count);

}  // namespace web

#endif
