// A web archive (WARC or ARC) as one level of an archive scan: its records read by their own
// readers from a byte source, each handed out as a member. Needs no archive library, so that a
// build or a run without one still opens the web archives that are not compressed.
#ifndef FORMATPROBE_SCAN_WEB_LEVEL_H
#define FORMATPROBE_SCAN_WEB_LEVEL_H

#include <memory>

#include "archive_kinds.h"
#include "archive_scan.h"
#include "archive_sources.h"
#include "member.h"
#include "warc.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "payload.h"
#endif

namespace fpscan {

struct ArcLevel;
class RecordPipe;

// The input of a web archive's reader, which can be closed: once closed every read fails, so
// that a reader left in the middle of a record (the scan given up) reads no further.
class ClosableSource : public BlockSource {
 public:
  explicit ClosableSource(BlockSource& source) : source_(source) {}
  long long Next(const unsigned char** data) override { return closed_ ? -1 : source_.Next(data); }
  std::string Error() const override {
    return closed_ ? "the scan stopped reading here" : source_.Error();
  }
  bool HandedBytesFailed() const override { return !closed_ && source_.HandedBytesFailed(); }
  void Close() { closed_ = true; }

 private:
  BlockSource& source_;
  bool closed_ = false;
};

struct WebLevel {
  WebLevel();
  ~WebLevel();
  WebLevel(const WebLevel&) = delete;
  WebLevel& operator=(const WebLevel&) = delete;
  // Whether it is one: a WARC or ARC reader was set up.
  bool Open() const { return warc != nullptr || arc != nullptr; }
  // Ends the pipe's thread, if any, reading no further: before what its reading fills in (the
  // level's bytes and scan) goes.
  void StopPipe();

  std::unique_ptr<SpentSource> spent;  // the input, counted, when it counts nothing itself
  std::unique_ptr<ClosableSource> gate;
  StoredPlaces* places = nullptr;  // where its records are stored, when known
  std::unique_ptr<WarcReader> warc;
  std::unique_ptr<ArcLevel> arc;
  // The records read on a thread of their own, so that a payload can be opened as an archive
  // (OpenRecordPipe); null until then, and when no thread could be started.
  std::unique_ptr<RecordPipe> pipe;
  bool pipeTried = false;
};

// Sets `web` up as the web archive `kind` ("warc" or "arc"), whose records are read from
// `input`; with `budget`, each block read is counted against the archive's limits (a source
// that counts its bytes itself is given none).
// What the records' payloads decode to counts against `limits` (DecodedBudget), which must
// outlive the level. `places` (may be null: not known) says where the records lie in the web
// archive's own bytes; it must outlive the level too.
void OpenWebLevel(WebLevel& web, BlockSource& input, const ArchiveKind& kind, ArchiveBudget* budget,
                  const ArchiveBudget& limits, StoredPlaces* places);

// The records read from here on carry the digests `limits` ask for: those of
// FORMATPROBE_SCAN_HASH_* of their payloads, and their payload digests as WARC writers compute
// them.
void SetWebDigests(WebLevel& web, const ArchiveLimits& limits);

// The places of bytes read as they are stored (a plain web archive), shared.
StoredPlaces& StoredAsRead();

// Fills `member` with the next record, its answer probed from what `bytes` keeps (an ARC
// record's), and answers true; at the end answers false, with why it ended, if not at the end
// of its input, in `scan`.
bool NextWebRecord(WebLevel& web, StreamedBytes& bytes, ArchiveMember& member, ArchiveScan& scan);

// Sets the level's records up to be read through a RecordPipe, each payload shown to it, so that
// one that begins as an archive can be opened: `bytes` and `scan` as for NextWebRecord, which
// the pipe's thread calls with them. Answers whether the pipe is there (once tried, it is not
// tried again: a build without the payload decoder, or no thread to be had, reads the records
// as before, none opened).
bool OpenRecordPipe(WebLevel& web, StreamedBytes& bytes, ArchiveScan& scan);

}  // namespace fpscan

#endif
