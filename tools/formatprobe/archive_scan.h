// Archives scanned as streams with libarchive: each regular member is read once, the bytes a
// probe may ask for are kept and the rest counted, and the member is probed through the
// library's reader entry point. Nothing is extracted and no member is held whole.
//
// Formats: zip, tar (plain or compressed with gzip, bzip2, xz or zstd), 7z, cpio, ar and
// ISO 9660, and WARC files (plain, or compressed whole or record by record), whose records are
// read by warc.h. An empty file, or one whose first 512 bytes are zeros (which the tar reader
// would take for an empty archive), is no archive. Members that are not regular files (directories,
// links, devices) are not reported; hard links name a member already reported and are not reported
// again.
#ifndef FORMATPROBE_CLI_ARCHIVE_SCAN_H
#define FORMATPROBE_CLI_ARCHIVE_SCAN_H

#include <string>

#include "member.h"

namespace cli {

// Whether this build reads archives (it was built with libarchive).
bool ArchivesSupported();
// The archive library this build reads with ("libarchive 3.6.2"), or a sentence saying that it
// was built without one.
std::string ArchiveSupportText();

struct ArchiveScan {
  enum Kind {
    kNotArchive,  // none of the formats above: nothing was visited
    kArchive,     // an archive: its members were visited
    kUnreadable,  // the file could not be opened or is not a regular file: see `error`
  };
  Kind kind = kNotArchive;
  std::string format;       // for kArchive: "zip", "tar", "7z", "cpio", "ar", "iso9660", "warc"
  std::string compression;  // for kArchive: "gzip", "bzip2", "xz", "zstd" or empty
  // For kArchive, empty when the archive was read to its end; otherwise why reading stopped.
  std::string error;
  // True when the reason in `error` is that of the last member visited, which carries it too.
  bool stoppedInMember = false;
  long long members = 0;  // how many were visited
};

// Scans the archive at `path` (a regular file), calling `visit` for each member in the
// archive's order.
ArchiveScan ScanArchivePath(const std::string& path, const MemberVisitor& visit);

// Scans the archive whose bytes `source` yields (it cannot seek: formats that need to, such as
// 7z and ISO 9660, are not read from a stream).
ArchiveScan ScanArchiveStream(BlockSource& source, const MemberVisitor& visit);

}  // namespace cli

#endif
