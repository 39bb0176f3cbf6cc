/*
 * Scans an archive on a detached thread while its bytes are still arriving. What is written to
 * input_ crosses a socket pair to RunArchiveScan, which gathers the records' text in the job's
 * lines and posts a notice to the session's executor. TakeLines empties them and wakes the scan if
 * it was waiting for room. The job's mutex guards what both threads touch, and End lets a scan go
 * without waiting for its thread, which holds the job by its own pointer.
 */
#include "archive_body.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>

#include "metrics.h"
#include "record_json.h"

namespace formatprobe_service {

void CancelArchiveScan(ArchiveScanJob& job) {
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.cancelled = true;
    // The pointer is set only while the scan is open, and changes under this mutex, so a closed
    // scan is not cancelled.
    if (job.scan != nullptr) formatprobe_scan_cancel(job.scan);
    job.notify = nullptr;
    job.work = boost::asio::any_io_executor();
  }
  job.drained.notify_all();
}

namespace {

// Tells the session that lines are ready, unless it has let the scan go.
void NotifySession(ArchiveScanJob& job) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    // The copy lets the call run outside the lock, even if CancelArchiveScan clears the original
    // meanwhile.
    notify = job.notify;
  }
  if (notify) notify();
}

}  // namespace

void RunArchiveScan(std::shared_ptr<ArchiveScanJob> shared_job, std::shared_ptr<Shared> shared,
                    bool hasName, std::string name, bool plain, unsigned hashes) {
  ArchiveScanJob& job = *shared_job;
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  // ?hash=: the body's digests and each member's, as the scan reads them.
  options.hashes = hashes;
  const std::uint64_t limit = shared->options.maxArchiveBytes;
  // Clamped because a limit of 2^63 or more would not fit the signed field.
  options.archive_byte_limit =
      static_cast<long long>(std::min<std::uint64_t>(limit, std::numeric_limits<long long>::max()));
  if (shared->options.maxInflationRatio >= 0) {
    options.max_inflation_ratio = shared->options.maxInflationRatio;
  }
  formatprobe_scan* scan =
      formatprobe_scan_open_fd(job.readEnd, hasName ? name.c_str() : nullptr, &options);
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.scan = scan;
    // A cancel that came before this point found no scan to stop and left just the flag.
    if (scan != nullptr && job.cancelled) formatprobe_scan_cancel(scan);
  }
  formatprobe_scan_record records[kScanBatch];
  std::string out;
  // The loop is then skipped, and this text goes out with the final lines below.
  if (scan == nullptr) out = ErrorJson(500, "out of memory: the archive could not be scanned");
  for (std::size_t count = 0;
       scan != nullptr && (count = formatprobe_scan_next(scan, records, kScanBatch)) > 0;) {
    for (std::size_t i = 0; i < count; ++i) {
      const formatprobe_scan_record& record = records[i];
      formatprobe_result result{};
      result.status = record.status;
      result.name = record.format;
      result.mime_type = record.mime_type;
      result.row = record.row;
      result.size = record.size;
      CountAnswer(shared->metrics, result);
      if (plain) {
        RecordPlain(out, result);
      } else {
        ScanRecordJson(out, record, hashes);
      }
    }
    std::unique_lock<std::mutex> lock(job.mutex);
    // Holds the scan back while the session is slow. A batch is added whole, so the lines may pass
    // kScanPendingBytes by one batch.
    job.drained.wait(lock, [&] { return job.cancelled || job.lines.size() < kScanPendingBytes; });
    if (job.cancelled) break;
    job.lines += out;
    out.clear();
    // NotifySession locks the same mutex, so holding it here would deadlock.
    lock.unlock();
    NotifySession(job);
  }
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.scan = nullptr;
  }
  formatprobe_scan_close(scan);
  ::close(job.readEnd);
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.lines += out;
    // Set in the same locked step as the last text, so a TakeLines that answers true has taken
    // everything.
    job.done = true;
  }
  NotifySession(job);
  {
    // The last of the job's hold on the service: RunService waits for this count to be 0.
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->scans;
  }
  shared->scansEnded.notify_all();
}

bool ArchiveBody::Start(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<Shared> shared, bool hasName, const std::string& name,
                        const AnswerForm& form, std::function<void()> ready) {
  End();
  executor_ = executor;
  shared_ = std::move(shared);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  boost::system::error_code ec;
  input_.emplace(executor);
  input_->assign(boost::asio::local::stream_protocol(), ends[1], ec);
  if (ec) {
    ::close(ends[0]);
    ::close(ends[1]);
    input_.reset();
    return false;
  }
  job_ = std::make_shared<ArchiveScanJob>();
  job_->readEnd = ends[0];
  // The session lives while its scan does, waiting for its lines once the body is read: the
  // job holds it (through `ready`) until End lets it go.
  job_->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  // The scan's thread calls this; posting makes ready run on the session's executor instead.
  job_->notify = [ready = std::move(ready), executor] { boost::asio::post(executor, ready); };
  ++generation_;
  ending = false;
  writing = false;
  silent_ = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Counted before the thread exists, since the thread's own decrement could otherwise come
    // first.
    ++shared_->scans;
  }
  try {
    std::thread(RunArchiveScan, job_, shared_, hasName, name, form.plain, form.hashes).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      --shared_->scans;
    }
    ::close(ends[0]);
    job_.reset();
    input_.reset();
    return false;
  }
  return true;
}

// Gives the scan an end of file after the bytes already sent. input_ stays set, and the errors of
// a repeated call are ignored.
void ArchiveBody::CloseInput() {
  if (!input_) return;
  boost::system::error_code ec;
  input_->shutdown(boost::asio::socket_base::shutdown_send, ec);
  input_->close(ec);
}

void ArchiveBody::End() {
  if (!job_) return;
  CloseInput();
  CancelArchiveScan(*job_);
  job_.reset();
  input_.reset();
  if (timer_) timer_->cancel();
}

// Needs a job: call it after a Start that answered true and before End.
bool ArchiveBody::TakeLines(std::string& lines) {
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(job_->mutex);
    lines += job_->lines;
    job_->lines.clear();
    done = job_->done;
  }
  job_->drained.notify_all();
  return done;
}

void ArchiveBody::ArmTimer(std::shared_ptr<void> owner) {
  if (!timer_) timer_.emplace(executor_);
  // Setting a new expiry aborts the wait still pending, so each call starts the timeout afresh.
  timer_->expires_after(shared_->options.readTimeout);
  timer_->async_wait(
      [this, owner = std::move(owner), generation = generation_](boost::system::error_code ec) {
        // A wait that had already expired when it was cancelled still arrives without an error;
        // the job and generation checks keep it from stopping a later scan.
        if (ec || !job_ || generation_ != generation) return;
        silent_ = true;
        std::lock_guard<std::mutex> lock(job_->mutex);
        // Unlike End, this leaves the job's cancelled flag unset, so the thread still hands over
        // its remaining lines and reports done.
        if (job_->scan != nullptr) formatprobe_scan_cancel(job_->scan);
      });
}

}  // namespace formatprobe_service
