// ARC files (versions 1.0 and 1.1, one URL record per document, and version 2's longer record
// lines), plain or as gzip members one after another (.arc.gz): the version block is passed
// over, and each record's document is decoded as an HTTP response when its URL is http or
// https (the status, the declared type and the payload as the server meant it) and taken as it
// is otherwise.
#ifndef FORMATPROBE_WEB_ARC_H
#define FORMATPROBE_WEB_ARC_H

#include <functional>
#include <memory>
#include <string>

#include "http_payload.h"
#include "payload.h"

namespace web {

// The longest URL-record line read; a longer one is no record header.
constexpr std::size_t kMaxArcHeaderLine = 64 * 1024;

struct ArcRecord {
  std::string url;  // the member's name; empty for a stretch of bytes that is no record
  std::string ip;   // as the record line gives them
  std::string date;
  std::string archiveType;        // the content type the record line declares
  unsigned long long length = 0;  // the document's length, as declared
  unsigned long long offset = 0;  // where the record line begins, in the uncompressed stream
  // Where the record ends, the line ends after it included: where the next one begins. 0 for a
  // record not read through.
  unsigned long long end = 0;
  HttpPayload http;               // the HTTP response's status, Content-Type, codings and faults
  fpcommon::HeadAndTail payload;  // the decoded payload's first and last bytes and its size
  // Why the record could not be read through (a truncated record, a record line with a bad
  // length, bytes between records that begin no record); empty when it was.
  std::string error;
};

using ArcVisitor = std::function<void(const ArcRecord&)>;

// The records of an ARC stream (gzip-compressed or not, as its first bytes say), one at a
// time: each call of Next fills `record` with the next record after the version block and
// answers true, or answers false at the end, where Error() says why reading stopped (empty when
// the stream ended cleanly after a whole record, or held none). After a bad record line the
// next record line is looked for, and reading goes on from there. A record cut short is handed
// out with its own error, and is the last.
class ArcReader {
 public:
  // `budget` (may be null: no limit) counts what the records' content codings decode to, all
  // records together (http_payload.h).
  explicit ArcReader(BlockSource& source, PayloadBudget* budget = nullptr);
  ~ArcReader();
  ArcReader(const ArcReader&) = delete;
  ArcReader& operator=(const ArcReader&) = delete;

  bool Next(ArcRecord& record);
  const std::string& Error() const { return error_; }
  // From the next record on, each record's payload is shown to `tap` as it is decoded (null:
  // to none); it must outlive the reader.
  void SetTap(PayloadTap* tap);
  // From the next record on, `begin` is told as each record's document begins whether it is
  // read as an HTTP response, `document` is shown the document as stored, and `entity` (for an
  // HTTP response) its entity body, the transfer coding undone: what a payload digest is
  // computed over. Empty functions: none.
  void SetDigestTaps(std::function<void(bool http)> begin, PayloadSink document,
                     PayloadSink entity);

  struct State;

 private:
  bool Stop(std::string error);
  bool Last(std::string error);

  std::unique_ptr<State> state_;
  std::string error_;
  bool done_ = false;
};

// Reads the ARC stream `source` (gzip-compressed or not, as its first bytes say) to its end,
// calling `visit` for each record after the version block. After a bad record line the next
// record line is looked for, and reading goes on from there. Answers empty when the stream
// ended cleanly after a whole record (or held none); otherwise why reading stopped (a
// truncated record, a failed read, a broken gzip member). A record cut short is still visited,
// with its own error.
std::string ScanArc(BlockSource& source, const ArcVisitor& visit, PayloadBudget* budget = nullptr);

}  // namespace web

#endif
