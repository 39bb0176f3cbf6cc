#include "arc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ascii.h"
#include "decimal.h"
#include "gunzip.h"

namespace web {

namespace {

// The fields of a version 1 record line (URL, IP address, date, content type, length), and of
// a version 2 one (the same with result code, checksum, location, offset and file name before
// the length).
constexpr std::size_t kVersion1Fields = 5;
constexpr std::size_t kVersion2Fields = 10;
// How much of a version block is read for its field-names line.
constexpr std::size_t kMaxVersionBlock = 64 * 1024;

enum class LineRead { kLine, kEnd, kTruncated, kTooLong, kFailed };

// The first block of a source handed out again, then the rest of it.
class ReplayedSource : public BlockSource {
 public:
  ReplayedSource(BlockSource& rest, const unsigned char* first, long long length)
      : rest_(rest), first_(first), length_(length) {}
  long long Next(const unsigned char** data) override {
    if (length_ > 0) {
      *data = first_;
      const long long length = length_;
      length_ = 0;
      return length;
    }
    return rest_.Next(data);
  }
  std::string Error() const override { return rest_.Error(); }

 private:
  BlockSource& rest_;
  const unsigned char* first_;
  long long length_;
};

// Lines and runs of bytes, pulled block by block from the source.
class Cursor {
 public:
  explicit Cursor(BlockSource& source) : source_(source) {}

  // One line ending in LF (a CR before it dropped) into `line`, of at most `limit` bytes; a
  // longer line is passed over to its end and answered kTooLong.
  LineRead ReadLine(std::string& line, std::size_t limit) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      if (left_ == 0) {
        const int filled = Fill();
        if (filled < 0) return LineRead::kFailed;
        if (filled == 0) {
          if (tooLong) return LineRead::kTooLong;
          return line.empty() ? LineRead::kEnd : LineRead::kTruncated;
        }
      }
      const void* feed = std::memchr(data_, '\n', left_);
      const std::size_t length =
          feed != nullptr ? static_cast<const unsigned char*>(feed) - data_ + 1 : left_;
      if (!tooLong) {
        const std::size_t room = limit - line.size();
        if (length > room + (feed != nullptr ? 1 : 0)) {
          tooLong = true;
          line.clear();
        } else {
          line.append(reinterpret_cast<const char*>(data_), length);
        }
      }
      Consume(length);
      if (feed != nullptr) {
        if (tooLong) return LineRead::kTooLong;
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineRead::kLine;
      }
    }
  }

  // Hands the next `count` bytes to `take` (or drops them when it is null); answers how many
  // there were, fewer when the stream ended or failed first.
  template <typename Take>
  unsigned long long Pass(unsigned long long count, const Take& take) {
    unsigned long long done = 0;
    while (done < count) {
      if (left_ == 0 && Fill() <= 0) break;
      const std::size_t span =
          static_cast<std::size_t>(std::min<unsigned long long>(left_, count - done));
      take(data_, span);
      Consume(span);
      done += span;
    }
    return done;
  }

  // Passes over the line ends after a record, and answers whether more bytes follow (1), the
  // stream ended (0) or failed (-1): a fault in the compressed stream just after a record (its
  // gzip member's CRC) is found before the record is reported.
  int SkipLineEnds() {
    for (;;) {
      const int filled = Fill();
      if (filled <= 0) return filled;
      while (left_ > 0 && (*data_ == '\n' || *data_ == '\r')) Consume(1);
      if (left_ > 0) return 1;
    }
  }

  bool Failed() const { return failed_; }
  std::string Error() const { return source_.Error(); }
  unsigned long long Offset() const { return offset_; }

 private:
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

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

// Reads a record line of `fields` fields into `record`; the URL is whatever comes before the
// other fields, spaces and all (some writers left them in). Answers why it is no record line,
// or empty.
std::string ParseRecordLine(const std::string& line, std::size_t fields, ArcRecord& record) {
  const std::vector<std::string> words = Words(line);
  if (words.size() < fields) {
    // A version 1 line where longer ones were declared is taken as it is.
    if (words.size() < kVersion1Fields) {
      // The first word names the record only when it could be a URL.
      if (!words.empty() && words[0].find(':') != std::string::npos) record.url = words[0];
      return "a record line of " + std::to_string(words.size()) + " fields, not " +
             std::to_string(fields);
    }
    fields = kVersion1Fields;
  }
  const std::size_t others = words.size() - (fields - 1);
  record.url = words[0];
  for (std::size_t i = 1; i < others; ++i) record.url += " " + words[i];
  record.ip = words[others];
  record.date = words[others + 1];
  record.archiveType = words[others + 2];
  if (!fpcommon::ParseDecimal(words.back(), record.length, 18)) {
    return "a record line whose length is not a number: " + words.back().substr(0, 40);
  }
  return std::string();
}

// Whether a line found while looking for the next record after a fault is a record line: it
// parses, and its date is digits, as every writer writes it.
bool LooksLikeRecordLine(const std::string& line, std::size_t fields) {
  ArcRecord record;
  if (!ParseRecordLine(line, fields, record).empty()) return false;
  if (record.url.find(':') == std::string::npos || record.date.size() < 8) return false;
  return std::all_of(record.date.begin(), record.date.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string At(const char* what, unsigned long long offset) {
  return std::string(what) + " at byte " + std::to_string(offset) + " of the stream";
}

bool IsHttpUrl(const std::string& url) {
  return fpcommon::StartsWithIgnoringCase(url, "http://") ||
         fpcommon::StartsWithIgnoringCase(url, "https://");
}

}  // namespace

struct ArcReader::State {
  State(BlockSource& source, PayloadBudget* payloadBudget) : first(source), budget(payloadBudget) {}
  BlockSource& first;
  PayloadBudget* budget;
  PayloadTap* tap = nullptr;
  std::function<void(bool)> beginDigest;
  PayloadSink documentDigest;
  PayloadSink entityDigest;
  std::unique_ptr<ReplayedSource> replayed;
  std::unique_ptr<GunzipSource> gunzip;  // when the stream is gzip-compressed
  std::unique_ptr<Cursor> in;
  std::string line;
  std::size_t fields = kVersion1Fields;
  // A record line to read next, found while looking past a fault.
  bool lineFound = false;
  unsigned long long lineOffset = 0;
};

ArcReader::ArcReader(BlockSource& source, PayloadBudget* budget)
    : state_(std::make_unique<State>(source, budget)) {}

ArcReader::~ArcReader() = default;

void ArcReader::SetTap(PayloadTap* tap) { state_->tap = tap; }

void ArcReader::SetDigestTaps(std::function<void(bool http)> begin, PayloadSink document,
                              PayloadSink entity) {
  state_->beginDigest = std::move(begin);
  state_->documentDigest = std::move(document);
  state_->entityDigest = std::move(entity);
}

bool ArcReader::Stop(std::string error) {
  error_ = std::move(error);
  done_ = true;
  return false;
}

bool ArcReader::Last(std::string error) {
  error_ = std::move(error);
  done_ = true;
  return true;
}

bool ArcReader::Next(ArcRecord& record) {
  if (done_) return false;
  State& state = *state_;
  if (!state.in) {
    const unsigned char* first = nullptr;
    const long long length = state.first.Next(&first);
    if (length < 0) return Stop(state.first.Error());
    if (length == 0) return Stop(std::string());
    state.replayed = std::make_unique<ReplayedSource>(state.first, first, length);
    if (first[0] == 0x1f) {  // gzip's first byte; a plain ARC file begins with text
      state.gunzip = std::make_unique<GunzipSource>(*state.replayed);
      state.in = std::make_unique<Cursor>(*state.gunzip);
    } else {
      state.in = std::make_unique<Cursor>(*state.replayed);
    }
  }
  Cursor& in = *state.in;
  std::string& line = state.line;
  for (;;) {
    unsigned long long recordStart = state.lineOffset;
    if (!state.lineFound) {
      LineRead read;
      do {
        recordStart = in.Offset();
        read = in.ReadLine(line, kMaxArcHeaderLine);
      } while (read == LineRead::kLine && line.empty());
      if (read == LineRead::kEnd) return Stop(std::string());
      if (read == LineRead::kFailed) return Stop(in.Error());
      if (read == LineRead::kTruncated) return Stop(At("a truncated record line", recordStart));
      if (read == LineRead::kTooLong) line.clear();
    }
    state.lineFound = false;

    record.url.clear();
    record.ip.clear();
    record.date.clear();
    record.archiveType.clear();
    record.length = 0;
    record.offset = recordStart;
    record.end = 0;
    record.http = HttpPayload();
    record.payload.Reset();
    record.error = ParseRecordLine(line, state.fields, record);
    if (line.empty())
      record.error = "a record line longer than " + std::to_string(kMaxArcHeaderLine) + " bytes";
    if (!record.error.empty()) {
      // Look for the next record line; what lies before it is reported with the fault.
      record.error += ", at byte " + std::to_string(recordStart) + " of the stream";
      for (;;) {
        state.lineOffset = in.Offset();
        const LineRead read = in.ReadLine(line, kMaxArcHeaderLine);
        if (read == LineRead::kFailed) return Last(in.Error());
        if (read == LineRead::kEnd || read == LineRead::kTruncated) break;
        if (read == LineRead::kLine && LooksLikeRecordLine(line, state.fields)) {
          state.lineFound = true;
          break;
        }
      }
      if (!state.lineFound) return Last(At("no record line after a bad one", recordStart));
      return true;
    }

    if (StartsWith(record.url, "filedesc:")) {
      // The version block: its second line says the version, its third names the fields of
      // the record lines that follow.
      std::string block;
      const unsigned long long got =
          in.Pass(record.length, [&block](const unsigned char* data, std::size_t count) {
            const std::size_t room = kMaxVersionBlock - std::min(block.size(), kMaxVersionBlock);
            block.append(reinterpret_cast<const char*>(data), std::min(room, count));
          });
      if (got < record.length) {
        return Stop(in.Failed() ? in.Error() : At("a truncated version block", recordStart));
      }
      const std::size_t first = block.find('\n');
      const std::size_t second = first == std::string::npos ? first : block.find('\n', first + 1);
      if (first != std::string::npos) {
        const std::vector<std::string> version = Words(block.substr(0, first));
        std::vector<std::string> names;
        if (second != std::string::npos) names = Words(block.substr(first + 1, second - first - 1));
        if (names.size() >= kVersion1Fields && names.back() == "Archive-length") {
          state.fields = names.size();
        } else if (!version.empty() && version[0] == "2") {
          state.fields = kVersion2Fields;
        } else {
          state.fields = kVersion1Fields;
        }
      }
      continue;
    }

    const bool http = IsHttpUrl(record.url);
    PayloadTap* tap = state.tap;
    fpcommon::HeadAndTail& kept = record.payload;
    const PayloadSink sink = [&kept, tap](const unsigned char* data, std::size_t count) {
      kept.Append(data, count);
      if (tap != nullptr) tap->Piece(data, count);
    };
    if (tap != nullptr) tap->Begin(record.url);
    HttpPayloadDecoder decoder(sink, false, state.budget);
    if (state.beginDigest) state.beginDigest(http);
    if (http && state.entityDigest) decoder.SetEntityTap(state.entityDigest);
    const unsigned long long got =
        in.Pass(record.length, [&](const unsigned char* data, std::size_t count) {
          if (state.documentDigest) state.documentDigest(data, count);
          if (http) {
            decoder.Feed(data, count);
          } else {
            sink(data, count);
          }
        });
    if (http) {
      record.http = decoder.Finish();
      // Decoding stopped at the budget: the payload is the start that was decoded.
      if (record.http.limited) record.payload.KeepHeadOnly();
    }
    if (tap != nullptr) {
      // A record that ends early ends its payload (what reads it finds it cut short); a failed
      // read, a broken coding or a limit fails it.
      std::string fault;
      if (got < record.length && in.Failed()) {
        fault = in.Error();
      } else if (http && !record.http.error.empty()) {
        fault = "HTTP payload not decoded: " + record.http.error;
      } else if (http && record.http.limited) {
        fault = record.http.note;
      }
      tap->End(fault);
    }
    if (got < record.length) {
      record.error = in.Failed() ? in.Error()
                                 : "a truncated record: " + std::to_string(got) + " of its " +
                                       std::to_string(record.length) + " bytes";
      return Last(in.Failed() ? in.Error() : At("a truncated record", recordStart));
    }
    if (in.SkipLineEnds() < 0) {
      // A fault in the gzip member that held the record, found at its end, is the record's.
      if (state.gunzip && state.gunzip->HandedBytesFailed()) record.error = in.Error();
      return Last(in.Error());
    }
    record.end = in.Offset();
    return true;
  }
}

std::string ScanArc(BlockSource& source, const ArcVisitor& visit, PayloadBudget* budget) {
  ArcReader reader(source, budget);
  ArcRecord record;
  while (reader.Next(record)) visit(record);
  return reader.Error();
}

}  // namespace web
