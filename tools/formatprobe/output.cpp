#include "output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cdxj.h"
#include "escape.h"
#include "fields.h"
#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "hashing.h"
#include "tree_walk.h"

namespace cli {

namespace {

// Why a file that is no regular file was not probed; `kind` names what it is.
std::string NotRegular(const char* kind) {
  return std::string("not a regular file (") + kind + "), not probed";
}

// The reason given for a path the library could not read, from the error it reported. A socket
// cannot be opened at all (ENXIO); it is named as the walk names one, so that the same file
// gets the same words wherever it was found.
std::string ReasonFor(const Item& item, int error, const Options&) {
  struct stat status;
  if (error == ENXIO && stat(item.path.data(), &status) == 0 && S_ISSOCK(status.st_mode)) {
    return NotRegular("socket");
  }
  return DescribeError(error);
}

// A descriptor by the scan library's rule: a regular file (input redirected from one) is probed
// in place like any path; anything else is read to its end once, and the probe is given its
// first and last bytes and the count of bytes read. `name` gives the extension.
void ProbeDescriptor(int fd, const char* name, formatprobe_result& result) {
  formatprobe_scan* scan = formatprobe_scan_open_fd(fd, name, nullptr);
  formatprobe_scan_record record;
  if (scan == nullptr || formatprobe_scan_next(scan, &record, 1) != 1) {
    result = formatprobe_result();
    result.status = FORMATPROBE_UNREADABLE;
    result.error = ENOMEM;
    result.row = -1;
    result.size = -1;
  } else {
    result = ResultOf(record);
  }
  formatprobe_scan_close(scan);
}

// The item's status and answer from the library's result record.
void TakeResult(Item& item, const formatprobe_result& result) {
  item.row = result.row;
  item.byExtension = result.by_extension;
  item.size = result.size;
  item.status = StatusOf(result.status);
  if (item.status == Status::kNamed) {
    item.name = result.name;
    item.mimeType = result.mime_type;
  }
}

// A file or member opened as an archive, which no row named: its status says so.
void TakeContainer(Item& item, const char* container) {
  if (container == nullptr) return;
  if (!item.archived) item.archived = std::make_unique<Archived>();
  item.archived->container = container;
  if (item.status == Status::kUnknown) item.status = Status::kArchive;
}

// Takes records from `scan` as members of `archive` into `members`, formatted into `text`,
// until `limit` are there or the scan ends; answers whether it ended. A record of the file
// itself (depth 0) says whether it is an archive (its first, with what it was opened as) and
// why an archive failed (its first, at the open, or one at the end, where it stopped outside
// a member): the reason goes on the archive's own line while that is not `written`, and on a
// line of its own once it is. A stream's own record comes after its members (`ownLast`), with
// its answer: it is the archive's own answer while that line is not `written`, and a line of
// its own once it is.
bool PullMembers(Item& archive, formatprobe_scan* scan, const Options& options,
                 std::vector<Item>& members, Text& text, std::size_t limit, bool written,
                 bool ownLast, bool& isArchive, bool& ownTaken) {
  constexpr std::size_t kRecords = 64;
  formatprobe_scan_record records[kRecords];
  while (members.size() < limit) {
    const std::size_t count = formatprobe_scan_next(scan, records, kRecords);
    if (count == 0) return true;
    for (std::size_t i = 0; i < count; ++i) {
      const formatprobe_scan_record& record = records[i];
      if (record.depth == 0) {
        isArchive = isArchive || record.container != nullptr;
        if (record.status != FORMATPROBE_UNREADABLE) {
          if (ownLast && !written) {
            TakeResult(archive, ResultOf(record));
            TakeHashes(archive, record);
            ownTaken = true;
          } else if (ownLast) {
            // --members-only: an archive's line gives way to its members.
            if (options.membersOnly && record.container != nullptr) continue;
            Item line;
            line.path = archive.path;
            TakeResult(line, ResultOf(record));
            TakeHashes(line, record);
            TakeContainer(line, record.container);
            FormatItem(line, options, text);
            members.push_back(std::move(line));
            continue;
          }
          if (!written) TakeContainer(archive, record.container);
          continue;
        }
        isArchive = true;
        const std::string reason = record.error != nullptr ? record.error : "";
        if (!written) {
          archive.status = Status::kError;
          archive.name = nullptr;
          archive.mimeType = nullptr;
          archive.row = -1;
          archive.reason = reason;
        } else {
          Item line;
          line.path = archive.path;
          line.status = Status::kError;
          line.reason = reason;
          FormatItem(line, options, text);
          members.push_back(std::move(line));
        }
        continue;
      }
      Item entry;
      entry.path = archive.path;
      entry.archived = std::make_unique<Archived>();
      entry.archived->isMember = true;
      entry.archived->member.assign(record.member, record.member_length);
      entry.archived->depth = record.depth;
      if (record.member_ends != nullptr && record.depth > 1) {
        entry.archived->memberEnds.assign(record.member_ends, record.member_ends + record.depth);
      }
      entry.archived->nestedArchive = record.nested_archive;
      entry.archived->pass = record.pass;
      entry.archived->hasExtension = record.extension != nullptr;
      if (record.extension != nullptr) entry.archived->extension = record.extension;
      entry.archived->extensionMismatch = record.extension_mismatch;
      entry.archived->httpStatus = record.http_status;
      entry.archived->hasDeclaredType = record.declared_type != nullptr;
      if (record.declared_type != nullptr) entry.archived->declaredType = record.declared_type;
      entry.archived->declaredMismatch = record.declared_mismatch;
      entry.archived->truncated = record.truncated;
      if (record.note != nullptr) entry.archived->note = record.note;
      entry.archived->hasRefersToUri = record.refers_to_uri != nullptr;
      if (record.refers_to_uri != nullptr) entry.archived->refersToUri = record.refers_to_uri;
      entry.archived->hasWarcRecordId = record.warc_record_id != nullptr;
      if (record.warc_record_id != nullptr) entry.archived->warcRecordId = record.warc_record_id;
      entry.archived->hasWarcDate = record.warc_date != nullptr;
      if (record.warc_date != nullptr) entry.archived->warcDate = record.warc_date;
      entry.archived->offset = record.offset;
      entry.archived->length = record.length;
      if (record.warc_type != nullptr) entry.archived->warcType = record.warc_type;
      if (record.record_content_type != nullptr) {
        entry.archived->recordContentType = record.record_content_type;
      }
      if (record.payload_digest != nullptr) entry.archived->payloadDigest = record.payload_digest;
      if (record.payload_digest_computed != nullptr) {
        entry.archived->payloadDigestComputed = record.payload_digest_computed;
      }
      entry.archived->payloadDigestMismatch = record.payload_digest_mismatch;
      entry.archived->hasRefersToDate = record.refers_to_date != nullptr;
      if (record.refers_to_date != nullptr) entry.archived->refersToDate = record.refers_to_date;
      if (record.status == FORMATPROBE_UNREADABLE) {
        entry.status = Status::kError;
        entry.reason = record.error != nullptr ? record.error : "";
        entry.size = record.size;
      } else {
        TakeResult(entry, ResultOf(record));
        TakeHashes(entry, record);
        TakeContainer(entry, record.container);
        if (record.revisit) entry.status = Status::kRevisit;
      }
      FormatItem(entry, options, text);
      members.push_back(std::move(entry));
    }
  }
  return false;
}

// The scan library's options for -z.
formatprobe_scan_options ArchiveScanOptions(const Options& options) {
  formatprobe_scan_options scanOptions;
  formatprobe_scan_options_init(&scanOptions);
  scanOptions.flags = FORMATPROBE_SCAN_ARCHIVES;
  if (options.payloadDigests) scanOptions.flags |= FORMATPROBE_SCAN_PAYLOAD_DIGESTS;
  scanOptions.depth = options.depth;
  if (options.maxInflationRatio >= 0) scanOptions.max_inflation_ratio = options.maxInflationRatio;
  scanOptions.hashes = options.hashes;
  return scanOptions;
}

// With -z: the members of the archive the item is, each an item of its own, formatted here on
// the worker that reads the archive, up to kHeldMembers of them; the scan of the rest is kept
// for the report. An archive that cannot be read through says why on its own line, unless the
// member it stopped at says it already. A stream (`ownLast`) is read once, by `scan`, which
// gives its answer after its members: the item takes it when they all fit in what an item
// holds, and otherwise its line gives way to one written after them.
void ScanMembers(Item& item, formatprobe_scan* scan, bool ownLast, const Options& options) {
  if (scan == nullptr) return;
  std::vector<Item> members;
  Text text;
  bool isArchive = false;
  bool ownTaken = false;
  const bool ended = PullMembers(item, scan, options, members, text, kHeldMembers, false, ownLast,
                                 isArchive, ownTaken);
  if (!members.empty() || !ended) {
    if (!item.archived) item.archived = std::make_unique<Archived>();
    item.archived->members = std::move(members);
    item.archived->text = std::move(text);
    item.archived->ownLast = ownLast;
  }
  if (ownLast && !ended && !ownTaken) item.archived->hidden = true;
  if (ended) {
    formatprobe_scan_close(scan);
  } else {
    item.archived->rest.reset(scan);
  }
  // --members-only: an archive's line gives way to its members, when it has any.
  if (isArchive && item.status != Status::kError && options.membersOnly && item.archived &&
      (!item.archived->members.empty() || item.archived->rest)) {
    item.archived->hidden = true;
  }
}

// The basis of an answer: the pass, the extension of the name the probe took, and whether it
// is another format's.
struct Basis {
  const char* pass = nullptr;
  const char* extension = nullptr;  // NULL when the name has none
  bool extensionMismatch = false;
};

Basis BasisOfItem(const Item& item) {
  Basis basis;
  if (IsMember(item)) {
    // The member's basis is the scan's, from the name its probe took.
    const Archived& member = *item.archived;
    basis.pass = member.pass;
    basis.extension = member.hasExtension ? member.extension.c_str() : nullptr;
    basis.extensionMismatch = member.extensionMismatch;
    return basis;
  }
  formatprobe_result result{};
  result.status = item.status == Status::kNamed ? FORMATPROBE_NAMED : FORMATPROBE_UNKNOWN;
  result.name = item.name;
  result.row = item.row;
  result.by_extension = item.byExtension;
  formatprobe_scan_basis(item.probeName != nullptr ? item.probeName : item.path.data(), &result,
                         &basis.pass, &basis.extension, &basis.extensionMismatch);
  return basis;
}

// The record of an item and the basis of its answer, as JSON and CSV write it.
Record RecordOf(const Item& item, const Basis& basis, const Options& options) {
  Record record;
  record.path = item.path;
  record.isMember = IsMember(item);
  if (item.archived && !item.archived->container.empty()) {
    record.container = item.archived->container.c_str();
  }
  if (record.isMember) {
    record.member = item.archived->member;
    record.depth = item.archived->depth;
    if (!item.archived->memberEnds.empty()) record.memberEnds = item.archived->memberEnds.data();
    record.nestedArchive = item.archived->nestedArchive;
    record.hasDeclaredType = item.archived->hasDeclaredType;
    record.declaredType = item.archived->declaredType;
    record.declaredMismatch = item.archived->declaredMismatch;
    record.truncated = item.archived->truncated;
    record.note = item.archived->note;
    record.hasRefersToUri = item.archived->hasRefersToUri;
    record.refersToUri = item.archived->refersToUri;
    record.hasWarcRecordId = item.archived->hasWarcRecordId;
    record.warcRecordId = item.archived->warcRecordId;
    record.hasWarcDate = item.archived->hasWarcDate;
    record.warcDate = item.archived->warcDate;
    record.offset = item.archived->offset;
    record.length = item.archived->length;
    record.warcType = item.archived->warcType;
    record.recordContentType = item.archived->recordContentType;
    record.payloadDigest = item.archived->payloadDigest;
    record.payloadDigestComputed = item.archived->payloadDigestComputed;
    record.payloadDigestMismatch = item.archived->payloadDigestMismatch;
    record.hasRefersToDate = item.archived->hasRefersToDate;
    record.refersToDate = item.archived->refersToDate;
  }
  // What a skipped path's line says, as its note.
  if (item.status == Status::kSkipped) record.note = item.reason;
  record.status = item.status;
  record.format = item.name;
  record.mimeType = item.mimeType;
  record.row = item.row;
  record.pass = basis.pass;
  record.extension = basis.extension;
  record.extensionMismatch = basis.extensionMismatch;
  record.size = item.size;
  record.httpStatus = record.isMember && item.archived->httpStatus > 0 ? item.archived->httpStatus
                                                                       : item.httpStatus;
  record.reason = item.reason;
  record.hashesAsked = options.hashes;
  if (item.hashes) {
    for (std::size_t i = 0; i < item.hashes->size(); ++i) record.hashes[i] = (*item.hashes)[i];
  }
  return record;
}

// --explain: the basis after the answer of a plain line.
void AppendExplanation(std::string& out, const Item& item, const Basis& basis) {
  if (item.status == Status::kError) return;
  out += " (";
  if (item.status == Status::kNamed) {
    out += "row " + std::to_string(item.row) + " " + item.name + ", " + basis.pass + " pass";
  } else {
    out += "no row matched";
  }
  if (basis.extension != nullptr) {
    out += ", extension \"";
    AppendPlainPath(out, basis.extension);
    out += '"';
    if (basis.extensionMismatch) out += ", another format's";
  } else {
    out += ", no extension";
  }
  out += ')';
}

// Appends the answer of a plain line.
void AppendPlainAnswer(std::string& out, const Item& item, const Options& options) {
  switch (item.status) {
    case Status::kNamed: {
      const char* mimeType = item.mimeType != nullptr ? item.mimeType : kUnknownMimeType;
      switch (options.answer) {
        case Answer::kName:
          out += item.name;
          return;
        case Answer::kMimeType:
          out += mimeType;
          return;
        case Answer::kMime:
          out += mimeType;
          out += "; format=";
          out += item.name;
          return;
      }
      out += item.name;
      return;
    }
    case Status::kUnknown:
      out += options.answer == Answer::kName ? kUnknownAnswer : kUnknownMimeType;
      return;
    case Status::kEmpty:
      out += options.answer == Answer::kName ? kEmptyAnswer : kEmptyMimeType;
      return;
    case Status::kError:
      out += kErrorAnswer;
      out += ": ";
      out += item.reason;
      return;
    case Status::kArchive:
      if (options.answer != Answer::kName) {
        out += kUnknownMimeType;
        return;
      }
      out += item.archived->container;
      out += kArchiveAnswer;
      return;
    case Status::kRevisit:
      out += kRevisitAnswer;
      if (item.name != nullptr) {
        out += " of ";
        out += item.name;
      }
      return;
    case Status::kDirectory:
      out += options.answer == Answer::kName ? kDirectoryAnswer : kDirectoryMimeType;
      return;
    case Status::kSkipped:
      out += kSkippedAnswer;
      out += ": ";
      out += item.reason;
      return;
  }
  out += kUnknownAnswer;
}

}  // namespace

formatprobe_result ResultOf(const formatprobe_scan_record& record) {
  formatprobe_result result{};
  result.status = record.status;
  result.name = record.format;
  result.mime_type = record.mime_type;
  result.row = record.row;
  result.by_extension = record.pass != nullptr && record.pass[0] == 'e';
  result.error = record.error_number;
  result.size = record.size;
  return result;
}

const char* SummaryLabel(const Item& item) {
  switch (item.status) {
    case Status::kNamed:
      return item.name;
    case Status::kUnknown:
      return kUnknownAnswer;
    case Status::kEmpty:
      return kEmptyAnswer;
    case Status::kError:
      return kErrorAnswer;
    case Status::kArchive:
      return kArchiveLabel;
    case Status::kRevisit:
      return kRevisitAnswer;
    case Status::kDirectory:
      return kDirectoryAnswer;
    case Status::kSkipped:
      return kSkippedAnswer;
  }
  return kUnknownAnswer;
}

void TakeProbeResult(Item& item, const formatprobe_result& result, const Options& options) {
  TakeResult(item, result);
  // A directory that is not walked (no -r) is what file(1) calls it, and no fault.
  if (item.status == Status::kError && result.error == EISDIR) {
    item.status = Status::kDirectory;
    return;
  }
  // A reason the hashing read gave already (a file that changed size as it was read) stays.
  if (item.status == Status::kError && item.reason.empty()) {
    item.reason = ReasonFor(item, result.error, options);
  }
  if (options.archives && item.action == Item::kProbe &&
      (item.status == Status::kNamed || item.status == Status::kUnknown)) {
    const formatprobe_scan_options scanOptions = ArchiveScanOptions(options);
    ScanMembers(item, formatprobe_scan_open_path(item.path.data(), &scanOptions), false, options);
  }
}

namespace {

// With -z, a stream read once through the scan library, which opens an archive in it.
void ScanStream(Item& item, int fd, const char* name, const Options& options) {
  const formatprobe_scan_options scanOptions = ArchiveScanOptions(options);
  formatprobe_scan* scan = formatprobe_scan_open_fd(fd, name, &scanOptions);
  if (scan == nullptr) {
    item.status = Status::kError;
    item.reason = DescribeError(ENOMEM);
    return;
  }
  item.size = -1;
  ScanMembers(item, scan, true, options);
}

}  // namespace

void ProbeAndFormat(Item& item, const Options& options, Text& text) {
  switch (item.action) {
    case Item::kProbe:
    case Item::kStandardInput:
    case Item::kStream: {
      formatprobe_result result;
      if (item.action == Item::kProbe) {
        if (options.hashes == 0 ||
            !ProbeAndHashAt(AT_FDCWD, item.path.data(), options.hashes, result, item)) {
          formatprobe_identify_path(item.path.data(), &result);
        }
      } else if (item.action == Item::kStandardInput) {
        if (options.archives) {
          ScanStream(item, STDIN_FILENO, nullptr, options);
          break;
        }
        if (options.hashes != 0) {
          ProbeAndHashDescriptor(STDIN_FILENO, nullptr, options.hashes, result, item);
        } else {
          ProbeDescriptor(STDIN_FILENO, nullptr, result);
        }
      } else {
        // Opened without waiting for a writer; the reads then wait a while for a first writer,
        // and for bytes, as those of the standard input do.
        const int fd = open(item.path.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
          result = formatprobe_result();
          result.status = FORMATPROBE_UNREADABLE;
          result.error = errno;
          result.row = -1;
          result.size = -1;
        } else if (options.archives) {
          ScanStream(item, fd, item.path.data(), options);
          close(fd);
          break;
        } else {
          if (options.hashes != 0) {
            ProbeAndHashDescriptor(fd, item.path.data(), options.hashes, result, item);
          } else {
            ProbeDescriptor(fd, item.path.data(), result);
          }
          close(fd);
        }
      }
      TakeProbeResult(item, result, options);
      break;
    }
    case Item::kDirectoryLink:
      item.status = Status::kSkipped;
      item.reason = "symbolic link to a directory, not followed (-L follows it)";
      break;
    case Item::kWalkedAlready:
      item.status = Status::kSkipped;
      item.reason = item.fileType == DT_LNK
                        ? "symbolic link to a directory walked already, not walked again"
                        : "directory walked already (through a symbolic link), not walked again";
      break;
    case Item::kLinkNotFollowed:
      item.status = Status::kError;
      item.reason = "symbolic link, not followed (-L follows it)";
      break;
    case Item::kNotRegular:
      item.status = Status::kError;
      item.reason = NotRegular(formatprobe::tree::TypeName(item.fileType));
      break;
    case Item::kUnreadableFolder:
      item.status = Status::kError;
      item.reason = "cannot list the directory: " + DescribeError(item.error);
      break;
  }
  FormatItem(item, options, text);
}

bool ContinueMembers(const Item& archive, const Options& options, std::vector<Item>& members,
                     Text& text) {
  if (!archive.archived || !archive.archived->rest) return false;
  // The archive's own item is only read here: its line is written already.
  Item& item = const_cast<Item&>(archive);
  bool isArchive = true;
  bool ownTaken = false;
  // A stream whose own line was written (it came first: a regular file) needs no other.
  const bool ownLast = archive.archived->ownLast && archive.archived->hidden;
  const bool ended = PullMembers(item, archive.archived->rest.get(), options, members, text,
                                 kHeldMembers, true, ownLast, isArchive, ownTaken);
  if (ended) archive.archived->rest.reset();
  return !ended;
}

Record RecordOfItem(const Item& item, const Options& options) {
  return RecordOf(item, BasisOfItem(item), options);
}

void FormatItem(Item& item, const Options& options, Text& text) {
  std::string& out = text.lines;
  std::string& note = text.notes;
  if (IsHidden(item)) {
    item.lineEnd = out.size();
    item.noteEnd = note.size();
    return;
  }
  const std::string_view member =
      IsMember(item) ? std::string_view(item.archived->member) : std::string_view();
  const bool nested = IsMember(item) && item.archived->nestedArchive;
  // The basis is written by JSON, CSV and --explain only; a plain line does without it.
  const Basis basis =
      options.json || options.csv || options.cdxj || options.explain ? BasisOfItem(item) : Basis();
  if (options.droid) {
    // --droid: the rows are made where the items are written, in order (DroidWriter).
  } else if (options.cdxj) {
    AppendCdxjLine(out, RecordOf(item, basis, options));
  } else if (options.csv) {
    AppendCsvRecord(out, RecordOf(item, basis, options));
  } else if (options.json) {
    AppendJsonRecord(out, RecordOf(item, basis, options));
  } else {
    // A member is named ARCHIVE#MEMBER, escaped as one path.
    const std::string shown =
        IsMember(item) ? std::string(item.path) + "#" + std::string(member) : std::string();
    const std::string_view path = IsMember(item) ? std::string_view(shown) : item.path;
    if (options.print0) {
      out += path;
      out += '\0';
    } else if (!options.brief) {
      AppendPlainPath(out, path);
      AppendPlainPath(out, options.separator);  // escaped as a path is: the line stays one
      out += ' ';
    }
    AppendPlainAnswer(out, item, options);
    if (options.explain) AppendExplanation(out, item, basis);
    out += '\n';
  }
  if (item.status == Status::kError || nested) {
    note += kProgram;
    note += ": ";
    AppendPlainPath(note, item.path);
    if (IsMember(item)) {
      note += '#';
      AppendPlainPath(note, member);
    }
    note += ": ";
    note += item.status == Status::kError ? item.reason
                                          : "an archive nested deeper than --depth, not opened";
    note += '\n';
  }
  item.lineEnd = out.size();
  item.noteEnd = note.size();
}

}  // namespace cli
