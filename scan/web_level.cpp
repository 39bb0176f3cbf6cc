#include "web_level.h"

#include <cstring>
#include <system_error>

#include "payload_digest.h"
#include "record_pipe.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "arc.h"
#endif

namespace fpscan {

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// The digests of each ARC record's payload, fed as it is decoded (the record keeps only its
// first and last bytes), and the pieces handed on to the record pipe when there is one.
class DigestingTap : public web::PayloadTap {
 public:
  explicit DigestingTap(unsigned algorithms) : digests_(algorithms) {}
  void Begin(const std::string& name) override {
    digests_.Reset();
    if (next != nullptr) next->Begin(name);
  }
  void Piece(const unsigned char* data, std::size_t count) override {
    digests_.Update(data, count);
    if (next != nullptr) next->Piece(data, count);
  }
  void End(const std::string& fault) override {
    if (next != nullptr) next->End(fault);
  }
  bool Finish(HashTexts& texts) { return digests_.Finish(texts); }
  web::PayloadTap* next = nullptr;

 private:
  Digests digests_;
};

// An ARC file's records, read from the raw data as WARC records are.
struct ArcLevel {
  ArcLevel(BlockSource& blocks, const ArchiveBudget& limits)
      : decoded(limits), reader(blocks, &decoded) {
    reader.SetDigestTaps(
        [this](bool http) {
          digest.reset();
          if (payloadDigests) digest = std::make_unique<PayloadDigest>(std::string(), http);
        },
        [this](const unsigned char* data, std::size_t count) {
          if (digest) digest->Block(data, count);
        },
        [this](const unsigned char* data, std::size_t count) {
          if (digest) digest->Entity(data, count);
        });
  }
  // Each payload's bytes feed these digests (FORMATPROBE_SCAN_HASH_* bits) from here on.
  void EnableDigests(unsigned algorithms) {
    if (algorithms == 0 || digesting) return;
    digesting = std::make_unique<DigestingTap>(algorithms);
    digesting->next = tap;
    reader.SetTap(digesting.get());
  }
  // The tap the reader shows each payload to: the digests' when asked for, which hand on.
  void SetTap(web::PayloadTap* shown) {
    tap = shown;
    if (digesting) {
      digesting->next = shown;
    } else {
      reader.SetTap(shown);
    }
  }
  DecodedBudget decoded;
  web::ArcReader reader;
  web::ArcRecord record;
  bool lastFailed = false;  // the last record handed out could not be read through
  std::unique_ptr<DigestingTap> digesting;
  web::PayloadTap* tap = nullptr;  // the record pipe's, when there is one
  bool payloadDigests = false;
  std::unique_ptr<PayloadDigest> digest;  // of the record being read, when asked for
};

// An ARC record's 14-digit date in the form of a WARC-Date ("2026-01-02T03:04:05Z"); empty for
// a date of any other form.
std::string WarcDateOfArc(const std::string& date) {
  if (date.size() != 14 || date.find_first_not_of("0123456789") != std::string::npos) {
    return std::string();
  }
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + "T" +
         date.substr(8, 2) + ":" + date.substr(10, 2) + ":" + date.substr(12, 2) + "Z";
}

// Fills `member` from the ARC record `record`: the URL is its name, the path of the URL the
// name its probe takes, and the payload (an HTTP response's as the server meant it) is probed.
void FillFromArc(const web::ArcRecord& record, StreamedBytes& bytes, ArchiveMember& member,
                 StoredPlaces* places, PayloadDigest* digest, DigestingTap* digesting) {
  member.name = record.url;
  member.probedName = PathOfUri(record.url);
  member.ClearAnswer();
  member.warcDate = WarcDateOfArc(record.date);
  member.recordContentType = record.archiveType;
  if (places != nullptr) {
    places->Passed(record.offset);
    if (record.end <= record.offset ||
        !places->Span(record.offset, record.end, member.offset, member.storedLength)) {
      member.offset = -1;
      member.storedLength = -1;
    }
  }
  if (record.http.httpMessage) {
    member.httpStatus = record.http.httpStatus;
    member.declaredType = record.http.contentType;
  }
  // The kept head and tail, as a stream of the payload's size.
  const fpcommon::HeadAndTail& payload = record.payload;
  bytes.Reset();
  bytes.Append(payload.Head(), payload.HeadLength());
  const unsigned long long after = payload.Size() - payload.HeadLength();
  if (after > 0) {
    const std::size_t tail = payload.TailLength();
    if (after <= tail) {
      bytes.Append(payload.Tail() + (tail - after), static_cast<std::size_t>(after));
    } else {
      bytes.AppendZeros(after - tail);
      bytes.Append(payload.Tail(), tail);
    }
  }
  member.size = bytes.Size();
  if (!record.error.empty()) {
    member.error = record.error;
  } else if (!record.http.error.empty()) {
    member.error = "HTTP payload not decoded: " + record.http.error;
  }
  NoteTruncation(member, std::string(), record.http.truncated, record.http.note);
  if (digest != nullptr && record.error.empty()) {
    digest->Finish(record.http.httpMessage, record.http.error.empty() && !record.http.limited,
                   member);
  }
  if (member.error.empty()) {
    bytes.Probe(member.probedName.c_str(), &member.result);
    // A payload whose decoding stopped at the budget is its start alone: no digest of it.
    // The digests are of every byte of the payload as it was decoded, not of the head and tail
    // kept for the probe.
    if (!record.http.limited && digesting != nullptr && !digesting->Finish(member.hashes)) {
      member.hashes = HashTexts{};
    }
    member.nestedArchive = LooksLikeArchive(bytes.Head(), bytes.HeadLength());
  }
}
#else
struct ArcLevel {};
#endif

StoredPlaces& StoredAsRead() {
  static SamePlaces same;
  return same;
}

WebLevel::WebLevel() = default;

WebLevel::~WebLevel() { StopPipe(); }

void WebLevel::StopPipe() {
  // A record the pipe's thread is in the middle of is read no further.
  if (pipe && gate) gate->Close();
  pipe.reset();
}

void OpenWebLevel(WebLevel& web, BlockSource& input, const ArchiveKind& kind, ArchiveBudget* budget,
                  const ArchiveBudget& limits, StoredPlaces* places) {
  web.places = places;
  BlockSource* source = &input;
  if (budget != nullptr) {
    web.spent = std::make_unique<SpentSource>(input, *budget);
    source = web.spent.get();
  }
  web.gate = std::make_unique<ClosableSource>(*source);
  source = web.gate.get();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (std::strcmp(kind.name, "arc") == 0) {
    web.arc = std::make_unique<ArcLevel>(*source, limits);
    return;
  }
#else
  (void)kind;
#endif
  web.warc = std::make_unique<WarcReader>(*source, &limits);
  web.warc->SetPlaces(places);
}

void SetWebDigests(WebLevel& web, const ArchiveLimits& limits) {
  if (web.warc) {
    web.warc->SetHashes(limits.hashes);
    web.warc->SetPayloadDigests(limits.payloadDigests);
  }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (web.arc) {
    web.arc->payloadDigests = limits.payloadDigests;
    web.arc->EnableDigests(limits.hashes);
  }
#endif
}

bool NextWebRecord(WebLevel& web, StreamedBytes& bytes, ArchiveMember& member, ArchiveScan& scan) {
  if (web.warc) {
    if (web.warc->Next(member)) return true;
    scan.error = web.warc->Error();
    scan.stoppedInMember = web.warc->StoppedInMember();
    return false;
  }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (web.arc) {
    ArcLevel& arc = *web.arc;
    if (arc.reader.Next(arc.record)) {
      FillFromArc(arc.record, bytes, member, web.places, arc.digest.get(), arc.digesting.get());
      arc.lastFailed = !arc.record.error.empty();
      return true;
    }
    scan.error = arc.reader.Error();
    // A record cut short, the last handed out, carries the reason that ended the stream.
    scan.stoppedInMember = !scan.error.empty() && arc.lastFailed;
    return false;
  }
#else
  (void)bytes;
  (void)member;
#endif
  return false;
}

bool OpenRecordPipe(WebLevel& web, StreamedBytes& bytes, ArchiveScan& scan) {
  if (web.pipeTried) return web.pipe != nullptr;
  web.pipeTried = true;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  try {
    web.pipe = std::make_unique<RecordPipe>([&web, &bytes, &scan](ArchiveMember& member) {
      return NextWebRecord(web, bytes, member, scan);
    });
  } catch (const std::system_error&) {
    return false;
  }
  if (web.warc) web.warc->SetTap(web.pipe.get());
  if (web.arc) web.arc->SetTap(web.pipe.get());
  return true;
#else
  (void)bytes;
  (void)scan;
  return false;
#endif
}

}  // namespace fpscan
