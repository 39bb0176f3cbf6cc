// The buffered-file service on POSIX systems.
//
// A probe reads the first 512 bytes, sometimes a few more, and sometimes the last 24. To keep a
// probe at open, size, one read and close, the handle fetches the file's start with its first
// read and serves later reads of that range from memory: a file of at most kWholeFileLimit
// bytes is fetched whole, so even its tail costs nothing more; of a larger one the first
// kSmallStart bytes. The handle keeps the position itself, so seeks cost no system call, and
// reads a regular file with positioned reads. A small window keeps the last read made outside
// the start, so a tail read asked twice reaches the disk once. What callers see (counts,
// positions, sizes) is exactly what an unbuffered file would give them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sources.h"

namespace {

constexpr int kWholeFileLimit = FORMATPROBE_MAX_HEAD_BYTES;  // the probe's header never grows
constexpr int kWindow = 64;                                  // holds a tail read with room to spare
static_assert(kWindow >= FORMATPROBE_TAIL_BYTES + 1, "a tail read fits the window");
// The size of a handle's one allocation, but for files of more than kSmallStart and at most
// kWholeFileLimit bytes, which are fetched whole: no more than C libraries serve from their
// per-thread caches, without taking a lock or walking their bins.
constexpr std::size_t kSmallAllocation = 1024;

}  // namespace

enum class SourceKind : unsigned char {
  kOwnedDescriptor,  // opened by name, the handle on the heap
  kOpenedInStorage,  // opened by name, the handle in the caller's storage
  kBorrowedDescriptor,
  kMemory,
  kReader,
  kPrefetched
};

struct BFileHandle {
  SourceKind kind;
  int descriptor;
  int error;          // errno of the last failed read, or 0
  bool positioned;    // a regular file: read with pread, seek by arithmetic on `position`
  bool startFetched;  // `start` holds the file's bytes from offset 0
  bool startIsWhole;  // ...and the fetch met the end of the file
  int startCapacity;  // the size of `start`
  int startLength;    // how many bytes `start` holds
  int windowLength;
  long long size;
  long long position;
  long long windowOffset;
  unsigned char window[kWindow];
  unsigned char* start;         // startCapacity bytes, behind the handle in the same allocation
  const unsigned char* memory;  // kMemory: the file's bytes
  const formatprobe_reader* reader;  // kReader
};

// A prefetched file: the handle, and what the caller fetched beyond the start.
struct PrefetchedHandle {
  BFileHandle handle;
  bool startFailed;
  bool missed;
  int missCount;
  long long missOffset;
  BPrefetchedRange extra;
};

namespace {

constexpr int kSmallStart = static_cast<int>(kSmallAllocation - sizeof(BFileHandle));
// The first read of a probe (512 bytes) and the 14 the picture rows add come from memory.
static_assert(kSmallStart >= 512 + 14 && kSmallStart < kWholeFileLimit, "small start");
static_assert(sizeof(BSourceStorage) >= sizeof(BFileHandle) + kWholeFileLimit, "source storage");
static_assert(alignof(BSourceStorage) >= alignof(BFileHandle), "source storage alignment");
static_assert(sizeof(BSourceStorage) >= sizeof(PrefetchedHandle) + kPrefetchCapacity + 1,
              "prefetch storage");
static_assert(kPrefetchCapacity == kWholeFileLimit && kPrefetchExtraCapacity == kWindow,
              "a prefetched file holds what a read file would");

// One read or pread, restarted when a signal interrupts it.
ssize_t ReadOnce(BFileHandle* file, void* destination, size_t count, long long offset) {
  for (;;) {
    const ssize_t got = file->positioned ? pread(file->descriptor, destination, count, offset)
                                         : read(file->descriptor, destination, count);
    if (got >= 0) return got;
    if (errno != EINTR) {
      file->error = errno;
      return got;
    }
  }
}

// Whether a stream has bytes to read (or its end) at once; when it has not, the handle's error
// is EAGAIN, as a read without blocking would answer.
bool HoldsBytes(BFileHandle* file) {
  pollfd waiting = {file->descriptor, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waiting, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) return true;
  file->error = ready == 0 ? EAGAIN : errno;
  return false;
}

// Fills in a handle over `descriptor` whose status is `status`, its start buffer at `start`.
void InitDescriptorHandle(BFileHandle* file, SourceKind kind, int descriptor,
                          const struct stat& status, bool positioned, int capacity,
                          unsigned char* start) {
  file->kind = kind;
  file->descriptor = descriptor;
  file->error = 0;
  file->positioned = positioned;
  file->startFetched = false;
  file->startIsWhole = false;
  file->startCapacity = capacity;
  file->startLength = 0;
  file->windowLength = 0;
  file->size = static_cast<long long>(status.st_size);
  file->position = 0;
  file->windowOffset = 0;
  file->start = start;
  file->memory = nullptr;
  file->reader = nullptr;
}

// The start buffer a regular file of `size` bytes needs: the whole file when it is small
// enough.
int RegularStartCapacity(long long size) {
  return size > kSmallStart && size <= kWholeFileLimit ? kWholeFileLimit : kSmallStart;
}

// The start buffer a file of this status needs.
int StartCapacity(const struct stat& status) {
  return S_ISREG(status.st_mode) ? RegularStartCapacity(static_cast<long long>(status.st_size))
                                 : kSmallStart;
}

// A read of the whole file held in memory.
int ReadMemory(BFileHandle* file, unsigned char* destination, int count) {
  if (file->position >= file->size) return 0;
  const long long available = file->size - file->position;
  const int got = available < count ? static_cast<int>(available) : count;
  std::memcpy(destination, file->memory + file->position, static_cast<size_t>(got));
  file->position += got;
  return got;
}

// A read through the caller's callback, kept inside [0, size) and completed over short reads.
// An answer above what was asked or below -1 is a failure, as -1 is.
int ReadReader(BFileHandle* file, unsigned char* destination, int count) {
  if (file->position >= file->size) return 0;
  const long long available = file->size - file->position;
  const int wanted = available < count ? static_cast<int>(available) : count;
  int done = 0;
  while (done < wanted) {
    const long long got =
        file->reader->read_at(file->reader->context, file->position + done, destination + done,
                              static_cast<size_t>(wanted - done));
    if (got < 0 || got > wanted - done) {
      file->error = EIO;
      if (done == 0) return -1;
      break;
    }
    if (got == 0) break;
    done += static_cast<int>(got);
  }
  file->position += done;
  return done;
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

PrefetchedHandle* Prefetched(BFileHandle* file) {
  return reinterpret_cast<PrefetchedHandle*>(file);
}

// A read of a prefetched file: from its start, then from the further range; any byte outside
// both makes the read fail as a failed read of the file would, and is remembered.
int ReadPrefetched(BFileHandle* file, unsigned char* destination, int count) {
  PrefetchedHandle* fetched = Prefetched(file);
  if (fetched->startFailed) return -1;
  int done = CopyFrom(file, file->start, 0, file->startLength, destination, count);
  if (done == count) return done;
  if (file->startIsWhole && file->position >= file->startLength) return done;
  const BPrefetchedRange& extra = fetched->extra;
  if (extra.length > 0) {
    done +=
        CopyFrom(file, extra.bytes, extra.offset, extra.length, destination + done, count - done);
    if (done == count) return done;
  }
  if (extra.length >= 0 && extra.error != 0 && file->position == extra.offset) {
    file->error = extra.error;
  } else if (!fetched->missed) {
    fetched->missed = true;
    fetched->missOffset = file->position;
    fetched->missCount = count - done;
    file->error = EIO;
  }
  return done > 0 ? done : -1;
}

}  // namespace

namespace {

// A handle over `descriptor`, just opened by name: in `storage` when it is given, otherwise in
// one allocation. Null, with the descriptor closed and errno set, when it is a directory or
// cannot be examined.
BFileHandle* HandleOpened(int descriptor, BSourceStorage* storage) {
  struct stat status;
  BFileHandle* file = nullptr;
  int error = 0;
  if (fstat(descriptor, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else {
    const int capacity = StartCapacity(status);
    file = storage != nullptr
               ? reinterpret_cast<BFileHandle*>(storage->bytes)
               : static_cast<BFileHandle*>(std::malloc(sizeof(BFileHandle) + capacity));
    if (file == nullptr) {
      error = ENOMEM;
    } else {
      InitDescriptorHandle(
          file, storage != nullptr ? SourceKind::kOpenedInStorage : SourceKind::kOwnedDescriptor,
          descriptor, status, S_ISREG(status.st_mode), capacity,
          reinterpret_cast<unsigned char*>(file + 1));
    }
  }
  if (file == nullptr) {
    close(descriptor);
    errno = error;
  }
  return file;
}

// Non-blocking, so that a FIFO without a writer or a device never holds the caller up.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

BFileHandle* BOpenFile(const XPPath& path, long mode) {
  if (mode != kOpenForReading) {
    errno = EINVAL;
    return nullptr;
  }
  const int descriptor = open(path.GetPath(), kOpenFlags);
  if (descriptor < 0) return nullptr;
  return HandleOpened(descriptor, nullptr);
}

BFileHandle* BOpenFileAt(int directory, const char* name, BSourceStorage* storage) {
  const int descriptor = openat(directory, name, kOpenFlags);
  if (descriptor < 0) return nullptr;
  return HandleOpened(descriptor, storage);
}

BFileHandle* BAdoptDescriptor(int fd, BSourceStorage* storage) { return HandleOpened(fd, storage); }

BFileHandle* BAttachDescriptor(int fd, BSourceStorage* storage) {
  struct stat status;
  if (fstat(fd, &status) != 0) return nullptr;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  BFileHandle* file = reinterpret_cast<BFileHandle*>(storage->bytes);
  // A block device can be read at an offset too, which leaves the caller's own offset alone.
  const bool positioned = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
  InitDescriptorHandle(file, SourceKind::kBorrowedDescriptor, fd, status, positioned,
                       StartCapacity(status), storage->bytes + sizeof(BFileHandle));
  return file;
}

BFileHandle* BAttachMemory(const unsigned char* data, long long size, BSourceStorage* storage) {
  BFileHandle* file = reinterpret_cast<BFileHandle*>(storage->bytes);
  std::memset(file, 0, sizeof *file);
  file->kind = SourceKind::kMemory;
  file->descriptor = -1;
  file->positioned = true;
  file->size = size;
  file->memory = data;
  return file;
}

BFileHandle* BAttachReader(const formatprobe_reader* reader, BSourceStorage* storage) {
  BFileHandle* file = reinterpret_cast<BFileHandle*>(storage->bytes);
  std::memset(file, 0, sizeof *file);
  file->kind = SourceKind::kReader;
  file->descriptor = -1;
  file->positioned = true;
  file->size = reader->size;
  file->reader = reader;
  return file;
}

int BPrefetchLength(long long size) { return RegularStartCapacity(size); }

unsigned char* BPrefetchStart(BSourceStorage* storage) {
  return storage->bytes + sizeof(PrefetchedHandle);
}

BFileHandle* BAttachPrefetched(BSourceStorage* storage, long long size, int startResult,
                               const BPrefetchedRange* extra) {
  PrefetchedHandle* fetched = reinterpret_cast<PrefetchedHandle*>(storage->bytes);
  BFileHandle* file = &fetched->handle;
  std::memset(fetched, 0, sizeof *fetched);
  file->kind = SourceKind::kPrefetched;
  file->descriptor = -1;
  file->positioned = true;
  file->size = size;
  file->start = BPrefetchStart(storage);
  file->startCapacity = RegularStartCapacity(size);
  fetched->startFailed = startResult < 0;
  if (startResult < 0) {
    file->error = -startResult;
  } else {
    file->startFetched = true;
    file->startLength = startResult;
    file->startIsWhole = startResult < file->startCapacity;
  }
  fetched->extra = extra != nullptr ? *extra : BPrefetchedRange{0, -1, 0, nullptr};
  return file;
}

bool BPrefetchMissed(BFileHandle* file, long long* offset, int* count) {
  const PrefetchedHandle* fetched = Prefetched(file);
  if (!fetched->missed) return false;
  *offset = fetched->missOffset;
  *count = fetched->missCount;
  return true;
}

int BLastError(BFileHandle* file) { return file->error; }

long long BFileSize64(BFileHandle* file) { return file->size; }

int BRead(BFileHandle* file, void* destination, int count) {
  if (count <= 0) return 0;
  unsigned char* out = static_cast<unsigned char*>(destination);
  if (file->kind == SourceKind::kMemory) return ReadMemory(file, out, count);
  if (file->kind == SourceKind::kReader) return ReadReader(file, out, count);
  if (file->kind == SourceKind::kPrefetched) return ReadPrefetched(file, out, count);

  if (!file->startFetched && file->position == 0 && count <= file->startCapacity) {
    const ssize_t got = ReadOnce(file, file->start, static_cast<size_t>(file->startCapacity), 0);
    if (got < 0) return -1;
    file->startFetched = true;
    file->startLength = static_cast<int>(got);
    file->startIsWhole = file->positioned && got < file->startCapacity;
  }

  int done = 0;
  if (file->startFetched) {
    done = CopyFrom(file, file->start, 0, file->startLength, out, count);
    if (done == count) return done;
    // A regular file that ended within the start has nothing beyond it.
    if (file->startIsWhole && file->position >= file->startLength) return done;
  }
  if (file->positioned) {
    done += CopyFrom(file, file->window, file->windowOffset, file->windowLength, out + done,
                     count - done);
    if (done == count) return done;
  }

  const int wanted = count - done;
  // A caller's stream (pipe, socket, terminal) may stay open after its first bytes: once those
  // are in, it is read only for what it holds already, as a stream opened without blocking is.
  if (!file->positioned && file->kind == SourceKind::kBorrowedDescriptor && file->startFetched &&
      !HoldsBytes(file)) {
    return done > 0 ? done : -1;
  }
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
  if (file->kind == SourceKind::kOpenedInStorage) return close(file->descriptor);
  if (file->kind != SourceKind::kOwnedDescriptor) return 0;
  const int result = close(file->descriptor);
  std::free(file);
  return result;
}
