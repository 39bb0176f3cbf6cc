/*
 * Builds the texts of the service's answers. A probe result or a scan record is first made a
 * cli::Record, completed with what the service knows, and written by cli::AppendJsonRecord. The
 * record functions append to the caller's string, so several answers can share one; ErrorJson and
 * FormatsJson return a string of their own.
 */
#include "record_json.h"

#include "escape.h"
#include "format_json.h"
#include "json.h"

namespace formatprobe_service {

void RecordJson(std::string& out, bool hasName, std::string_view name,
                const formatprobe_result& result, unsigned hashes, const char* const* digests) {
  cli::Record record = cli::RecordOfResult(hasName, name, result);
  if (record.status == cli::Status::kError) record.reason = kUnreadableBody;
  record.hashesAsked = hashes;
  // A null `digests` skips the loop, and a null entry leaves that field as it was. Otherwise the
  // array must have an entry for each of record.hashes.
  for (std::size_t i = 0; digests != nullptr && i < record.hashes.size(); ++i) {
    if (digests[i] != nullptr) record.hashes[i] = digests[i];
  }
  cli::AppendJsonRecord(out, record);
}

void ScanRecordJson(std::string& out, const formatprobe_scan_record& scanned, unsigned hashes) {
  cli::Record record = cli::RecordOfScan(scanned);
  record.hashesAsked = hashes;
  cli::AppendJsonRecord(out, record);
}

void RecordPlain(std::string& out, const formatprobe_result& result) {
  // A named format may still lack a MIME type, so both are checked before the pointer is used.
  const bool named = result.status == FORMATPROBE_NAMED && result.mime_type != nullptr;
  out += named ? result.mime_type : kNoMimeType;
  out += '\n';
}

std::string ErrorJson(int status, std::string_view message) {
  std::string out;
  cli::JsonWriter json(out);
  json.BeginObject();
  json.Key("error");
  json.String(message);
  json.Key("status");
  json.NumberOrNull(status);
  json.EndObject();
  out += '\n';
  return out;
}

std::string FormatsJson() {
  std::string out = "[";
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format& format = *formatprobe_format_at(i);
    // The separator goes before each entry, so no comma follows the last; an empty table gives
    // "[", a line feed and "]".
    out += i == 0 ? "\n" : ",\n";
    cli::AppendFormatJson(out, format);
  }
  out += "\n]\n";
  return out;
}

}  // namespace formatprobe_service
