/*
 * Writes one result record as a JSON line or a CSV row, both driven by a single table of fields.
 * Each table entry holds a name, whether JSON writes it even when absent, its CSV column (negative
 * for none) and a function that takes the value from the record. That function answers a tagged
 * FieldValue, and the two writers switch on its kind, so the rules for what is absent live in the
 * table and the rules for spelling live in the writers.
 */
#include "fields.h"

#include <algorithm>

#include "csv.h"
#include "escape.h"
#include "json.h"

namespace cli {

namespace {

// Kept apart from Name because the CSV writer escapes kText before quoting it, but only quotes
// kName.
FieldValue TextValue(std::string_view text) {
  FieldValue value;
  value.kind = FieldValue::kText;
  value.text = text;
  return value;
}

// A null name leaves the value absent: null in JSON if the field is always written there, an empty
// CSV field.
FieldValue Name(const char* name) {
  FieldValue value;
  if (name == nullptr) return value;
  value.kind = FieldValue::kName;
  value.text = name;
  return value;
}

// Negative means absent, while 0 is a real number: a size of 0 is written as 0, a size of -1 as
// null.
FieldValue Number(long long number) {
  FieldValue value;
  if (number < 0) return value;
  value.kind = FieldValue::kNumber;
  value.number = number;
  return value;
}

FieldValue Flag(bool flag) {
  FieldValue value;
  value.kind = FieldValue::kFlag;
  value.flag = flag;
  return value;
}

FieldValue Base64(std::string_view bytes) {
  FieldValue value;
  value.kind = FieldValue::kBase64;
  value.text = bytes;
  return value;
}

// Tests IsMember before following `archived`; an item that is no member gives an empty view.
std::string_view MemberOf(const Item& item) {
  return IsMember(item) ? std::string_view(item.archived->member) : std::string_view();
}

}  // namespace

// Table order is the JSON key order; CSV order comes from the third value alone, so entries can be
// moved without shifting CSV columns.
const std::vector<Field>& RecordFields() {
  static const std::vector<Field> fields = {
      {"path", true, 0, [](const RecordView& r) { return TextValue(r.item.path); }},
      {"path_bytes", false, -1,
       [](const RecordView& r) {
         // JSON strings hold Unicode text, so a path that is not valid UTF-8 also gets its exact
         // bytes in Base64.
         return IsValidUtf8(r.item.path) ? FieldValue() : Base64(r.item.path);
       }},
      {"member", false, 1,
       [](const RecordView& r) {
         return IsMember(r.item) ? TextValue(MemberOf(r.item)) : FieldValue();
       }},
      {"member_bytes", false, -1,
       [](const RecordView& r) {
         return IsMember(r.item) && !IsValidUtf8(MemberOf(r.item)) ? Base64(MemberOf(r.item))
                                                                   : FieldValue();
       }},
      {"status", true, 2, [](const RecordView& r) { return Name(StatusName(r.item.status)); }},
      {"format", true, 3, [](const RecordView& r) { return Name(r.item.name); }},
      {"mime_type", true, 4, [](const RecordView& r) { return Name(r.item.mimeType); }},
      {"row", true, 5, [](const RecordView& r) { return Number(r.item.row); }},
      {"pass", true, 6, [](const RecordView& r) { return Name(r.basis.pass); }},
      {"extension", true, 9,
       [](const RecordView& r) {
         return r.basis.extension != nullptr ? TextValue(r.basis.extension) : FieldValue();
       }},
      {"extension_mismatch", true, 10,
       [](const RecordView& r) { return Flag(r.basis.extensionMismatch); }},
      {"size", true, 8, [](const RecordView& r) { return Number(r.item.size); }},
      {"nested_archive", false, -1,
       [](const RecordView& r) {
         // Written only when true; otherwise the key is left out of the JSON rather than set to
         // false.
         return IsMember(r.item) && r.item.archived->nestedArchive ? Flag(true) : FieldValue();
       }},
      {"http_status", false, -1,
       [](const RecordView& r) {
         // Number would keep a 0, so the test here makes a status of 0 absent.
         return IsMember(r.item) && r.item.archived->httpStatus > 0
                    ? Number(r.item.archived->httpStatus)
                    : FieldValue();
       }},
      {"declared_type", false, -1,
       [](const RecordView& r) {
         return IsMember(r.item) && r.item.archived->hasDeclaredType
                    ? TextValue(r.item.archived->declaredType)
                    : FieldValue();
       }},
      {"declared_mismatch", false, -1,
       [](const RecordView& r) {
         // False is written too, but only beside a declared type; without one there is nothing to
         // compare.
         return IsMember(r.item) && r.item.archived->hasDeclaredType
                    ? Flag(r.item.archived->declaredMismatch)
                    : FieldValue();
       }},
      {"error", false, 7,
       [](const RecordView& r) {
         return r.item.status == Status::kError ? TextValue(r.item.reason) : FieldValue();
       }},
  };
  return fields;
}

namespace {

// The fields that CSV writes, in its column order.
const std::vector<const Field*>& CsvFields() {
  // Built once. The pointers stay valid because the table they point into is static and const.
  static const std::vector<const Field*> columns = [] {
    std::vector<const Field*> list;
    for (const Field& field : RecordFields()) {
      if (field.csvColumn >= 0) list.push_back(&field);
    }
    std::sort(list.begin(), list.end(),
              [](const Field* a, const Field* b) { return a->csvColumn < b->csvColumn; });
    return list;
  }();
  return columns;
}

}  // namespace

// With "," as separator this gives the same text as kCsvHeader, so a change to the table's columns
// must be made there too.
std::string CsvColumns(const char* separator) {
  std::string columns;
  for (const Field* field : CsvFields()) {
    if (!columns.empty()) columns += separator;
    columns += field->name;
  }
  return columns;
}

void AppendJsonRecord(std::string& out, const RecordView& record) {
  JsonWriter json(out);
  json.BeginObject();
  for (const Field& field : RecordFields()) {
    const FieldValue value = field.value(record);
    // For a file outside any archive, "member" is skipped here, while a missing "row" goes on to
    // be written as null.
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

void AppendCsvRecord(std::string& out, const RecordView& record) {
  bool first = true;
  for (const Field* field : CsvFields()) {
    // A flag, not a test for empty `out`, since `out` may already hold earlier rows.
    if (!first) out += ',';
    first = false;
    const FieldValue value = field->value(record);
    switch (value.kind) {
      case FieldValue::kAbsent:
        // Nothing is written, but the comma before it stays, which keeps later columns in place.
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
    }
  }
  out += "\r\n";
}

}  // namespace cli
