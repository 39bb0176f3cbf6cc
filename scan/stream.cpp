#include "stream.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.h"

namespace fpscan {

DescriptorSource::DescriptorSource(int fd, StreamedBytes& kept) : fd_(fd), kept_(kept) {}

long long DescriptorSource::Next(const unsigned char** data) {
  for (;;) {
    const ssize_t got = read(fd_, block_, sizeof block_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing yet on a descriptor that does not wait: waited for here.
      pollfd ready = {fd_, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (got < 0) {
      error_ = errno;
      return -1;
    }
    if (got == 0 && WaitForAWriter()) continue;
    if (got > 0) readAny_ = true;
    kept_.Append(block_, static_cast<std::size_t>(got));
    *data = block_;
    return got;
  }
}

// A FIFO opened without waiting reads as ended while no writer has opened it yet, which is
// also how a writer that has not come yet looks: `producer > fifo & formatprobe fifo` would
// race. So before its first byte, an end is only taken once a writer has come and gone (poll
// says POLLHUP then, never before one came) or none came within kFifoWriterWaitMs: a FIFO no
// process opens is still answered, as empty.
bool DescriptorSource::WaitForAWriter() {
  if (!checkedFifo_) {
    struct stat status;
    fifo_ = fstat(fd_, &status) == 0 && S_ISFIFO(status.st_mode);
    checkedFifo_ = true;
  }
  if (!fifo_ || readAny_) return false;
  for (;;) {
    pollfd ready = {fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, kFifoWriterWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled > 0 && (ready.revents & POLLIN) != 0) return true;
    return false;
  }
}

std::string DescriptorSource::Error() const { return DescribeError(error_); }

bool ReadToEnd(BlockSource& source) {
  const unsigned char* data = nullptr;
  long long got;
  // The body is empty because Next itself keeps the bytes.
  while ((got = source.Next(&data)) > 0) {
  }
  return got == 0;
}

formatprobe_result UnreadableResult(int error) {
  formatprobe_result result{};
  result.status = FORMATPROBE_UNREADABLE;
  result.error = error;
  result.row = -1;
  result.size = -1;
  return result;
}

formatprobe_status ProbeDescriptor(int fd, const char* name, formatprobe_result& result) {
  struct stat status;
  // When fstat fails, the stream path's read reports the error.
  if (fstat(fd, &status) == 0 &&
      (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode) || S_ISDIR(status.st_mode))) {
    return formatprobe_identify_fd(fd, name, &result);
  }
  StreamedBytes kept;
  DescriptorSource source(fd, kept);
  if (!ReadToEnd(source)) {
    result = UnreadableResult(source.ErrorNumber());
    return result.status;
  }
  return kept.Probe(name, &result);
}

}  // namespace fpscan
