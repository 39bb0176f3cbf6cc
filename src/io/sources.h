// Handles for the formatprobe_ ways in: a file opened by name, an open descriptor, a buffer
// holding a whole file, a caller's reader. Each handle is built in storage the caller
// provides, so none takes heap memory; BClose releases nothing the caller owns (a descriptor
// the caller passed stays open).
#ifndef FORMATPROBE_IO_SOURCES_H
#define FORMATPROBE_IO_SOURCES_H

#include <cstddef>

#include "file_service.h"
#include "formatprobe.h"

// Room for a handle and the start of the file it buffers (at most FORMATPROBE_MAX_HEAD_BYTES).
struct BSourceStorage {
  alignas(std::max_align_t) unsigned char bytes[FORMATPROBE_MAX_HEAD_BYTES + 256];
};

// The file `name` opened as BOpenFile opens a path, looked up from the directory open as
// `directory` (or AT_FDCWD), its handle built in `storage`: BClose closes the descriptor and
// frees nothing. Null, with errno set, as BOpenFile.
BFileHandle* BOpenFileAt(int directory, const char* name, BSourceStorage* storage);

// The handle BOpenFileAt makes of the descriptor it opened, over `fd`, which the caller opened
// as BOpenFileAt opens a file: the handle owns it from now on (BClose, or a null answer,
// closes it).
BFileHandle* BAdoptDescriptor(int fd, BSourceStorage* storage);

// A handle over the open descriptor `fd`, read as BOpenFile's are; null, with errno set, when
// the descriptor cannot be examined (EBADF) or is a directory (EISDIR).
BFileHandle* BAttachDescriptor(int fd, BSourceStorage* storage);

// A handle over the `size` bytes at `data`; never null.
BFileHandle* BAttachMemory(const unsigned char* data, long long size, BSourceStorage* storage);

// A handle over the caller's reader, whose size is not negative and whose callback is set;
// never null.
BFileHandle* BAttachReader(const formatprobe_reader* reader, BSourceStorage* storage);

// A regular file whose bytes the caller fetched itself (the batch probe reads many files at
// once): its start, read at offset 0 into BPrefetchStart(storage) (up to kPrefetchCapacity
// bytes), and at most one further range. Reads are served from those bytes alone; a read
// that needs any other byte fails, and the handle remembers which range it wanted, so that
// the caller can fetch it and probe again.
constexpr int kPrefetchCapacity = FORMATPROBE_MAX_HEAD_BYTES;
constexpr int kPrefetchExtraCapacity = 64;

// What the caller fetched beyond the start: `length` bytes at `offset`, or the error number
// of the read that failed there (`error`, with length 0). A length of -1 means nothing.
struct BPrefetchedRange {
  long long offset;
  int length;
  int error;
  const unsigned char* bytes;
};

// How many bytes of a regular file of `size` bytes the path probe's first read asks for, at
// offset 0: what the caller reads of a prefetched file's start.
int BPrefetchLength(long long size);

// Where the caller reads the file's start to; kPrefetchCapacity + 1 bytes inside `storage`, so
// that a read of the whole file can ask one byte more to find its end.
unsigned char* BPrefetchStart(BSourceStorage* storage);

// A handle over a regular file of `size` bytes whose start is in BPrefetchStart(storage):
// `startResult` is what the read of it answered (the number of bytes, or minus the error
// number), `extra` (may be null) the further range. Never null; the start bytes are kept.
BFileHandle* BAttachPrefetched(BSourceStorage* storage, long long size, int startResult,
                               const BPrefetchedRange* extra);

// After a probe over a prefetched handle: true when some read wanted bytes it did not hold,
// with the first such range in `offset` and `count`.
bool BPrefetchMissed(BFileHandle* file, long long* offset, int* count);

// The error number of the last read that failed on `file` (EIO for a reader's callback), or 0.
int BLastError(BFileHandle* file);

#endif  // FORMATPROBE_IO_SOURCES_H
