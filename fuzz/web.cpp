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
         a.error == b.error && a.note == b.note && a.truncated == b.truncated &&
         a.limited == b.limited;
}

// A coding's stream is broken: how much of it the library decodes before it finds the fault
// depends on how its input came (a block whole, or in pieces), and so does whether the bytes
// decoded first pass the budget. The fields of the message must agree all the same.
bool CodingBroke(const web::HttpPayload& payload) {
  return payload.error.compare(0, 9, "a broken ") == 0 &&
         payload.error.find(" stream") != std::string::npos;
}

bool SameFields(const web::HttpPayload& a, const web::HttpPayload& b) {
  return a.httpMessage == b.httpMessage && a.httpStatus == b.httpStatus &&
         a.contentType == b.contentType && a.contentEncoding == b.contentEncoding &&
         a.transferEncoding == b.transferEncoding;
}

struct Scanned {
  std::vector<web::ArcRecord> records;
  std::string end;
};

// What the payloads of one input may decode to, all together: enough for any real payload the
// input can hold, and a bound on the time a stack of codings (a decompression bomb) can take.
class Budget : public web::PayloadBudget {
 public:
  // The decoder hands on a payload's first bytes whatever is left, so more than Left() may be
  // spent: none are left then, rather than a count wrapped round to almost all.
  unsigned long long Left() const override { return spent_ < kMost ? kMost - spent_ : 0; }
  void Spend(unsigned long long count) override { spent_ += count; }
  std::string Reason() const override { return "past the fuzzer's budget"; }

 private:
  static constexpr unsigned long long kMost = 64 << 20;
  unsigned long long spent_ = 0;
};

Scanned Scan(const std::uint8_t* data, std::size_t size, std::size_t block) {
  Scanned scanned;
  web::MemorySource source(data, size, block);
  Budget budget;
  scanned.end = web::ScanArc(
      source,
      [&scanned](const web::ArcRecord& record) {
        // Only the first records are compared, so that memory stays small whatever the input.
        if (scanned.records.size() < 64) scanned.records.push_back(record);
      },
      &budget);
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
    fpcommon::HeadAndTail whole;
    Budget wholeBudget;
    const web::HttpPayload a = web::DecodeHttpPayload(data, size, whole, size + 1, &wholeBudget);
    fpcommon::HeadAndTail split;
    Budget splitBudget;
    const web::HttpPayload b = web::DecodeHttpPayload(data, size, split, piece, &splitBudget);
    Check(a.payloadSize == whole.Size());
    if (CodingBroke(a) || CodingBroke(b)) {
      Check(SameFields(a, b));
      return 0;
    }
    Check(Same(a, b));
    Check(whole == split);
    return 0;
  }
  const Scanned a = Scan(data, size, size + 1);
  const Scanned b = Scan(data, size, piece);
  Check(a.end == b.end);
  Check(a.records.size() == b.records.size());
  // The records share one budget: once a broken coding has decoded more one way than the
  // other, what is left differs, and so may how far a later payload decodes before it stops.
  bool budgetsDiffer = false;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const web::ArcRecord& x = a.records[i];
    const web::ArcRecord& y = b.records[i];
    Check(x.url == y.url && x.length == y.length && x.offset == y.offset && x.error == y.error);
    if (CodingBroke(x.http) || CodingBroke(y.http)) {
      Check(SameFields(x.http, y.http));
      if (x.http.payloadSize != y.http.payloadSize) budgetsDiffer = true;
      continue;
    }
    if (budgetsDiffer && (x.http.limited || y.http.limited)) {
      Check(SameFields(x.http, y.http));
      continue;
    }
    Check(Same(x.http, y.http));
    Check(x.payload == y.payload);
  }
  return 0;
}
