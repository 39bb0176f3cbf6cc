// The names the library answers, as --list-formats writes them.
#ifndef FORMATPROBE_CLI_FORMATS_H
#define FORMATPROBE_CLI_FORMATS_H

#include <string>

namespace cli {

// One line per name, in the library's order: in aligned columns the name, its extensions
// (comma-separated, "-" for none), its MIME type ("-" for none) and its description; or, with
// `json`, one object per line with the same four fields; or, with `csv`, a header row and one
// CSV row per name (its extensions in one field, comma-separated; empty fields for none).
std::string FormatList(bool json, bool csv);

// The header row of the CSV list.
extern const char kFormatListCsvHeader[];

}  // namespace cli

#endif
