/*
 * Turns text into CSV fields in two layers: control characters, backslashes and bytes outside
 * well-formed UTF-8 become visible escapes, then a field holding a comma, quote or line break is
 * quoted. AppendCsvText runs both layers, while AppendCsvField only quotes.
 */
#include "csv.h"

#include "escape.h"

namespace cli {

const char kCsvHeader[] =
    "path,member,status,format,mime_type,row,pass,error,size,extension,extension_mismatch";

std::string EscapeCsvText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escapeByte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escapeByte(c);
      } else if (c == '\\') {
        // Doubled, so that a backslash in the text cannot be mistaken for the start of an escaped
        // byte.
        out += "\\\\";
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // A C1 control has both its bytes escaped, so U+0085 becomes \xc2\x85; an ill-formed byte is
    // escaped alone and decoding resumes at the byte after it.
    if (length == 0 || c1) {
      const std::size_t count = length == 0 ? 1 : length;
      for (std::size_t k = 0; k < count; ++k) escapeByte(static_cast<unsigned char>(text[i + k]));
      i += count;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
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
