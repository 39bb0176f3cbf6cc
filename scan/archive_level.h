// One archive being read by the reader of archive_scan.h, and the archives inside it that are
// open: its archive library reader, what feeds it, its entry being read, its hard links and the
// members queued to be handed out. In a build with libarchive.
#ifndef FORMATPROBE_SCAN_ARCHIVE_LEVEL_H
#define FORMATPROBE_SCAN_ARCHIVE_LEVEL_H

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive_kinds.h"
#include "archive_scan.h"
#include "archive_sources.h"
#include "archive_streams.h"
#include "libarchive_functions.h"
#include "member.h"
#include "web_level.h"

namespace fpscan {

struct ArchiveLevel {
  struct archive* reader = nullptr;
  ArchiveScan scan;
  std::string prefix;  // the names of the archives on the way, each followed by "#"
  // Where each of those names ends in `prefix` (at its "#"): the member path of its members.
  std::vector<std::size_t> prefixEnds;
  int depth = 1;  // of its members
  // A web archive: its records, from the raw data (under a compression) or read straight
  // from the file or stream (fileBlocks for a file).
  std::unique_ptr<DataBlocks> blocks;
  std::unique_ptr<FileBlocks> fileBlocks;
  WebLevel web;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  std::unique_ptr<GunzippedBlocks> gunzipped;  // a gzip-compressed file's bytes
#endif
  // The compression undone before the archive library reads the bytes, or empty.
  std::string outerCompression;
  // The bytes the archive library reads, where they come from a stream: the last of them kept
  // for the name of a zip entry that the library gives none of.
  std::unique_ptr<RecentBytes> recent;
  // The first header, read when the archive was opened.
  bool hasPending = false;
  int pendingStatus = ARCHIVE_EOF;
  struct archive_entry* pendingEntry = nullptr;
  bool stopped = false;           // the last member handed out ended the archive
  bool skippedEncrypted = false;  // it was an encrypted 7z member, whose data was not read
  std::string gunzipFault;        // why the gzip reader could not read the file's start
  // The entry being read, and the record of a member being read as an archive of its own.
  std::unique_ptr<EntryStream> entry;
  StreamedBytes bytes;
  bool digestsEnabled = false;  // bytes feeds the digests the limits ask for
  ArchiveMember member;
  const ArchiveKind* memberKind = nullptr;  // what the member to open as an archive begins as
  std::unique_ptr<FileInput> file;
  // Hard links. The answers of the members read, by name, for the links that name them later
  // (tar): at most kRememberedLinks of them, in a bounded number of bytes. And the names of
  // cpio's links stored without data, held until the link that carries the data comes (newc
  // stores it with the last name), each group by the name its links point back to.
  struct Answer {
    formatprobe_result result{};
    long long size = 0;
    std::string error;
  };
  std::unordered_map<std::string, Answer> answers;
  std::deque<const std::string*> answerOrder;  // the keys of `answers`, the oldest first
  std::size_t answerBytes = 0;
  std::unordered_map<std::string, std::vector<std::string>> waiting;
  std::size_t waitingBytes = 0;
  // Members ready to be handed out before the next entry is read.
  std::deque<ArchiveMember> queued;
  // A compressed file that holds no archive: its one member, the decompressed data, named by
  // the file's name without its compression suffix; the first block of the data, read already.
  bool single = false;
  std::string singleName;
  const unsigned char* singleFirst = nullptr;
  std::size_t singleFirstLength = 0;

  ~ArchiveLevel() {
    web.StopPipe();
    entry.reset();
    if (reader != nullptr) Libarchive().archive_read_free(reader);
  }
};

// The compression of the level's bytes: what was undone before the archive library read them,
// then its own filters.
std::string CompressionOf(const ArchiveLevel& level);

bool Compressed(const ArchiveLevel& level);

}  // namespace fpscan

#endif
