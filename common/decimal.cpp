/*
 * Reads unsigned decimal numbers with one digit loop: TakeDecimal consumes a leading run, and
 * ParseDecimal accepts it only if nothing remains.
 */
#include "decimal.h"

#include <algorithm>
#include <limits>

namespace fpcommon {

bool TakeDecimal(std::string_view& text, unsigned long long& value, std::size_t most) {
  constexpr unsigned long long kLargest = std::numeric_limits<unsigned long long>::max();
  most = std::min<std::size_t>(most, 20);
  std::size_t digits = 0;
  unsigned long long number = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Reached only with another digit in hand, so with most 3 the text 1234 fails instead of
    // yielding 123.
    if (digits == most) return false;
    // After 1844674407370955161 a 5 passes and a 6 fails, as (kLargest - 6) / 10 is
    // 1844674407370955160.
    const unsigned digit = static_cast<unsigned>(text[digits] - '0');
    // Only a 20th digit can carry the number past the largest.
    if (number > (kLargest - digit) / 10) return false;
    number = number * 10 + digit;
    ++digits;
  }
  if (digits == 0) return false;
  text.remove_prefix(digits);
  value = number;
  return true;
}

bool ParseDecimal(std::string_view text, unsigned long long& value, std::size_t most) {
  unsigned long long number = 0;
  if (!TakeDecimal(text, number, most) || !text.empty()) return false;
  value = number;
  return true;
}

}  // namespace fpcommon
