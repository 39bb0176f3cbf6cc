/*
 * Runs an archive scan on its own thread and passes the lines to a session through the job, whose
 * mutex guards the lines, flags, scan handle and callback. Records are taken in batches, written
 * as text outside that lock, and added to the job once it has room. A cancel may come before,
 * during or after the time the handle is open, so the handle is set and withdrawn under the mutex.
 */
#include "archive_scan_job.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "metrics.h"
#include "record_json.h"

namespace formatprobe_service {

void CancelArchiveScan(ArchiveScanJob& job) {
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.cancelled = true;
    if (job.scan != nullptr) formatprobe_scan_cancel(job.scan);
    job.notify = nullptr;
    job.work = boost::asio::any_io_executor();
  }
  // Wakes a thread that waits for room: once the session takes no more lines, nothing else would
  // end that wait.
  job.drained.notify_all();
}

namespace {

// Tells the session that lines are ready, unless it has let the scan go.
void NotifySession(ArchiveScanJob& job) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    // A copy, so that the call is made with the mutex released; a cancel in between clears the
    // job's own callback but does not stop this call.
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
  // Clamped because a limit of 2^63 or more does not fit the signed option.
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
    // A cancel that came before this point found no handle to stop, so its flag is acted on here.
    if (scan != nullptr && job.cancelled) formatprobe_scan_cancel(scan);
  }
  formatprobe_scan_record records[kScanBatch];
  std::string out;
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
    // The size is tested before this batch is added, so the lines can pass the limit by one batch:
    // with 262143 bytes held, the whole batch still goes in.
    job.drained.wait(lock, [&] { return job.cancelled || job.lines.size() < kScanPendingBytes; });
    if (job.cancelled) break;
    job.lines += out;
    out.clear();
    lock.unlock();
    NotifySession(job);
  }
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    // Withdrawn before the close, so that a cancel cannot reach a closed handle.
    job.scan = nullptr;
  }
  formatprobe_scan_close(scan);
  ::close(job.readEnd);
  {
    // The last lines and the end mark go in under one lock, so a session that sees the mark has
    // every line.
    std::lock_guard<std::mutex> lock(job.mutex);
    job.lines += out;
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

}  // namespace formatprobe_service
