#include "warc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "archive_scan.h"
#include "ascii.h"
#include "decimal.h"
#include "payload_digest.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "http_payload.h"
#endif

namespace fpscan {

namespace {
// The most a record's WARC header block, or a response's HTTP header block, may hold.
constexpr std::size_t kMaxHeaderBlock = 1 << 20;

}  // namespace

enum class LineRead { kLine, kEnd, kTruncated, kTooLong, kFailed };

// Lines and runs of bytes, pulled block by block from the source.
class Cursor {
 public:
  explicit Cursor(BlockSource& source) : source_(source) {}

  // Reads one line ending in LF (a CR before it is dropped) into `line`, taking at most `limit`
  // bytes, and adds the bytes taken to `taken`. kEnd: the stream ended before any byte.
  LineRead ReadLine(std::string& line, std::size_t limit, std::size_t& taken) {
    line.clear();
    if (limit == 0) return LineRead::kTooLong;
    for (;;) {
      if (left_ == 0) {
        const int filled = Fill();
        if (filled < 0) return LineRead::kFailed;
        if (filled == 0) return line.empty() ? LineRead::kEnd : LineRead::kTruncated;
      }
      const std::size_t room = limit - line.size();
      const std::size_t span = std::min(left_, room);
      const void* feed = std::memchr(data_, '\n', span);
      const std::size_t length =
          feed != nullptr ? static_cast<const unsigned char*>(feed) - data_ + 1 : span;
      line.append(reinterpret_cast<const char*>(data_), length);
      Consume(length);
      taken += length;
      if (feed != nullptr) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineRead::kLine;
      }
      if (line.size() == limit) return LineRead::kTooLong;
    }
  }

  // Hands the next `count` bytes to `sink` (or drops them when it is null); answers how many
  // there were, fewer than `count` when the stream ended or failed first.
  unsigned long long Take(unsigned long long count, StreamedBytes* sink) {
    if (sink == nullptr) return TakeInto(count, [](const unsigned char*, std::size_t) {});
    return TakeInto(
        count, [sink](const unsigned char* data, std::size_t span) { sink->Append(data, span); });
  }

  // The same, handing each run of bytes to `sink(data, count)`.
  template <typename Sink>
  unsigned long long TakeInto(unsigned long long count, const Sink& sink) {
    unsigned long long done = 0;
    while (done < count) {
      if (left_ == 0 && Fill() <= 0) break;
      const std::size_t span =
          static_cast<std::size_t>(std::min<unsigned long long>(left_, count - done));
      sink(data_, span);
      Consume(span);
      done += span;
    }
    return done;
  }

  // Passes over the line ends after a record, and answers whether more bytes follow (1), the
  // stream ended (0) or failed (-1): a fault found at the end of the compressed member that
  // held the record (its CRC) is found before the record is handed out.
  int SkipLineEnds() {
    for (;;) {
      const int filled = Fill();
      if (filled <= 0) return filled;
      while (left_ > 0 && (*data_ == '\n' || *data_ == '\r')) Consume(1);
      if (left_ > 0) return 1;
    }
  }

  bool Failed() const { return failed_; }
  bool HandedBytesFailed() const { return failed_ && source_.HandedBytesFailed(); }
  std::string Error() const { return source_.Error(); }
  unsigned long long Offset() const { return offset_; }

 private:
  // 1 with bytes to read, 0 at the end, -1 on failure.
  int Fill() {
    if (failed_) return -1;
    while (left_ == 0) {
      const long long length = source_.Next(&data_);
      if (length < 0) {
        failed_ = true;
        return -1;
      }
      if (length == 0) return 0;
      left_ = static_cast<std::size_t>(length);
    }
    return 1;
  }

  void Consume(std::size_t count) {
    data_ += count;
    left_ -= count;
    offset_ += count;
  }

  BlockSource& source_;
  const unsigned char* data_ = nullptr;
  std::size_t left_ = 0;
  unsigned long long offset_ = 0;
  bool failed_ = false;
};

namespace {

using fpcommon::EqualsIgnoringCase;
using fpcommon::StartsWithIgnoringCase;

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A length or a segment number: a decimal number of at most 18 digits, which adding to an
// offset never overflows; false for anything else.
bool ParseLength(const std::string& text, unsigned long long& value) {
  return fpcommon::ParseDecimal(text, value, 18);
}

struct RecordHeader {
  std::string type;
  std::string targetUri;
  std::string contentType;
  std::string contentLength;
  bool lengthSeen = false;
  // A record written in segments: its own id, the number of this segment, the id of the
  // first segment (for a continuation), and whether this is the last.
  std::string recordId;
  std::string segmentNumber;
  std::string originId;
  bool lastSegment = false;
  // Why its writer truncated the block (WARC-Truncated: length, time, ...), or empty.
  std::string truncated;
  // The record it was written with (a response's request), or empty.
  std::string concurrentTo;
  std::string date;  // WARC-Date
  // A revisit's capture: WARC-Refers-To-Target-URI and WARC-Refers-To-Date.
  std::string refersToUri;
  std::string refersToDate;
  std::string refersTo;       // WARC-Refers-To: the capture's record id
  std::string payloadDigest;  // WARC-Payload-Digest
};

// The status code of an HTTP response's status line ("HTTP/1.1 200 OK"), or 0.
int StatusOfLine(const std::string& line) {
  if (line.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space + 4 > line.size()) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return space + 4 == line.size() || line[space + 4] == ' ' || line[space + 4] == '\r' ? code : 0;
}

std::string At(const char* what, unsigned long long offset) {
  return std::string(what) + " at byte " + std::to_string(offset) + " of the stream";
}

}  // namespace

// A record written in segments, put together as they come: the bytes a probe reads of its
// block (or of the payload its HTTP message decodes to), and the segment it waits for.
struct Segmented {
  std::string id;
  std::string name;
  std::string probedName;
  StreamedBytes bytes;
  unsigned long long next = 2;
  bool http = false;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  std::unique_ptr<web::HttpPayloadDecoder> decoder;
#endif
};

std::string PathOfUri(const std::string& uri) {
  std::size_t start = 0;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  if (!uri.empty() && std::isalpha(static_cast<unsigned char>(uri[0]))) {
    colon = 1;
    while (colon < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[colon])) ||
                                  uri[colon] == '+' || uri[colon] == '-' || uri[colon] == '.')) {
      ++colon;
    }
    if (colon < uri.size() && uri[colon] == ':') {
      start = colon + 1;
      if (uri.compare(start, 2, "//") == 0) {
        // The authority runs to the path's first "/", or to a query or fragment.
        start = uri.find_first_of("/?#", start + 2);
        if (start == std::string::npos) return std::string();
      }
    }
  }
  const std::size_t end = uri.find_first_of("?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void NoteTruncation(ArchiveMember& member, const std::string& writerTruncated, bool bodyTruncated,
                    const std::string& payloadNote) {
  if (!writerTruncated.empty()) {
    member.truncated = true;
    member.note = "truncated by its writer (WARC-Truncated: " + writerTruncated + ")";
    if (!payloadNote.empty()) member.note += ": " + payloadNote;
  } else if (bodyTruncated) {
    member.truncated = true;
    member.note =
        "truncated by its writer: the record ends inside the HTTP body (" + payloadNote + ")";
  } else {
    member.note = payloadNote;
  }
}

struct WarcReader::Decoded {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  explicit Decoded(const ArchiveBudget& limits) : budget(limits) {}
  DecodedBudget budget;
#else
  explicit Decoded(const ArchiveBudget&) {}
#endif
};

#ifdef FORMATPROBE_SCAN_HAVE_WEB
unsigned long long DecodedBudget::Left() const {
  const long long allowance = limits_.Allowance();
  if (allowance < 0) return std::numeric_limits<unsigned long long>::max();
  const auto most = static_cast<unsigned long long>(allowance);
  return most > spent_ ? most - spent_ : 0;
}

std::string DecodedBudget::Reason() const {
  // The archive's words for the limit passed, with the decoded bytes as what was read.
  ArchiveBudget passed = limits_;
  const long long allowance = limits_.Allowance();
  passed.used = std::max(static_cast<long long>(std::min<unsigned long long>(
                             spent_, std::numeric_limits<long long>::max() / 2)),
                         allowance + 1);
  return passed.Reason();
}

namespace {

// The budget of a reader's payloads, or null when it has none.
template <typename Decoded>
web::PayloadBudget* BudgetOf(const std::unique_ptr<Decoded>& decoded) {
  return decoded ? &decoded->budget : nullptr;
}

// The payload as its first bytes alone: what a payload whose decoding stopped is probed from.
// Its digests are of the head alone: they are not taken.
void HeadOnly(StreamedBytes& bytes) {
  unsigned char head[FORMATPROBE_MAX_HEAD_BYTES];
  const std::size_t length = bytes.HeadLength();
  std::memcpy(head, bytes.Head(), length);
  bytes.Reset();
  bytes.Append(head, length);
}

}  // namespace
#endif

WarcReader::WarcReader(BlockSource& source, const ArchiveBudget* budget)
    : decoded_(budget != nullptr ? std::make_unique<Decoded>(*budget) : nullptr),
      in_(std::make_unique<Cursor>(source)) {}

WarcReader::~WarcReader() = default;

void WarcReader::SetHashes(unsigned algorithms) {
  hashes_ = algorithms;
  bytes_.EnableDigests(algorithms);
}

bool WarcReader::Stop(std::string error) {
  error_ = std::move(error);
  done_ = true;
  return false;
}

bool WarcReader::Last(std::string error) {
  error_ = std::move(error);
  done_ = true;
  stoppedInMember_ = !error_.empty();
  return true;
}

bool WarcReader::Next(ArchiveMember& member) {
  if (!done_ && NextRecord(member)) return true;
  return Unfinished(member);
}

bool WarcReader::Unfinished(ArchiveMember& member) {
  if (segmented_.empty()) return false;
  Segmented& record = *segmented_.front();
  member.name = record.name;
  member.probedName = record.probedName;
  member.depth = 1;
  member.ClearAnswer();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (record.decoder) record.decoder->Finish();
#endif
  member.size = record.bytes.Size();
  member.error = "a record written in segments whose segment " + std::to_string(record.next) +
                 " is not in the file";
  segmented_.erase(segmented_.begin());
  // The reason the reading stopped, if any, is no longer that of the last record handed out.
  stoppedInMember_ = false;
  return true;
}

void WarcReader::Finished(std::size_t index, ArchiveMember& member) {
  Segmented& record = *segmented_[index];
  member.name = record.name;
  member.probedName = record.probedName;
  member.depth = 1;
  member.ClearAnswer();
  bool decoded = !record.http;
  bool limited = false;  // its decoding stopped at the budget
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (record.decoder) {
    const web::HttpPayload& payload = record.decoder->Finish();
    limited = payload.limited;
    if (limited) HeadOnly(record.bytes);
    if (payload.httpMessage) {
      member.httpStatus = payload.httpStatus;
      member.declaredType = payload.contentType;
    }
    if (!payload.error.empty()) member.error = "HTTP payload not decoded: " + payload.error;
    NoteTruncation(member, std::string(), payload.truncated, payload.note);
    decoded = true;
  }
#endif
  member.size = record.bytes.Size();
  if (!decoded) {
    member.error = "a response written in segments is not decoded by this build";
  } else if (member.error.empty()) {
    record.bytes.Probe(member.probedName.c_str(), &member.result);
    if (!limited) record.bytes.TakeDigests(member.hashes);
    member.nestedArchive = LooksLikeArchive(record.bytes.Head(), record.bytes.HeadLength());
  }
  segmented_.erase(segmented_.begin() + static_cast<std::ptrdiff_t>(index));
}

void WarcReader::Place(ArchiveMember& member, unsigned long long start) const {
  if (places_ == nullptr ||
      !places_->Span(start, in_->Offset(), member.offset, member.storedLength)) {
    member.offset = -1;
    member.storedLength = -1;
  }
}

bool WarcReader::NextRecord(ArchiveMember& member) {
  Cursor& in = *in_;
  std::string& line = line_;
  StreamedBytes& bytes = bytes_;
  for (;;) {
    // Records are followed by two line ends; blank lines between records are passed over.
    std::size_t taken = 0;
    LineRead read;
    unsigned long long recordStart;
    do {
      recordStart = in.Offset();
      read = in.ReadLine(line, kMaxHeaderBlock, taken);
    } while (read == LineRead::kLine && line.empty());
    if (read == LineRead::kEnd) return Stop(std::string());
    if (read == LineRead::kFailed) return Stop(in.Error());
    if (read != LineRead::kLine || line.compare(0, 5, "WARC/") != 0) {
      return Stop(At("not a WARC record", recordStart));
    }
    if (places_ != nullptr) places_->Passed(recordStart);

    RecordHeader header;
    taken = 0;
    for (;;) {
      read = in.ReadLine(line, kMaxHeaderBlock - std::min(taken, kMaxHeaderBlock), taken);
      if (read == LineRead::kFailed) return Stop(in.Error());
      if (read == LineRead::kTooLong) return Stop(At("a record header too long", recordStart));
      if (read != LineRead::kLine) return Stop(At("a truncated record header", recordStart));
      if (line.empty()) break;
      const std::size_t separator = line.find(':');
      if (separator == std::string::npos) continue;  // a continuation line, or noise
      const std::string field = Trimmed(line.substr(0, separator));
      const std::string value = Trimmed(line.substr(separator + 1));
      if (EqualsIgnoringCase(field, "WARC-Type")) {
        header.type = value;
      } else if (EqualsIgnoringCase(field, "WARC-Target-URI")) {
        header.targetUri = value;
      } else if (EqualsIgnoringCase(field, "Content-Type")) {
        header.contentType = value;
      } else if (EqualsIgnoringCase(field, "Content-Length")) {
        header.contentLength = value;
        header.lengthSeen = true;
      } else if (EqualsIgnoringCase(field, "WARC-Record-ID")) {
        header.recordId = value;
      } else if (EqualsIgnoringCase(field, "WARC-Segment-Number")) {
        header.segmentNumber = value;
      } else if (EqualsIgnoringCase(field, "WARC-Segment-Origin-ID")) {
        header.originId = value;
      } else if (EqualsIgnoringCase(field, "WARC-Segment-Total-Length")) {
        header.lastSegment = true;
      } else if (EqualsIgnoringCase(field, "WARC-Truncated")) {
        header.truncated = value.empty() ? "unspecified" : value;
      } else if (EqualsIgnoringCase(field, "WARC-Concurrent-To")) {
        header.concurrentTo = value;
      } else if (EqualsIgnoringCase(field, "WARC-Date")) {
        header.date = value;
      } else if (EqualsIgnoringCase(field, "WARC-Refers-To")) {
        header.refersTo = value;
      } else if (EqualsIgnoringCase(field, "WARC-Refers-To-Target-URI")) {
        header.refersToUri = value;
      } else if (EqualsIgnoringCase(field, "WARC-Refers-To-Date")) {
        header.refersToDate = value;
      } else if (EqualsIgnoringCase(field, "WARC-Payload-Digest")) {
        header.payloadDigest = value;
      }
    }
    unsigned long long remaining = 0;
    if (!header.lengthSeen || !ParseLength(header.contentLength, remaining)) {
      return Stop(At("a record without a valid Content-Length", recordStart));
    }

    // WARC 1.0 allowed the URI in angle brackets.
    std::string& uri = header.targetUri;
    if (uri.size() >= 2 && uri.front() == '<' && uri.back() == '>')
      uri = uri.substr(1, uri.size() - 2);

    if (header.type == "continuation") {
      std::size_t index = 0;
      while (index < segmented_.size() &&
             (header.originId.empty() || segmented_[index]->id != header.originId)) {
        ++index;
      }
      unsigned long long number = 0;
      const bool found = index < segmented_.size();
      if (!found || !ParseLength(header.segmentNumber, number) ||
          number != segmented_[index]->next) {
        if (in.Take(remaining, nullptr) < remaining) {
          return Stop(in.Failed() ? in.Error() : At("a truncated record", recordStart));
        }
        if (!found) {
          member.name = uri;
          member.probedName = PathOfUri(uri);
          member.depth = 1;
          member.ClearAnswer();
          member.size = -1;
          member.error = "a continuation record whose first segment is not in the file";
          return true;
        }
        const std::string due = std::to_string(segmented_[index]->next);
        Finished(index, member);
        member.ClearAnswer();
        member.size = -1;
        member.error = "a record written in segments whose segment " + due +
                       " is not where it was due (segment " + header.segmentNumber + " came)";
        return true;
      }
      Segmented& record = *segmented_[index];
      unsigned long long got;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (record.decoder) {
        web::HttpPayloadDecoder& decoder = *record.decoder;
        got = in.TakeInto(remaining, [&decoder](const unsigned char* data, std::size_t count) {
          decoder.Feed(data, count);
        });
      } else
#endif
      {
        got = in.Take(remaining, &record.bytes);
      }
      if (got < remaining) {
        Finished(index, member);
        member.ClearAnswer();
        member.size = -1;
        member.error = in.Failed() ? in.Error() : "truncated record";
        return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      ++record.next;
      if (!header.lastSegment) continue;
      if (in.SkipLineEnds() < 0 && in.HandedBytesFailed()) {
        Finished(index, member);
        member.ClearAnswer();
        member.error = in.Error();
        return Last(in.Error());
      }
      Finished(index, member);
      return true;
    }

    const bool response = header.type == "response";
    const bool revisit = header.type == "revisit";
    if (header.type == "request") {
      // Its method is kept for the response it goes with: one to HEAD has no body.
      std::string start;
      const unsigned long long got =
          in.TakeInto(remaining, [&start](const unsigned char* data, std::size_t count) {
            if (start.size() < 8) start.append(reinterpret_cast<const char*>(data), count);
          });
      if (got < remaining) {
        return Stop(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      RememberRequest(header.recordId, uri, start.compare(0, 5, "HEAD ") == 0);
      continue;
    }
    if (!response && !revisit && header.type != "resource" && header.type != "conversion") {
      if (in.Take(remaining, nullptr) < remaining) {
        return Stop(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      continue;
    }

    member.name = uri;
    member.probedName = PathOfUri(uri);
    member.depth = 1;
    member.ClearAnswer();
    member.warcDate = header.date;
    member.recordId = header.recordId;
    member.warcType = header.type;
    member.recordContentType = header.contentType;
    member.payloadDigest = header.payloadDigest;
    bytes.Reset();

    if (revisit) {
      // A revisit stands for an earlier record's payload (the same content, or not modified):
      // what it stores is at most the response's header block. It is answered by that
      // capture's answer where the scan read it; here it is unknown.
      member.revisit = true;
      std::string& refers = header.refersToUri;
      if (refers.size() >= 2 && refers.front() == '<' && refers.back() == '>') {
        refers = refers.substr(1, refers.size() - 2);
      }
      member.refersToUri = refers;
      member.refersToDate = header.refersToDate;
      member.refersTo = header.refersTo;
      member.result.status = FORMATPROBE_UNKNOWN;
      member.result.row = -1;
      member.size = -1;
      // The status line of the response's header block it keeps, for its HTTP status.
      std::string start;
      const unsigned long long got =
          in.TakeInto(remaining, [&start](const unsigned char* data, std::size_t count) {
            if (start.size() < 64) {
              start.append(reinterpret_cast<const char*>(data), std::min<std::size_t>(count, 64));
            }
          });
      if (got < remaining) {
        return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      if (StartsWithIgnoringCase(header.contentType, "application/http")) {
        member.httpStatus = StatusOfLine(start);
      }
      if (in.SkipLineEnds() < 0 && in.HandedBytesFailed()) {
        member.error = in.Error();
        return Last(in.Error());
      }
      Place(member, recordStart);
      return true;
    }

    // A response of no bytes at all holds no HTTP message either: it is empty.
    const bool http =
        response && remaining > 0 && StartsWithIgnoringCase(header.contentType, "application/http");

    unsigned long long segment = 0;
    if (!header.lastSegment && ParseLength(header.segmentNumber, segment) && segment == 1) {
      // The first segment of a record written in segments: it waits for the others.
      if (segmented_.size() >= kMaxOpenSegmented || header.recordId.empty()) {
        if (in.Take(remaining, nullptr) < remaining) {
          member.size = -1;
          member.error = in.Failed() ? in.Error() : "truncated record";
          return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
        }
        member.size = -1;
        member.error = header.recordId.empty()
                           ? "a record written in segments without a WARC-Record-ID"
                           : "a record written in segments while " +
                                 std::to_string(kMaxOpenSegmented) +
                                 " others wait for their segments";
        return true;
      }
      auto record = std::make_unique<Segmented>();
      record->id = header.recordId;
      record->name = member.name;
      record->probedName = member.probedName;
      record->http = http;
      record->bytes.EnableDigests(hashes_);
      record->bytes.Reset();
      unsigned long long got;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (http) {
        StreamedBytes* kept = &record->bytes;
        record->decoder = std::make_unique<web::HttpPayloadDecoder>(
            [kept](const unsigned char* data, std::size_t count) { kept->Append(data, count); },
            false, BudgetOf(decoded_));
        web::HttpPayloadDecoder& decoder = *record->decoder;
        got = in.TakeInto(remaining, [&decoder](const unsigned char* data, std::size_t count) {
          decoder.Feed(data, count);
        });
      } else
#endif
      {
        got = in.Take(remaining, &record->bytes);
      }
      if (got < remaining) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
        // What the decoder holds back is handed on once it is told the bytes ended, as for a
        // record in one piece: the size is then the same however the bytes came.
        if (record->decoder) record->decoder->Finish();
#endif
        member.size = record->bytes.Size();
        member.error = in.Failed() ? in.Error() : "truncated record";
        return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      segmented_.push_back(std::move(record));
      continue;
    }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
    if (http) {
      // The payload as the server meant it: the transfer and content codings undone as the
      // block streams by, only the bytes a probe reads kept (and shown to the tap, which may
      // read an archive from them).
      web::PayloadTap* tap = tap_;
      if (tap != nullptr) tap->Begin(uri);
      web::HttpPayloadDecoder decoder(
          [&bytes, tap](const unsigned char* data, std::size_t count) {
            bytes.Append(data, count);
            if (tap != nullptr) tap->Piece(data, count);
          },
          AnswersHead(header.concurrentTo, uri), BudgetOf(decoded_));
      std::unique_ptr<PayloadDigest> digest;
      if (payloadDigests_) {
        digest = std::make_unique<PayloadDigest>(header.payloadDigest, true);
        PayloadDigest* entity = digest.get();
        decoder.SetEntityTap([entity](const unsigned char* data, std::size_t count) {
          entity->Entity(data, count);
        });
      }
      PayloadDigest* stored = digest.get();
      const unsigned long long got =
          in.TakeInto(remaining, [&decoder, stored](const unsigned char* data, std::size_t count) {
            // The block first: the digest knows the header block before the body comes.
            if (stored != nullptr) stored->Block(data, count);
            decoder.Feed(data, count);
          });
      const web::HttpPayload& payload = decoder.Finish();
      if (payload.limited) HeadOnly(bytes);
      if (tap != nullptr) {
        // A record that ends early ends its payload: what reads it finds it cut short where
        // it is, as a truncated file is. A failed read, a broken coding or a limit fails it.
        std::string fault;
        if (got < remaining && in.Failed()) {
          fault = in.Error();
        } else if (!payload.error.empty()) {
          fault = "HTTP payload not decoded: " + payload.error;
        } else if (payload.limited) {
          fault = payload.note;
        }
        tap->End(fault);
      }
      member.size = bytes.Size();
      if (payload.httpMessage) {
        member.httpStatus = payload.httpStatus;
        member.declaredType = payload.contentType;
      }
      if (got < remaining) {
        member.error = in.Failed() ? in.Error() : "truncated record";
        return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
      }
      if (in.SkipLineEnds() < 0 && in.HandedBytesFailed()) {
        member.error = in.Error();
        return Last(in.Error());
      }
      Place(member, recordStart);
      if (!payload.error.empty()) {
        member.error = "HTTP payload not decoded: " + payload.error;
        if (digest) digest->Finish(payload.httpMessage, false, member);
        return true;
      }
      NoteTruncation(member, header.truncated, payload.truncated, payload.note);
      if (digest) digest->Finish(payload.httpMessage, !payload.limited, member);
      bytes.Probe(member.probedName.c_str(), &member.result);
      if (!payload.limited) bytes.TakeDigests(member.hashes);
      member.nestedArchive = LooksLikeArchive(bytes.Head(), bytes.HeadLength());
      return true;
    }
#endif
    if (http) {
      // The HTTP status line and header fields, up to the blank line that ends them.
      std::size_t headerTaken = 0;
      for (;;) {
        const std::size_t limit = static_cast<std::size_t>(
            std::min<unsigned long long>(remaining - headerTaken, kMaxHeaderBlock - headerTaken));
        read = in.ReadLine(line, limit, headerTaken);
        if (read != LineRead::kLine || line.empty()) break;
      }
      remaining -= headerTaken;
      if (read == LineRead::kFailed || read == LineRead::kEnd || read == LineRead::kTruncated) {
        member.error = read == LineRead::kFailed ? in.Error() : "truncated record";
        return Last(read == LineRead::kFailed ? in.Error() : At("a truncated record", recordStart));
      }
      if (read == LineRead::kTooLong) {
        member.error = "the HTTP header block does not end within the record";
        if (in.Take(remaining, nullptr) < remaining) {
          return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
        }
        return true;
      }
    }

    // The payload is the block as it is (for an HTTP message read without the decoder, its body
    // as it came).
    std::unique_ptr<PayloadDigest> digest;
    if (payloadDigests_) digest = std::make_unique<PayloadDigest>(header.payloadDigest, false);
    PayloadDigest* stored = digest.get();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
    web::PayloadTap* tap = tap_;
    if (tap != nullptr) tap->Begin(uri);
#endif
    const unsigned long long got =
        in.TakeInto(remaining, [&](const unsigned char* data, std::size_t count) {
          bytes.Append(data, count);
          if (stored != nullptr) stored->Block(data, count);
#ifdef FORMATPROBE_SCAN_HAVE_WEB
          if (tap != nullptr) tap->Piece(data, count);
#endif
        });
#ifdef FORMATPROBE_SCAN_HAVE_WEB
    if (tap != nullptr) {
      tap->End(got < remaining && in.Failed() ? in.Error() : "");
    }
#endif
    if (got < remaining) {
      member.size = bytes.Size();
      member.error = in.Failed() ? in.Error() : "truncated record";
      return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
    }
    member.size = bytes.Size();
    if (in.SkipLineEnds() < 0 && in.HandedBytesFailed()) {
      member.error = in.Error();
      return Last(in.Error());
    }
    Place(member, recordStart);
    NoteTruncation(member, header.truncated, false, std::string());
    if (digest) digest->Finish(false, true, member);
    bytes.Probe(member.probedName.c_str(), &member.result);
    bytes.TakeDigests(member.hashes);
    member.nestedArchive = LooksLikeArchive(bytes.Head(), bytes.HeadLength());
    return true;
  }
}

void WarcReader::RememberRequest(const std::string& id, const std::string& uri, bool head) {
  if (requests_.size() == kRememberedRequests) requests_.erase(requests_.begin());
  requests_.push_back(Request{id, uri, head});
}

bool WarcReader::AnswersHead(const std::string& concurrentTo, const std::string& uri) const {
  for (auto request = requests_.rbegin(); request != requests_.rend(); ++request) {
    if (!concurrentTo.empty() && request->id == concurrentTo) return request->head;
  }
  for (auto request = requests_.rbegin(); request != requests_.rend(); ++request) {
    if (request->uri == uri) return request->head;
  }
  return false;
}

std::string ScanWarc(BlockSource& source, const MemberVisitor& visit) {
  WarcReader reader(source);
  ArchiveMember member;
  while (reader.Next(member)) visit(member);
  return reader.Error();
}

}  // namespace fpscan
