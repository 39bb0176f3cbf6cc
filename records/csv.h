// CSV output (RFC 4180): one header row, then one row per file or member; fields separated by
// commas, rows ended by CR LF, a field quoted (with its quotes doubled) when it holds a comma or
// a quote.
//
// Text fields (path, member, error) are written in an escaped form that keeps every byte and
// leaves no control character in the file: a backslash is written "\\"; each control
// character (U+0000 to U+001F, U+007F, U+0080 to U+009F) and each byte that is not part of
// valid UTF-8 is written "\xHH", its byte (or, for U+0080 to U+009F, each byte of its UTF-8
// form) in two lower-case hexadecimal digits. Every other character is written as it is. To
// read a field back as bytes, replace "\\" by a backslash and "\xHH" by the byte HH.
#ifndef FORMATPROBE_RECORDS_CSV_H
#define FORMATPROBE_RECORDS_CSV_H

#include <string>
#include <string_view>

namespace cli {

// The columns of the header row, in order, separated by commas (from the record's fields).
extern const char* const kCsvHeader;

// Appends `text` in the escaped form, as one field (quoted when needed).
void AppendCsvText(std::string& out, std::string_view text);

// Appends a field that needs no escape (a number, a name of the table), quoted when needed.
void AppendCsvField(std::string& out, std::string_view text);

// What AppendCsvText escapes, without the quoting: the field's value as a CSV reader gives it.
std::string EscapeCsvText(std::string_view text);

}  // namespace cli

#endif
