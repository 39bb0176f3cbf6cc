// Probing objects where they are: http:// and https:// URLs, s3://BUCKET/KEY objects and
// s3://BUCKET/PREFIX/ listings. Each object costs one ranged GET of its first
// FORMATPROBE_MAX_HEAD_BYTES bytes and, only when the probe asks for the last
// FORMATPROBE_TAIL_BYTES bytes of an object larger than that, a second GET of exactly those.
// The bytes reach the probe through formatprobe_identify_reader; the probe library itself never
// touches the network.
//
// Many objects are in flight at once on libcurl's multi interface, over kept-alive connections
// (HTTP/2 streams where the server offers them), and the records come back in input order, on
// the calling thread, from a window of bounded size. An object read on as a stream (an
// archive, with archives opened) costs one more GET, of its rest: see ObjectStream.
#ifndef FORMATPROBE_REMOTE_H
#define FORMATPROBE_REMOTE_H

#include <formatprobe.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace formatprobe::remote {

enum class S3Addressing {
  automatic,    // virtual-host style on the default endpoint, path style on any other
  path,         // ENDPOINT/BUCKET/KEY
  virtual_host  // BUCKET.ENDPOINT-HOST/KEY
};

struct Options {
  int connections = 8;  // connections open at once, over all hosts
  // Transfers at once; 0 for as many as there are connections. Above that, the extra ones share
  // connections (HTTP/2) or wait for one.
  int in_flight = 0;
  // Objects held at once, in flight or done and waiting for an earlier one; 0 for 4 × in_flight,
  // at least 64. Bounds the memory a long input takes.
  int window = 0;
  long connect_timeout_ms = 10000;
  long timeout_ms = 60000;  // per object: all its requests and retries together
  int max_redirects = 8;
  // Retries of a request answered 429 or 503, or whose connection was reset or closed before an
  // answer; the first retry waits retry_delay_ms, each further one twice as long as the last.
  int retries = 3;
  long retry_delay_ms = 250;
  bool verify_tls = true;  // false accepts any certificate and host name
  std::string ca_file;     // certificates to verify with instead of the system's
  // S3: the endpoint ("http://127.0.0.1:9000"); "" for AWS_ENDPOINT_URL, or else the regional
  // endpoint of AWS. The region: "" for AWS_REGION, AWS_DEFAULT_REGION, or else us-east-1.
  std::string s3_endpoint;
  std::string s3_region;
  S3Addressing s3_addressing = S3Addressing::automatic;
  // Keep each object's first bytes and what it takes to read on from them in its record (see
  // Record::head and ObjectStream), for a caller that opens archives.
  bool keep_head = false;
  // A prefix's listing stops with an error record past this many pages (of up to 1,000 keys
  // each), or once it has taken this long over all its pages; and at once when a page's
  // continuation token is one an earlier page gave.
  int max_listing_pages = 100000;
  long listing_timeout_ms = 3600000;
  // List, do not read: each key under an S3 prefix is handed out as its listing page gives it
  // (FORMATPROBE_UNKNOWN, its size, no request of its own), and any source that is not an S3
  // prefix is an error record (EINVAL). For a caller that shares the keys out to be read
  // elsewhere.
  bool list_only = false;
};

// A server that ignores Range answers with the whole object. Such an answer is read on to its
// end, for the last bytes a format asks for, only when it is at most this long; a longer one is
// stopped once its first bytes are in, and a format that needed its last bytes is answered from
// its first ones alone, with a note.
constexpr long long kMaxWholeAnswerBytes = 1LL << 20;

struct Record {
  // The input as it was given, or s3://BUCKET/KEY for each key of a listed prefix; a URL's
  // user information ("user:password@") is left out, here and in every reason and note.
  std::string source;
  // As formatprobe_identify_reader fills it for the object's bytes, the name for the extension
  // pass being the URL's decoded path (without query) or the key; size is the object's size as
  // the server gave it. An object that could not be read is FORMATPROBE_UNREADABLE, with an
  // error number: ENOENT (HTTP 404, 410; no such bucket or key), EACCES (401, 403),
  // EINVAL (a URL that does not parse, a scheme other than http, https and s3), ECONNREFUSED,
  // ETIMEDOUT, ELOOP (too many redirects), EPROTO (an answer that does not fit the request, a
  // listing whose continuation token repeats), EPERM (a signed request redirected to another
  // host), E2BIG (a listing past max_listing_pages), EIO (any other failure).
  formatprobe_result result{FORMATPROBE_UNREADABLE, nullptr, nullptr, -1, false, 0, -1};
  std::string reason;  // why it could not be read; "" otherwise
  // Something the answer does not say of itself, for a record that is not an error: that it was
  // probed from its first bytes alone, as its server would not give its last ones. "" otherwise.
  std::string note;
  long http_status = 0;  // the last HTTP status the object's requests got; 0 for none
  // The name the extension pass took: the URL's decoded path, or the key; "" when the source
  // did not parse.
  std::string name;
  int requests = 0;  // GETs made for the object, retries included
  // With Options::keep_head, for an object whose server answered its range: its first bytes,
  // where they came from (after redirects), whether it is an S3 key, and its validators as the
  // server gave them (each "" when not given). `stream_url` is "" for any other object.
  std::string head;
  std::string stream_url;
  bool s3 = false;
  std::string etag, last_modified;
};

// The bytes of an object from its start, for reading it as a stream (an archive, a compressed
// file, a web archive): the first bytes its record holds, then the rest with one GET from where
// they end. A connection cut part way is resumed with `Range: bytes=OFFSET-` and the object's
// validator (Precondition in request.h: If-Match with a strong ETag, else If-Unmodified-Since
// with its Last-Modified, each answer's ETag compared with the first), up to Options::retries
// times, waiting retry_delay_ms, then twice as long each time; an object that changed meanwhile is
// a failure, never bytes of two versions.
class ObjectStream {
 public:
  virtual ~ObjectStream() = default;
  // Points `data` at the next bytes and answers how many; 0 at the end of the object; -1 on
  // failure, with the reason in Error() and an error number in ErrorNumber().
  virtual long long Next(const unsigned char** data) = 0;
  virtual const std::string& Error() const = 0;
  virtual int ErrorNumber() const = 0;
  virtual int Requests() const = 0;  // GETs made for the rest, resumptions included
};

// The stream of `record`'s object (a record with a stream_url); null where this build has no
// remote reader or libcurl could not be opened.
std::unique_ptr<ObjectStream> OpenObjectStream(const Record& record, const Options& options);

// An object read at any offset, for the archive kinds that are read out of order: zip (by its
// central directory), 7z and ISO 9660. Reads go through a cache of a few fixed-size blocks
// (block_cache.h), each missing run of blocks fetched with one `Range: bytes=FIRST-LAST` GET on
// the object's validator, as the stream's; the first bytes the record holds are reused, never
// fetched again. A cut answer is resumed from where it stopped,
// and 429, 503 and connections reset before an answer are retried, up to Options::retries times,
// waiting retry_delay_ms, then twice as long each time. An object that changed since its first
// bytes were read (412, another ETag, another size) is a failure, never bytes of two versions.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // Copies up to `count` bytes at `offset` into `data`: as many as the object holds from there
  // (0 at or past its end), or -1 on failure, with the reason in Error() and an error number in
  // ErrorNumber().
  virtual long long ReadAt(long long offset, void* data, std::size_t count) = 0;
  virtual long long Size() const = 0;
  virtual const std::string& Error() const = 0;
  virtual int ErrorNumber() const = 0;
  virtual int Requests() const = 0;         // GETs made, retries and resumptions included
  virtual long long BodyBytes() const = 0;  // bytes of the object those GETs brought
};

// The reader of `record`'s object (a record with a stream_url and a known size); null where
// this build has no remote reader or libcurl could not be opened.
std::unique_ptr<ObjectReader> OpenObjectReader(const Record& record, const Options& options);

// True when `source` starts with a URL scheme and "://" ("http://", "s3://", "ftp://"...):
// such a source is this module's, which answers an unsupported scheme with an error record.
bool IsUrl(std::string_view source);

// Probes every source that `next` hands out (it fills its argument and answers true, or answers
// false at the end) and hands `on_record` one record per object, in input order: one per URL and
// S3 key, one per key under an S3 prefix (none for an empty one; one error record when the
// listing fails). Both functions are called on the calling thread, which does all the work.
void Probe(const std::function<bool(std::string&)>& next,
           const std::function<void(Record&&)>& on_record, const Options& options = {});

// The same over a list.
std::vector<Record> Probe(const std::vector<std::string>& sources, const Options& options = {});

// Hands `on_record` an error record (ENOSYS) with `reason` for every source `next` hands out:
// what a build or a run without the remote reader answers.
void Refuse(const std::function<bool(std::string&)>& next,
            const std::function<void(Record&&)>& on_record, const std::string& reason);

}  // namespace formatprobe::remote

#endif  // FORMATPROBE_REMOTE_H
