// What the web-archive readers hand on of a record: the decoded payload's bytes, in pieces, to a
// sink; or, kept by common's HeadAndTail, just the bytes a probe reads (its first
// FORMATPROBE_MAX_HEAD_BYTES, its last FORMATPROBE_TAIL_BYTES) and its size. And the source
// the readers pull their bytes from, one block after another.
#ifndef FORMATPROBE_WEB_PAYLOAD_H
#define FORMATPROBE_WEB_PAYLOAD_H

#include <cstddef>
#include <functional>
#include <string>

#include "block_source.h"
#include "formatprobe.h"
#include "head_and_tail.h"

namespace web {

// Receives the decoded payload, piece after piece, in order.
using PayloadSink = std::function<void(const unsigned char* data, std::size_t count)>;

// A sink that appends to `kept` (common's keeper of a stream's head and tail), which must
// outlive it.
inline PayloadSink SinkInto(fpcommon::HeadAndTail& kept) {
  return [&kept](const unsigned char* data, std::size_t count) { kept.Append(data, count); };
}

// What the decoded payloads of one web archive may come to, all together: the bytes the codings
// produce are counted as they come, against the limits of the archive they are read from, so
// that a small record stacking codings (a decompression bomb) cannot make the reader decode
// without end.
class PayloadBudget {
 public:
  virtual ~PayloadBudget() = default;
  // How many more decoded bytes may come.
  virtual unsigned long long Left() const = 0;
  // Counts `count` more decoded bytes.
  virtual void Spend(unsigned long long count) = 0;
  // Why decoding stops once none are left.
  virtual std::string Reason() const = 0;
};

// Sees the payload of each record a reader hands out as it is decoded, piece after piece: what
// reads an archive stored in a record takes its bytes from here. Called between the start of a
// record's payload (Begin, with the record's name) and its end (End, with why the payload seen
// is not all of it: a truncated record, a coding that broke or passed its limits; empty when it
// is whole). Records whose payload is not read in one piece (a revisit, a record written in
// segments) are not shown.
class PayloadTap {
 public:
  virtual ~PayloadTap() = default;
  virtual void Begin(const std::string& name) = 0;
  virtual void Piece(const unsigned char* data, std::size_t count) = 0;
  virtual void End(const std::string& fault) = 0;
};

// A stream of bytes in blocks: common's one interface, which the scan library's sources are.
using fpcommon::BlockSource;

// Bytes in memory, handed out in blocks of at most `block` bytes.
class MemorySource : public BlockSource {
 public:
  MemorySource(const void* data, std::size_t size, std::size_t block = 1 << 16)
      : data_(static_cast<const unsigned char*>(data)), size_(size), block_(block ? block : 1) {}
  long long Next(const unsigned char** data) override;
  std::string Error() const override { return std::string(); }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t block_;
  std::size_t offset_ = 0;
};

}  // namespace web

#endif
