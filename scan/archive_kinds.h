// The one table of what the scan opens as an archive: each kind's marks, the libarchive format
// or filter that reads it, its file-name suffixes, the name its records carry as their
// container, and whether it can be read only from a file. Files, members, pipes, readers and
// the service's uploads all decide through it, in its order: a web archive first, whatever
// else its bytes hold further on (a WARC file's last record may end with a zip's directory).
#ifndef FORMATPROBE_SCAN_ARCHIVE_KINDS_H
#define FORMATPROBE_SCAN_ARCHIVE_KINDS_H

#include <cstddef>
#include <string>
#include <vector>

namespace fpscan {

struct ArchiveKind {
  enum Role {
    kWebArchive,   // read by the project's own record readers (warc.h, web/arc.h)
    kFormat,       // an archive format libarchive reads
    kCompression,  // a compressed stream libarchive undoes, holding an archive or one file
  };
  const char* name;  // the container name records carry: "zip", "tar", "gzip", "warc"
  Role role;
  // The file-name suffixes of the kind, each with its dot, the usual one first.
  std::vector<const char*> suffixes;
  // Read only from a file: its parts are found by seeking (7z keeps its directory at its end),
  // so from a stream each member says why it could not be read.
  bool needsSeeking;
  // Whether `head`, the first bytes of a file or member, begins as this kind.
  bool (*begins)(const unsigned char* head, std::size_t length);
  // The libarchive format or filter code (ARCHIVE_FORMAT_*, ARCHIVE_FILTER_*); 0 for the web
  // archives and in a build without libarchive.
  int libarchiveCode;
};

// The kinds this build opens, in the order they are tried: web archives first, then the
// archive formats, then the compressions. Without libarchive only the web archives.
const std::vector<ArchiveKind>& ArchiveKinds();

// The bytes of a head that decide every kind (ISO 9660 keeps its mark at byte 32769).
constexpr std::size_t kKindHeadBytes = 32774;

// The bytes of a head that decide every kind but ISO 9660 (a tar header's 512).
constexpr std::size_t kKindHeadBytesBesideDiscImages = 512;

// Whether `head`, at least the first kKindHeadBytesBesideDiscImages bytes of a file or member
// (or all of it), may begin a disc image, whose mark lies past them: its first sector is a
// system area as writers leave it, all zeros, or a master boot record (a hybrid image), whose
// signature 0x55 0xAA ends that sector. A reader of a stream that finds neither decides the
// kind from those bytes and need gather no more.
bool MayBeginDiscImage(const unsigned char* head, std::size_t length);

// The first kind, in the table's order, that `head` begins as; nullptr for none.
const ArchiveKind* KindOf(const unsigned char* head, std::size_t length);

// The kind of a container or compression name ("gzip", "7z"); nullptr for none.
const ArchiveKind* KindNamed(const std::string& name);

// Why a kind that needs seeking is not read from a stream, for the archive's own record.
std::string StreamRefusal(const ArchiveKind& kind);

// The name of the data a compressed file holds: its last path component without the
// compression's suffix ("photo.tif.gz" gives "photo.tif").
std::string WithoutCompressionSuffix(const std::string& name);

}  // namespace fpscan

#endif
