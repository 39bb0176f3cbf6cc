// Archives scanned as streams with libarchive: each regular member is read once, the bytes a
// probe may ask for are kept and the rest counted, and the member is probed through the
// library's reader entry point. Nothing is extracted and no member is held whole.
//
// Formats: zip, tar (plain or compressed with gzip, bzip2, xz or zstd), 7z, cpio, ar and
// ISO 9660, and WARC files (plain, or compressed whole or record by record), whose records are
// read by warc.h, and ARC files the same way, read by the ARC reader of web/arc.h where the
// build has it. An empty file, or one whose first 512 bytes are zeros (which the tar reader
// would take for an empty archive), is no archive. A file compressed with gzip, bzip2, xz, zstd
// or lz4 that holds none of these is opened as an archive of one member, its decompressed data,
// named by the file's name without the compression's suffix. Directories and devices are not
// reported; a symbolic link is, with a reason saying it is not followed. Every name of a file with
// hard links is reported with the answer of the file's data: a tar link takes the answer of the
// member it points back to (the answers of the last kRememberedLinks members read are kept for
// them), and the cpio links stored without data (newc and crc store it with the last name) wait for
// the one that holds it.
//
// A member that is itself an archive is opened as a stream from the outer one, while the outer
// one's reader hands on its bytes, to the depth the limits allow: its members come first, each
// named OUTER#INNER, then its own record, whose size and answer are those of all its bytes. A
// web archive's record whose payload (decoded) begins as an archive is opened the same way,
// its members named URI#MEMBER: the records are then read through a RecordPipe
// (record_pipe.h), which hands the payload on while its record is being read.
#ifndef FORMATPROBE_SCAN_ARCHIVE_SCAN_H
#define FORMATPROBE_SCAN_ARCHIVE_SCAN_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "archive_limits.h"
#include "formatprobe_scan.h"
#include "member.h"

namespace fpscan {

// Whether this build reads archives (it was built with libarchive).
bool ArchivesSupported();
// The archive library this build reads with ("libarchive 3.6.2"), or a sentence saying that it
// was built without one.
const std::string& ArchiveSupportText();

struct ArchiveScan {
  enum Kind {
    kNotArchive,  // none of the formats above: nothing was visited
    kArchive,     // an archive: its members were visited
    kUnreadable,  // the file could not be opened or is not a regular file: see `error`
  };
  Kind kind = kNotArchive;
  // For kArchive: "zip", "tar", "7z", "cpio", "ar", "iso9660", "warc", "arc".
  std::string format;
  std::string compression;  // for kArchive: "gzip", "bzip2", "xz", "zstd" or empty
  // For kArchive, empty when the archive was read to its end; otherwise why reading stopped.
  std::string error;
  // True when the reason in `error` is that of the last member visited, which carries it too.
  bool stoppedInMember = false;
  long long members = 0;  // how many were visited
};

// What a record says the file was opened as: the format, with the suffix of each compression
// when there is one ("tar.gz", "warc.gz", "cpio.zst"); a compressed file that holds no archive
// is the compression's own ("gzip").
std::string ContainerName(const ArchiveScan& scan);

// A reason the archive library gave, in words for the reader of a record and on one line.
std::string HumanReason(const std::string& text);

// The reason an archive's own record gives when it stopped outside a member: "zip archive:
// REASON".
std::string ArchiveError(const ArchiveScan& scan);

// A file's bytes read at any offset from somewhere other than a descriptor (an object at a URL,
// read by ranges): what OpenRandomAccess reads as OpenFd reads a file.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual long long Size() const = 0;
  // Copies up to `count` bytes at `offset` into `data`: how many (fewer only at the end, 0 past
  // it), or -1 on failure, with the reason in Error().
  virtual long long ReadAt(long long offset, void* data, std::size_t count) = 0;
  virtual std::string Error() const = 0;
  // The size of the reads the archive library makes of it.
  virtual std::size_t ReadSize() const = 0;
  // After a failure: the system's error number that says why, or 0 for none.
  virtual int ErrorNumber() const { return 0; }
};

// One archive being read, and the archives inside it that are open.
struct ArchiveLevel;
struct FileInput;

// Hands out an archive's members one at a time, nested archives' members included.
class ArchiveReader {
 public:
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Opens the file at `path` (a regular file) or the open descriptor `fd` (read from offset 0,
  // not closed). What Scan() says once it is open: kNotArchive and kUnreadable hand out
  // nothing.
  static std::unique_ptr<ArchiveReader> OpenPath(const std::string& path,
                                                 const ArchiveLimits& limits);
  static std::unique_ptr<ArchiveReader> OpenFd(int fd, const ArchiveLimits& limits);
  // Opens the file whose bytes `source` reads, as OpenFd opens a file on disk: every kind,
  // those that seek among them, nested archives to the same depth. The reader keeps `source`.
  // `name`, when not empty, names it as a file would be named.
  static std::unique_ptr<ArchiveReader> OpenRandomAccess(std::unique_ptr<RandomAccess> source,
                                                         const ArchiveLimits& limits,
                                                         const std::string& name = std::string());
  // Opens the archive whose bytes `source` yields; it stays the caller's. It cannot seek: a
  // kind that needs to (7z) is not read, its error saying why. `name`, when not empty, names
  // the stream as a file would be named (a compressed file's one member is named from it).
  static std::unique_ptr<ArchiveReader> OpenStream(BlockSource& source, const ArchiveLimits& limits,
                                                   const std::string& name = std::string());

  // Fills `member` with the next member and answers true; false at the end.
  bool Next(ArchiveMember& member);

  // The outer archive: its kind and format once open, its error once Next answered false.
  const ArchiveScan& Scan() const;
  // The error number of a failed read of the bytes opened by OpenRandomAccess, or 0.
  int InputErrorNumber() const { return random_ ? random_->ErrorNumber() : 0; }

 private:
  explicit ArchiveReader(const ArchiveLimits& limits);
  // OpenFd for a descriptor the reader then owns (OpenPath's), closed whatever happens.
  static std::unique_ptr<ArchiveReader> OpenOwnedFd(int fd, const ArchiveLimits& limits);
  // The rest of OpenFd and OpenRandomAccess: `file` read as a file on disk.
  static std::unique_ptr<ArchiveReader> OpenFile(std::unique_ptr<ArchiveReader> opened,
                                                 std::unique_ptr<FileInput> file);
  ArchiveLimits limits_;
  ArchiveBudget budget_;
  std::unique_ptr<BlockSource> counted_;  // a stream's bytes, counted as they are taken
  int descriptor_ = -1;                   // the file opened by OpenPath
  std::unique_ptr<RandomAccess> random_;  // the bytes opened by OpenRandomAccess
  std::vector<std::unique_ptr<ArchiveLevel>> levels_;  // the outer archive first
  ArchiveScan outer_;
  friend struct ArchiveLevel;
};

// Scans the archive at `path` (a regular file), calling `visit` for each member in the
// archive's order.
ArchiveScan ScanArchivePath(const std::string& path, const MemberVisitor& visit,
                            const ArchiveLimits& limits = ArchiveLimits());

// Scans the archive whose bytes `source` yields.
ArchiveScan ScanArchiveStream(BlockSource& source, const MemberVisitor& visit,
                              const ArchiveLimits& limits = ArchiveLimits());

}  // namespace fpscan

#endif
