// The record of one answer as formatprobe writes it, in the command's --json and --csv and in
// the HTTP service's answers: its fields, in one table that the JSON and CSV writers, the CSV
// header and the --csv help all take.
#ifndef FORMATPROBE_RECORDS_FIELDS_H
#define FORMATPROBE_RECORDS_FIELDS_H

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "formatprobe.h"
#include "formatprobe_scan.h"

namespace cli {

// What became of a file: the four statuses a record can have.
enum class Status : unsigned char {
  kNamed,    // a format was named
  kUnknown,  // bytes were read and no format matched
  kEmpty,    // the file holds no bytes
  kError,    // the file could not be read; the record's reason says why
  // With archives opened: no format was named, and the file was opened as the archive its
  // record's container says, whose members have records of their own.
  kArchive,
  // A web-archive revisit record: no payload of its own, it stands for an earlier capture's,
  // whose answer it carries when the scan read that capture. Neither unknown nor an error.
  kRevisit,
  // A directory named without -r: what it is, as file(1) says, and no fault.
  kDirectory,
  // Not probed on purpose, and no fault: a symbolic link to a directory met in a walk without
  // -L, or a directory reached a second time with -L; the record's note says which.
  kSkipped,
};

// How many statuses there are.
constexpr int kStatusCount = 8;

// The status as JSON and CSV write it: "named", "unknown", "empty", "error", "archive",
// "revisit", "directory", "skipped". The
// first three are the probe library's words (formatprobe_status_name), which the scan library,
// Python and Dask use; "error" is the one word that differs, the command's and the service's
// for the library's "unreadable" since their first version, kept so that stored output and the
// filters written for it keep their meaning (docs/formatprobe.md, "Status words").
const char* StatusName(Status status);

// The status of a probe's answer: an unreadable file or an invalid argument is an error.
Status StatusOf(formatprobe_status status);

// The MIME type given to files that have none of their own.
constexpr char kUnknownMimeType[] = "application/octet-stream";
// ... and to files that hold no bytes, as file(1) names them.
constexpr char kEmptyMimeType[] = "inode/x-empty";

// One answer, as its fields are read: plain values, pointing into storage the caller keeps.
struct Record {
  bool hasPath = true;  // false: the file was given no name, and its path is null
  std::string_view path;
  bool isMember = false;  // a member of the archive at `path`, named `member`
  std::string_view member;
  // A member's depth (1 in the archive at `path`, 2 in an archive among its members...), and
  // where each name on its way ends in `member` (depth of them; null when not known).
  int depth = 0;
  const std::size_t* memberEnds = nullptr;
  bool nestedArchive = false;  // a member that is itself an archive, not opened
  // What the file or member was opened as ("zip", "tar.gz", ...: formatprobe_scan.h), or null.
  const char* container = nullptr;
  Status status = Status::kUnknown;
  const char* format = nullptr;    // the format's name, when named
  const char* mimeType = nullptr;  // its MIME type, when it has one
  int row = -1;                    // the matching row, or -1
  // The basis: the pass, the extension of the name the probe took (NULL when it has none),
  // and whether that extension is another format's.
  const char* pass = nullptr;
  const char* extension = nullptr;
  bool extensionMismatch = false;
  long long size = -1;  // the bytes the probe saw, or -1 when nothing was opened
  long httpStatus = 0;  // a URL's last HTTP status, or a web-archive response's; 0 for none
  // A web-archive response's declared Content-Type, and whether it is not the answer's MIME
  // type.
  bool hasDeclaredType = false;
  std::string_view declaredType;
  bool declaredMismatch = false;
  // A web-archive record whose payload is not all there, and what the reader should know of a
  // record that was read (how it was truncated, why it is empty); empty when nothing.
  bool truncated = false;
  std::string_view note;
  // A revisit's capture, by its URI and date (each may be absent).
  bool hasRefersToUri = false;
  std::string_view refersToUri;
  bool hasRefersToDate = false;
  std::string_view refersToDate;
  // A WARC record's WARC-Record-ID and WARC-Date (each may be absent).
  bool hasWarcRecordId = false;
  std::string_view warcRecordId;
  bool hasWarcDate = false;
  std::string_view warcDate;
  // A web-archive record's place in its web archive: its offset and its length on disk (-1 when
  // not known; formatprobe_scan.h).
  long long offset = -1;
  long long length = -1;
  // A WARC record's WARC-Type and the record's own Content-Type (each may be absent); its
  // WARC-Payload-Digest as declared and as computed (each may be absent), and whether the
  // declared one is not that of its payload.
  std::string_view warcType;
  std::string_view recordContentType;
  std::string_view payloadDigest;
  std::string_view payloadDigestComputed;
  bool payloadDigestMismatch = false;
  std::string_view reason;  // for kError: why
  // The digests asked for (FORMATPROBE_SCAN_HASH_* bits: each is a field, null or an empty
  // column when absent), and those computed, in hexadecimal by the index of their bit; empty
  // where there is none.
  unsigned hashesAsked = 0;
  std::array<std::string_view, FORMATPROBE_SCAN_HASH_COUNT> hashes;
};

// The record of a probe's answer for a file called `name` (hasName false: none), with the
// basis the scan library gives that name. The record points into `name`.
Record RecordOfResult(bool hasName, std::string_view name, const formatprobe_result& result);

// The record of one record of a scan (formatprobe_scan.h); it points into the scan's strings.
Record RecordOfScan(const formatprobe_scan_record& scanned);

// A field's value: absent, text (escaped for its form), a name of the table (written as it is),
// a number, a flag, or bytes written in base64.
struct FieldValue {
  // kNames: `text` cut into `count` names, each ending at the next of `ends` (a "#" between
  // them), written by JSON as a list of strings.
  enum Kind { kAbsent, kText, kName, kNumber, kFlag, kBase64, kNames } kind = kAbsent;
  std::string_view text;
  const std::size_t* ends = nullptr;
  int count = 0;
  long long number = 0;
  bool flag = false;
};

struct Field {
  const char* name;
  // JSON writes the field always (null when absent), or only when it is present.
  bool jsonAlways;
  // Its column in CSV, or -1 when CSV has none.
  int csvColumn;
  FieldValue (*value)(const Record& record);
  // For a digest's field, its FORMATPROBE_SCAN_HASH_* bit: the field is written, by JSON and
  // CSV alike, only when the record's hashesAsked holds it. 0 for every other field.
  unsigned hash = 0;
};

// The fields in the order JSON writes them.
const std::vector<Field>& RecordFields();

// The CSV columns' names in order, separated by `separator` (the header row: ","), with the
// columns of the digests in `hashes` (FORMATPROBE_SCAN_HASH_* bits) after the others.
std::string CsvColumns(const char* separator, unsigned hashes = 0);

// Appends the record's JSON object and its line end.
void AppendJsonRecord(std::string& out, const Record& record);

// Appends the record's CSV row and its CR LF.
void AppendCsvRecord(std::string& out, const Record& record);

}  // namespace cli

#endif
