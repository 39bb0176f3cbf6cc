#include "gunzip.h"

#include <zlib.h>

#include <cstring>

#include "codings.h"

namespace web {

struct GunzipSource::State {
  z_stream stream;
  std::unique_ptr<unsigned char[]> out{new unsigned char[kDecodedPiece]};
  const unsigned char* in = nullptr;
  std::size_t inLeft = 0;
  unsigned long long inOffset = 0;  // compressed bytes taken
  bool inMember = false;            // a member was begun and has not ended
  bool members = false;             // some member was read
  bool ended = false;
  bool failed = false;
  bool errorNext = false;  // the bytes before a fault were handed on: the fault comes next
  // The last inflate filled the output: zlib may hold more of what the input taken so far
  // decodes to, which is asked for before any more input (or the input's end) is.
  bool outputFull = false;
  unsigned long long memberStart = 0;      // where the member being read begins
  unsigned long long memberOutput = 0;     // the bytes it gave so far
  unsigned long long outOffset = 0;        // the decoded bytes handed on, all members together
  std::deque<GunzipSource::Member> spans;  // where the members read lately lie
};

const GunzipSource::Member* GunzipSource::MemberOf(unsigned long long offset) const {
  const std::deque<Member>& spans = state_->spans;
  for (auto member = spans.rbegin(); member != spans.rend(); ++member) {
    if (member->start <= offset) return offset < member->end ? &*member : nullptr;
  }
  return nullptr;
}

void GunzipSource::ForgetBefore(unsigned long long offset) {
  std::deque<Member>& spans = state_->spans;
  while (spans.size() > 1 && spans[1].start <= offset) spans.pop_front();
}

long long GunzipSource::NotAMember() {
  state_->failed = true;
  error_ = std::string(state_->members ? "bytes after a gzip member that begin no other member"
                                       : "not a gzip stream") +
           " at byte " + std::to_string(state_->memberStart) + " of the compressed stream";
  return -1;
}

GunzipSource::GunzipSource(BlockSource& compressed)
    : compressed_(compressed), state_(std::make_unique<State>()) {
  std::memset(&state_->stream, 0, sizeof state_->stream);
  if (inflateInit2(&state_->stream, 15 + 16) != Z_OK) {
    state_->failed = true;
    error_ = "zlib could not start";
  }
}

GunzipSource::~GunzipSource() { inflateEnd(&state_->stream); }

bool LooksGzipped(const unsigned char* data, std::size_t count) {
  return count >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

long long GunzipSource::Next(const unsigned char** data) {
  State& s = *state_;
  if (s.errorNext) s.failed = true;
  if (s.failed) return -1;
  if (s.ended) return 0;
  for (;;) {
    if (s.inLeft == 0 && !s.outputFull) {
      const long long length = compressed_.Next(&s.in);
      if (length < 0) {
        s.failed = true;
        error_ = compressed_.Error();
        return -1;
      }
      if (length == 0) {
        if (s.inMember) {
          s.failed = true;
          // Where the data ends (all of it was taken, so no way of feeding it moves that)
          // and where the member it cut begins.
          error_ = "a truncated gzip member: the compressed data ends after " +
                   std::to_string(s.inOffset) + " bytes, inside the member that begins at byte " +
                   std::to_string(s.memberStart);
          handedBytesFailed_ = s.memberOutput > 0;
          return -1;
        }
        s.ended = true;
        return 0;
      }
      s.inLeft = static_cast<std::size_t>(length);
    }
    if (!s.inMember && s.inLeft > 0) {
      // A new member must begin with gzip's first magic byte; zlib checks the rest of its header.
      s.memberStart = s.inOffset;
      s.memberOutput = 0;
      if (s.in[0] != 0x1f) return NotAMember();
      inflateReset(&s.stream);
      s.inMember = true;
      s.members = true;
      // The member holding the oldest offset still asked for stays, with the latest after it.
      if (s.spans.size() > kRememberedMembers) s.spans.erase(s.spans.begin() + 1);
      Member member;
      member.compressedStart = s.memberStart;
      member.start = s.outOffset;
      s.spans.push_back(member);
    }
    const std::size_t step = s.inLeft < (1u << 30) ? s.inLeft : (1u << 30);
    s.stream.next_in = const_cast<unsigned char*>(s.in);
    s.stream.avail_in = static_cast<uInt>(step);
    s.stream.next_out = s.out.get();
    s.stream.avail_out = static_cast<uInt>(kDecodedPiece);
    const int status = inflate(&s.stream, Z_NO_FLUSH);
    const std::size_t used = step - s.stream.avail_in;
    s.in += used;
    s.inLeft -= used;
    s.inOffset += used;
    const std::size_t produced = kDecodedPiece - s.stream.avail_out;
    s.memberOutput += produced;
    s.outOffset += produced;
    s.outputFull = s.stream.avail_out == 0;
    if (status == Z_STREAM_END) {
      s.spans.back().compressedEnd = s.inOffset;
      s.spans.back().end = s.outOffset;
      s.inMember = false;
      s.outputFull = false;
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && s.stream.avail_in == 0)) {
      const std::string message = s.stream.msg != nullptr ? s.stream.msg : zError(status);
      if (s.memberOutput == 0 &&
          (message == "incorrect header check" || message == "unknown compression method")) {
        return NotAMember();
      }
      s.failed = true;
      // Every fault is told by where its member begins, which no cut of the input moves.
      error_ = (message == "incorrect data check"     ? std::string("a gzip CRC mismatch")
                : message == "incorrect length check" ? std::string("a gzip length mismatch")
                                                      : "a broken gzip member: " + message) +
               " in the member at byte " + std::to_string(s.memberStart) +
               " of the compressed stream";
      handedBytesFailed_ = s.memberOutput > 0;
      // The bytes decoded before the fault are still handed on; the error comes next.
      if (produced > 0) {
        *data = s.out.get();
        s.failed = false;
        s.errorNext = true;
        return static_cast<long long>(produced);
      }
      return -1;
    }
    if (produced > 0) {
      *data = s.out.get();
      return static_cast<long long>(produced);
    }
  }
}

}  // namespace web
