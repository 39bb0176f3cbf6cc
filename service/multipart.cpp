/*
 * Splits a multipart body fed in pieces of any size, calling back as parts begin, deliver content
 * and end. Start prepares the splitter, Feed runs a state machine over the bytes, and Finish tells
 * whether the closing delimiter came. The delimiter is searched for with the Knuth-Morris-Pratt
 * method. Bytes that may belong to it are not stored: they equal a prefix of the delimiter, so
 * only their number is kept between calls, and they are handed on from the delimiter's own text if
 * the match fails.
 */
#include "multipart.h"

#include <cstring>

namespace formatprobe_service {

const char* Describe(MultipartError error) {
  switch (error) {
    case MultipartError::kNone:
      return "no error";
    case MultipartError::kStopped:
      return "stopped";
    case MultipartError::kHeaderTooLarge:
      return "a part's header section is larger than the limit";
    case MultipartError::kMalformed:
      return "a multipart delimiter is followed by neither \"--\" nor the end of its line";
    case MultipartError::kTruncated:
      return "the multipart body ends before its closing delimiter";
  }
  return "?";
}

bool IsValidBoundary(std::string_view boundary) {
  // The emptiness test comes first because back() on an empty view is undefined.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
  static const char kOthers[] = "'()+_,-./:=? ";
  for (const char c : boundary) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::strchr(kOthers, c) == nullptr) return false;
  }
  return true;
}

void Start(MultipartSplitter& splitter, std::string_view boundary, std::size_t headerLimit,
           const MultipartEvents& events) {
  splitter.delimiter = "\r\n--";
  splitter.delimiter += boundary;
  const std::string& d = splitter.delimiter;
  // The failure function of the delimiter: the longest proper prefix of d[0..i] that is also
  // a suffix of it.
  splitter.failure.assign(d.size(), 0);
  for (std::size_t i = 1, k = 0; i < d.size(); ++i) {
    while (k > 0 && d[i] != d[k]) k = splitter.failure[k - 1];
    if (d[i] == d[k]) ++k;
    // For a boundary that IsValidBoundary accepts, every entry is 0: the delimiter starts with CR,
    // and the boundary cannot contain another.
    splitter.failure[i] = k;
  }
  // The first delimiter may open the body, without the line break before it.
  splitter.matched = 2;
  // The callbacks are called without a null test, so all three must be set. Everything a former
  // body left behind is reset here, so a splitter can be started again.
  splitter.headerLimit = headerLimit;
  splitter.headers.clear();
  splitter.state = MultipartSplitter::State::kPreamble;
  splitter.error = MultipartError::kNone;
  splitter.events = events;
}

namespace {

using State = MultipartSplitter::State;

// Answers false so that callers can return its result directly.
bool Fail(MultipartSplitter& splitter, MultipartError error) {
  splitter.state = State::kFailed;
  splitter.error = error;
  return false;
}

void Content(MultipartSplitter& splitter, const char* data, std::size_t count) {
  // The search is shared with the preamble, whose bytes are dropped here; so is the line break
  // that Start pretends to have seen.
  if (splitter.state == State::kContent && count != 0) {
    splitter.events.partData(splitter.events.context, data, count);
  }
}

}  // namespace

bool Feed(MultipartSplitter& splitter, const char* data, std::size_t count) {
  const std::string& d = splitter.delimiter;
  std::size_t i = 0;
  while (i < count) {
    switch (splitter.state) {
      case State::kPreamble:
      case State::kContent: {
        // A delimiter can only begin with CR, so with nothing matched memchr can skip ahead to one
        // and hand the content on in one piece.
        if (splitter.matched == 0) {
          // Nothing held back: everything up to the next CR is content.
          const void* cr = std::memchr(data + i, '\r', count - i);
          const std::size_t end = cr != nullptr ? static_cast<const char*>(cr) - data : count;
          Content(splitter, data + i, end - i);
          i = end;
          if (i == count) break;
        }
        const char c = data[i];
        std::size_t j = splitter.matched;
        while (j > 0 && d[j] != c) j = splitter.failure[j - 1];
        if (d[j] == c) ++j;
        // Of the bytes held back and this one, all but the last j are content after all.
        const std::size_t released = splitter.matched + 1 - j;
        // With boundary B and CR LF "--" held back, an 'x' gives j = 0 and released = 5: four
        // bytes come from the delimiter, then the 'x' from data. A CR instead gives j = 1 and
        // released = 4, and stays held back itself.
        Content(splitter, d.data(), std::min(released, splitter.matched));
        if (released > splitter.matched) Content(splitter, data + i, 1);
        splitter.matched = j;
        ++i;
        if (j == d.size()) {
          splitter.matched = 0;
          // The first delimiter ends the preamble, not a part, so partEnds is not called for it.
          if (splitter.state == State::kContent &&
              !splitter.events.partEnds(splitter.events.context)) {
            return Fail(splitter, MultipartError::kStopped);
          }
          splitter.state = State::kAfterDelimiter;
        }
        break;
      }
      case State::kAfterDelimiter:
      case State::kPadding: {
        const char c = data[i++];
        // A dash counts only directly after the delimiter; once padding has been seen it is
        // malformed.
        if (c == '-' && splitter.state == State::kAfterDelimiter) {
          splitter.state = State::kAfterDash;
        } else if (c == ' ' || c == '\t') {
          splitter.state = State::kPadding;
        } else if (c == '\r') {
          splitter.state = State::kPaddingCr;
        } else {
          return Fail(splitter, MultipartError::kMalformed);
        }
        break;
      }
      case State::kAfterDash:
        if (data[i++] != '-') return Fail(splitter, MultipartError::kMalformed);
        splitter.state = State::kEpilogue;
        break;
      case State::kPaddingCr:
        if (data[i++] != '\n') return Fail(splitter, MultipartError::kMalformed);
        splitter.state = State::kHeaders;
        splitter.headers.clear();
        break;
      case State::kHeaders: {
        std::string& h = splitter.headers;
        // Taken byte by byte, so the empty line is found even when split between calls, and the
        // limit is tested before the section can grow further.
        h += data[i++];
        const bool closed =
            h == "\r\n" || (h.size() >= 4 && h.compare(h.size() - 4, 4, "\r\n\r\n") == 0);
        if (closed) {
          // Cuts the empty line's CRLF: "A: b" with two CRLFs keeps one, and a part without
          // headers leaves an empty string.
          h.resize(h.size() - 2);
          splitter.state = State::kContent;
          splitter.matched = 0;
          // The view points into splitter.headers, which is cleared when the next part begins; a
          // callback that needs the text longer must copy it.
          if (!splitter.events.partBegins(splitter.events.context, h)) {
            return Fail(splitter, MultipartError::kStopped);
          }
        } else if (h.size() > splitter.headerLimit) {
          return Fail(splitter, MultipartError::kHeaderTooLarge);
        }
        break;
      }
      case State::kEpilogue:
        return true;
      case State::kFailed:
        return false;
    }
  }
  // Failures return from within the loop; this covers a call with no bytes after an earlier
  // failure.
  return splitter.state != State::kFailed;
}

bool Finish(MultipartSplitter& splitter) {
  if (splitter.state == State::kEpilogue) return true;
  // An earlier failure keeps its own error instead of becoming kTruncated.
  if (splitter.state != State::kFailed) Fail(splitter, MultipartError::kTruncated);
  return false;
}

}  // namespace formatprobe_service
