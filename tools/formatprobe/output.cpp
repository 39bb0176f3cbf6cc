/*
 * Turns what the scan library reports into items, and items into output text and notes.
 * ScanOptionsOf fills in the library's settings, and TakeRecord copies one scan record into an
 * Item. FormatItem then appends that item to two shared buffers, lines and notes, and stores in
 * the item where its share of each ends. JSON, CSV and CDXJ go through a Record built by RecordOf,
 * while plain lines are composed here directly. An item must be filled before it is formatted, as
 * its status selects the wording and which of its fields are read.
 */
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

namespace cli {

namespace {

// The item's status and answer from the library's result record.
void TakeResult(Item& item, const formatprobe_result& result) {
  // The name and MIME type are set only for a named result, and only as pointers, so the strings
  // behind them must outlive the item.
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
  // A null container means the content was not opened as an archive, and the item stays as it is.
  if (container == nullptr) return;
  if (!item.archived) item.archived = std::make_unique<Archived>();
  item.archived->container = container;
  // Only an unknown answer is replaced. A container that a row did name keeps its format, with the
  // container recorded beside it.
  if (item.status == Status::kUnknown) item.status = Status::kArchive;
}

}  // namespace

// The CA file and S3 endpoint are handed over as pointers into the strings of `options`, so that
// object must stay alive and unchanged for as long as the result is used.
formatprobe_scan_options ScanOptionsOf(const Options& options) {
  formatprobe_scan_options scanOptions;
  // The library's defaults go in first, because the conditional lines below leave some fields
  // untouched.
  formatprobe_scan_options_init(&scanOptions);
  // This assignment replaces the flags outright, so it has to come before the lines that add bits
  // with |=.
  scanOptions.flags = options.archives ? FORMATPROBE_SCAN_ARCHIVES : 0;
  if (options.payloadDigests) scanOptions.flags |= FORMATPROBE_SCAN_PAYLOAD_DIGESTS;
  scanOptions.depth = options.depth;
  // A negative ratio means the option was not given, and the default from the init call stands.
  // Zero is passed on.
  if (options.maxInflationRatio >= 0) scanOptions.max_inflation_ratio = options.maxInflationRatio;
  scanOptions.hashes = options.hashes;
  // At least one job is asked for: 0, meaning not given, becomes 1, while 8 stays 8.
  scanOptions.jobs = std::max(options.jobs, 1u);
  const RemoteSettings& remote = options.remote;
  scanOptions.connect_timeout_ms = remote.connect_timeout_ms;
  scanOptions.timeout_ms = remote.timeout_ms;
  scanOptions.retries = remote.retries;
  if (!remote.verify_tls) scanOptions.flags |= FORMATPROBE_SCAN_INSECURE_TLS;
  if (!remote.ca_file.empty()) scanOptions.ca_file = remote.ca_file.c_str();
  if (!remote.s3_endpoint.empty()) scanOptions.s3_endpoint = remote.s3_endpoint.c_str();
  if (remote.s3_path_style) scanOptions.flags |= FORMATPROBE_SCAN_S3_PATH_STYLE;
  return scanOptions;
}

// Status is settled in steps whose order matters: the result first, then the container, which may
// turn unknown into archive, and last the revisit mark, which overrides either.
void TakeRecord(Item& item, const formatprobe_scan_record& record) {
  const bool member = record.depth > 0;
  // A loose file's basis is that of its path, which BasisOfItem finds again; a member's and a
  // URL's are those of the name the scan probed, kept here.
  const char* scheme = record.path != nullptr ? std::strstr(record.path, "://") : nullptr;
  // A plain local file gets no Archived block, so on a fresh item the pointer stays null, and
  // later code tests it before use.
  if (member || record.container != nullptr || scheme != nullptr) {
    item.archived = std::make_unique<Archived>();
  }
  if (item.archived) {
    Archived& archived = *item.archived;
    archived.basisKnown = true;
    archived.pass = record.pass;
    // The flag keeps "no extension" apart from an empty one, which the copied string alone could
    // not show. The other has... flags below do the same for their fields.
    archived.hasExtension = record.extension != nullptr;
    if (record.extension != nullptr) archived.extension = record.extension;
    archived.extensionMismatch = record.extension_mismatch;
  }
  if (member) {
    Archived& archived = *item.archived;
    archived.isMember = true;
    // The name is copied by its length, so it may contain NUL bytes and need not end in one.
    archived.member.assign(record.member, record.member_length);
    archived.depth = record.depth;
    // One end offset is kept per nesting level: a member at depth 3 copies three. At depth 1 the
    // list stays empty, there being no nesting to split.
    if (record.member_ends != nullptr && record.depth > 1) {
      archived.memberEnds.assign(record.member_ends, record.member_ends + record.depth);
    }
    archived.nestedArchive = record.nested_archive;
    archived.httpStatus = record.http_status;
    archived.hasDeclaredType = record.declared_type != nullptr;
    if (record.declared_type != nullptr) archived.declaredType = record.declared_type;
    archived.declaredMismatch = record.declared_mismatch;
    archived.truncated = record.truncated;
    if (record.note != nullptr) archived.note = record.note;
    archived.hasRefersToUri = record.refers_to_uri != nullptr;
    if (record.refers_to_uri != nullptr) archived.refersToUri = record.refers_to_uri;
    archived.hasWarcRecordId = record.warc_record_id != nullptr;
    if (record.warc_record_id != nullptr) archived.warcRecordId = record.warc_record_id;
    archived.hasWarcDate = record.warc_date != nullptr;
    if (record.warc_date != nullptr) archived.warcDate = record.warc_date;
    archived.offset = record.offset;
    archived.length = record.length;
    if (record.warc_type != nullptr) archived.warcType = record.warc_type;
    if (record.record_content_type != nullptr) {
      archived.recordContentType = record.record_content_type;
    }
    if (record.payload_digest != nullptr) archived.payloadDigest = record.payload_digest;
    if (record.payload_digest_computed != nullptr) {
      archived.payloadDigestComputed = record.payload_digest_computed;
    }
    archived.payloadDigestMismatch = record.payload_digest_mismatch;
    archived.hasRefersToDate = record.refers_to_date != nullptr;
    if (record.refers_to_date != nullptr) archived.refersToDate = record.refers_to_date;
  } else {
    // Outside a member the HTTP status belongs to the item itself; RecordOf chooses between the
    // two places.
    item.httpStatus = record.http_status;
  }
  // An unreadable record carries no answer, so name, MIME type, hashes and container are not taken
  // from it.
  if (record.status == FORMATPROBE_UNREADABLE) {
    item.status = Status::kError;
    item.reason = record.error != nullptr ? record.error : "";
    item.size = record.size;
  } else {
    TakeResult(item, ResultOf(record));
    TakeHashes(item, record);
    TakeContainer(item, record.container);
    // The name set by TakeResult is kept, which lets the plain answer say what the revisit is of.
    if (record.revisit) item.status = Status::kRevisit;
  }
}

namespace {

// The basis of an answer: the pass, the extension of the name the probe took, and whether it
// is another format's.
struct Basis {
  // Stays null in the default Basis that FormatItem passes for plain lines without --explain.
  const char* pass = nullptr;
  const char* extension = nullptr;  // NULL when the name has none
  bool extensionMismatch = false;
};

// The extension returned may point into the item's own string, so a Basis must not outlive its
// item.
Basis BasisOfItem(const Item& item) {
  Basis basis;
  if (item.archived && item.archived->basisKnown) {
    // The basis is the scan's, from the name its probe took.
    const Archived& member = *item.archived;
    basis.pass = member.pass;
    basis.extension = member.hasExtension ? member.extension.c_str() : nullptr;
    basis.extensionMismatch = member.extensionMismatch;
    return basis;
  }
  // The library's result is rebuilt from the item with just the fields set here; the rest are
  // zero.
  formatprobe_result result{};
  // Every status but named is presented as unknown.
  result.status = item.status == Status::kNamed ? FORMATPROBE_NAMED : FORMATPROBE_UNKNOWN;
  result.name = item.name;
  result.row = item.row;
  result.by_extension = item.byExtension;
  // Only a pointer is passed, with no length, so the path's characters must be followed by a NUL.
  formatprobe_scan_basis(item.path.data(), &result, &basis.pass, &basis.extension,
                         &basis.extensionMismatch);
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
    // This points into the item's vector, so the record is usable only while the item lives and
    // the vector is unchanged.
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
  // A member's own status wins when it is above zero: a member with 404 reports 404, one with 0
  // falls back to the item's. IsMember is tested first, which guards the use of `archived`.
  record.httpStatus = record.isMember && item.archived->httpStatus > 0 ? item.archived->httpStatus
                                                                       : item.httpStatus;
  record.reason = item.reason;
  record.hashesAsked = options.hashes;
  if (item.hashes) {
    // Without computed hashes the record keeps its initial values, while hashesAsked still tells
    // which digests were requested.
    for (std::size_t i = 0; i < item.hashes->size(); ++i) record.hashes[i] = (*item.hashes)[i];
  }
  return record;
}

// --explain: the basis after the answer of a plain line.
void AppendExplanation(std::string& out, const Item& item, const Basis& basis) {
  // An item that could not be read has no basis to explain; its line already ends with the reason.
  if (item.status == Status::kError) return;
  out += " (";
  if (item.status == Status::kNamed) {
    // For row 12 with extension "pdf" belonging to another format, the text is the row, name and
    // pass, then: extension "pdf", another format's. The pass must not be null here, as it is
    // appended to a string.
    out += "row " + std::to_string(item.row) + " " + item.name + ", " + basis.pass + " pass";
  } else {
    out += "no row matched";
  }
  if (basis.extension != nullptr) {
    out += ", extension \"";
    // The extension comes from a file name, so it is escaped as paths are.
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
      // A named format may lack a MIME type, and the unknown type then takes its place.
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
      // Reached only if the answer holds none of the three enumerators.
      out += item.name;
      return;
    }
    case Status::kUnknown:
      // Both MIME answers give the same bare type here, without the "; format=" part, since there
      // is no name to add.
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
      // The container is set whenever TakeContainer gives this status, so `archived` is not null
      // here.
      out += item.archived->container;
      out += kArchiveAnswer;
      return;
    case Status::kRevisit:
      out += kRevisitAnswer;
      // The name is null when the revisit's content was not named, and the answer then stops at
      // the bare word.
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
  // The pass is recognised by its first letter alone, so a new pass starting with "e" would count
  // as by extension. A null pass gives false.
  result.by_extension = record.pass != nullptr && record.pass[0] == 'e';
  result.error = record.error_number;
  result.size = record.size;
  return result;
}

// Unlike the plain answer, a label leaves out error and skip reasons and the kind of container, so
// such items share one label per status.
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

Record RecordOfItem(const Item& item, const Options& options) {
  return RecordOf(item, BasisOfItem(item), options);
}

// Each item's text runs from the previous item's end to its own. Lines of 20 and 30 bytes give
// ends of 20 and 50. This holds only if items sharing a Text are formatted one after another.
void FormatItem(Item& item, const Options& options, Text& text) {
  std::string& out = text.lines;
  std::string& note = text.notes;
  // A hidden item adds nothing, not even an error note, but still records its ends, so its span is
  // empty and the next item's starts in the right place.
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
  // The order of these tests is the precedence when several formats are set. Whichever is taken,
  // the notes below are still written.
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
    // The view refers to `shown`, which therefore has to be a named variable that lasts to the end
    // of this block.
    const std::string_view path = IsMember(item) ? std::string_view(shown) : item.path;
    // With --print0 the path is written raw, since the NUL marks its end whatever bytes it holds.
    // It is tested before `brief`, so the path appears even when both are set.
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
  // Notes go to a buffer of their own, which keeps machine-readable output free of them.
  if (item.status == Status::kError || nested) {
    note += kProgram;
    note += ": ";
    AppendPlainPath(note, item.path);
    if (IsMember(item)) {
      note += '#';
      AppendPlainPath(note, member);
    }
    note += ": ";
    // An error's reason takes precedence when the item is also a nested archive.
    note += item.status == Status::kError ? item.reason
                                          : "an archive nested deeper than --depth, not opened";
    note += '\n';
  }
  // Taken after all appending; an end stored earlier would give the rest of this item's text to
  // the next one.
  item.lineEnd = out.size();
  item.noteEnd = note.size();
}

}  // namespace cli
