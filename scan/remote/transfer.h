// The remote reader's state: an object in the window (its bytes so far and its record), a
// prefix's listing, and one request in flight with how its answer's body is taken; and the
// probe of the bytes an object's requests brought.
#ifndef FORMATPROBE_REMOTE_TRANSFER_H
#define FORMATPROBE_REMOTE_TRANSFER_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codings.h"
#include "curl_functions.h"
#include "parse.h"
#include "remote.h"

namespace formatprobe::remote {

using Clock = std::chrono::steady_clock;

constexpr long long kHeadBytes = FORMATPROBE_MAX_HEAD_BYTES;
constexpr long long kTailBytes = FORMATPROBE_TAIL_BYTES;
// A listing page of 1,000 keys takes a few hundred KiB; an answer past this is not one.
constexpr std::size_t kMaxListingBytes = 16u << 20;
// Of an error answer's body, what is kept to read an S3 error code from.
constexpr std::size_t kMaxErrorBodyBytes = 4096;

// A URL as libcurl's parser left it, cleaned up with the object that holds it.
struct ParsedUrlDeleter {
  void operator()(CURLU* url) const { Curl().curl_url_cleanup(url); }
};
using ParsedUrl = std::unique_ptr<CURLU, ParsedUrlDeleter>;

struct Object {
  std::string url;   // of the first request
  ParsedUrl parsed;  // `url` parsed, for its first request to take as it is; or null
  std::string name;  // for the extension pass
  bool s3 = false;
  std::string effective_url;  // where the first request ended, after redirects
  std::string head, tail;
  long long size = -1;
  Clock::time_point deadline;
  int attempts = 0;   // retries of the current request
  int redirects = 0;  // followed by the reader itself, for a signed request
  bool done = false;
  std::string given;  // the source as given, user information and all: never shown
  Record record;
};

struct Listing {
  std::string source, bucket, prefix, token;
  std::deque<ListedObject> pending;
  bool more = true;
  bool busy = false;  // a page is in flight or waits for its retry
  int attempts = 0;
  Clock::time_point deadline;  // of the page in flight
  int pages = 0;               // pages read so far
  std::string redirected;      // where the page in flight was sent, when it was
  int redirects = 0;
  Clock::time_point ends;        // of the whole listing, set as its first page starts
  std::set<std::string> tokens;  // every continuation token given so far
  bool failed = false;
  Record failure;
};

// How an answer's body is taken: a range of the object, the whole object (a server that ignored
// Range), the object under a Content-Encoding (decoded, then taken as whole), or not at all.
enum class Mode { undecided, range, whole, decoded, discard, listing };

// One request in flight.
struct Transfer {
  std::string url;
  CURL* easy = nullptr;
  Object* object = nullptr;
  Listing* listing = nullptr;
  bool s3 = false;  // an S3 request: its handle is of that kind (signing, paths as they are)
  bool tail_request = false;
  long long first = 0, last = 0;  // the range asked for
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Mode mode = Mode::undecided;
  long status = 0;
  long long expected = 0;     // the body bytes a range answer carries
  long long known_size = -1;  // a whole answer's Content-Length
  // A coded answer: its Content-Encoding as sent, the decodings (innermost coding first), the
  // coded bytes so far, and whether they are a range of the coded object rather than all of it.
  std::string codings;
  std::vector<std::unique_ptr<web::Decoding>> decodings;
  long long coded_received = 0;
  bool coded_partial = false;
  long long received = 0;
  bool head_probed = false;
  bool settled = false;       // the record is written: the transfer was ended on purpose
  bool empty_object = false;  // answered "bytes 0-0/0": an object of no bytes
  int failure_errno = 0;
  std::string failure;
  std::string body;  // a listing page, or the start of an error answer
  std::string last_bytes;
};

// Probes what the object holds. False when the probe asked for the tail and it is not there
// yet; the record is written otherwise. Given `head_only`, the record is written from the head
// alone whatever the probe asked, with that note when the probe did ask for more.
bool ProbeHeld(Object& o, const std::string* head_only = nullptr);

// The note of an object probed from its head alone, as its server ignores Range and sends the
// last bytes only after `before` (a count, or "more than ..." bytes).
std::string HeadOnlyNote(const std::string& before);

// Writes the object's record as an error, the reason without the URL's user information.
void Fail(Object& o, int error, std::string reason);

// "bytes=FIRST-LAST".
std::string DescribeRange(long long first, long long last);

}  // namespace formatprobe::remote

#endif
