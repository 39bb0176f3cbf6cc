// One format of the table as JSON, the one form --list-formats --json and the service's
// GET /formats both write it in.
#ifndef FORMATPROBE_RECORDS_FORMAT_JSON_H
#define FORMATPROBE_RECORDS_FORMAT_JSON_H

#include <string>

#include "formatprobe.h"

namespace cli {

// Appends {"name", "extensions", "mime_type", "description"} of `format` (mime_type null for a
// name with no customary MIME type), on one line and with no line feed.
void AppendFormatJson(std::string& out, const formatprobe_format& format);

}  // namespace cli

#endif
