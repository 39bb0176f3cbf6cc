#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace cli {

Pipeline::Pipeline(const Options& options, Report& report, bool threaded)
    : options_(options), report_(report), threaded_(threaded) {
  if (threaded_) printer_ = std::thread([this] { Print(); });
}

Pipeline::~Pipeline() { Finish(); }

void Pipeline::Push(Item item) {
  pending_.push_back(std::move(item));
  if (pending_.size() >= kGroup) HandOn();
}

void Pipeline::Flush() {
  HandOn();
  if (!threaded_) report_.Idle();
}

void Pipeline::Finish() {
  if (finished_) return;
  finished_ = true;
  HandOn();
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  work_.notify_all();
  done_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  printer_.join();
}

// The queued items: probed and written here, or handed to the workers.
void Pipeline::HandOn() {
  if (pending_.empty()) return;
  if (!threaded_) {
    for (Item& item : pending_) ProbeAndFormat(item, options_);
    report_.Write(pending_.data(), pending_.size());
    pending_.clear();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  space_.wait(lock, [&] { return produced_ - printed_ < kWindow; });
  for (Item& item : pending_) items_.push_back(std::move(item));
  produced_ += pending_.size();
  pending_.clear();
  // Threads are started as work arrives, so a run over a few files starts only a few.
  const std::size_t wanted = std::min<std::size_t>(options_.jobs, produced_ - claimed_);
  lock.unlock();
  while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
  work_.notify_all();
}

void Pipeline::Work() {
  std::vector<Item*> claim;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return claimed_ < produced_ || closed_; });
    if (claimed_ == produced_) return;
    // A fair share of what waits, so that all workers get some of a small group.
    const std::size_t waiting = produced_ - claimed_;
    const std::size_t take = std::clamp<std::size_t>(waiting / options_.jobs, 1, kClaim);
    const std::size_t first = claimed_;
    claimed_ += take;
    // Deque elements stay in place while others are added at the back or taken from the
    // front, and the printer takes only finished ones.
    claim.clear();
    for (std::size_t i = first; i < first + take; ++i) claim.push_back(&items_[i - printed_]);
    lock.unlock();
    for (Item* item : claim) ProbeAndFormat(*item, options_);
    lock.lock();
    for (Item* item : claim) item->done = true;
    if (first == printed_) done_.notify_one();
  }
}

void Pipeline::Print() {
  std::vector<Item> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool ready = done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return (!items_.empty() && items_.front().done) || (closed_ && printed_ == produced_);
    });
    if (!ready) {
      // Nothing finished for a while (a slow list, a slow disk): show what was written.
      lock.unlock();
      report_.Idle();
      lock.lock();
      continue;
    }
    while (!items_.empty() && items_.front().done && batch.size() < kPrintBatch) {
      batch.push_back(std::move(items_.front()));
      items_.pop_front();
      ++printed_;
    }
    if (batch.empty()) return;  // closed, and everything printed
    lock.unlock();
    space_.notify_one();
    report_.Write(batch.data(), batch.size());
    batch.clear();
    lock.lock();
  }
}

}  // namespace cli
