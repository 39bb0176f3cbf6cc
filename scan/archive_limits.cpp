/*
 * Counts the bytes an archive's members give and decides when reading must stop. A budget copies
 * its limits once, then each Spend adds to the running total and asks Over, which looks at
 * cancellation, the fixed limit and the inflation limit; Reason repeats those tests in the same
 * order to word the cause.
 */
#include "archive_limits.h"

#include <algorithm>
#include <limits>

namespace fpscan {

ArchiveBudget BudgetFor(const ArchiveLimits& limits) {
  ArchiveBudget budget;
  budget.limit = limits.maxBytes;
  budget.ratio = limits.inflationRatio;
  budget.floor = limits.inflationFloor;
  budget.cancelled = limits.cancelled;
  return budget;
}

bool ArchiveBudget::Spend(long long count) {
  // The count is added before the test, so the block that crosses a limit is included in the
  // total.
  used += count;
  return !Over();
}

namespace {

// The most bytes the members may give: `ratio` times the archive's bytes, and `floor` at least;
// -1 for no limit (no ratio, or a product past what is counted).
long long InflationAllowance(const ArchiveBudget& budget) {
  if (budget.ratio <= 0) return -1;
  // Dividing first keeps the product below from overflowing.
  if (budget.archiveBytes > std::numeric_limits<long long>::max() / budget.ratio) return -1;
  // With ratio 10 and floor 50, an archive of 3 bytes may give 50 and one of 8 bytes 80.
  return std::max(budget.floor, budget.ratio * budget.archiveBytes);
}

}  // namespace

long long ArchiveBudget::Allowance() const {
  const long long inflation = InflationAllowance(*this);
  if (limit <= 0) return inflation;
  // A negative inflation allowance means no limit, so it must not reach the min.
  return inflation < 0 ? limit : std::min(limit, inflation);
}

bool ArchiveBudget::Over() const {
  if (Cancelled()) return true;
  if (limit > 0 && used > limit) return true;
  const long long allowance = InflationAllowance(*this);
  return allowance >= 0 && used > allowance;
}

std::string ArchiveBudget::Reason() const {
  if (Cancelled()) return "the scan was cancelled: stopped";
  if (limit > 0 && used > limit) {
    return "more than " + std::to_string(limit) +
           " bytes read from the archive's members: stopped (a larger --max-archive-bytes, or 0, "
           "reads on)";
  }
  // Reached by elimination, so it holds only when Over() is true.
  return "more than " + std::to_string(InflationAllowance(*this)) +
         " bytes decompressed from an archive of " + std::to_string(archiveBytes) + " bytes (" +
         std::to_string(ratio) + " times its size, " + std::to_string(floor) +
         " at least): stopped as a likely decompression bomb (a larger --max-inflation-ratio, "
         "or 0, reads on)";
}

}  // namespace fpscan
