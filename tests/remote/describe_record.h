// A scan record as one line of text, for the remote tests that compare the records of an
// object at a URL with those of the same file on disk.
#ifndef FORMATPROBE_TESTS_REMOTE_DESCRIBE_RECORD_H
#define FORMATPROBE_TESTS_REMOTE_DESCRIBE_RECORD_H

#include <string>

#include "formatprobe_scan.h"

namespace remote_servers {

// Every field of a record but its path. A loose record's HTTP status and digest are left out:
// a URL's object has a status and a file none, and an object at a URL is not hashed whole. A
// member's SHA-256 is there when the scan asked for it, so that its bytes are compared too.
inline std::string DescribeRecord(const formatprobe_scan_record& r) {
  const auto text = [](const char* s) { return s ? std::string(s) : std::string("(null)"); };
  std::string out = std::string(r.member ? std::string(r.member, r.member_length) : "(loose)") +
                    " depth=" + std::to_string(r.depth) + " status=" + std::to_string(r.status) +
                    " format=" + text(r.format) + " mime=" + text(r.mime_type) +
                    " row=" + std::to_string(r.row) + " pass=" + text(r.pass) +
                    " ext=" + text(r.extension) +
                    " mismatch=" + std::to_string(r.extension_mismatch) +
                    " nested=" + std::to_string(r.nested_archive) +
                    " container=" + text(r.container) + " size=" + std::to_string(r.size) +
                    " error=" + text(r.error) + " errno=" + std::to_string(r.error_number) +
                    " truncated=" + std::to_string(r.truncated) + " note=" + text(r.note);
  if (r.depth > 0) out += " http=" + std::to_string(r.http_status) + " sha256=" + text(r.hashes[2]);
  return out;
}

}  // namespace remote_servers

#endif
