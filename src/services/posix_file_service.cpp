// The buffered-file service on POSIX systems.
//
// A probe reads the first 512 bytes, sometimes a few more, and sometimes the last 24. To keep a
// probe at open, size, one read and close, the handle fetches up to kReadAhead bytes of the
// file's start with its first read and serves later reads of that range from memory; it keeps
// the position itself, so seeks cost no system call, and reads a regular file with positioned
// reads. A small window keeps the last read made outside the start, so a tail read asked twice
// reaches the disk once. What callers see (counts, positions, sizes) is exactly what an
// unbuffered file would give them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "file_service.h"

namespace {

constexpr int kReadAhead = 2048;  // the probe's header never grows beyond this
constexpr int kWindow = 64;       // holds a tail read (24 bytes) with room to spare

}  // namespace

struct BFileHandle {
  int descriptor;
  bool positioned;  // a regular file: read with pread, seek by arithmetic on `position`
  long long size;
  long long position;
  bool startFetched;  // `start` holds the file's bytes from offset 0
  bool startIsWhole;  // ...and the fetch met the end of the file
  int startLength;    // how many bytes `start` holds
  long long windowOffset;
  int windowLength;
  unsigned char window[kWindow];
  unsigned char start[kReadAhead];
};

namespace {

// One read or pread, restarted when a signal interrupts it.
ssize_t ReadOnce(BFileHandle* file, void* destination, size_t count, long long offset) {
  for (;;) {
    const ssize_t got = file->positioned ? pread(file->descriptor, destination, count, offset)
                                         : read(file->descriptor, destination, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Copies what the in-memory range [offset, offset + length) holds at the current position.
int CopyFrom(BFileHandle* file, const unsigned char* bytes, long long offset, int length,
             unsigned char* destination, int count) {
  if (file->position < offset || file->position >= offset + length) return 0;
  const long long available = offset + length - file->position;
  const int taken = available < count ? static_cast<int>(available) : count;
  std::memcpy(destination, bytes + (file->position - offset), static_cast<size_t>(taken));
  file->position += taken;
  return taken;
}

}  // namespace

BFileHandle* BOpenFile(const XPPath& path, long mode) {
  if (mode != kOpenForReading) return nullptr;
  // Non-blocking, so that a FIFO without a writer or a device never holds the caller up.
  const int descriptor = open(path.GetPath(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) return nullptr;
  struct stat status;
  BFileHandle* file = nullptr;
  if (fstat(descriptor, &status) == 0 && !S_ISDIR(status.st_mode)) {
    file = static_cast<BFileHandle*>(std::malloc(sizeof(BFileHandle)));
  }
  if (file == nullptr) {
    close(descriptor);
    return nullptr;
  }
  file->descriptor = descriptor;
  file->positioned = S_ISREG(status.st_mode);
  file->size = static_cast<long long>(status.st_size);
  file->position = 0;
  file->startFetched = false;
  file->startIsWhole = false;
  file->startLength = 0;
  file->windowOffset = 0;
  file->windowLength = 0;
  return file;
}

long long BFileSize64(BFileHandle* file) { return file->size; }

int BRead(BFileHandle* file, void* destination, int count) {
  if (count <= 0) return 0;
  unsigned char* out = static_cast<unsigned char*>(destination);

  if (!file->startFetched && file->position == 0 && count <= kReadAhead) {
    const ssize_t got = ReadOnce(file, file->start, kReadAhead, 0);
    if (got < 0) return -1;
    file->startFetched = true;
    file->startLength = static_cast<int>(got);
    file->startIsWhole = file->positioned && got < kReadAhead;
  }

  int done = 0;
  if (file->startFetched) {
    done = CopyFrom(file, file->start, 0, file->startLength, out, count);
    if (done == count) return done;
    // A regular file that ended within the read-ahead has nothing beyond it.
    if (file->startIsWhole && file->position >= file->startLength) return done;
  }
  if (file->positioned) {
    done += CopyFrom(file, file->window, file->windowOffset, file->windowLength, out + done,
                     count - done);
    if (done == count) return done;
  }

  const int wanted = count - done;
  ssize_t got;
  if (file->positioned && wanted <= kWindow) {
    got = ReadOnce(file, file->window, static_cast<size_t>(wanted), file->position);
    if (got >= 0) {
      file->windowOffset = file->position;
      file->windowLength = static_cast<int>(got);
      std::memcpy(out + done, file->window, static_cast<size_t>(got));
    }
  } else {
    got = ReadOnce(file, out + done, static_cast<size_t>(wanted), file->position);
  }
  if (got < 0) return done > 0 ? done : -1;
  file->position += got;
  return done + static_cast<int>(got);
}

long long BSeek64(BFileHandle* file, long long offset, int whence) {
  long long origin;
  switch (whence) {
    case kSeekFromStart:
      origin = 0;
      break;
    case kSeekFromCurrent:
      origin = file->position;
      break;
    case kSeekFromEnd:
      origin = file->size;
      break;
    default:
      return -1;
  }
  // A stream (FIFO, device) cannot move; it can only tell where it is.
  if (!file->positioned) return (whence == kSeekFromCurrent && offset == 0) ? file->position : -1;
  long long target;
  if (__builtin_add_overflow(origin, offset, &target) || target < 0) return -1;
  file->position = target;
  return target;
}

int BClose(BFileHandle* file) {
  const int result = close(file->descriptor);
  std::free(file);
  return result;
}
