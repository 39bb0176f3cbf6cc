// What the service reads from a request beyond what Beast parses: the target's path and query,
// the media types of Accept and Content-Type, a Content-Disposition's file name, and the header
// section of a multipart part.
#ifndef FORMATPROBE_SERVICE_REQUEST_H
#define FORMATPROBE_SERVICE_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>

namespace formatprobe_service {

// The query parameters /identify understands; others are ignored.
struct Target {
  std::string path;  // percent-decoded
  bool hasName = false;
  std::string name;  // ?name=, percent-decoded
  bool hasSize = false;
  std::uint64_t size = 0;  // ?size=, the head-and-tail form
  bool archives = false;   // ?archives=1
  // ?hash=sha256,md5: the digests of the body (FORMATPROBE_SCAN_HASH_* bits), 0 for none.
  unsigned hashes = 0;
};

// Splits an origin-form target ("/identify?name=a.tif&size=14"). Answers false, with the
// reason in `problem`, for a target that is not one, a bad percent escape, a NUL byte in the
// path or the name, or a size that is not a decimal number below 2^63.
bool ParseTarget(std::string_view target, Target& parsed, std::string& problem);

// True when Accept asks for text/plain before (or without) application/json: the first of the
// two, or of text/ *, that the list names (parameters and weights aside) decides.
bool WantsPlainText(std::string_view accept);

// A field value "TYPE/SUBTYPE; PARAMS": the type in lower case and the parameters from the
// first ';' on, for Beast's param_list.
struct MediaType {
  std::string type;
  std::string_view parameters;
};
MediaType ParseMediaType(std::string_view value);

// The value of the parameter `name` (compared without regard to case) among `parameters`, or
// false when it is not there.
bool FindParameter(std::string_view parameters, std::string_view name, std::string& value);

// The transfer codings of a request's Transfer-Encoding fields, in order (each field's list,
// the fields joined by ", "): 0 when they are only "chunked", once; else the status of the
// refusal, with its reason in `problem`: 501 for a coding the service does not undo (gzip,
// chunked), 400 for a list that does not end in one "chunked" (the body's end is then unknown).
// Either way the connection is closed after the answer.
int CheckTransferCodings(std::string_view codings, std::string& problem);

// The file name of a Content-Disposition value: its filename* parameter (RFC 8187, UTF-8 or
// ISO-8859-1, as UTF-8) where it has one that reads, else its filename parameter.
bool DispositionFilename(std::string_view disposition, std::string& filename);

// The file name of a multipart/form-data part's Content-Disposition: as above, with the
// escapes form writers use in it undone (%22 for a quote, %0D and %0A for CR and LF).
bool PartFilename(std::string_view disposition, std::string& filename);

// A multipart part's header section, read by Beast's own header parser: its Content-Disposition
// (empty when absent). False when the section is not one of MIME headers.
struct PartHeaders {
  std::string disposition;
  std::string contentType;
};
bool ParsePartHeaders(std::string_view headers, PartHeaders& parsed);

}  // namespace formatprobe_service

#endif
