// The one rule for a stream (a pipe, a socket, a terminal): it is read to its end once, the
// probe is given its first FORMATPROBE_MAX_HEAD_BYTES and last FORMATPROBE_TAIL_BYTES bytes and
// the count of bytes read, as a file of those bytes would be probed.
#ifndef FORMATPROBE_SCAN_STREAM_H
#define FORMATPROBE_SCAN_STREAM_H

#include <string>

#include "member.h"

namespace fpscan {

// The bytes of a descriptor from where it stands, in blocks; a descriptor in non-blocking mode
// is waited for, as a blocking read would wait. Each block is also kept in `kept`.
class DescriptorSource : public BlockSource {
 public:
  DescriptorSource(int fd, StreamedBytes& kept);
  long long Next(const unsigned char** data) override;
  std::string Error() const override;
  int ErrorNumber() const override { return error_; }

 private:
  // At what reads as the end of a FIFO before its first byte: waits a while for a writer;
  // true when bytes came.
  bool WaitForAWriter();
  static constexpr int kFifoWriterWaitMs = 1000;

  int fd_;
  bool checkedFifo_ = false;
  bool fifo_ = false;
  bool readAny_ = false;
  StreamedBytes& kept_;
  int error_ = 0;
  unsigned char block_[1 << 16];
};

// Reads `source` to its end; answers false on a failed read.
bool ReadToEnd(BlockSource& source);

// Probes the descriptor `fd`: a regular file (or block device) in place, anything else as a
// stream by the rule above. `name` gives the extension.
formatprobe_status ProbeDescriptor(int fd, const char* name, formatprobe_result& result);

// The result of a stream that could not be read, with the error number.
formatprobe_result UnreadableResult(int error);

}  // namespace fpscan

#endif
