// Web archives (WARC 1.0 and 1.1): the payload of each `response` record and the block of each
// `resource` and `conversion` record, probed as members named by the record's WARC-Target-URI.
// A response's HTTP message is decoded as the server meant it (chunked framing and content
// codings undone, its status and declared Content-Type kept) where the build has the payload
// decoder, and its body taken as stored otherwise. A `revisit` record is handed out with a
// reason saying it holds no payload; records of other types are skipped. The stream is read
// once, in blocks, and nothing of a record is held beyond the bytes a probe reads.
//
// A response is decoded as the answer to its request: one to HEAD (its request record read
// before it) has no body. A record whose block its writer truncated (WARC-Truncated), or whose
// HTTP message ends before the body it announced, is probed from the bytes there, and its
// record says it was truncated; a response whose block holds its header block alone is empty,
// with a note saying so.
//
// A payload can be shown, piece by piece as it is decoded, to a tap (SetTap): what opens an
// archive stored in a record reads it from there, while the record streams by.
//
// A record written in segments (its first with WARC-Segment-Number 1, the rest as
// `continuation` records naming it in WARC-Segment-Origin-ID, the last with
// WARC-Segment-Total-Length) is put together as its segments come, and handed out whole once
// its last one was read, in the place of that one. Segments that cannot be put together get a
// record with the reason: a continuation whose first segment is not in the stream, a segment
// out of order, a record whose last segment never came (handed out at the end of the stream),
// or more than kMaxOpenSegmented records waiting at once.
#ifndef FORMATPROBE_SCAN_WARC_H
#define FORMATPROBE_SCAN_WARC_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "member.h"
#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "payload.h"
#endif

namespace web {
class PayloadTap;
}

namespace fpscan {

class Cursor;
struct Segmented;
struct ArchiveBudget;

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// What the codings of a web archive's payloads may decode to, all records together: the limits
// of the archive (its byte limit, its inflation ratio over the archive's bytes, the floor),
// counted apart from the archive's own bytes, which the archive's reader counts. Past them a
// payload's decoding stops once its first bytes are there, and the records after it are read
// on (each coded payload then decoded as far as its first bytes).
class DecodedBudget : public web::PayloadBudget {
 public:
  explicit DecodedBudget(const ArchiveBudget& limits) : limits_(limits) {}
  unsigned long long Left() const override;
  void Spend(unsigned long long count) override { spent_ += count; }
  std::string Reason() const override;

 private:
  const ArchiveBudget& limits_;
  unsigned long long spent_ = 0;
};
#endif

// How many records written in segments may wait for their next segment at once.
constexpr std::size_t kMaxOpenSegmented = 8;

// The same records, one at a time: each call of Next fills `member` with the next record of
// those above and answers true, or answers false at the end of the stream, where Error()
// is empty when the stream ended cleanly after a whole record. A record cut short is handed out
// with its own error, and is the last.
class WarcReader {
 public:
  // `budget` (may be null: no limit) holds the limits that the payloads' decoded bytes count
  // against (DecodedBudget); it must outlive the reader.
  explicit WarcReader(BlockSource& source, const ArchiveBudget* budget = nullptr);
  ~WarcReader();
  WarcReader(const WarcReader&) = delete;
  WarcReader& operator=(const WarcReader&) = delete;

  bool Next(ArchiveMember& member);
  // Each record handed out from here on carries these digests of its payload
  // (FORMATPROBE_SCAN_HASH_* bits; 0: none).
  void SetHashes(unsigned algorithms);
  // Where the records handed out from here on lie in the web archive's own bytes (may be null:
  // not known); it must outlive the reader.
  void SetPlaces(StoredPlaces* places) { places_ = places; }
  // Each record handed out from here on also carries the digest of its payload as WARC writers
  // compute it, and whether its declared WARC-Payload-Digest differs (payload_digest.h).
  void SetPayloadDigests(bool on) { payloadDigests_ = on; }
  const std::string& Error() const { return error_; }
  // The reason in Error() is that of the last record handed out, which carries it too.
  bool StoppedInMember() const { return stoppedInMember_; }
  // From the next record on, the payload of each response and resource record not written in
  // segments is shown to `tap` as it is decoded (null: to none); it must outlive the reader.
  // A build without the payload decoder shows none.
  void SetTap(web::PayloadTap* tap) { tap_ = tap; }

 private:
  bool Stop(std::string error);
  bool Last(std::string error);
  bool NextRecord(ArchiveMember& member);
  // Sets where `member`, the record that began at `start` and was read to here, its line ends
  // after it included, is stored.
  void Place(ArchiveMember& member, unsigned long long start) const;
  // Hands out a record that waited for segments that never came; false when none waits.
  bool Unfinished(ArchiveMember& member);
  // Fills `member` with a whole segmented record, and forgets it.
  void Finished(std::size_t index, ArchiveMember& member);
  // The request records read last, for the responses that follow them: a response to a HEAD
  // request holds no body. Found by the response's WARC-Concurrent-To, or else by its URI.
  void RememberRequest(const std::string& id, const std::string& uri, bool head);
  bool AnswersHead(const std::string& concurrentTo, const std::string& uri) const;
  struct Request {
    std::string id;
    std::string uri;
    bool head = false;
  };
  static constexpr std::size_t kRememberedRequests = 16;
  std::vector<Request> requests_;
  struct Decoded;
  std::unique_ptr<Decoded> decoded_;  // the payloads' budget, when there are limits

  std::vector<std::unique_ptr<Segmented>> segmented_;
  std::unique_ptr<Cursor> in_;
  std::string line_;
  StreamedBytes bytes_;
  std::string error_;
  bool done_ = false;
  bool stoppedInMember_ = false;
  unsigned hashes_ = 0;
  bool payloadDigests_ = false;
  // Declared whatever the build, so that the class is the same in every file including it.
  web::PayloadTap* tap_ = nullptr;
  StoredPlaces* places_ = nullptr;
};

// Reads the records of `source` to its end, calling `visit` for each response and resource
// record. Answers empty when the stream ended cleanly after a whole record (or held none);
// otherwise why reading stopped (a record that is not WARC, a truncated record, a failed read).
// A record cut short is still visited, with its own error.
std::string ScanWarc(BlockSource& source, const MemberVisitor& visit);

// Notes on `member` that its block, or the payload in it, is not all there was: its writer
// truncated it (`writerTruncated`, the WARC-Truncated reason; empty when not), or the HTTP
// message in it ends before its body does (`bodyTruncated`). Anything else the payload's
// decoding noted (`payloadNote`) is its note otherwise.
void NoteTruncation(ArchiveMember& member, const std::string& writerTruncated, bool bodyTruncated,
                    const std::string& payloadNote);

// The name whose extension the probe of a record takes: the path of its target URI, without
// the scheme, authority, query or fragment ("http://h/a/b.png?x=1" gives "/a/b.png").
std::string PathOfUri(const std::string& uri);

}  // namespace fpscan

#endif
