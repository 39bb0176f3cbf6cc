// How an object at a URL whose first bytes show an archive is read on, with archives opened:
// as a stream (one GET of its rest) for the kinds read in order, by ranges through the remote
// reader's block cache for those read out of order (zip by its central directory, 7z,
// ISO 9660), with the same archive readers as a file on disk.
#ifndef FORMATPROBE_SCAN_REMOTE_ARCHIVE_H
#define FORMATPROBE_SCAN_REMOTE_ARCHIVE_H

#include <memory>

#include "archive_scan.h"
#include "remote.h"

namespace fpscan {

// Whether the object is read on at all: its first bytes begin as a kind of the archive table,
// or it may be an ISO 9660 image, whose mark lies past them (MayBeDiscImage).
bool ReadOnAsArchive(const formatprobe::remote::Record& record);

// An object of at least the bytes that decide every kind whose first bytes are all zeros, as
// the system area that image makers write when there is no boot record to put there.
bool MayBeDiscImage(const formatprobe::remote::Record& record);

// Whether it is read by ranges rather than as a stream: a kind that needs seeking, zip, or a
// possible disc image.
bool ReadByRanges(const formatprobe::remote::Record& record);

// The object's bytes at any offset; null where the build has no remote reader.
std::unique_ptr<RandomAccess> OpenRemoteRanges(const formatprobe::remote::Record& record,
                                               const formatprobe::remote::Options& options);

}  // namespace fpscan

#endif
