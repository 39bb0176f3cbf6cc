// The records of a web archive read on a thread of their own, taking turns with the thread that
// asks for them, so that a record's payload can be read as a stream while it is decoded: an
// archive stored in a record (a zip a crawled site served) is opened by the archive readers,
// which pull its bytes, while the web-archive reader, which pushes each decoded piece to a
// sink, is held in the middle of the record. Only one of the two threads runs at any time: the
// reader's thread runs from the moment the asking thread hands it the turn until it hands the
// turn back (with records, the end, or a piece of the payload), so neither needs locks of its
// own and no piece is copied or held beyond the one being read. Handing the turn over costs
// two thread switches, so the reader's thread reads a batch of records at a time (at most
// kBatchRecords, or for kBatchTime, whichever is first: a stream that trickles in is still
// answered as it comes) unless a payload that is an archive ends the batch early.
#ifndef FORMATPROBE_SCAN_RECORD_PIPE_H
#define FORMATPROBE_SCAN_RECORD_PIPE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_kinds.h"
#include "member.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "payload.h"
#endif

namespace fpscan {

#ifdef FORMATPROBE_SCAN_HAVE_WEB

class RecordPipe : public BlockSource, public web::PayloadTap {
 public:
  static constexpr std::size_t kBatchRecords = 64;
  static constexpr std::chrono::milliseconds kBatchTime{10};

  // Reads the next record into the member it is given; false at the end of the records. Run on
  // the pipe's thread. The reader it calls shows its payloads to this pipe (SetTap).
  using RecordRead = std::function<bool(ArchiveMember&)>;

  // Starts the pipe's thread: throws std::system_error when none can be started.
  explicit RecordPipe(RecordRead read);
  // Stops the thread: a record being read is read to its end without anything handed on (the
  // caller closes the reader's input first, so that this ends soon).
  ~RecordPipe() override;
  RecordPipe(const RecordPipe&) = delete;
  RecordPipe& operator=(const RecordPipe&) = delete;

  enum class Step {
    kRecord,   // a record was read: Record()
    kEnd,      // the records ended
    kArchive,  // a record's payload begins as Kind(): its bytes by Next, then FinishRecord
  };
  // Reads on to the next record, or to the start of a payload that is an archive. What the
  // reader threw on the pipe's thread (std::bad_alloc) is thrown here, once the records read
  // before it were handed out, and then the records end.
  Step Advance();
  // After kArchive, once what reads the payload is done with it: the rest of it is read, and
  // the record filled in, in Record(). Answers kRecord, or kEnd if the reader handed out no
  // record after all.
  Step FinishRecord();
  // The record handed out by the last kRecord; the caller may move it away.
  ArchiveMember& Record() { return record_; }

  // After kArchive: the kind the payload begins as, the record's name, and the payload's first
  // bytes (at least kKindHeadBytes of them where it holds that many).
  const ArchiveKind& Kind() const { return *kind_; }
  const std::string& Name() const { return name_; }
  const unsigned char* Head() const { return head_.data(); }
  std::size_t HeadLength() const { return head_.size(); }

  // The payload after kArchive, its head first: 0 at its end, -1 when it was cut short (a
  // truncated record, a coding that broke or passed its limits), with why in Error().
  long long Next(const unsigned char** data) override;
  std::string Error() const override;

  // The reader's side (on the pipe's thread).
  void Begin(const std::string& name) override;
  void Piece(const unsigned char* data, std::size_t count) override;
  void End(const std::string& fault) override;

 private:
  enum class Event { kNone, kPiece, kEnded, kArchive, kBatch, kEnd };
  enum class Payload {
    kIdle,       // no payload is being read, or it is no archive
    kGathering,  // its first bytes are gathered, to tell what it begins as
    kStreaming,  // it is an archive: each piece is handed to Next
    kDraining,   // what read it is done: the rest is read, not handed on
  };
  void Run();
  // The asking thread hands the turn over and waits until it comes back: what happened.
  Event Resume();
  // The pipe's thread hands the turn back with `event`, and waits for its next turn.
  void Yield(Event event);
  // Tells what the gathered head begins as: an archive is handed out (kArchive).
  void Decide(bool ended, const std::string& fault);
  // Throws what the reader threw, if it did.
  void ThrowFailure();

  RecordRead read_;
  std::mutex mutex_;
  std::condition_variable turned_;
  bool workerTurn_ = false;
  bool quit_ = false;
  Event event_ = Event::kNone;
  ArchiveMember record_;
  // The records read and not yet handed out, in order; what the reading of a batch ended with
  // (kEnd: the records ended; kArchive: a payload to hand out after them).
  std::deque<ArchiveMember> batch_;
  Event batchEnd_ = Event::kNone;
  // The record whose payload was handed out is still being read by the pipe's thread; and
  // once it was, it waits in record_.
  bool inRecord_ = false;
  bool recordReady_ = false;
  std::exception_ptr failure_;  // what the reader threw, to be thrown on the asking thread

  Payload payload_ = Payload::kIdle;
  std::string name_;
  std::vector<unsigned char> head_;
  const ArchiveKind* kind_ = nullptr;
  bool headPending_ = false;
  const unsigned char* piece_ = nullptr;
  std::size_t pieceLength_ = 0;
  bool ended_ = false;
  std::string fault_;
  std::thread thread_;
};
#else
// Without the payload decoder the readers show no payloads: records are not opened.
class RecordPipe {};
#endif

}  // namespace fpscan

#endif
