// One file or member to report, taken from a scan record, and how it is written: the line for
// standard output and the note for standard error.
#ifndef FORMATPROBE_CLI_OUTPUT_H
#define FORMATPROBE_CLI_OUTPUT_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fields.h"
#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "options.h"

namespace cli {

// What became of a file is one of the record's statuses (fields.h): Status and StatusName.

// The answer a plain line gives for a file that was not named, and the MIME types given to
// files without one of their own.
constexpr char kUnknownAnswer[] = "unknown file type";
constexpr char kEmptyAnswer[] = "empty";
constexpr char kErrorAnswer[] = "error";
// With -z, a file opened as an archive that no row named: "zip archive", "tar.gz archive"...;
// the summary counts all of them as "archive".
constexpr char kArchiveAnswer[] = " archive";
constexpr char kArchiveLabel[] = "archive";
// A web-archive revisit record's answer: "revisit", then " of FORMAT" where its capture was
// read and named.
constexpr char kRevisitAnswer[] = "revisit";
// A directory named without -r, as file(1) names one; and a path not probed on purpose.
constexpr char kDirectoryAnswer[] = "directory";
constexpr char kDirectoryMimeType[] = "inode/directory";
constexpr char kSkippedAnswer[] = "skipped";

struct Item;

// --hash: the digests of a file or member, by the index of their FORMATPROBE_SCAN_HASH_* bit;
// empty for one not computed.
using Digests = std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT>;

// The text written for a run of items, formatted one after another: their lines for standard
// output and their notes for standard error, each item's ending where its lineEnd and noteEnd
// say (an item's text starts where the one before it ends).
struct Text {
  std::string lines;
  std::string notes;
  void Clear() {
    lines.clear();
    notes.clear();
  }
};

// What -z adds to an item: an archive's members, or the member an item stands for.
struct Archived {
  // A member of the archive at the item's path, named `member` as the archive stores it (a web
  // archive's record by its target URI).
  bool isMember = false;
  std::string member;
  int depth = 0;                        // 1 in the archive at the item's path, 2 one deeper...
  std::vector<std::size_t> memberEnds;  // where each name on the way ends in `member`
  bool nestedArchive = false;           // a member that is itself an archive: reported, not opened
  // What the file or member was opened as ("zip", "tar.gz", ...), or empty: see kArchive.
  std::string container;
  // A member's basis, or a URL's, as the scan found it from the name its probe took
  // (basisKnown).
  bool basisKnown = false;
  const char* pass = nullptr;
  bool hasExtension = false;
  std::string extension;
  bool extensionMismatch = false;
  // A web-archive record's HTTP status (0 when it held no response), the Content-Type its
  // server declared, and whether that is not the answer's MIME type.
  int httpStatus = 0;
  bool hasDeclaredType = false;
  std::string declaredType;
  bool declaredMismatch = false;
  // A record whose payload is not all there, and the record's note (formatprobe_scan.h).
  bool truncated = false;
  std::string note;
  // A revisit record's capture (formatprobe_scan.h).
  bool hasRefersToUri = false;
  std::string refersToUri;
  bool hasRefersToDate = false;
  std::string refersToDate;
  // A WARC record's identity (formatprobe_scan.h).
  bool hasWarcRecordId = false;
  std::string warcRecordId;
  bool hasWarcDate = false;
  std::string warcDate;
  long long offset = -1;  // where the record is stored in its web archive, or -1
  long long length = -1;
  // Its WARC-Type, its own Content-Type, and its payload digests (formatprobe_scan.h).
  std::string warcType;
  std::string recordContentType;
  std::string payloadDigest;
  std::string payloadDigestComputed;
  bool payloadDigestMismatch = false;
  // --members-only: an archive whose own line gives way to its members.
  bool hidden = false;
};

// One file or member to report, from a record of the scan (TakeRecord); FormatItem writes its
// text. An item holds no text of its own beyond the reason of an error: its path is kept by
// whoever holds the item, and its text is appended to the run's.
struct Item {
  // The path, followed by a NUL byte in the storage it points into; a member's is its
  // archive's.
  std::string_view path;
  Status status = Status::kUnknown;
  bool byExtension = false;        // it matched in the extension pass
  int row = -1;                    // the row of the format table that matched, or -1
  const char* name = nullptr;      // the format's name (the library's static storage)
  const char* mimeType = nullptr;  // its MIME type, when it has one
  long long size = -1;             // the bytes the probe saw, or -1 when nothing was opened
  std::size_t lineEnd = 0;         // where its line ends in the Text it was formatted into
  std::size_t noteEnd = 0;         // where its note ends there
  std::string reason;              // for kError: why the path could not be read
  long httpStatus = 0;             // a URL's last HTTP status; 0 for a file, or none
  // What the scan says beyond the answer: the basis, and for an archive or a member what -z
  // found of it.
  std::unique_ptr<Archived> archived;
  // With --hash, the digests of the bytes read whole; null for every other run, and for a file
  // that was not read whole.
  std::unique_ptr<Digests> hashes;
};

inline bool IsMember(const Item& item) { return item.archived && item.archived->isMember; }
inline bool IsHidden(const Item& item) { return item.archived && item.archived->hidden; }

// What the summary counts the item under: its format's name, or the answer of its status.
const char* SummaryLabel(const Item& item);

// The probe's result record of a scan record.
formatprobe_result ResultOf(const formatprobe_scan_record& record);

// The scan library's options for what the command line asks: -z, --depth, the limits, --hash,
// -j, and the remote reader's settings.
formatprobe_scan_options ScanOptionsOf(const Options& options);

// Takes a record of a scan as the item's answer: its status and format, or its reason; for a
// member, its name and what the archive says of it; its basis, digests and container. The one
// place a scan's record becomes what the printers write; the item's path is the caller's.
void TakeRecord(Item& item, const formatprobe_scan_record& record);

// The record of an item as JSON and CSV write it, its basis included; it points into the item.
Record RecordOfItem(const Item& item, const Options& options);

// Appends the line and note of an item whose status and answer are known to `text`, and
// records where they end in the item.
void FormatItem(Item& item, const Options& options, Text& text);

}  // namespace cli

#endif
