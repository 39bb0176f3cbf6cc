// The other names a format's MIME type goes by: those registered as its aliases or deprecated
// forms, and those that web servers declare for it (nginx's mime.types says image/x-ms-bmp for
// BMP). One table, beside the format table's MIME types and not among its answers: the probe
// library answers one MIME type per format, and this table says which declared types mean it
// too (a WARC record's declared Content-Type, the service's and Python's comparisons).
#ifndef FORMATPROBE_SCAN_MIME_ALIASES_H
#define FORMATPROBE_SCAN_MIME_ALIASES_H

#include <string_view>

namespace fpscan {

// The aliases of `mime` (a MIME type the probe library answers, compared without case), as a
// list ending in NULL; an empty list for a type with none or one the table does not hold.
const char* const* MimeAliases(const char* mime);

// Whether the media type of `declared` (a Content-Type field's value: parameters after ";"
// and surrounding blanks aside, case ignored) is `mime` or one of its aliases. False when
// `mime` is NULL.
bool DeclaresMimeType(std::string_view declared, const char* mime);

}  // namespace fpscan

#endif
