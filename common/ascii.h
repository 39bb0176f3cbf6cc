// ASCII letters compared without case, whatever the locale: the names of header fields, codings
// and units that protocols and formats spell either way.
#ifndef FORMATPROBE_COMMON_ASCII_H
#define FORMATPROBE_COMMON_ASCII_H

#include <string_view>

namespace fpcommon {

// Whether `a` and `b` are the same but for the case of ASCII letters.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix` but for the case of ASCII letters.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace fpcommon

#endif
