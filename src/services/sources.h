// Handles over sources other than a named file, for the formatprobe_ ways in: an open
// descriptor, a buffer holding a whole file, a caller's reader. Each handle is built in storage
// the caller provides, so attaching takes no heap memory; BClose releases nothing the caller
// owns (the descriptor stays open).
#ifndef FORMATPROBE_SERVICES_SOURCES_H
#define FORMATPROBE_SERVICES_SOURCES_H

#include <cstddef>

#include "file_service.h"
#include "formatprobe.h"

// Room for a handle and the start of the file it buffers.
struct BSourceStorage {
  alignas(std::max_align_t) unsigned char bytes[2304];
};

// A handle over the open descriptor `fd`, read as BOpenFile's are; null, with errno set, when
// the descriptor cannot be examined (EBADF) or is a directory (EISDIR).
BFileHandle* BAttachDescriptor(int fd, BSourceStorage* storage);

// A handle over the `size` bytes at `data`; never null.
BFileHandle* BAttachMemory(const unsigned char* data, long long size, BSourceStorage* storage);

// A handle over the caller's reader, whose size is not negative and whose callback is set;
// never null.
BFileHandle* BAttachReader(const formatprobe_reader* reader, BSourceStorage* storage);

// The error number of the last read that failed on `file` (EIO for a reader's callback), or 0.
int BLastError(BFileHandle* file);

#endif  // FORMATPROBE_SERVICES_SOURCES_H
