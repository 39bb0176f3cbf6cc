// The limits an archive is read under (its depth, the bytes its members may give, a cancelled
// scan), and what its members have cost against them so far.
#ifndef FORMATPROBE_SCAN_ARCHIVE_LIMITS_H
#define FORMATPROBE_SCAN_ARCHIVE_LIMITS_H

#include <atomic>
#include <string>

#include "formatprobe_scan.h"

namespace fpscan {

// The bytes an archive may inflate to whatever its size.
constexpr long long kInflationFloor = FORMATPROBE_SCAN_INFLATION_FLOOR;

struct ArchiveLimits {
  // Levels of archives opened: 1 opens the archive's members only; a member that is an archive
  // is then marked nestedArchive.
  int depth = 1;
  // The most bytes read from the members (decompressed, nested ones included); 0 for no limit.
  long long maxBytes = 0;
  // The most bytes read from the members for each byte of the archive itself (its file's size,
  // or for a stream the bytes taken from it so far), past inflationFloor: an archive whose
  // members reuse its bytes or nest compressed data ends there. 0 for no limit.
  long long inflationRatio = 0;
  long long inflationFloor = kInflationFloor;
  // Set from another thread to stop reading at the next block (formatprobe_scan_cancel).
  const std::atomic<bool>* cancelled = nullptr;
  // The digests of each member's bytes to compute (FORMATPROBE_SCAN_HASH_* bits); 0: none.
  unsigned hashes = 0;
  // Web-archive records also carry their payload digest as WARC writers compute it
  // (FORMATPROBE_SCAN_PAYLOAD_DIGESTS).
  bool payloadDigests = false;
};

// What an archive's members have cost so far, against its limits.
struct ArchiveBudget {
  long long used = 0;          // bytes read from the members, nested ones included
  long long archiveBytes = 0;  // the archive's own bytes: its size, or those read so far
  long long limit = 0;
  long long ratio = 0;
  long long floor = 0;
  const std::atomic<bool>* cancelled = nullptr;
  bool Cancelled() const {
    return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
  }
  // Counts `count` more bytes read from the members; answers false once past a limit.
  bool Spend(long long count);
  // Whether a limit is passed.
  bool Over() const;
  // Why reading stopped, once Over().
  std::string Reason() const;
  // The most bytes the members may give in all, by the limits above; -1 for no limit.
  long long Allowance() const;
};

// A budget of nothing spent yet under `limits`.
ArchiveBudget BudgetFor(const ArchiveLimits& limits);

}  // namespace fpscan

#endif
