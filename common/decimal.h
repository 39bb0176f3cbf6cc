// Decimal numbers as the headers, queries, fields and command-line values formatprobe reads
// write them: digits only, no sign, no space, no more digits than the caller allows (20 at most),
// and no more than the largest unsigned 64-bit value.
#ifndef FORMATPROBE_COMMON_DECIMAL_H
#define FORMATPROBE_COMMON_DECIMAL_H

#include <cstddef>
#include <string_view>

namespace fpcommon {

// Takes a number of 1 to `most` digits off the front of `text` into `value`; false, with
// `text` and `value` untouched, when `text` begins with no digit, with more than `most`, or
// with a number past 18446744073709551615 (only 20 digits can be).
bool TakeDecimal(std::string_view& text, unsigned long long& value, std::size_t most = 19);

// The whole of `text` as such a number.
bool ParseDecimal(std::string_view text, unsigned long long& value, std::size_t most = 19);

}  // namespace fpcommon

#endif
