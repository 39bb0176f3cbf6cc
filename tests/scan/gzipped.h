// Bytes as zlib's gzip writes them, for the tests of web-archive records whose payloads carry
// a gzip coding or whose records are gzip members. Built where the scan library decodes
// web-archive payloads (FORMATPROBE_SCAN_HAVE_WEB), which brings zlib.
#ifndef FORMATPROBE_TESTS_SCAN_GZIPPED_H
#define FORMATPROBE_TESTS_SCAN_GZIPPED_H

#include <zlib.h>

#include <string>

namespace scan_tests {

// `body` as one gzip member.
inline std::string Gzipped(const std::string& body) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, body.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace scan_tests

#endif
