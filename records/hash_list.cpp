/*
 * Turns a list of digest names into bits, and lists the known names for the error. Both functions
 * walk the scan library's names by index until the null that ends them, so a name's index is also
 * its bit.
 */
#include "hash_list.h"

#include "basis.h"
#include "formatprobe_scan.h"

namespace cli {

std::string HashNames() {
  std::string names;
  for (unsigned i = 0; fpcommon::HashName(i) != nullptr; ++i) {
    if (!names.empty()) names += ", ";
    names += fpcommon::HashName(i);
  }
  return names;
}

bool ParseHashList(std::string_view text, const char* what, unsigned& hashes, std::string& error) {
  hashes = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    unsigned index = 0;
    while (fpcommon::HashName(index) != nullptr && name != fpcommon::HashName(index)) {
      ++index;
    }
    if (fpcommon::HashName(index) == nullptr) {
      // An empty name lands here too, as in "md5,"; `hashes` then still holds the bits of the
      // names before it.
      error = std::string(what) + " takes digests among " + HashNames() + ", not '" +
              std::string(name) + "'";
      return false;
    }
    // With md5 at index 0 and sha256 at 2, "sha256,md5" gives 4 | 1 = 5; a name given twice sets
    // the same bit again.
    hashes |= 1u << index;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace cli
