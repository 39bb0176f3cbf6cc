// Text as formatprobe writes it: paths escaped for a line of plain output or for JSON, and the
// operating system's error texts.
#ifndef FORMATPROBE_CLI_ESCAPE_H
#define FORMATPROBE_CLI_ESCAPE_H

#include <cstddef>
#include <string>

namespace cli {

// Appends a path for a line of plain output: control characters and backslashes escaped, so
// that every file takes exactly one line; other bytes, valid UTF-8 or not, as they are.
void AppendPlainPath(std::string& out, const std::string& path);

// The length of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes there
// do not form one (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a value past U+10FFFF).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i);

// Appends a JSON string. Valid UTF-8 is kept; each byte that is not part of it becomes \u00HH
// (the code point of the same value), so the output is valid JSON whatever the text holds.
void AppendJsonString(std::string& out, const std::string& text);

// strerror for `error`, safe on any thread.
std::string DescribeError(int error);

}  // namespace cli

#endif
