// What the archive library does not check or does not say, read from an archive's own bytes: a
// zip entry's name as stored where the library gives none, a cpio crc entry's data sum, a 7z
// start header's CRC, and zip entries that share bytes. In a build with libarchive.
#ifndef FORMATPROBE_SCAN_ARCHIVE_CHECKS_H
#define FORMATPROBE_SCAN_ARCHIVE_CHECKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive_level.h"

namespace fpscan {

// The name of the zip entry just read as its local header stores it, for an entry flagged as
// named in UTF-8 whose name is not (the archive library then gives none). Read at the header's
// place in the bytes the library reads: a zip file's own, or those of a stream as they passed
// (a pipe, a member, what a gzip reader handed on); only when that is such a header, and the
// library undid no compression of its own in between. Empty anywhere else.
std::string StoredZipName(const ArchiveLevel& level);

// The sum of its data bytes that the header of a cpio crc archive's entry just read holds, which
// the archive library does not check. Read from the file, where it is not compressed; answers
// false anywhere else.
bool StoredCpioSum(const ArchiveLevel& level, std::uint32_t& sum);

// CRC-32 (ISO 3309, as zip, gzip and 7z take it) of `count` bytes.
std::uint32_t Crc32(const unsigned char* data, std::size_t count);

// A 7z file's start header (where its header lies) carries a CRC that the archive library does
// not check: one that does not match ends the archive before any member, as 7z refuses it.
void CheckSevenZipStartHeader(ArchiveLevel& level);

// A zip file whose entries share bytes is not read, as unzip reads none: its few hundred KB may
// inflate to many GiB. Its directory is read for their places, which the archive library keeps
// to itself. Only a file is read so; a zip read as a stream is read entry after entry, each once.
void RefuseOverlappingZip(ArchiveLevel& level);

}  // namespace fpscan

#endif
