/*
 * Builds the header and the rows of the export as text, every value going through Field, which
 * adds the comma, the quotes and the doubling. DroidHeader walks kColumns while AppendDroidRow
 * lists its fields by hand, so a column moved in one must move in the other. AppendDroidRow writes
 * the URI as it stands in the row: percent-encoding with UriPath has to come before.
 */
#include "droid.h"

#include <cctype>

#include "basis.h"
#include "escape.h"
#include "formatprobe_scan.h"

namespace cli {

namespace {

// The columns, in DROID's order; the hash column's name depends on the digest.
constexpr const char* kColumns[] = {
    "ID",     "PARENT_ID",    "URI",  "FILE_PATH", "NAME",          "METHOD",
    "STATUS", "SIZE",         "TYPE", "EXT",       "LAST_MODIFIED", "EXTENSION_MISMATCH",
    nullptr,  "FORMAT_COUNT", "PUID", "MIME_TYPE", "FORMAT_NAME",   "FORMAT_VERSION"};

void Field(std::string& out, std::string_view text, bool first = false) {
  if (!first) out += ',';
  out += '"';
  std::string escaped;
  // Only text that is not valid UTF-8 is escaped, and then its backslashes are doubled too; valid
  // text keeps a single backslash, as in a Windows path. The string is declared outside the block
  // because `text` goes on to view it.
  if (!IsValidUtf8(text)) {
    AppendEscaped(escaped, text, EscapeForm::kCsv);
    text = escaped;
  }
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void Number(std::string& out, long long number) {
  Field(out, number < 0 ? std::string() : std::to_string(number));
}

}  // namespace

std::string DroidHashColumn(int index) {
  const char* name = index >= 0 ? fpcommon::HashName(static_cast<unsigned>(index)) : nullptr;
  if (name == nullptr) return "HASH";
  std::string column;
  for (const char* c = name; *c != '\0'; ++c) {
    column += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  return column + "_HASH";
}

std::string DroidHeader(int hashIndex) {
  std::string out;
  bool first = true;
  for (const char* column : kColumns) {
    Field(out, column != nullptr ? std::string(column) : DroidHashColumn(hashIndex), first);
    first = false;
  }
  return out + "\r\n";
}

void AppendDroidRow(std::string& out, const DroidRow& row) {
  Field(out, std::to_string(row.id), true);
  Number(out, row.parentId);
  Field(out, row.uri);
  Field(out, row.filePath);
  Field(out, row.name);
  Field(out, row.method);
  Field(out, row.status);
  Number(out, row.size);
  Field(out, row.type);
  Field(out, row.ext);
  Field(out, row.lastModified);
  Field(out, row.extensionMismatch ? "true" : "false");
  Field(out, row.hash);
  Number(out, row.formatCount);
  Field(out, row.puid);
  Field(out, row.mimeType);
  Field(out, row.formatName);
  Field(out, row.formatVersion);
  out += "\r\n";
}

std::string UriPath(std::string_view path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // The cast to unsigned char above keeps isalnum within its domain for bytes past 0x7F. A space
    // becomes %20, and a "%" already in the path becomes %25.
    if (std::isalnum(byte) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
  }
  return out;
}

}  // namespace cli
