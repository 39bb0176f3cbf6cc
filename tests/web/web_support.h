// What the web-archive tests share: payloads, the codings applied by zlib, zstd and brotli's
// encoder and by the gzip and zstd commands, HTTP responses around them, and decoding a
// response fed in pieces of any size.
#ifndef FORMATPROBE_TESTS_WEB_SUPPORT_H
#define FORMATPROBE_TESTS_WEB_SUPPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "http_payload.h"
#include "payload.h"

namespace web_support {

using Bytes = fixtures::Bytes;

// A PNG's first bytes, then `size` bytes in all of text-like, compressible filler that differs
// from place to place, so that coded forms span many blocks.
Bytes SamplePayload(std::size_t size, unsigned seed = 1);
Bytes Concat(const std::vector<Bytes>& parts);
Bytes Cut(const Bytes& bytes, std::size_t from, std::size_t count = std::string::npos);
Bytes Of(const std::string& text);

Bytes GzipWithZlib(const Bytes& bytes);
Bytes DeflateWithZlib(const Bytes& bytes, bool zlibWrapped);
Bytes ZstdWithLibrary(const Bytes& bytes, int windowLog = 0);
Bytes BrotliWithLibrary(const Bytes& bytes);
// `bytes` through a command that reads standard input and writes standard output ("gzip -c
// -n", "zstd -c -q"); the command's absence is an empty answer, and the caller skips.
Bytes ThroughCommand(const std::string& command, const Bytes& bytes);
bool HaveCommand(const std::string& name);

// A status line and the header fields, then the blank line.
Bytes Header(const std::string& status, const std::vector<std::string>& fields);
// `body` in chunks of the sizes given (the last size repeats), each chunk line carrying
// `extension` (";a=b" or empty), then the last chunk and `trailers`.
Bytes Chunked(const Bytes& body, const std::vector<std::size_t>& sizes,
              const std::string& extension = "", const std::vector<std::string>& trailers = {});

// The payload `bytes` as a probe sees it.
fpcommon::HeadAndTail Kept(const Bytes& bytes);

struct Decoded {
  web::HttpPayload http;
  fpcommon::HeadAndTail payload;
};
Decoded Decode(const Bytes& message, std::size_t piece);

// The standard output of a command run by the shell.
std::string Output(const std::string& command);
// The value of `key` in one line of the command's JSON, as written ("\"TIFF\"", "200",
// "null"), or empty when the line has no such key. Enough for the names and numbers the
// tests' lines hold.
std::string JsonValue(const std::string& line, const std::string& key);
// The lines of `text`, without their line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace web_support

namespace fpcommon {
// How a failed check shows a kept payload: its size and its first bytes.
void PrintTo(const fpcommon::HeadAndTail& payload, std::ostream* out);
}  // namespace fpcommon

namespace web_support {}  // namespace web_support

#endif
