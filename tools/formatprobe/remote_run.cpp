#include "remote_run.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "escape.h"
#include "formatprobe_scan.h"
#include "output.h"

namespace cli {

RemoteRun::RemoteRun(const Options& options, Report& report) : options_(options), report_(report) {}

void RemoteRun::Push(std::string_view url) {
  if (!thread_.joinable()) {
    closed_ = false;
    ended_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() < kQueued || ended_; });
  if (ended_) return;
  queue_.emplace_back(url);
  // The reader waits only for an empty queue: it need be woken only for the first URL.
  const bool first = queue_.size() == 1;
  lock.unlock();
  if (first) changed_.notify_all();
}

void RemoteRun::End() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int RemoteRun::Feed(void* context, const char** path) {
  RemoteRun& run = *static_cast<RemoteRun*>(context);
  std::unique_lock<std::mutex> lock(run.mutex_);
  // Nothing queued yet: what the scan holds is written first, then the feed waits.
  if (run.queue_.empty() && !run.closed_ && !run.flushed_ && !run.report_.Stopped()) {
    run.flushed_ = true;
    return FORMATPROBE_SCAN_FEED_FLUSH;
  }
  run.changed_.wait(lock, [&] { return !run.queue_.empty() || run.closed_; });
  if (run.queue_.empty() || run.report_.Stopped()) {
    run.queue_.clear();
    run.ended_ = true;
    lock.unlock();
    run.changed_.notify_all();
    return FORMATPROBE_SCAN_FEED_END;
  }
  run.flushed_ = false;
  run.current_ = std::move(run.queue_.front());
  run.queue_.pop_front();
  // The producer waits only for a full queue: it need be woken only when there is room.
  const bool room = run.queue_.size() == kQueued - 1;
  lock.unlock();
  if (room) run.changed_.notify_all();
  *path = run.current_.c_str();
  return FORMATPROBE_SCAN_FEED_PATH;
}

void RemoteRun::Run() {
  // The URLs through the scan library, fed as they are queued: as many connections as jobs, and
  // with -z an object that begins as an archive a stream reads is read on, its members after it.
  const formatprobe_scan_options scanOptions = ScanOptionsOf(options_);
  formatprobe_scan* scan = formatprobe_scan_open_feed(&RemoteRun::Feed, this, &scanOptions);
  if (scan == nullptr) {
    std::fprintf(stderr, "%s: out of memory: the URLs are not read\n", kProgram);
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    ended_ = true;
    changed_.notify_all();
    return;
  }
  constexpr std::size_t kRecords = 256;
  std::vector<formatprobe_scan_record> records(kRecords);
  std::vector<Item> items;
  Text text;
  for (std::size_t count; (count = formatprobe_scan_next(scan, records.data(), kRecords)) > 0;) {
    if (report_.Stopped()) {
      formatprobe_scan_cancel(scan);
      continue;
    }
    items.clear();
    items.resize(count);
    text.Clear();
    for (std::size_t i = 0; i < count; ++i) {
      const formatprobe_scan_record& record = records[i];
      Item& item = items[i];
      item.path = record.path != nullptr ? record.path : "";  // a NUL follows it
      TakeRecord(item, record);
      // --members-only: an archive's line gives way to its members.
      if (options_.membersOnly && record.depth == 0 && record.container != nullptr &&
          item.status != Status::kError) {
        item.archived->hidden = true;
      }
      FormatItem(item, options_, text);
      if (record.depth == 0 && record.note != nullptr && !IsHidden(item)) {
        // What the answer does not say of itself: that it was probed from its first bytes alone.
        text.notes += kProgram;
        text.notes += ": ";
        AppendPlainPath(text.notes, item.path);
        text.notes += ": ";
        text.notes += record.note;
        text.notes += '\n';
        item.noteEnd = text.notes.size();
      }
    }
    report_.Write(items.data(), items.size(), text);
  }
  formatprobe_scan_close(scan);
}

}  // namespace cli
