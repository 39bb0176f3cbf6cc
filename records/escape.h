// Text as formatprobe writes it: paths escaped for a line of plain output or for JSON, the
// lossless forms of a path, and the operating system's error texts.
#ifndef FORMATPROBE_RECORDS_ESCAPE_H
#define FORMATPROBE_RECORDS_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

#include "errors.h"
#include "utf8.h"

namespace cli {

// The three forms text is escaped in, by one escaper. All three leave no control character of
// C0, DEL or C1 (U+0080 to U+009F, and the raw bytes 0x80 to 0x9F outside valid UTF-8) as it
// is, and keep every other character of valid UTF-8.
enum class EscapeForm {
  kPlain,  // a plain line: \\, \n, \t, \r, other controls \xHH; other bytes kept
  kJson,   // a JSON string's body: JSON's escapes, \u00HH for controls and for bytes outside UTF-8
  kCsv,    // a CSV field's text: \\, and \xHH for every control and byte outside UTF-8
};

// Appends `text` escaped in `form`.
void AppendEscaped(std::string& out, std::string_view text, EscapeForm form);

// Appends a path for a line of plain output or a message, so that every file takes exactly
// one line and no byte of it can act on a terminal: a backslash as \\, a line feed, tab and
// carriage return as \n, \t and \r, and every other control character as \xHH. The controls
// are those of C0, DEL and C1: C1 both as a raw byte (0x80 to 0x9F outside valid UTF-8, which
// an 8-bit terminal obeys) and as the two bytes of U+0080 to U+009F in UTF-8 (written
// \xc2\xHH). Every other byte, valid UTF-8 or not, is kept as it is.
void AppendPlainPath(std::string& out, std::string_view path);

// The same, as a new string: for messages that quote what the user gave.
std::string Escaped(std::string_view text);

// The UTF-8 rules, as the scan library takes them too.
using fpcommon::IsValidUtf8;
using fpcommon::Utf8SequenceLength;

// Appends a JSON string. Valid UTF-8 is kept but for the C1 controls, written \u0080 to \u009f;
// each byte that is not part of it becomes \u00HH (the code point of the same value), so the
// output is valid JSON whatever the text holds.
void AppendJsonString(std::string& out, std::string_view text);

// Appends `bytes` in base64 (RFC 4648, with padding), the lossless form of a path that is not
// valid UTF-8.
void AppendBase64(std::string& out, std::string_view bytes);

// strerror for `error`, safe on any thread.
using fpcommon::DescribeError;

}  // namespace cli

#endif
