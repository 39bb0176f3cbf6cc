// A multipart/form-data body split into its parts as it streams past: each part's header
// section is handed on whole (it is small, and limited), its content in pieces; nothing of a
// part's content is kept here.
#ifndef FORMATPROBE_SERVICE_MULTIPART_H
#define FORMATPROBE_SERVICE_MULTIPART_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace formatprobe_service {

// What a splitter hands on, to plain function pointers and a context.
struct MultipartEvents {
  void* context = nullptr;
  // A part begins; `headers` is its header section, each line ending in CRLF, without the
  // empty line that closes it. Answers false to stop the split (the caller's own error).
  bool (*partBegins)(void* context, std::string_view headers) = nullptr;
  // A piece of the part's content.
  void (*partData)(void* context, const char* data, std::size_t count) = nullptr;
  // The part's content ends (its closing delimiter was seen).
  bool (*partEnds)(void* context) = nullptr;
};

enum class MultipartError {
  kNone,
  kStopped,         // a callback answered false
  kHeaderTooLarge,  // a part's header section is past the limit
  kMalformed,       // bytes after a delimiter that are neither "--" nor the end of its line
  kTruncated,       // the body ended before the closing delimiter
};

const char* Describe(MultipartError error);

struct MultipartSplitter {
  enum class State {
    kPreamble,        // before the first delimiter
    kAfterDelimiter,  // after "--BOUNDARY": "--" closes, else padding and CRLF
    kAfterDash,       // one '-' after the delimiter
    kPadding,         // white space after the delimiter, up to CR LF
    kPaddingCr,       // CR seen after the delimiter
    kHeaders,         // a part's header section
    kContent,         // a part's content
    kEpilogue,        // after the closing delimiter: ignored
    kFailed,
  };
  std::string delimiter;             // CR LF "--" BOUNDARY
  std::vector<std::size_t> failure;  // for the search of the delimiter
  std::size_t matched = 0;           // bytes of the delimiter matched so far, held back
  std::size_t headerLimit = 0;
  std::string headers;
  State state = State::kPreamble;
  MultipartError error = MultipartError::kNone;
  MultipartEvents events;
};

// A splitter for `boundary`, whose parts' header sections may hold at most headerLimit bytes.
void Start(MultipartSplitter& splitter, std::string_view boundary, std::size_t headerLimit,
           const MultipartEvents& events);

// Feeds bytes of the body; answers false once the split has failed (see splitter.error).
bool Feed(MultipartSplitter& splitter, const char* data, std::size_t count);

// The body ended: answers false, with kTruncated, unless the closing delimiter was seen.
bool Finish(MultipartSplitter& splitter);

// A boundary as RFC 2046 allows it: 1 to 70 characters of its set, not ending in a space.
bool IsValidBoundary(std::string_view boundary);

}  // namespace formatprobe_service

#endif
