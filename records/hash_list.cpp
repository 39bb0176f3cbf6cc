#include "hash_list.h"

#include "formatprobe_scan.h"

namespace cli {

std::string HashNames() {
  std::string names;
  for (unsigned i = 0; formatprobe_scan_hash_name(i) != nullptr; ++i) {
    if (!names.empty()) names += ", ";
    names += formatprobe_scan_hash_name(i);
  }
  return names;
}

bool ParseHashList(std::string_view text, const char* what, unsigned& hashes, std::string& error) {
  hashes = 0;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view name = text.substr(0, comma);
    unsigned index = 0;
    while (formatprobe_scan_hash_name(index) != nullptr &&
           name != formatprobe_scan_hash_name(index)) {
      ++index;
    }
    if (formatprobe_scan_hash_name(index) == nullptr) {
      error = std::string(what) + " takes digests among " + HashNames() + ", not '" +
              std::string(name) + "'";
      return false;
    }
    hashes |= 1u << index;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace cli
