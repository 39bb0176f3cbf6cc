// The buffered-file service: the only way the probe reaches a file's bytes.
//
// Positions and sizes are in bytes. A null handle, a read answering -1 and a negative seek
// answer are the service's only failure signals.
#ifndef FORMATPROBE_IO_FILE_SERVICE_H
#define FORMATPROBE_IO_FILE_SERVICE_H

#include "formatprobe_path.h"

struct BFileHandle;

// The one mode the probe opens with: read only.
constexpr long kOpenForReading = 2;

enum SeekOrigin : int { kSeekFromStart = 0, kSeekFromCurrent = 1, kSeekFromEnd = 2 };

// Opens the named file for reading when `mode` is kOpenForReading; null on failure.
BFileHandle* BOpenFile(const XPPath& path, long mode);

// The file's size in bytes.
long long BFileSize64(BFileHandle* file);

// Reads up to `count` bytes at the current position and moves past them: the number read,
// 0 at end of file, -1 on error.
int BRead(BFileHandle* file, void* destination, int count);

// Moves the position by `offset` from the origin `whence` and answers the new position, or a
// negative value, leaving the position unchanged, on failure. An offset of 0 from the current
// position answers the position without moving.
long long BSeek64(BFileHandle* file, long long offset, int whence);

// Closes the file and releases the handle.
int BClose(BFileHandle* file);

#endif  // FORMATPROBE_IO_FILE_SERVICE_H
