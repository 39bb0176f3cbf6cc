// The texts the service answers with: the record of one probed file (the command's --json
// record, written by the same writer), the bare MIME type, the table of formats, and errors.
#ifndef FORMATPROBE_SERVICE_RECORD_JSON_H
#define FORMATPROBE_SERVICE_RECORD_JSON_H

#include <string>
#include <string_view>

#include "fields.h"
#include "formatprobe.h"
#include "formatprobe_scan.h"

namespace formatprobe_service {

// The MIME type answered for bytes that have none of their own.
constexpr const char* kNoMimeType = cli::kUnknownMimeType;

// What the record of a body that could not be read gives as its error.
constexpr char kUnreadableBody[] = "the body could not be read";

// Appends the record of `result` for the file called `name` (hasName false: none was given,
// and its path is null), ending in a line feed. Every record of a whole body comes from here.
// With digests asked for (`hashes`: FORMATPROBE_SCAN_HASH_* bits), the record has a field of
// each, from `digests` (texts by the index of their bit; NULL for none).
void RecordJson(std::string& out, bool hasName, std::string_view name,
                const formatprobe_result& result, unsigned hashes = 0,
                const char* const* digests = nullptr);

// Appends the record of one record of an archive scan: a member (its path the body's name, or
// null) or the body itself, ending in a line feed.
void ScanRecordJson(std::string& out, const formatprobe_scan_record& record, unsigned hashes = 0);

// Appends the MIME type of `result` and a line feed: kNoMimeType when it has none.
void RecordPlain(std::string& out, const formatprobe_result& result);

// {"error": MESSAGE, "status": STATUS} and a line feed.
std::string ErrorJson(int status, std::string_view message);

// The formats the table answers: a JSON array of {"name", "extensions", "mime_type",
// "description"} in the table's order, and a line feed.
std::string FormatsJson();

}  // namespace formatprobe_service

#endif
