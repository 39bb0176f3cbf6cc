// An archive body's scan (?archives=1): a thread of its own reads the body from one end of a
// socket pair (the session writes it into the other as it arrives) through the scan library,
// and hands its lines to the session, waiting while too many are not yet sent. The thread owns
// the job with the session and is never waited for on an I/O thread: a session that stops the
// scan cancels it (the scan library stops at its next block) and lets it end on its own.
#ifndef FORMATPROBE_SERVICE_ARCHIVE_SCAN_JOB_H
#define FORMATPROBE_SERVICE_ARCHIVE_SCAN_JOB_H

#include <boost/asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "formatprobe_scan.h"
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

}  // namespace formatprobe_service

#endif
