/*
 * Escapes text for the three output forms in one routine, AppendEscaped, and encodes raw bytes in
 * base64 apart from it. The plain and JSON helpers only choose a form and, for JSON, add the
 * quotes. All of them append to the caller's string, so what it already holds is kept; Escaped
 * alone starts a new one.
 */
#include "escape.h"

#include <cstring>

namespace cli {

void AppendEscaped(std::string& out, std::string_view text, EscapeForm form) {
  static const char kHex[] = "0123456789abcdef";
  const auto hexByte = [&](unsigned char c) {
    out += form == EscapeForm::kJson ? "\\u00" : "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII that needs no escape goes in whole.
    std::size_t end = i;
    // Bytes from 0x80 up end the run whether char is signed or not: as negative values they fail
    // the first test, as positive ones the second.
    while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F && text[end] != '\\' &&
           (form != EscapeForm::kJson || text[end] != '"')) {
      ++end;
    }
    out.append(text, i, end - i);
    if (end == text.size()) return;
    i = end;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        // Not UTF-8. JSON and CSV escape the byte; a plain line keeps it, unless a terminal
        // reading it as 8-bit text would obey it (0x80 to 0x9F, C1).
        if (form != EscapeForm::kPlain || c <= 0x9F) {
          hexByte(c);
        } else {
          out += static_cast<char>(c);
        }
        ++i;
      } else if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // U+0080 to U+009F, the C1 controls: JSON writes the code point, the others each byte.
        if (form == EscapeForm::kJson) {
          hexByte(static_cast<unsigned char>(text[i + 1]));
        } else {
          hexByte(c);
          hexByte(static_cast<unsigned char>(text[i + 1]));
        }
        i += 2;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      // Reached for JSON only, since the run above takes in quotes in the other forms.
      case '"':
        out += "\\\"";
        break;
      case '\n':
        if (form == EscapeForm::kCsv)
          hexByte(c);
        else
          out += "\\n";
        break;
      case '\t':
        if (form == EscapeForm::kCsv)
          hexByte(c);
        else
          out += "\\t";
        break;
      case '\r':
        if (form == EscapeForm::kCsv)
          hexByte(c);
        else
          out += "\\r";
        break;
      case '\b':
        if (form == EscapeForm::kJson)
          out += "\\b";
        else
          hexByte(c);
        break;
      case '\f':
        if (form == EscapeForm::kJson)
          out += "\\f";
        else
          hexByte(c);
        break;
      default:
        hexByte(c);
    }
    ++i;
  }
}

void AppendPlainPath(std::string& out, std::string_view path) {
  AppendEscaped(out, path, EscapeForm::kPlain);
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendPlainPath(out, text);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text, EscapeForm::kJson);
  out += '"';
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four digits of 6 bits from the top: "Man" is 0x4D616E,
    // digits 19, 22, 5 and 46, so "TWFu".
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(group >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return;
  // One or two bytes remain; the bits they leave unset are zero, and "=" fills the group to four
  // characters: "M" gives "TQ==", "Ma" gives "TWE=".
  unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
  if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += kDigits[(group >> 18) & 63];
  out += kDigits[(group >> 12) & 63];
  out += left == 2 ? kDigits[(group >> 6) & 63] : '=';
  out += '=';
}

}  // namespace cli
