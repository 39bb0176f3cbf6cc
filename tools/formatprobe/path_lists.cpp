#include "path_lists.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "escape.h"
#include "formatprobe_scan.h"
#include "report.h"

namespace cli {

PathFeed::PathFeed(const Options& options, Report& report, std::mutex& reportMutex)
    : options_(options), report_(report), reportMutex_(reportMutex) {}

PathFeed::~PathFeed() { EndList(); }

int PathFeed::Feed(void* context, const char** path) {
  return static_cast<PathFeed*>(context)->Next(path);
}

bool PathFeed::AtStandardInput() const {
  return list_ == nullptr && source_ < options_.sources.size() &&
         !options_.sources[source_].isList && options_.sources[source_].text == "-";
}

void PathFeed::PassStandardInput() { ++source_; }

bool PathFeed::Done() const { return list_ == nullptr && source_ == options_.sources.size(); }

void PathFeed::EndList() {
  if (list_ == nullptr) return;
  if (list_->descriptor >= 0 && list_->descriptor != STDIN_FILENO) close(list_->descriptor);
  list_ = nullptr;
  pending_.clear();
  start_ = 0;
}

int PathFeed::Next(const char** path) {
  while (!report_.Stopped()) {
    if (list_ != nullptr) {
      if (NextOfList()) {
        *path = current_.c_str();
        return FORMATPROBE_SCAN_FEED_PATH;
      }
      if (flushDue_) {
        flushDue_ = false;
        waited_.store(true);
        return FORMATPROBE_SCAN_FEED_FLUSH;
      }
      EndList();
      continue;
    }
    if (source_ == options_.sources.size() || AtStandardInput()) break;
    const Source& source = options_.sources[source_++];
    if (source.isList) {
      list_ = &source;
      struct stat status;
      // A regular file is read without waiting: what a block completes need not be written
      // before the next read.
      mayWait_ = fstat(source.descriptor, &status) != 0 || !S_ISREG(status.st_mode);
      listEnded_ = false;
      line_ = 0;
      block_.resize(1 << 16);
      continue;
    }
    current_ = source.text;
    *path = current_.c_str();
    return FORMATPROBE_SCAN_FEED_PATH;
  }
  return FORMATPROBE_SCAN_FEED_END;
}

bool PathFeed::NextOfList() {
  const char delimiter = options_.nulSeparated ? '\0' : '\n';
  for (;;) {
    // The paths the blocks read so far complete, in order; an empty line names nothing.
    for (std::size_t end; (end = pending_.find(delimiter, start_)) != std::string::npos;) {
      const std::size_t start = start_;
      start_ = end + 1;
      ++line_;
      // A NUL in a line-feed list means the list was written for -0: no part of it is probed
      // under a name cut short, and the list ends here.
      if (!options_.nulSeparated &&
          std::memchr(pending_.data() + start, '\0', end - start) != nullptr) {
        std::fprintf(stderr,
                     "%s: path list '%s', line %zu: holds a NUL byte; a list written by "
                     "find -print0 needs -0 (--null)\n",
                     kProgram, Escaped(list_->text).c_str(), line_);
        listsRead_ = false;
        listEnded_ = true;
        pending_.clear();
        start_ = 0;
        return false;
      }
      if (end > start) {
        current_.assign(pending_, start, end - start);
        return true;
      }
    }
    pending_.erase(0, start_);
    start_ = 0;
    if (flushPending_) {
      // The paths of the last block are taken: they are written before a read that may wait.
      flushPending_ = false;
      flushDue_ = true;
      return false;
    }
    if (listEnded_) {
      // The last path, when the list does not end with a delimiter.
      if (pending_.empty()) return false;
      ++line_;
      if (!options_.nulSeparated && pending_.find('\0') != std::string::npos) {
        std::fprintf(stderr,
                     "%s: path list '%s', line %zu: holds a NUL byte; a list written by "
                     "find -print0 needs -0 (--null)\n",
                     kProgram, Escaped(list_->text).c_str(), line_);
        listsRead_ = false;
        pending_.clear();
        return false;
      }
      current_ = std::move(pending_);
      pending_.clear();
      return true;
    }
    // With a progress line, a list that keeps the run waiting does not stop the line's updates:
    // the wait is cut into quarter seconds, each ending with what was found written.
    if (options_.progress && mayWait_) {
      pollfd ready = {list_->descriptor, POLLIN, 0};
      if (poll(&ready, 1, 250) == 0) {
        {
          std::lock_guard<std::mutex> lock(reportMutex_);
          report_.Idle();
        }
        flushDue_ = true;
        return false;
      }
    }
    const ssize_t got = read(list_->descriptor, block_.data(), block_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "%s: cannot read the path list '%s': %s\n", kProgram,
                   Escaped(list_->text).c_str(), DescribeError(errno).c_str());
      listsRead_ = false;
      pending_.clear();
      return false;
    }
    if (got == 0) {
      listEnded_ = true;
      continue;
    }
    pending_.append(block_.data(), static_cast<std::size_t>(got));
    // What this block completes is written before the next read, which may wait for a writer.
    if (mayWait_ && pending_.find(delimiter) != std::string::npos) flushPending_ = true;
  }
}

}  // namespace cli
