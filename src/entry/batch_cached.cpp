#include "batch_cached.h"

#if defined(FORMATPROBE_HAVE_URING)

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../io/sources.h"
#include "probe_source.h"

namespace formatprobe {

namespace {

// The open of ProbeCached: the path probe's, but for failing with EAGAIN where some component
// of the path is not in the kernel's lookup cache.
int OpenCached(int directory, const char* name) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_CACHED;
  return static_cast<int>(syscall(SYS_openat2, directory, name, &how, sizeof how));
}

}  // namespace

Cached ProbeCached(int base, int directory, const char* name, const char* path,
                   formatprobe_result* out, const HeadSink* head) {
  formatprobe_result& result = *out;
  const int fd = OpenCached(directory, name);
  if (fd < 0) {
    if (errno == EAGAIN) return Cached::kWouldWait;
    // No openat2 (before Linux 5.6), no RESOLVE_CACHED (5.12), or a filter that refuses it.
    if (errno == ENOSYS || errno == EINVAL || errno == EPERM) {
      return Cached::kCannotTell;
    }
    IdentifyFrom(base, path, &result, head);
    return Cached::kProbed;
  }
  BSourceStorage storage;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    // A FIFO or a device is read as the path probe reads it, through the descriptor open now
    // (opened again, a FIFO could lose a writer that saw this reader come and go).
    BFileHandle* file = BAdoptDescriptor(fd, &storage);
    ProbeSource(file, file == nullptr ? errno : 0, ExtensionOf(path), &result, head);
    return Cached::kProbed;
  }
  const long long size = static_cast<long long>(status.st_size);
  const int length = BPrefetchLength(size);
  iovec start = {BPrefetchStart(&storage), static_cast<std::size_t>(length)};
  const ssize_t got = preadv2(fd, &start, 1, 0, RWF_NOWAIT);
  if (got < 0 || (got < length && got < size)) {
    const int error = errno;
    close(fd);
    // Short of what the file holds: the rest is not cached. EOPNOTSUPP: the file system cannot
    // read without waiting.
    if (got >= 0 || error == EAGAIN) return Cached::kWouldWait;
    if (error == EOPNOTSUPP) {
      return Cached::kCannotTell;
    }
    // Any other failure is asked again the path probe's way, for its exact error.
    IdentifyFrom(base, path, &result, head);
    return Cached::kProbed;
  }
  BFileHandle* file = BAttachPrefetched(&storage, size, static_cast<int>(got), nullptr);
  ProbeSource(file, 0, ExtensionOf(path), &result, head);
  long long offset;
  int wanted;
  if (BPrefetchMissed(file, &offset, &wanted)) {
    if (wanted > kPrefetchExtraCapacity) {
      IdentifyFrom(base, path, &result, head);
    } else {
      // The last bytes of a larger file, read as the path probe reads them.
      unsigned char more[kPrefetchExtraCapacity];
      ssize_t tail;
      do {
        tail = pread(fd, more, static_cast<std::size_t>(wanted), offset);
      } while (tail < 0 && errno == EINTR);
      const BPrefetchedRange extra = {offset, tail >= 0 ? static_cast<int>(tail) : 0,
                                      tail >= 0 ? 0 : errno, more};
      file = BAttachPrefetched(&storage, size, static_cast<int>(got), &extra);
      ProbeSource(file, 0, ExtensionOf(path), &result, head);
      if (BPrefetchMissed(file, &offset, &wanted)) IdentifyFrom(base, path, &result, head);
    }
  }
  close(fd);
  return Cached::kProbed;
}

}  // namespace formatprobe

#endif
