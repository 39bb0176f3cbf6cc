// Fuzzes the HTTP payload decoder and the ARC reader, asserting beyond memory safety that the
// answer does not depend on how the input is cut: the whole input at once and the input in
// pieces of a size the input chooses give the same fields, reasons and kept payload.
//
//   byte 0  bit 0: the ARC reader (set) or the HTTP decoder (clear)
//           bits 1-7: the piece size, 1 to 128
//   rest    the response, or the ARC stream
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "arc.h"
#include "http_payload.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool Same(const web::HttpPayload& a, const web::HttpPayload& b) {
  return a.httpMessage == b.httpMessage && a.httpStatus == b.httpStatus &&
         a.contentType == b.contentType && a.contentEncoding == b.contentEncoding &&
         a.transferEncoding == b.transferEncoding && a.payloadSize == b.payloadSize &&
         a.error == b.error && a.note == b.note && a.truncated == b.truncated;
}

struct Scanned {
  std::vector<web::ArcRecord> records;
  std::string end;
};

Scanned Scan(const std::uint8_t* data, std::size_t size, std::size_t block) {
  Scanned scanned;
  web::MemorySource source(data, size, block);
  scanned.end = web::ScanArc(source, [&scanned](const web::ArcRecord& record) {
    // Only the first records are compared, so that memory stays small whatever the input.
    if (scanned.records.size() < 64) scanned.records.push_back(record);
  });
  return scanned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool arc = (data[0] & 1) != 0;
  const std::size_t piece = (data[0] >> 1) + 1u;
  ++data;
  --size;
  if (!arc) {
    web::KeptPayload whole;
    const web::HttpPayload a = web::DecodeHttpPayload(data, size, whole, size + 1);
    web::KeptPayload split;
    const web::HttpPayload b = web::DecodeHttpPayload(data, size, split, piece);
    Check(Same(a, b));
    Check(whole == split);
    Check(a.payloadSize == whole.size);
    return 0;
  }
  const Scanned a = Scan(data, size, size + 1);
  const Scanned b = Scan(data, size, piece);
  Check(a.end == b.end);
  Check(a.records.size() == b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const web::ArcRecord& x = a.records[i];
    const web::ArcRecord& y = b.records[i];
    Check(x.url == y.url && x.length == y.length && x.offset == y.offset && x.error == y.error);
    Check(Same(x.http, y.http));
    Check(x.payload == y.payload);
  }
  return 0;
}
