#include "record_pipe.h"

#include <utility>

#ifdef FORMATPROBE_SCAN_HAVE_WEB

namespace fpscan {

namespace {

// A head buffer grown past this by one large first block is given back after its record.
constexpr std::size_t kKeptHeadCapacity = 256 << 10;

}  // namespace

RecordPipe::RecordPipe(RecordRead read) : read_(std::move(read)) {
  head_.reserve(kKindHeadBytes);
  thread_ = std::thread([this] { Run(); });
}

RecordPipe::~RecordPipe() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  turned_.notify_all();
  thread_.join();
}

void RecordPipe::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    turned_.wait(lock, [this] { return workerTurn_ || quit_; });
    if (quit_) return;
    lock.unlock();
    // A batch of records; a payload that is an archive ends it early, in the middle of its
    // record (Decide), and the batch goes on with that record once the turn comes back.
    Event end = Event::kBatch;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      ArchiveMember member;
      bool got = false;
      try {
        got = read_(member);
      } catch (...) {
        // Thrown on the asking thread; the reader is not asked again.
        failure_ = std::current_exception();
        inRecord_ = false;
        end = Event::kEnd;
        break;
      }
      if (quit_) break;
      if (!got) {
        end = Event::kEnd;
        break;
      }
      if (inRecord_) {
        // The record of the payload handed out: it goes out alone, once its archive is done.
        inRecord_ = false;
        record_ = std::move(member);
        recordReady_ = true;
        break;
      }
      batch_.push_back(std::move(member));
      if (batch_.size() >= kBatchRecords ||
          std::chrono::steady_clock::now() - start >= kBatchTime) {
        break;
      }
    }
    lock.lock();
    event_ = end;
    workerTurn_ = false;
    turned_.notify_all();
  }
}

RecordPipe::Event RecordPipe::Resume() {
  std::unique_lock<std::mutex> lock(mutex_);
  event_ = Event::kNone;
  workerTurn_ = true;
  turned_.notify_all();
  turned_.wait(lock, [this] { return !workerTurn_; });
  return event_;
}

void RecordPipe::Yield(Event event) {
  std::unique_lock<std::mutex> lock(mutex_);
  event_ = event;
  workerTurn_ = false;
  turned_.notify_all();
  turned_.wait(lock, [this] { return workerTurn_ || quit_; });
}

RecordPipe::Step RecordPipe::Advance() {
  if (head_.capacity() > kKeptHeadCapacity) {
    head_.clear();
    head_.shrink_to_fit();
    head_.reserve(kKindHeadBytes);
  }
  for (;;) {
    if (!batch_.empty()) {
      record_ = std::move(batch_.front());
      batch_.pop_front();
      return Step::kRecord;
    }
    ThrowFailure();
    if (batchEnd_ == Event::kEnd) return Step::kEnd;
    if (batchEnd_ == Event::kArchive) {
      batchEnd_ = Event::kNone;
      return Step::kArchive;
    }
    const Event event = Resume();
    if (event == Event::kEnd || event == Event::kArchive) batchEnd_ = event;
  }
}

RecordPipe::Step RecordPipe::FinishRecord() {
  payload_ = Payload::kDraining;
  headPending_ = false;
  // The pipe's thread reads the rest of the payload and hands out its record alone.
  while (inRecord_) {
    if (Resume() == Event::kEnd) {
      batchEnd_ = Event::kEnd;
      inRecord_ = false;
    }
  }
  ThrowFailure();
  if (!recordReady_) return Step::kEnd;
  recordReady_ = false;
  return Step::kRecord;
}

long long RecordPipe::Next(const unsigned char** data) {
  if (headPending_) {
    headPending_ = false;
    *data = head_.data();
    return static_cast<long long>(head_.size());
  }
  if (ended_ || !inRecord_) return fault_.empty() ? 0 : -1;
  const Event event = Resume();
  if (event == Event::kPiece) {
    *data = piece_;
    return static_cast<long long>(pieceLength_);
  }
  if (event != Event::kEnded) {
    // The reader ended the record without saying its payload ended (or threw, which is thrown
    // once the caller is out of the archive reader that called here): taken as cut short.
    if (event == Event::kEnd) batchEnd_ = Event::kEnd;
    inRecord_ = false;
    ended_ = true;
    if (fault_.empty()) {
      fault_ =
          failure_ ? "the record could not be read further" : "the record ended inside its payload";
    }
  }
  return fault_.empty() ? 0 : -1;
}

std::string RecordPipe::Error() const { return fault_; }

void RecordPipe::ThrowFailure() {
  if (!failure_) return;
  batchEnd_ = Event::kEnd;
  const std::exception_ptr failure = failure_;
  failure_ = nullptr;
  std::rethrow_exception(failure);
}

void RecordPipe::Begin(const std::string& name) {
  name_ = name;
  head_.clear();
  kind_ = nullptr;
  headPending_ = false;
  ended_ = false;
  fault_.clear();
  payload_ = Payload::kGathering;
}

void RecordPipe::Decide(bool ended, const std::string& fault) {
  kind_ = KindOf(head_.data(), head_.size());
  if (kind_ == nullptr) {
    payload_ = Payload::kIdle;
    return;
  }
  ended_ = ended;
  fault_ = fault;
  headPending_ = true;
  inRecord_ = true;
  payload_ = ended ? Payload::kIdle : Payload::kStreaming;
  Yield(Event::kArchive);
}

void RecordPipe::Piece(const unsigned char* data, std::size_t count) {
  if (quit_ || count == 0) return;
  if (payload_ == Payload::kGathering) {
    head_.insert(head_.end(), data, data + count);
    // Most payloads are decided by their first 512 bytes; only one that may be a disc image
    // is gathered on to where its mark would be.
    if (head_.size() >= kKindHeadBytes || (head_.size() >= kKindHeadBytesBesideDiscImages &&
                                           (KindOf(head_.data(), head_.size()) != nullptr ||
                                            !MayBeginDiscImage(head_.data(), head_.size())))) {
      Decide(false, std::string());
    }
  } else if (payload_ == Payload::kStreaming) {
    piece_ = data;
    pieceLength_ = count;
    Yield(Event::kPiece);
  }
}

void RecordPipe::End(const std::string& fault) {
  if (quit_) return;
  if (payload_ == Payload::kGathering) {
    Decide(true, fault);
  } else if (payload_ == Payload::kStreaming) {
    ended_ = true;
    fault_ = fault;
    payload_ = Payload::kIdle;
    Yield(Event::kEnded);
  } else {
    payload_ = Payload::kIdle;
  }
}

}  // namespace fpscan

#endif
