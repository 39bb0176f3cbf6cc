/*
 * Turns a scan's record or a single probe's result into a Record, and writes Records as JSON lines
 * or CSV rows from one table of fields. RecordOfScan and RecordOfResult fill the Record; each
 * entry of RecordFields has a function that reads it and answers a FieldValue, whose kind tells
 * the writers how to print it. JSON follows the table's order, CSV the column numbers in it.
 * CsvColumns makes the header from the same list as the rows, so the two line up as long as both
 * are given the same mask of digests.
 */
#include "fields.h"

#include <algorithm>

#include "basis.h"
#include "csv.h"
#include "escape.h"
#include "formatprobe_scan.h"
#include "json.h"

namespace cli {

namespace {

// Text that came from outside, such as paths, members and header values. JSON writes kText and
// kName alike, but CSV escapes kText and passes kName through unescaped, so a value that may hold
// control characters or stray bytes belongs here.
FieldValue TextValue(std::string_view text) {
  FieldValue value;
  value.kind = FieldValue::kText;
  value.text = text;
  return value;
}

// A null name leaves the value absent, so a record without a format or a MIME type needs no test
// of its own in the table.
FieldValue Name(const char* name) {
  FieldValue value;
  if (name == nullptr) return value;
  value.kind = FieldValue::kName;
  value.text = name;
  return value;
}

// A negative number means not known and gives an absent value; zero is a real value, so an empty
// file's size is written as 0.
FieldValue Number(long long number) {
  FieldValue value;
  if (number < 0) return value;
  value.kind = FieldValue::kNumber;
  value.number = number;
  return value;
}

// False is a value here, not an absence. Table entries that should show up only when true answer
// an empty FieldValue themselves instead of calling this with false.
FieldValue Flag(bool flag) {
  FieldValue value;
  value.kind = FieldValue::kFlag;
  value.flag = flag;
  return value;
}

// A digest's value: its hexadecimal text, or absent.
FieldValue Digest(const Record& record, unsigned index) {
  FieldValue value;
  if (record.hashes[index].empty()) return value;
  value.kind = FieldValue::kName;
  value.text = record.hashes[index];
  return value;
}

// Holds the raw bytes; the encoding is done by the writers, when the value is printed.
FieldValue Base64(std::string_view bytes) {
  FieldValue value;
  value.kind = FieldValue::kBase64;
  value.text = bytes;
  return value;
}

}  // namespace

// The switch has no default, so compilers that check switches over enums can point out a status
// added without a name. The last return is for a value outside the enumerators.
const char* StatusName(Status status) {
  switch (status) {
    case Status::kNamed:
      return "named";
    case Status::kUnknown:
      return "unknown";
    case Status::kEmpty:
      return "empty";
    case Status::kError:
      return "error";
    case Status::kArchive:
      return "archive";
    case Status::kRevisit:
      return "revisit";
    case Status::kDirectory:
      return "directory";
    case Status::kSkipped:
      return "skipped";
  }
  return "?";
}

// Gives only the outcomes a probe can have by itself. Archive and revisit need more of the scan's
// record than its status, and RecordOfScan sets them afterwards. Anything not listed ends as an
// error.
Status StatusOf(formatprobe_status status) {
  switch (status) {
    case FORMATPROBE_NAMED:
      return Status::kNamed;
    case FORMATPROBE_UNKNOWN:
      return Status::kUnknown;
    case FORMATPROBE_EMPTY:
      return Status::kEmpty;
    case FORMATPROBE_UNREADABLE:
    case FORMATPROBE_INVALID_ARGUMENT:
      break;
  }
  return Status::kError;
}

// Optional strings arrive as null pointers, so each is tested before it is assigned. Some keep a
// has... flag, which tells a missing value from an empty one; others, such as warcType and note,
// have none, and for them empty counts as missing. The status is settled in steps whose order
// matters: the scan's own, then archive, then revisit.
Record RecordOfScan(const formatprobe_scan_record& scanned) {
  Record record;
  record.hasPath = scanned.path != nullptr;
  if (record.hasPath) record.path = scanned.path;
  record.isMember = scanned.member != nullptr;
  if (record.isMember) {
    // The name is taken by its length, not up to a NUL, so a member's name may hold any byte.
    record.member = std::string_view(scanned.member, scanned.member_length);
    record.depth = scanned.depth;
    record.memberEnds = scanned.member_ends;
  }
  record.nestedArchive = scanned.nested_archive;
  record.container = scanned.container;
  record.status = StatusOf(scanned.status);
  // A container whose content matched no format is still known to be an archive. One that was
  // named keeps kNamed, and its container field is written beside the format.
  if (record.status == Status::kUnknown && record.container != nullptr) {
    record.status = Status::kArchive;
  }
  if (scanned.status == FORMATPROBE_NAMED) {
    record.format = scanned.format;
    record.mimeType = scanned.mime_type;
  }
  // Overrides whatever was set above, so it has to stay after those steps. A format found earlier
  // remains in the record, beside the status "revisit".
  if (scanned.revisit) record.status = Status::kRevisit;
  record.hasRefersToUri = scanned.refers_to_uri != nullptr;
  if (record.hasRefersToUri) record.refersToUri = scanned.refers_to_uri;
  record.hasWarcRecordId = scanned.warc_record_id != nullptr;
  if (record.hasWarcRecordId) record.warcRecordId = scanned.warc_record_id;
  record.hasWarcDate = scanned.warc_date != nullptr;
  if (record.hasWarcDate) record.warcDate = scanned.warc_date;
  record.offset = scanned.offset;
  record.length = scanned.length;
  if (scanned.warc_type != nullptr) record.warcType = scanned.warc_type;
  if (scanned.record_content_type != nullptr)
    record.recordContentType = scanned.record_content_type;
  if (scanned.payload_digest != nullptr) record.payloadDigest = scanned.payload_digest;
  if (scanned.payload_digest_computed != nullptr) {
    record.payloadDigestComputed = scanned.payload_digest_computed;
  }
  record.payloadDigestMismatch = scanned.payload_digest_mismatch;
  record.hasRefersToDate = scanned.refers_to_date != nullptr;
  if (record.hasRefersToDate) record.refersToDate = scanned.refers_to_date;
  record.row = scanned.row;
  record.pass = scanned.pass;
  record.extension = scanned.extension;
  record.extensionMismatch = scanned.extension_mismatch;
  record.size = scanned.size;
  record.httpStatus = scanned.http_status;
  record.hasDeclaredType = scanned.declared_type != nullptr;
  if (record.hasDeclaredType) record.declaredType = scanned.declared_type;
  record.declaredMismatch = scanned.declared_mismatch;
  record.truncated = scanned.truncated;
  if (scanned.note != nullptr) record.note = scanned.note;
  // Tests the final status, so a record that became a revisit carries no reason.
  if (record.status == Status::kError && scanned.error != nullptr) record.reason = scanned.error;
  // The bound is the record's own array, so the scan's array must have at least as many entries.
  // The place in the array is the digest's index, which the table uses again in Digest. The mask
  // hashesAsked is not set here, though the writers go by it when they choose which digests to
  // write.
  for (std::size_t i = 0; i < record.hashes.size(); ++i) {
    if (scanned.hashes[i] != nullptr) record.hashes[i] = scanned.hashes[i];
  }
  return record;
}

// For a result that did not come from a scan. Without a name the path is still assigned, but
// hasPath keeps it from being written, and the basis has to come from the result alone.
Record RecordOfResult(bool hasName, std::string_view name, const formatprobe_result& result) {
  Record record;
  record.hasPath = hasName;
  record.path = name;
  record.status = StatusOf(result.status);
  if (record.status == Status::kNamed) {
    record.format = result.name;
    record.mimeType = result.mime_type;
  }
  record.row = result.row;
  record.size = result.size;
  if (hasName) {
    // The name reaches the basis as a C string: it holds no NUL, and is kept as long as the
    // record points into it.
    const fpcommon::Basis basis = fpcommon::BasisOf(std::string(name), result);
    // The extension is found by counting back from the end of `name`, because BasisOf saw only a
    // temporary copy. With the name "a/photo.jpg" and the extension "jpg", the pointer is at 11 -
    // 3 = 8, the "j". It has no length of its own, so it is read up to the NUL that follows the
    // name.
    record.pass = basis.pass;
    record.extension =
        basis.hasExtension ? name.data() + (name.size() - basis.extension.size()) : nullptr;
    record.extensionMismatch = basis.extensionMismatch;
  } else if (record.status == Status::kNamed) {
    // With no name there is no extension to compare, so only a named result gets a pass, told by
    // by_extension.
    record.pass = result.by_extension ? "extension" : "content";
  }
  return record;
}

// One entry per field: its name, whether JSON writes it as null when absent, its CSV column (-1
// for none), the function that reads it and, for digests, the bit that asks for it. The order of
// the entries is the order of JSON's keys, and may differ from CSV's: "extension" stands before
// "size" here, but has column 9 to its 8. The table is built once and must not change afterwards,
// since CsvFields keeps pointers into it.
const std::vector<Field>& RecordFields() {
  static const std::vector<Field> fields = {
      {"path", true, 0,
       [](const Record& r) { return r.hasPath ? TextValue(r.path) : FieldValue(); }},
      {"path_bytes", false, -1,
       [](const Record& r) {
         return !r.hasPath || IsValidUtf8(r.path) ? FieldValue() : Base64(r.path);
       }},
      {"member", false, 1,
       [](const Record& r) { return r.isMember ? TextValue(r.member) : FieldValue(); }},
      {"member_bytes", false, -1,
       [](const Record& r) {
         return r.isMember && !IsValidUtf8(r.member) ? Base64(r.member) : FieldValue();
       }},
      {"depth", false, -1,
       [](const Record& r) { return r.isMember ? Number(r.depth) : FieldValue(); }},
      // A nested member's names from the outer archive in, which "#" in a name makes
      // ambiguous in `member`.
      {"member_path", false, -1,
       [](const Record& r) {
         // At depth 1 the member's name is already the whole path, so the list would add nothing.
         if (!r.isMember || r.depth < 2 || r.memberEnds == nullptr) return FieldValue();
         FieldValue value;
         value.kind = FieldValue::kNames;
         value.text = r.member;
         value.ends = r.memberEnds;
         value.count = r.depth;
         return value;
       }},
      {"status", true, 2, [](const Record& r) { return Name(StatusName(r.status)); }},
      {"format", true, 3, [](const Record& r) { return Name(r.format); }},
      {"mime_type", true, 4, [](const Record& r) { return Name(r.mimeType); }},
      {"row", true, 5, [](const Record& r) { return Number(r.row); }},
      {"pass", true, 6, [](const Record& r) { return Name(r.pass); }},
      {"extension", true, 9,
       [](const Record& r) {
         return r.extension != nullptr ? TextValue(r.extension) : FieldValue();
       }},
      {"extension_mismatch", true, 10, [](const Record& r) { return Flag(r.extensionMismatch); }},
      {"size", true, 8, [](const Record& r) { return Number(r.size); }},
      {"nested_archive", false, -1,
       [](const Record& r) { return r.isMember && r.nestedArchive ? Flag(true) : FieldValue(); }},
      {"container", false, -1, [](const Record& r) { return Name(r.container); }},
      {"http_status", false, -1,
       [](const Record& r) { return Number(r.httpStatus > 0 ? r.httpStatus : -1); }},
      {"declared_type", false, -1,
       [](const Record& r) {
         // A type declared as an empty string is written as "", since the flag decides and not the
         // text; record_content_type below is left out when empty.
         return r.hasDeclaredType ? TextValue(r.declaredType) : FieldValue();
       }},
      {"declared_mismatch", false, -1,
       [](const Record& r) { return r.hasDeclaredType ? Flag(r.declaredMismatch) : FieldValue(); }},
      {"warc_record_id", false, 11,
       [](const Record& r) {
         return r.hasWarcRecordId ? TextValue(r.warcRecordId) : FieldValue();
       }},
      {"warc_date", false, 12,
       [](const Record& r) { return r.hasWarcDate ? TextValue(r.warcDate) : FieldValue(); }},
      {"offset", false, 13,
       [](const Record& r) { return r.offset >= 0 ? Number(r.offset) : FieldValue(); }},
      {"length", false, 14,
       [](const Record& r) { return r.length >= 0 ? Number(r.length) : FieldValue(); }},
      {"warc_type", false, -1,
       [](const Record& r) { return r.warcType.empty() ? FieldValue() : TextValue(r.warcType); }},
      {"record_content_type", false, -1,
       [](const Record& r) {
         return r.recordContentType.empty() ? FieldValue() : TextValue(r.recordContentType);
       }},
      {"payload_digest", false, -1,
       [](const Record& r) {
         return r.payloadDigest.empty() ? FieldValue() : TextValue(r.payloadDigest);
       }},
      {"payload_digest_computed", false, -1,
       [](const Record& r) {
         return r.payloadDigestComputed.empty() ? FieldValue() : TextValue(r.payloadDigestComputed);
       }},
      {"payload_digest_mismatch", false, -1,
       [](const Record& r) {
         // Written as false when a digest was computed and no mismatch was flagged, and left out
         // when nothing was computed, so that "no mismatch" is not claimed without a check. A
         // flagged mismatch is written in either case.
         return r.payloadDigestComputed.empty() && !r.payloadDigestMismatch
                    ? FieldValue()
                    : Flag(r.payloadDigestMismatch);
       }},
      {"refers_to_uri", false, -1,
       [](const Record& r) { return r.hasRefersToUri ? TextValue(r.refersToUri) : FieldValue(); }},
      {"refers_to_date", false, -1,
       [](const Record& r) {
         return r.hasRefersToDate ? TextValue(r.refersToDate) : FieldValue();
       }},
      {"truncated", false, -1,
       [](const Record& r) { return r.truncated ? Flag(true) : FieldValue(); }},
      {"note", false, -1,
       [](const Record& r) { return r.note.empty() ? FieldValue() : TextValue(r.note); }},
      {"error", false, 7,
       [](const Record& r) {
         // Goes by the status, so a failed record has the field even when its reason is empty.
         return r.status == Status::kError ? TextValue(r.reason) : FieldValue();
       }},
      // The digests, when asked for: their names are the scan library's.
      {fpcommon::HashName(0), true, 15, [](const Record& r) { return Digest(r, 0); },
       FORMATPROBE_SCAN_HASH_MD5},
      {fpcommon::HashName(1), true, 16, [](const Record& r) { return Digest(r, 1); },
       FORMATPROBE_SCAN_HASH_SHA1},
      {fpcommon::HashName(2), true, 17, [](const Record& r) { return Digest(r, 2); },
       FORMATPROBE_SCAN_HASH_SHA256},
      {fpcommon::HashName(3), true, 18, [](const Record& r) { return Digest(r, 3); },
       FORMATPROBE_SCAN_HASH_SHA512},
      {fpcommon::HashName(4), true, 19, [](const Record& r) { return Digest(r, 4); },
       FORMATPROBE_SCAN_HASH_CRC32},
  };
  return fields;
}

namespace {

// The fields that CSV writes, in its column order.
const std::vector<const Field*>& CsvFields() {
  // Selected and sorted on the first call only, then shared by the header and all rows.
  static const std::vector<const Field*> columns = [] {
    std::vector<const Field*> list;
    for (const Field& field : RecordFields()) {
      if (field.csvColumn >= 0) list.push_back(&field);
    }
    // std::sort does not keep the order of equal elements, so each column number must be used
    // once; a gap between numbers would do no harm.
    std::sort(list.begin(), list.end(),
              [](const Field* a, const Field* b) { return a->csvColumn < b->csvColumn; });
    return list;
  }();
  return columns;
}

}  // namespace

// `hashes` must be the mask that the records carry in hashesAsked, or the header and the rows
// differ in length. The 15 fields that are not digests are there in any case, so one digest asked
// for makes 16 columns.
std::string CsvColumns(const char* separator, unsigned hashes) {
  std::string columns;
  for (const Field* field : CsvFields()) {
    if (field->hash != 0 && (hashes & field->hash) == 0) continue;
    if (!columns.empty()) columns += separator;
    columns += field->name;
  }
  return columns;
}

void AppendJsonRecord(std::string& out, const Record& record) {
  JsonWriter json(out);
  json.BeginObject();
  for (const Field& field : RecordFields()) {
    // A digest not asked for is left out even though its entry is marked for JSON to write when
    // absent; one asked for but not computed passes this test and is written as null.
    if (field.hash != 0 && (record.hashesAsked & field.hash) == 0) continue;
    const FieldValue value = field.value(record);
    if (value.kind == FieldValue::kAbsent && !field.jsonAlways) continue;
    json.Key(field.name);
    switch (value.kind) {
      case FieldValue::kAbsent:
        json.Raw("null");
        break;
      case FieldValue::kText:
      case FieldValue::kName:
        json.String(value.text);
        break;
      case FieldValue::kNumber:
        json.NumberOrNull(value.number);
        break;
      case FieldValue::kFlag:
        json.Bool(value.flag);
        break;
      case FieldValue::kNames: {
        json.BeginArray();
        // Each end is the offset just past a name, and one separator byte follows it. For
        // "a.zip#b.txt" with ends 5 and 11, the first name is bytes 0 to 4, start moves to 6, and
        // the second is bytes 6 to 10.
        std::size_t start = 0;
        for (int i = 0; i < value.count; ++i) {
          const std::size_t end = std::min(value.ends[i], value.text.size());
          json.String(value.text.substr(start, end - std::min(start, end)));
          start = end + 1;
        }
        json.EndArray();
        break;
      }
      case FieldValue::kBase64: {
        std::string encoded;
        AppendBase64(encoded, value.text);
        json.String(encoded);
        break;
      }
    }
  }
  json.EndObject();
  out += '\n';
}

void AppendCsvRecord(std::string& out, const Record& record) {
  // A flag is needed here, where CsvColumns can test for an empty string: `out` may already hold
  // earlier rows, and an absent first field appends nothing but must still be followed by a comma.
  bool first = true;
  for (const Field* field : CsvFields()) {
    if (field->hash != 0 && (record.hashesAsked & field->hash) == 0) continue;
    if (!first) out += ',';
    first = false;
    const FieldValue value = field->value(record);
    switch (value.kind) {
      // Nothing is written between the commas, so the columns after it keep their places.
      case FieldValue::kAbsent:
        break;
      case FieldValue::kText:
        AppendCsvText(out, value.text);
        break;
      case FieldValue::kName:
        AppendCsvField(out, value.text);
        break;
      case FieldValue::kNumber:
        out += std::to_string(value.number);
        break;
      case FieldValue::kFlag:
        out += value.flag ? "true" : "false";
        break;
      case FieldValue::kBase64:
        AppendBase64(out, value.text);
        break;
      case FieldValue::kNames:  // no column
        break;
    }
  }
  out += "\r\n";
}

}  // namespace cli
