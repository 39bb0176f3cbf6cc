// What well-formed UTF-8 is: no stray continuation byte, no truncated or overlong sequence, no
// surrogate, nothing past U+10FFFF.
#ifndef FORMATPROBE_COMMON_UTF8_H
#define FORMATPROBE_COMMON_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace fpcommon {

// The length of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes there
// do not form one.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Whether all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Appends the code point `code` in UTF-8; a value that is none (a surrogate, past U+10FFFF)
// becomes U+FFFD.
void AppendUtf8(std::string& out, unsigned long code);

}  // namespace fpcommon

#endif
