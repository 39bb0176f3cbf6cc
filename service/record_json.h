// The texts the service answers with: the record of one probed file (the fields, status words
// and order of the command's --json), the bare MIME type, the table of formats, and errors.
#ifndef FORMATPROBE_SERVICE_RECORD_JSON_H
#define FORMATPROBE_SERVICE_RECORD_JSON_H

#include <string>
#include <string_view>

#include "formatprobe.h"

namespace formatprobe_service {

// The MIME type answered for bytes that have none of their own.
constexpr char kNoMimeType[] = "application/octet-stream";

// Appends the record of `result` for the file called `name` (hasName false: none was given,
// and its path is null), ending in a line feed. Every record the service writes comes from
// here.
void RecordJson(std::string& out, bool hasName, std::string_view name,
                const formatprobe_result& result);

// Appends the MIME type of `result` and a line feed: kNoMimeType when it has none.
void RecordPlain(std::string& out, const formatprobe_result& result);

// {"error": MESSAGE, "status": STATUS} and a line feed.
std::string ErrorJson(int status, std::string_view message);

// The formats the table answers: a JSON array of {"name", "extensions", "mime_type",
// "description"} in the table's order, and a line feed.
std::string FormatsJson();

// Appends `text` as a JSON string; bytes that are not UTF-8 are written as \u00XX.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace formatprobe_service

#endif
