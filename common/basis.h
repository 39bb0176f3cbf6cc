// The basis of an answer: which row of the format table matched, in which pass, and the
// extension that chose the rows of the extension pass; and whether that extension belongs to
// another name than the answer.
#ifndef FORMATPROBE_COMMON_BASIS_H
#define FORMATPROBE_COMMON_BASIS_H

#include <string>

#include "formatprobe.h"

namespace fpcommon {

struct Basis {
  bool hasExtension = false;  // the name has an extension (perhaps the empty one, "x.")
  std::string extension;      // as the name holds it, without the dot
  // The pass whose row matched: "extension" or "content"; NULL when nothing matched.
  const char* pass = nullptr;
  // The extension is one of the table's (letters compared without regard to case), and the
  // answer's name does not list it. False when nothing was named, or there is no extension.
  bool extensionMismatch = false;
};

// The basis of `result`, the answer for a file or member named `name`.
Basis BasisOf(const std::string& name, const formatprobe_result& result);

// The digests' names by the index of their bit (FORMATPROBE_SCAN_HASH_*: "md5", "sha1",
// "sha256", "sha512", "crc32"), as records, the scan library and its callers call them; NULL
// past the last.
const char* HashName(unsigned index);

}  // namespace fpcommon

#endif
