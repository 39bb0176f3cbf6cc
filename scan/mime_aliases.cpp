/*
 * Decides whether a declared Content-Type names the same format as a given MIME type. A constant
 * table pairs canonical types with their other names. DeclaresMimeType cuts the declared value
 * down to its bare media type, compares it with the given type, then walks the list MimeAliases
 * finds for that type.
 */
#include "mime_aliases.h"

#include <strings.h>

#include <cstring>

namespace fpscan {

namespace {

struct Aliases {
  const char* mime;  // as the format table gives it
  // Room for five names and the null that ends the walk; a longer row needs a larger array.
  const char* aliases[6];
};

// Each row: a MIME type of the format table, then its other names, ending in NULL.
constexpr Aliases kAliases[] = {
    {"image/bmp", {"image/x-bmp", "image/x-ms-bmp", "image/x-windows-bmp", nullptr}},
    {"image/jpeg", {"image/jpg", "image/pjpeg", nullptr}},
    {"image/png", {"image/x-png", nullptr}},
    {"image/tiff", {"image/x-tiff", "image/tif", nullptr}},
    {"image/vnd.adobe.photoshop",
     {"image/x-photoshop", "image/psd", "application/photoshop", "application/x-photoshop",
      nullptr}},
    {"image/vnd.zbrush.pcx", {"image/x-pcx", "image/pcx", nullptr}},
    {"image/x-pict", {"image/pict", nullptr}},
    {"image/x-sgi", {"image/sgi", nullptr}},
    {"image/x-tga", {"image/x-targa", "image/tga", "image/targa", nullptr}},
    {"image/x-xwindowdump", {"image/x-xwd", nullptr}},
    {"image/x-ilbm", {"image/x-iff", "image/iff", nullptr}},
    {"video/quicktime", {"video/x-quicktime", nullptr}},
    {"video/x-msvideo", {"video/avi", "video/msvideo", "video/vnd.avi", nullptr}},
    {"video/x-flic", {"video/flc", "video/fli", "video/x-fli", nullptr}},
};

// Shared empty list, so callers can walk the result of MimeAliases without testing it for null.
constexpr const char* kNone[] = {nullptr};

bool SameIgnoringCase(std::string_view a, const char* b) {
  // A string_view need not end in a null, so lengths are compared first and the comparison is
  // bounded by that length.
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

const char* const* MimeAliases(const char* mime) {
  if (mime == nullptr) return kNone;
  for (const Aliases& row : kAliases) {
    if (strcasecmp(row.mime, mime) == 0) return row.aliases;
  }
  return kNone;
}

bool DeclaresMimeType(std::string_view declared, const char* mime) {
  if (mime == nullptr) return false;
  std::string_view media = declared.substr(0, declared.find(';'));
  const std::size_t first = media.find_first_not_of(" \t");
  // Nothing but blanks before the ";": substr below would throw on npos.
  if (first == std::string_view::npos) return false;
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  if (SameIgnoringCase(media, mime)) return true;
  // The lookup goes one way, from `mime` to its aliases: with `mime` "image/jpeg" a declared
  // "image/jpg" matches, but not the reverse.
  for (const char* const* alias = MimeAliases(mime); *alias != nullptr; ++alias) {
    if (SameIgnoringCase(media, *alias)) return true;
  }
  return false;
}

}  // namespace fpscan
