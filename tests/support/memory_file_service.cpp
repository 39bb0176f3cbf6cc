/*
 * Serves a caller's buffer through one handle per thread, with thread-local state that needs no
 * locking. Serve stores the pointer and size, BOpenFile copies them into the handle, and reads and
 * seeks then move its position. A later Serve leaves an open handle on its old bytes, but a second
 * open on the thread overwrites the first.
 */
#include "memory_file_service.h"

#include <cstring>

#include "io/file_service.h"

struct BFileHandle {
  const unsigned char* bytes;
  long long size;
  long long position;
};

namespace {

thread_local const unsigned char* servedBytes = nullptr;
thread_local std::size_t servedSize = 0;
thread_local BFileHandle handle;
thread_local int openHandles = 0;

}  // namespace

namespace memory {

void Serve(const unsigned char* bytes, std::size_t size) {
  servedBytes = bytes;
  servedSize = size;
}

int OpenHandles() { return openHandles; }

}  // namespace memory

BFileHandle* BOpenFile(const XPPath&, long mode) {
  if (servedBytes == nullptr || mode != kOpenForReading) return nullptr;
  handle = {servedBytes, static_cast<long long>(servedSize), 0};
  ++openHandles;
  return &handle;
}

long long BFileSize64(BFileHandle* file) { return file->size; }

int BRead(BFileHandle* file, void* destination, int count) {
  if (count <= 0 || file->position >= file->size) return 0;
  const long long available = file->size - file->position;
  // Compared as long long before narrowing, so a remainder too large for an int cannot be cut
  // short.
  const int got = available < count ? static_cast<int>(available) : count;
  std::memcpy(destination, file->bytes + file->position, static_cast<std::size_t>(got));
  file->position += got;
  return got;
}

long long BSeek64(BFileHandle* file, long long offset, int whence) {
  const long long origin = whence == kSeekFromStart     ? 0
                           : whence == kSeekFromCurrent ? file->position
                           : whence == kSeekFromEnd     ? file->size
                                                        : -1;
  // An unknown whence arrives here as -1. A target past the end is accepted, and BRead then
  // returns 0.
  if (origin < 0 || origin + offset < 0) return -1;
  file->position = origin + offset;
  return file->position;
}

int BClose(BFileHandle*) {
  --openHandles;
  return 0;
}
