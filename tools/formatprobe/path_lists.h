// The paths of a run in command-line order, handed to the scan library as they come: the
// operands, and the lines of the path lists (--files-from) among them, read in large blocks.
#ifndef FORMATPROBE_CLI_PATH_LISTS_H
#define FORMATPROBE_CLI_PATH_LISTS_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"

namespace cli {

class Report;

class PathFeed {
 public:
  // `reportMutex` is held by whoever writes to the report: the feed, which may be called on a
  // thread of the scan's own, takes it to keep the progress line up to date while a list waits.
  PathFeed(const Options& options, Report& report, std::mutex& reportMutex);
  ~PathFeed();
  PathFeed(const PathFeed&) = delete;
  PathFeed& operator=(const PathFeed&) = delete;

  // formatprobe_scan_feed, its context the PathFeed: the next path. It ends at the operand '-'
  // (the standard input, which the caller scans as a stream) and at the end of the sources.
  // Before a read of a list that may wait (a pipe, a terminal), it says it has nothing at hand,
  // so that what was found so far is written first.
  static int Feed(void* context, const char** path);

  // The feed ended at the operand '-': the caller scans the standard input, then goes on.
  bool AtStandardInput() const;
  void PassStandardInput();
  // Every source is taken.
  bool Done() const;
  // Whether the feed said it had nothing at hand since the last call: what was written is then
  // to reach its reader (the caller flushes it) before the feed waits.
  bool TakeWait() { return waited_.exchange(false); }
  // No list failed to be read (a read error, or a line holding a NUL without -0).
  bool ListsRead() const { return listsRead_; }

 private:
  int Next(const char** path);
  // The next path of the list being read, into current_; false at its end (or when it failed),
  // and with flush_ set when the read to come may wait.
  bool NextOfList();
  void EndList();

  const Options& options_;
  Report& report_;
  std::mutex& reportMutex_;
  std::size_t source_ = 0;  // the next of options_.sources
  bool listsRead_ = true;
  // The list being read: its source, what was read and not yet taken, and where.
  const Source* list_ = nullptr;
  bool mayWait_ = false;
  bool listEnded_ = false;
  bool flushDue_ = false;      // the feed says it has nothing at hand, then reads on
  bool flushPending_ = false;  // a block that may have been waited for was read
  std::string pending_;
  std::size_t start_ = 0;
  std::size_t line_ = 0;
  std::vector<char> block_;
  std::string current_;
  std::atomic<bool> waited_{false};
};

}  // namespace cli

#endif
