/*
 * Builds CSV text in two separate steps, escaping first and quoting second, so that the quoting
 * decision is made on the escaped form.
 */
#include "csv.h"

#include "escape.h"
#include "fields.h"

namespace cli {

const char* const kCsvHeader = [] {
  // The static string owns the characters, so the pointer stays valid after the lambda returns.
  static const std::string header = CsvColumns(",");
  return header.c_str();
}();

std::string EscapeCsvText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, EscapeForm::kCsv);
  return out;
}

void AppendCsvField(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCsvText(std::string& out, std::string_view text) {
  AppendCsvField(out, EscapeCsvText(text));
}

}  // namespace cli
