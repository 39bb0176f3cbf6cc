#include "hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace cli {

namespace {

// The one record of a descriptor's scan with the digests asked for.
void ScanDescriptor(int fd, const char* name, unsigned hashes, formatprobe_result& result,
                    Item& item) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.hashes = hashes;
  formatprobe_scan* scan = formatprobe_scan_open_fd(fd, name, &options);
  formatprobe_scan_record record;
  if (scan == nullptr || formatprobe_scan_next(scan, &record, 1) != 1) {
    result = formatprobe_result();
    result.status = FORMATPROBE_UNREADABLE;
    result.error = ENOMEM;
    result.row = -1;
    result.size = -1;
  } else {
    result = ResultOf(record);
    TakeHashes(item, record);
    // The scan's reason: it may be one no error number gives (a file that changed size
    // while it was read).
    if (record.status == FORMATPROBE_UNREADABLE && record.error != nullptr) {
      item.reason = record.error;
    }
  }
  formatprobe_scan_close(scan);
}

}  // namespace

void TakeHashes(Item& item, const formatprobe_scan_record& record) {
  bool any = false;
  for (const char* digest : record.hashes) any = any || digest != nullptr;
  if (!any) {
    item.hashes.reset();
    return;
  }
  item.hashes = std::make_unique<Digests>();
  for (std::size_t i = 0; i < item.hashes->size(); ++i) {
    if (record.hashes[i] != nullptr) (*item.hashes)[i] = record.hashes[i];
  }
}

bool ProbeAndHashAt(int directory, const char* name, unsigned hashes, formatprobe_result& result,
                    Item& item) {
  // Without blocking: a FIFO is not waited for, and is left to the caller.
  const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  ScanDescriptor(fd, item.path.data(), hashes, result, item);
  close(fd);
  return true;
}

void ProbeAndHashDescriptor(int fd, const char* name, unsigned hashes, formatprobe_result& result,
                            Item& item) {
  ScanDescriptor(fd, name, hashes, result, item);
}

}  // namespace cli
