// An archive body (?archives=1), scanned for its members as it arrives: a thread of its own reads
// the body from one end of a socket pair (the session writes it into the other as it arrives)
// through the scan library, and hands its lines to the session, waiting while too many are not yet
// sent. The thread owns the job with the session and is never waited for on an I/O thread: a
// session that stops the scan cancels it (the scan library stops at its next block) and lets it end
// on its own.
#ifndef FORMATPROBE_SERVICE_ARCHIVE_BODY_H
#define FORMATPROBE_SERVICE_ARCHIVE_BODY_H

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "formatprobe_scan.h"
#include "identify_answer.h"
#include "shared.h"

namespace formatprobe_service {

// The records a scan's thread takes at a time, and the bytes of lines it holds for the
// connection at most before it waits for them to be sent.
constexpr std::size_t kScanBatch = 64;
constexpr std::size_t kScanPendingBytes = 256 * 1024;

struct ArchiveScanJob {
  std::mutex mutex;
  std::condition_variable drained;
  std::string lines;       // written, not yet taken by the session
  bool done = false;       // the scan has ended: no more lines
  bool cancelled = false;  // the session is gone or failed: stop
  int readEnd = -1;
  formatprobe_scan* scan = nullptr;  // while open, for formatprobe_scan_cancel
  std::function<void()> notify;      // posts to the session that lines are ready
  // Keeps the service's io_context running while the scan does, so that its last lines reach
  // a session that waits for nothing else.
  boost::asio::any_io_executor work;
};

// Stops a scan from the session's side: it ends at its next block, its lines are dropped, and
// it no longer holds the session or the io_context. Never blocks.
void CancelArchiveScan(ArchiveScanJob& job);

// The scan thread: members, then the body's own record, as lines (MIME types alone when
// `plain`; with the digests of `hashes`, FORMATPROBE_SCAN_HASH_* bits).
void RunArchiveScan(std::shared_ptr<ArchiveScanJob> job, std::shared_ptr<Shared> shared,
                    bool hasName, std::string name, bool plain, unsigned hashes);

// The session's side of an archive body's scan: the socket the body is written into, the
// scan's lines taken as they come, the watch on a scan that gives none, and the state of the
// streamed answer they make.
class ArchiveBody {
 public:
  ~ArchiveBody() { End(); }

  // Starts the scan's thread for the body of the file `name` (hasName false: none given),
  // answered in `form`, its input written from `executor`. `ready` is posted to `executor`
  // each time lines are ready; the job holds it (and what it holds) until End. False when the
  // scan could not be started.
  bool Start(const boost::asio::any_io_executor& executor, std::shared_ptr<Shared> shared,
             bool hasName, const std::string& name, const AnswerForm& form,
             std::function<void()> ready);

  // A scan is in hand (from Start until End).
  bool Active() const { return job_ != nullptr; }

  // Writes a piece of the body into the scan's input, then calls `then()`. A scan that has
  // ended takes no more: its input is closed and the rest of the body is dropped.
  template <class Then>
  bool Write(const char* data, std::size_t count, Then&& then) {
    if (!input_ || !input_->is_open()) return false;
    boost::asio::async_write(*input_, boost::asio::buffer(data, count),
                             [this, then = std::forward<Then>(then)](
                                 boost::system::error_code written, std::size_t) mutable {
                               if (written) CloseInput();
                               then();
                             });
    return true;
  }

  // The body's end for the scan: it reads to the end of its input and ends.
  void CloseInput();

  // Lets the scan go: its input is closed and it is cancelled, so that its thread ends soon
  // wherever it is, on its own (it is not waited for here).
  void End();

  // Appends the lines the scan has given since the last call to `lines`; true once it has
  // ended (no more will come).
  bool TakeLines(std::string& lines);

  // The scan must give a line within the read timeout, each time; else it is cancelled and
  // Silent() says so. `owner` is held while the timer waits.
  void ArmTimer(std::shared_ptr<void> owner);
  bool Silent() const { return silent_; }

  // The streamed answer: the body is read and the answer ends with the scan; a chunk of the
  // scan's lines is being sent; a fault's line waits for that chunk.
  bool ending = false;
  bool writing = false;
  bool faultPending = false;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ArchiveScanJob> job_;
  std::optional<boost::asio::local::stream_protocol::socket> input_;
  std::optional<boost::asio::steady_timer> timer_;
  std::uint64_t generation_ = 0;  // scans started, for a timer that outlives its scan
  bool silent_ = false;           // the scan gave no line for the read timeout: stopped
};

}  // namespace formatprobe_service

#endif
