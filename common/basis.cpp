#include "basis.h"

#include <strings.h>

#include "formatprobe_path.h"
#include "formatprobe_scan.h"

namespace fpcommon {

namespace {

bool Lists(const formatprobe_format& format, const std::string& extension) {
  for (const char* const* listed = format.extensions; *listed != nullptr; ++listed) {
    if (strcasecmp(*listed, extension.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

Basis BasisOf(const std::string& name, const formatprobe_result& result) {
  Basis basis;
  // The library's own rule for the extension, through the path object of its public header.
  XPPath path;
  const char* extension = path.SetPath(name.c_str()) ? path.GetExtension() : nullptr;
  if (extension != nullptr) {
    basis.hasExtension = true;
    basis.extension = extension;
  }
  if (result.status != FORMATPROBE_NAMED || result.name == nullptr) return basis;
  basis.pass = result.by_extension ? "extension" : "content";
  if (basis.extension.empty()) return basis;
  const formatprobe_format* answer = formatprobe_format_info(result.name);
  if (answer == nullptr || Lists(*answer, basis.extension)) return basis;
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    if (Lists(*formatprobe_format_at(i), basis.extension)) {
      basis.extensionMismatch = true;
      break;
    }
  }
  return basis;
}

const char* HashName(unsigned index) {
  // The algorithms in the order of their bits; crc32 is last and is zlib's.
  static constexpr const char* kNames[FORMATPROBE_SCAN_HASH_COUNT] = {"md5", "sha1", "sha256",
                                                                      "sha512", "crc32"};
  return index < FORMATPROBE_SCAN_HASH_COUNT ? kNames[index] : nullptr;
}

}  // namespace fpcommon
