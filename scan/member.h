// A member of an archive or a web archive, read as a stream once: the bytes the probe may ask
// for are kept, the rest only counted, and the probe is served from what was kept.
#ifndef FORMATPROBE_SCAN_MEMBER_H
#define FORMATPROBE_SCAN_MEMBER_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/block_source.h"
#include "../common/head_and_tail.h"
#include "formatprobe.h"
#include "hash.h"

namespace fpscan {

// The first FORMATPROBE_MAX_HEAD_BYTES bytes of a stream and its last FORMATPROBE_TAIL_BYTES,
// and how many bytes it held: all that a probe reads, in a fixed amount of memory whatever the
// stream's length.
class StreamedBytes {
 public:
  // Forgets what was appended: a new, empty stream.
  void Reset();
  // The next `count` bytes of the stream.
  void Append(const void* data, std::size_t count);
  // The next `count` bytes are zeros (a hole in a sparse member).
  void AppendZeros(unsigned long long count);
  // From the next Reset on, every byte appended also feeds these digests (FORMATPROBE_SCAN_HASH_*
  // bits; 0: none).
  void EnableDigests(unsigned algorithms);
  // The digests of the bytes appended since the last Reset, into `texts`: all empty when none
  // were enabled. Called once per stream, after its last byte.
  void TakeDigests(HashTexts& texts);

  long long Size() const { return static_cast<long long>(kept_.Size()); }
  // The first bytes kept, and how many (at most FORMATPROBE_MAX_HEAD_BYTES).
  const unsigned char* Head() const { return kept_.Head(); }
  std::size_t HeadLength() const { return kept_.HeadLength(); }

  // Probes what was appended as one whole file named `name` (for its extension; may be NULL).
  formatprobe_status Probe(const char* name, formatprobe_result* result) const;

  // Copies bytes [offset, offset + count) of the stream to `destination` when they are among
  // those kept; answers the count copied, or -1 when some of them were not kept or lie outside
  // the stream (the keeper's one rule).
  long long ReadAt(long long offset, void* destination, std::size_t count) const {
    return kept_.ReadAt(offset, destination, count);
  }

 private:
  fpcommon::HeadAndTail kept_;
  std::unique_ptr<Digests> digests_;
};

// The bytes of a stream, in blocks: what an archive is read from, or a WARC file after any
// decompression; the same interface the web-archive readers take.
using fpcommon::BlockSource;

// Where the bytes a web-archive reader takes lie in the web archive's own bytes (its file, or
// the member or stream that holds it), so that a record can be read back from there alone.
class StoredPlaces {
 public:
  virtual ~StoredPlaces() = default;
  // The bytes [start, end) the reader took (a record, its trailing line ends included) were
  // stored as the `length` bytes from `offset`: answers false when that is not known (bytes
  // decompressed as a whole, a record that shares its gzip member with another).
  virtual bool Span(unsigned long long start, unsigned long long end, long long& offset,
                    long long& length) const = 0;
  // No byte before `offset` of those taken is asked for again.
  virtual void Passed(unsigned long long offset) { (void)offset; }
};

// Bytes taken as they are stored: a record lies where it was read.
class SamePlaces : public StoredPlaces {
 public:
  bool Span(unsigned long long start, unsigned long long end, long long& offset,
            long long& length) const override {
    offset = static_cast<long long>(start);
    length = static_cast<long long>(end - start);
    return end > start;
  }
};

// One member as the scan reports it.
struct ArchiveMember {
  std::string name;  // as the archive stores it; a WARC record's target URI
  // The name the probe was given, whose extension chose the rows of the extension pass: the
  // member's own name, or the path of a web-archive record's URI.
  std::string probedName;
  int depth = 1;  // 1 for a member of the archive opened, 2 for one of an archive inside it
  // Where the names of the archives on the way end in `name` (each at the "#" after it), one
  // for each level above the member's own; the reader's, valid until its next member. Null
  // for none.
  const std::vector<std::size_t>* prefixEnds = nullptr;
  // The format of a member opened as an archive ("zip", "tar", ...), whose members came
  // before it; empty for any other.
  std::string container;
  long long size = 0;           // the bytes read from it
  formatprobe_result result{};  // the probe's answer; meaningful when `error` is empty
  // Its first bytes are those of an archive or compressed stream that a scan would open, and it
  // lies deeper than the scan opens archives: it is reported as any member, not opened.
  bool nestedArchive = false;
  std::string error;  // why it could not be read through (encrypted, corrupt, truncated)
  // A web-archive record that held an HTTP response: its status (0 for any other member) and
  // the Content-Type its server declared (empty when none was).
  int httpStatus = 0;
  std::string declaredType;
  // The bytes probed are not all the payload: its writer truncated the record (WARC-Truncated),
  // or the HTTP message ends before the body it announced. `note` says how.
  bool truncated = false;
  // Something the reader of the record should know that left it readable: how it was
  // truncated, why its payload is empty; empty when there is nothing to say.
  std::string note;
  // The digests asked for, of the bytes read from it, once it was read through (StreamedBytes's
  // TakeDigests); empty otherwise.
  HashTexts hashes;
  // A web-archive record: its WARC-Date (empty for any other member). A `revisit` record stands
  // for an earlier capture's payload: `revisit` is set, and `refersToUri` and `refersToDate`
  // name that capture (WARC-Refers-To-Target-URI and -Date, empty when the record has none).
  std::string warcDate;
  std::string recordId;  // WARC-Record-ID
  bool revisit = false;
  std::string refersTo;  // WARC-Refers-To: the record id of the capture, when given
  std::string refersToUri;
  std::string refersToDate;
  // A web-archive record read whole: where it is stored in the web archive's own bytes (for a
  // gzip member per record, its member: the offset and compressed length CDX indexes give),
  // its trailing line ends included; -1 when not known.
  long long offset = -1;
  long long storedLength = -1;
  // A web-archive record: its WARC-Type ("response", "resource", "revisit", "conversion"; empty
  // for an ARC record) and the Content-Type of the record itself (its WARC header's, or an ARC
  // record line's).
  std::string warcType;
  std::string recordContentType;
  // Its WARC-Payload-Digest as declared ("sha1:BASE32"), or empty. When payload digests are
  // asked for, the one computed over its payload as WARC writers define it, in the same form
  // (empty when it could not be computed), and whether the declared one is not that of the
  // payload stored.
  std::string payloadDigest;
  std::string payloadDigestComputed;
  bool payloadDigestMismatch = false;

  // Forgets the answer and everything found of the member before it; its name stays.
  void ClearAnswer() {
    container.clear();
    size = 0;
    result = formatprobe_result{};
    nestedArchive = false;
    error.clear();
    httpStatus = 0;
    declaredType.clear();
    truncated = false;
    note.clear();
    warcDate.clear();
    recordId.clear();
    revisit = false;
    refersTo.clear();
    refersToUri.clear();
    refersToDate.clear();
    offset = -1;
    storedLength = -1;
    warcType.clear();
    recordContentType.clear();
    payloadDigest.clear();
    payloadDigestComputed.clear();
    payloadDigestMismatch = false;
    for (std::string& text : hashes) text.clear();
  }
};

using MemberVisitor = std::function<void(const ArchiveMember&)>;

// Whether `head` (the first bytes of a file or member) begins as one of the archives or
// compressed streams that the scan opens, by the table of archive_kinds.h (whose
// kKindHeadBytes decide every kind).
bool LooksLikeArchive(const unsigned char* head, std::size_t length);

}  // namespace fpscan

#endif
