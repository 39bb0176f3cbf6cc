// The record of one answer as the command writes it: its fields, in one table that the JSON and
// CSV writers, the CSV header and the --csv help all take.
#ifndef FORMATPROBE_CLI_FIELDS_H
#define FORMATPROBE_CLI_FIELDS_H

#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace cli {

// The basis of an answer: the pass, the extension of the name the probe took, and whether it
// is another format's.
struct Basis {
  const char* pass = nullptr;
  const char* extension = nullptr;  // NULL when the name has none
  bool extensionMismatch = false;
};

// One item with the basis of its answer: what the fields are read from.
struct RecordView {
  const Item& item;
  const Basis& basis;
};

// A field's value: absent, text (escaped for its form), a name of the table (written as it is),
// a number, a flag, or bytes written in base64.
struct FieldValue {
  enum Kind { kAbsent, kText, kName, kNumber, kFlag, kBase64 } kind = kAbsent;
  std::string_view text;
  long long number = 0;
  bool flag = false;
};

struct Field {
  const char* name;
  // JSON writes the field always (null when absent), or only when it is present.
  bool jsonAlways;
  // Its column in CSV, or -1 when CSV has none.
  int csvColumn;
  FieldValue (*value)(const RecordView& record);
};

// The fields in the order JSON writes them.
const std::vector<Field>& RecordFields();

// The CSV columns' names in order, separated by `separator` (the header row: ",").
std::string CsvColumns(const char* separator);

// Appends the item's JSON object and its line end.
void AppendJsonRecord(std::string& out, const RecordView& record);

// Appends the item's CSV row and its CR LF.
void AppendCsvRecord(std::string& out, const RecordView& record);

}  // namespace cli

#endif
