#include "remote_run.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "escape.h"
#include "output.h"
#include "remote.h"

namespace cli {

RemoteRun::RemoteRun(const Options& options, Report& report)
    : options_(options), plain_(options), report_(report) {
  plain_.archives = false;
  plain_.membersOnly = false;
  plain_.sources.clear();
}

void RemoteRun::Push(std::string_view url) {
  if (!thread_.joinable()) {
    if (options_.archives && !noted_) {
      noted_ = true;
      std::fprintf(stderr,
                   "%s: -z: archives are not opened from URLs; each URL is probed as one "
                   "object\n",
                   kProgram);
    }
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

void RemoteRun::Run() {
  formatprobe::remote::Options remote = options_.remote;
  remote.connections = static_cast<int>(std::max(options_.jobs, 1u));
  const auto next = [&](std::string& url) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty() || report_.Stopped()) {
      queue_.clear();
      ended_ = true;
      lock.unlock();
      changed_.notify_all();
      return false;
    }
    url = std::move(queue_.front());
    queue_.pop_front();
    // The producer waits only for a full queue: it need be woken only when there is room.
    const bool room = queue_.size() == kQueued - 1;
    lock.unlock();
    if (room) changed_.notify_all();
    return true;
  };
  Text text;
  const auto write = [&](formatprobe::remote::Record&& record) {
    if (report_.Stopped()) return;
    Item item;
    item.path = record.source;  // a std::string: a NUL follows it
    TakeProbeResult(item, record.result, plain_);
    if (item.status == Status::kError && !record.reason.empty()) item.reason = record.reason;
    item.httpStatus = record.http_status;
    item.probeName = record.name.c_str();
    text.Clear();
    FormatItem(item, options_, text);
    if (!record.note.empty() && !IsHidden(item)) {
      // What the answer does not say of itself: that it was probed from its first bytes alone.
      text.notes += kProgram;
      text.notes += ": ";
      AppendPlainPath(text.notes, item.path);
      text.notes += ": " + record.note + "\n";
      item.noteEnd = text.notes.size();
    }
    report_.Write(&item, 1, text);
  };
  formatprobe::remote::Probe(next, write, remote);
}

}  // namespace cli
