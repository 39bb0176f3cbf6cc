// The bytes of a stream, in blocks, one after another: the one interface every reader of a
// stream pulls from (an archive, a WARC or ARC file after any decompression, the gzip reader's
// input), whether it is the scan library's or the web-archive readers'.
#ifndef FORMATPROBE_COMMON_BLOCK_SOURCE_H
#define FORMATPROBE_COMMON_BLOCK_SOURCE_H

#include <string>

namespace fpcommon {

class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // Points `data` at the next block and answers its length; 0 at the end of the stream; -1 on
  // failure, with the reason in Error().
  virtual long long Next(const unsigned char** data) = 0;
  virtual std::string Error() const = 0;
  // After a failure: it is a check of bytes already handed out that failed (a gzip member's CRC
  // or length), so that they are not to be trusted.
  virtual bool HandedBytesFailed() const { return false; }
  // After a failure: the system's error number that says why, or 0 for none.
  virtual int ErrorNumber() const { return 0; }
};

}  // namespace fpcommon

#endif
