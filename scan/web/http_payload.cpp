#include "http_payload.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <cstring>
#include <limits>
#include <vector>

#include "codings.h"
#include "decimal.h"

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using beast::string_view;
using boost::system::error_code;

namespace {

// How much of a new piece joins the bytes held back (a header block or a chunk line cut by
// the piece's end) before the parser is asked again; held bytes drain as soon as the line is
// whole, and the rest of the piece is parsed where it lies.
constexpr std::size_t kJoinStep = 4096;
// What may be held back at most: a header block, and a piece's step.
constexpr std::size_t kMaxHeld = kMaxHttpHeaderBlock + kJoinStep;

// A response carrying both Content-Length and "Transfer-Encoding: chunked" is refused by the
// parser; the chunks decide the length, so the header block is parsed again with each
// Content-Length field under this name (as long as the other) and its value compared with the
// chunks afterwards.
constexpr char kLengthField[] = "content-length";
constexpr char kSetAsideField[] = "X-Set-Aside-CL";
static_assert(sizeof kLengthField == sizeof kSetAsideField, "the names must be as long");

void AppendList(std::string& list, string_view value) {
  if (!list.empty()) list += ", ";
  list.append(value.data(), value.size());
}

// The header block `block` (its blank line included) as the parser reads it: every line ended
// by CR LF, and a status line of another HTTP version than 1.0 or 1.1 ("HTTP/2 200", written
// by crawlers that fetched over HTTP/2) or without a reason phrase ("HTTP/1.1 200") written as
// "HTTP/1.1 CODE REASON". A status line that does not read as a version and a three-digit code
// is kept as it is, for the parser to refuse.
std::string ParserReadable(string_view block) {
  std::string out;
  out.reserve(block.size() + 64);
  std::size_t at = 0;
  bool first = true;
  while (at < block.size()) {
    std::size_t end = block.find('\n', at);
    if (end == string_view::npos) end = block.size();
    string_view line = block.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    const bool statusLine = first;
    first = false;
    if (statusLine && line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // HTTP/VERSION SP+ CODE [SP REASON]
      std::size_t p = 5;
      while (p < line.size() &&
             (std::isdigit(static_cast<unsigned char>(line[p])) || line[p] == '.'))
        ++p;
      const string_view version = line.substr(5, p - 5);
      std::size_t code = p;
      while (code < line.size() && line[code] == ' ') ++code;
      const bool spaced = code > p;
      const bool digits = line.size() >= code + 3 &&
                          std::isdigit(static_cast<unsigned char>(line[code])) &&
                          std::isdigit(static_cast<unsigned char>(line[code + 1])) &&
                          std::isdigit(static_cast<unsigned char>(line[code + 2]));
      const bool ends = digits && (line.size() == code + 3 || line[code + 3] == ' ');
      if (!version.empty() && spaced && digits && ends) {
        out += version == "1.0" ? "HTTP/1.0 " : "HTTP/1.1 ";
        out.append(line.data() + code, 3);
        out += ' ';
        if (line.size() > code + 4) out.append(line.data() + code + 4, line.size() - code - 4);
        out += "\r\n";
        continue;
      }
    }
    out.append(line.data(), line.size());
    out += "\r\n";
  }
  return out;
}

}  // namespace

class HttpPayloadDecoder::Impl {
 public:
  Impl(PayloadSink sink, bool headRequest, PayloadBudget* budget)
      : sink_(std::move(sink)), headRequest_(headRequest), budget_(budget) {
    NewParser();
  }

  void Feed(const unsigned char* data, std::size_t count) {
    while (count > 0) {
      switch (mode_) {
        case Mode::kRaw:
          // What was held back while the start was unsure comes first.
          DeliverHeld();
          Deliver(data, count);
          return;
        case Mode::kAfter:
          trailing_ += count;
          return;
        case Mode::kStopped:
          return;
        case Mode::kParsing:
          break;
      }
      if (held_.empty()) {
        const std::size_t used = Put(data, count);
        data += used;
        count -= used;
        // Bytes the parser could not take yet (a line cut by the piece's end) are held back.
        if (mode_ == Mode::kParsing && count > 0 && used == 0) Hold(data, count);
      } else {
        Hold(data, count);
        Drain();
      }
    }
  }

  const HttpPayload& Finish() {
    Drain();
    if (mode_ == Mode::kRaw) {
      DeliverHeld();
    } else if (mode_ == Mode::kParsing) {
      if (!headerDone_) {
        if (!sniffed_ && held_.empty()) {
          // No bytes at all: an empty block, which holds no message and nothing broken.
          mode_ = Mode::kRaw;
        } else if (!sniffed_) {
          // Fewer bytes than the start of a status line.
          NotHttp();
          DeliverHeld();
        } else {
          Stop("a truncated HTTP header block");
        }
      } else {
        error_code ec;
        parser_->put_eof(ec);
        if (ec || !parser_->is_done()) {
          BodyCut();
        } else {
          MessageDone();
        }
      }
    }
    if (mode_ == Mode::kAfter && !result_.truncated) {
      // The whole message came: the codings must end too.
      FinishCodings();
      if (setAsideLength_ && chunkTotal_ != *setAsideLength_) {
        Note("a Content-Length of " + std::to_string(*setAsideLength_) +
             " that disagrees with the chunks' " + std::to_string(chunkTotal_) + " bytes");
      }
      if (trailing_ > 0) {
        Note(std::to_string(trailing_) + " bytes after the end of the HTTP message");
      }
    }
    result_.payloadSize = delivered_;
    return result_;
  }

  void SetEntityTap(PayloadSink tap) { entityTap_ = std::move(tap); }

  // Called by the parser.
  void OnStatus(int code) {
    result_.httpMessage = true;
    result_.httpStatus = code;
  }

  void OnField(http::field name, string_view nameText, string_view value) {
    if (headerDone_) return;  // a trailer field
    if (name == http::field::content_type) {
      if (!contentTypeSeen_) result_.contentType.assign(value.data(), value.size());
      contentTypeSeen_ = true;
    } else if (name == http::field::content_encoding) {
      AppendList(result_.contentEncoding, value);
      AddCodings(content_, value);
    } else if (name == http::field::transfer_encoding) {
      AppendList(result_.transferEncoding, value);
      AddCodings(transfer_, value);
    } else if (setAside_ && beast::iequals(nameText, kSetAsideField)) {
      unsigned long long length;
      if (fpcommon::ParseDecimal(std::string_view(value.data(), value.size()), length) &&
          !setAsideLength_)
        setAsideLength_ = length;
    }
  }

  // The codings a field lists; past what may be stacked (and a chunked coding), only that
  // there were too many.
  void AddCodings(std::vector<std::string>& codings, string_view value) {
    for (auto token : http::token_list{value}) {
      if (content_.size() + transfer_.size() > kMaxStackedCodings) {
        tooManyCodings_ = true;
        return;
      }
      codings.emplace_back(token.data(), token.size());
    }
  }

  void OnHeader() {
    headerDone_ = true;
    // The codings were applied in the order listed, transfer codings after content codings;
    // they are undone from the last. A chunked coding, last of all, is the parser's.
    std::vector<std::string> codings(content_);
    codings.insert(codings.end(), transfer_.begin(), transfer_.end());
    if (parser_->chunked() && !codings.empty()) codings.pop_back();
    if (tooManyCodings_ || codings.size() > kMaxStackedCodings) {
      Stop("more than " + std::to_string(kMaxStackedCodings) + " codings stacked");
      return;
    }
    for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
      std::string why;
      std::unique_ptr<Decoding> decoding = MakeDecoding(*coding, why);
      if (!decoding) {
        // The payload goes on as far as it could be decoded.
        codingError_ = why;
        break;
      }
      decoding->HaltWhen(&halted_);
      stages_.push_back(std::move(decoding));
    }
    // Stage i hands its output to stage i + 1, the last to the sink.
    outs_.resize(stages_.size());
    for (std::size_t i = 0; i < stages_.size(); ++i) {
      if (i + 1 == stages_.size()) {
        outs_[i] = [this](const unsigned char* data, std::size_t count) {
          DeliverDecoded(data, count);
        };
      } else {
        outs_[i] = [this, i](const unsigned char* data, std::size_t count) {
          if (halted_) return;
          if (!codingsFailed_ && !stages_[i + 1]->Write(data, count, outs_[i + 1])) {
            CodingFailed(*stages_[i + 1]);
          }
        };
      }
    }
  }

  void OnChunk(std::uint64_t size) { chunkTotal_ += size; }

  void OnBody(string_view body) {
    bodyBytes_ += body.size();
    if (entityTap_) entityTap_(reinterpret_cast<const unsigned char*>(body.data()), body.size());
    if (codingsFailed_ || halted_ || mode_ != Mode::kParsing) return;
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    if (stages_.empty()) {
      Deliver(data, body.size());
    } else if (!stages_[0]->Write(data, body.size(), outs_[0])) {
      CodingFailed(*stages_[0]);
    }
  }

 private:
  enum class Mode {
    kParsing,  // the header block or the body is being parsed
    kRaw,      // no HTTP message: the bytes are handed on as they are
    kAfter,    // the message ended: the bytes after it are counted
    kStopped,  // a fault ended decoding
  };

  class Parser : public http::basic_parser<false> {
   public:
    explicit Parser(Impl& owner) : owner_(owner) {}

   private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
    void on_response_impl(int code, string_view, int, error_code&) override {
      owner_.OnStatus(code);
    }
    void on_field_impl(http::field name, string_view nameText, string_view value,
                       error_code&) override {
      owner_.OnField(name, nameText, value);
    }
    void on_header_impl(error_code&) override { owner_.OnHeader(); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override {
      owner_.OnBody(body);
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override {
      owner_.OnChunk(size);
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
      owner_.OnBody(body);
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Impl& owner_;
  };

  void NewParser() {
    parser_ = std::make_unique<Parser>(*this);
    parser_->eager(true);
    // A response to HEAD has no body, whatever its Content-Length or Transfer-Encoding says.
    if (headRequest_) parser_->skip(true);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHttpHeaderBlock));
    // No limit of the parser's own: the body is streamed. (Boost 1.74 compares a Content-Length
    // with an absent limit as if it were over it, so the limit is the largest, not none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Parses what it can of `data`; answers how many bytes were taken.
  std::size_t Put(const unsigned char* data, std::size_t count) {
    if (!sniffed_) {
      // The status line begins "HTTP/": anything else is no HTTP message, and is not held back
      // while the parser waits for a header block's end.
      static const char kStart[] = "HTTP/";
      const std::size_t seen = std::min(count, sizeof kStart - 1);
      if (std::memcmp(data, kStart, seen) != 0) {
        NotHttp();
        return 0;
      }
      if (seen < sizeof kStart - 1) return 0;
      sniffed_ = true;
    }
    // The parser is handed a header block whole and alone, so that what it finds wrong in one
    // does not hang on how the bytes were cut or on what follows.
    std::size_t given = count;
    const bool header = !headerDone_;
    if (header) {
      given = HeaderBlockLength(data, count);
      if (given == 0) return 0;
      if (headerTaken_.empty() && !rewritten_) {
        std::string readable =
            ParserReadable(string_view(reinterpret_cast<const char*>(data), given));
        if (readable.size() != given || std::memcmp(readable.data(), data, given) != 0) {
          // Parsed again from the held bytes, where the block is put as the parser reads it.
          rewritten_ = true;
          ReplaceHeaderBlock(data, count, given, std::move(readable));
          return 0;
        }
      }
    }
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::const_buffer(data, given), ec);
    if (!headerDone_ && (!ec || ec == http::error::need_more)) {
      // The parser takes the status line before the fields: kept, in case the header block
      // must be parsed again.
      headerTaken_.append(reinterpret_cast<const char*>(data), used);
    } else if (headerDone_) {
      headerTaken_.clear();
    }
    if (ec == http::error::need_more) {
      if (header && !headerDone_) {
        // The whole block is there, yet its status line is not.
        Stop("a broken HTTP header block: a short status line");
        return count;
      }
      return used;
    }
    if (ec) return ParseFailed(ec, data, count);
    if (parser_->is_done()) {
      MessageDone();
      if (mode_ == Mode::kParsing) return used;  // an interim response: the next one follows
      trailing_ += count - used;
      return count;
    }
    return used;
  }

  // The length of the header block that `data` begins with, its blank line included; 0 while
  // that line has not come. Its lines end in LF, a CR before it or not. The search goes on
  // where it stopped.
  std::size_t HeaderBlockLength(const unsigned char* data, std::size_t count) {
    const std::size_t limit = std::min(count, kMaxHttpHeaderBlock);
    std::size_t at = headerScan_;
    for (; at < limit; ++at) {
      if (data[at] != '\n') continue;
      // A line feed ends the block when the next line is empty: LF, or CR LF.
      if (at + 1 >= limit) break;
      if (data[at + 1] == '\n') return at + 2;
      if (data[at + 1] != '\r') continue;
      if (at + 2 >= limit) break;
      if (data[at + 2] == '\n') return at + 3;
    }
    headerScan_ = at;
    if (count > kMaxHttpHeaderBlock) {
      Stop("an HTTP header block longer than " + std::to_string(kMaxHttpHeaderBlock) + " bytes");
    }
    return 0;
  }

  std::size_t ParseFailed(const error_code& ec, const unsigned char* data, std::size_t count) {
    if (!headerDone_ &&
        (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding) &&
        !setAside_ && SetLengthAside(data, count)) {
      return 0;  // the header block is parsed again from its start
    }
    if (!headerDone_) {
      if (ec == http::error::header_limit) {
        Stop("an HTTP header block longer than " + std::to_string(kMaxHttpHeaderBlock) + " bytes");
      } else {
        Stop("a broken HTTP header block: " + ec.message());
      }
    } else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
      Stop("a broken chunk line: " + ec.message());
    } else {
      Stop("a broken HTTP body: " + ec.message());
    }
    return count;
  }

  // Renames each Content-Length field of the header block, which began with the bytes the
  // parser took already and goes on in `data`, and starts the parser again on it; false when
  // there is none to rename.
  bool SetLengthAside(const unsigned char* data, std::size_t count) {
    const std::size_t taken = headerTaken_.size();
    std::string header = headerTaken_;
    header.append(reinterpret_cast<const char*>(data), std::min(count, kMaxHeld));
    const std::size_t end = header.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t headerLength = end + 4;
    header.resize(headerLength);
    const std::size_t nameLength = sizeof kLengthField - 1;
    bool renamed = false;
    for (std::size_t at = header.find('\n'); at != std::string::npos;
         at = header.find('\n', at + 1)) {
      if (header.size() - (at + 1) > nameLength &&
          beast::iequals(string_view(header.data() + at + 1, nameLength), kLengthField) &&
          header[at + 1 + nameLength] == ':') {
        header.replace(at + 1, nameLength, kSetAsideField);
        renamed = true;
      }
    }
    if (!renamed) return false;
    setAside_ = true;
    NewMessage();
    ReplaceHeaderBlock(data, count, headerLength - taken, std::move(header));
    return true;
  }

  // Puts `header` in the place of the header block, of which the bytes the parser did not take
  // yet are the first `inData` of `data`, for the parser to read from its start again: it
  // becomes the held bytes, and what lies past it in `data` follows.
  void ReplaceHeaderBlock(const unsigned char* data, std::size_t count, std::size_t inData,
                          std::string header) {
    (void)data;
    (void)count;
    restarted_ = true;
    headerScan_ = 0;
    const bool fromHeld = !held_.empty();
    std::string rest = fromHeld ? held_.substr(std::min(inData, held_.size())) : std::string();
    held_ = std::move(header) + rest;
    if (!fromHeld) pendingSkip_ = inData;
  }

  // The bytes ended inside the body. With none of the body there the response is its header
  // block alone (what some writers store of it): an empty payload. Otherwise the body was cut
  // short, and what came of it is the payload, decoded as far as it goes.
  void BodyCut() {
    const auto length = parser_->content_length();
    if (bodyBytes_ == 0) {
      Note(length ? "no body: the record holds the response's header block alone (its "
                    "Content-Length says " +
                        std::to_string(*length) + " bytes)"
                  : "no body: the record holds the response's header block alone");
      mode_ = Mode::kAfter;
      return;
    }
    result_.truncated = true;
    // What the codings hold of the bytes that came is handed on.
    for (std::size_t i = 0; i < stages_.size() && !codingsFailed_ && !halted_; ++i) {
      stages_[i]->Drain(outs_[i]);
    }
    if (parser_->chunked()) {
      Note("a truncated chunked body: " + std::to_string(bodyBytes_) + " bytes of its chunks");
    } else if (length) {
      Note("a truncated body: " + std::to_string(bodyBytes_) + " of the " +
           std::to_string(*length) + " bytes of its Content-Length");
    } else {
      Note("a truncated body");
    }
    mode_ = Mode::kAfter;
  }

  void MessageDone() {
    if (halted_) return;  // decoding stopped at the budget, whatever followed
    if (result_.httpStatus >= 100 && result_.httpStatus < 200 && result_.httpStatus != 101) {
      // An interim response (100 Continue): the final response comes after it.
      NewMessage();
      rewritten_ = false;
      return;
    }
    if (headRequest_) Note("no body: a response to a HEAD request");
    mode_ = Mode::kAfter;
  }

  // Forgets the header fields seen, for a message parsed from its start again.
  void NewMessage() {
    headerDone_ = false;
    contentTypeSeen_ = false;
    result_ = HttpPayload();
    content_.clear();
    transfer_.clear();
    stages_.clear();
    outs_.clear();
    headerTaken_.clear();
    headerScan_ = 0;
    tooManyCodings_ = false;
    NewParser();
  }

  void Hold(const unsigned char*& data, std::size_t& count) {
    if (pendingSkip_ > 0) {
      // The header block was taken into the held bytes already, renamed.
      const std::size_t skip = std::min(pendingSkip_, count);
      pendingSkip_ -= skip;
      data += skip;
      count -= skip;
    }
    const std::size_t take = std::min(count, kJoinStep);
    if (held_.size() + take > kMaxHeld) {
      Stop(headerDone_
               ? "a chunk line longer than " + std::to_string(kMaxHttpHeaderBlock) + " bytes"
               : "an HTTP header block longer than " + std::to_string(kMaxHttpHeaderBlock) +
                     " bytes");
      held_.clear();
      return;
    }
    held_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    count -= take;
  }

  // Parses the held bytes as far as they go.
  void Drain() {
    while (!held_.empty() && mode_ == Mode::kParsing) {
      const std::size_t before = held_.size();
      const std::size_t used =
          Put(reinterpret_cast<const unsigned char*>(held_.data()), held_.size());
      if (mode_ == Mode::kRaw) return;
      held_.erase(0, std::min(used, held_.size()));
      if (restarted_) {
        restarted_ = false;  // the renamed header block is parsed again
      } else if (used == 0 && held_.size() == before) {
        return;
      }
    }
    if (mode_ == Mode::kAfter && !held_.empty()) {
      held_.clear();
    } else if (mode_ == Mode::kStopped) {
      held_.clear();
    }
  }

  void NotHttp() {
    mode_ = Mode::kRaw;
    result_.httpMessage = false;
    if (result_.error.empty()) result_.error = "no HTTP response header";
  }

  void DeliverHeld() {
    if (!held_.empty()) Deliver(reinterpret_cast<const unsigned char*>(held_.data()), held_.size());
    held_.clear();
  }

  void Deliver(const unsigned char* data, std::size_t count) {
    delivered_ += count;
    sink_(data, count);
  }

  // Hands on bytes the codings produced, counted against the budget: what passes it is not
  // handed on, and decoding stops there, the payload's first bytes (those a probe reads first)
  // handed on whatever the budget. The bytes handed on are the same however the codings cut
  // them.
  void DeliverDecoded(const unsigned char* data, std::size_t count) {
    if (halted_) return;
    if (budget_ == nullptr) {
      Deliver(data, count);
      return;
    }
    const unsigned long long left = budget_->Left();
    if (count <= left) {
      budget_->Spend(count);
      Deliver(data, count);
      return;
    }
    const unsigned long long headroom =
        delivered_ < FORMATPROBE_MAX_HEAD_BYTES ? FORMATPROBE_MAX_HEAD_BYTES - delivered_ : 0;
    const std::size_t take =
        static_cast<std::size_t>(std::min<unsigned long long>(count, std::max(left, headroom)));
    budget_->Spend(take);
    Deliver(data, take);
    if (take == count) return;
    halted_ = true;
    result_.limited = true;
    result_.note = "decoding stopped after " + std::to_string(delivered_) +
                   " bytes of the payload, its first bytes probed: " + budget_->Reason();
    mode_ = Mode::kStopped;
  }

  void CodingFailed(const Decoding& decoding) {
    codingsFailed_ = true;
    if (result_.error.empty()) result_.error = decoding.Error();
  }

  void FinishCodings() {
    for (std::size_t i = 0; i < stages_.size() && !codingsFailed_; ++i) {
      if (!stages_[i]->Finish(outs_[i])) CodingFailed(*stages_[i]);
    }
    StageNotes();
    if (!codingError_.empty() && result_.error.empty()) result_.error = codingError_;
  }

  // The codings' oddities, unless one of them failed: then the payload is not whole, and how
  // far the codings before the failed one had gone depends on how the bytes came (each takes
  // the piece it is given to its end, and none is given another).
  void StageNotes() {
    if (codingsFailed_) return;
    for (const auto& stage : stages_) Note(stage->Note());
  }

  void Stop(const std::string& why) {
    if (halted_) return;  // decoding stopped at the budget: what follows was not looked at
    if (result_.error.empty()) result_.error = why;
    if (!headerDone_) {
      // Nothing of a header block that did not parse is reported, however far it went.
      result_.httpMessage = false;
      result_.httpStatus = 0;
      result_.contentType.clear();
      result_.contentEncoding.clear();
      result_.transferEncoding.clear();
    }
    StageNotes();
    mode_ = Mode::kStopped;
  }

  void Note(const std::string& what) {
    if (result_.note.empty()) result_.note = what;
  }

  PayloadSink sink_;
  bool headRequest_ = false;
  PayloadBudget* budget_ = nullptr;
  bool halted_ = false;     // past the budget, with the payload's first bytes handed on
  bool rewritten_ = false;  // the header block was put as the parser reads it
  std::unique_ptr<Parser> parser_;
  Mode mode_ = Mode::kParsing;
  bool sniffed_ = false;
  bool headerDone_ = false;
  bool contentTypeSeen_ = false;
  bool setAside_ = false;
  bool restarted_ = false;
  boost::optional<unsigned long long> setAsideLength_;
  std::size_t pendingSkip_ = 0;
  std::size_t headerScan_ = 0;  // how far the header block's end was looked for
  std::string headerTaken_;     // the bytes of the header block the parser took so far
  std::string held_;
  std::vector<std::string> content_;
  std::vector<std::string> transfer_;
  std::vector<std::unique_ptr<Decoding>> stages_;
  std::vector<PayloadSink> outs_;
  bool codingsFailed_ = false;
  bool tooManyCodings_ = false;
  std::string codingError_;
  unsigned long long chunkTotal_ = 0;
  PayloadSink entityTap_;  // shown the entity body, when set
  unsigned long long bodyBytes_ = 0;
  unsigned long long trailing_ = 0;
  unsigned long long delivered_ = 0;
  HttpPayload result_;
};

HttpPayloadDecoder::HttpPayloadDecoder(PayloadSink sink, bool headRequest, PayloadBudget* budget)
    : impl_(std::make_unique<Impl>(std::move(sink), headRequest, budget)) {}
HttpPayloadDecoder::~HttpPayloadDecoder() = default;

void HttpPayloadDecoder::SetEntityTap(PayloadSink tap) { impl_->SetEntityTap(std::move(tap)); }

void HttpPayloadDecoder::Feed(const void* data, std::size_t count) {
  impl_->Feed(static_cast<const unsigned char*>(data), count);
}

const HttpPayload& HttpPayloadDecoder::Finish() { return impl_->Finish(); }

HttpPayload DecodeHttpPayload(const void* data, std::size_t size, fpcommon::HeadAndTail& payload,
                              std::size_t piece, PayloadBudget* budget) {
  payload.Reset();
  HttpPayloadDecoder decoder(SinkInto(payload), false, budget);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (piece == 0) piece = 1;
  for (std::size_t at = 0; at < size; at += piece)
    decoder.Feed(bytes + at, std::min(piece, size - at));
  return decoder.Finish();
}

}  // namespace web
