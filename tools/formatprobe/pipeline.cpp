#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace cli {

Pipeline::Pipeline(const Options& options, Report& report, bool threaded)
    : options_(options), report_(report), threaded_(threaded) {
  pending_.reserve(kBatch);
  if (threaded_) printer_ = std::thread([this] { Print(); });
}

Pipeline::~Pipeline() { Finish(); }

void Pipeline::Push(Item item) {
  pending_.push_back(std::move(item));
  if (pending_.size() >= kBatch) HandOn(true);
}

void Pipeline::Flush() {
  HandOn(false);
  if (!threaded_) report_.Idle();
}

void Pipeline::Finish() {
  if (finished_) return;
  finished_ = true;
  HandOn(false);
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

// The files of kProbe items in one call of the batch probe, the other items one by one; then
// every item's line. The text depends on the item and the options only, whoever probes it.
void Pipeline::Probe(std::vector<Item>& items, Scratch& scratch) {
  scratch.paths.clear();
  scratch.probed.clear();
  for (Item& item : items) {
    if (item.action == Item::kProbe) {
      scratch.paths.push_back(item.path.c_str());
      scratch.probed.push_back(&item);
    } else {
      ProbeAndFormat(item, options_);
    }
  }
  scratch.results.resize(scratch.paths.size());
  // With many workers, every file through the ring, clear of the descriptor table they share.
  const unsigned flags =
      options_.jobs >= FORMATPROBE_MANY_THREADS ? FORMATPROBE_BATCH_MANY_THREADS : 0;
  formatprobe_identify_paths(scratch.paths.data(), scratch.paths.size(), scratch.results.data(),
                             flags);
  for (std::size_t i = 0; i < scratch.probed.size(); ++i) {
    TakeProbeResult(*scratch.probed[i], scratch.results[i], options_);
    FormatItem(*scratch.probed[i], options_);
  }
}

// The queued items: probed and written here, or handed to the workers as one batch (`whole`)
// or, when the producer is about to wait or is done and no batch waits for a worker, shared
// among them.
void Pipeline::HandOn(bool whole) {
  if (pending_.empty()) return;
  if (!threaded_) {
    if (!report_.Stopped()) Probe(pending_, scratch_);
    report_.Write(pending_.data(), pending_.size());
    pending_.clear();
    return;
  }
  const std::size_t count = pending_.size();
  const std::size_t jobs = std::max<std::size_t>(options_.jobs, 1);
  // A part of a batch is worth its own call only for a worker that would wait otherwise.
  if (!whole) {
    std::lock_guard<std::mutex> lock(mutex_);
    whole = claimed_ < produced_;
  }
  // Under -z any file may be an archive, whose members keep a worker long: each file is a batch
  // of its own, so that archives spread over the workers.
  const std::size_t share = options_.archives ? 1
                            : whole           ? count
                                              : std::max(kSmallestShare, (count + jobs - 1) / jobs);
  std::vector<std::unique_ptr<Batch>> made;
  for (std::size_t first = 0; first < count; first += share) {
    const std::size_t last = std::min(count, first + share);
    auto batch = std::make_unique<Batch>();
    if (first == 0 && last == count) {
      batch->items.swap(pending_);
    } else {
      batch->items.assign(std::make_move_iterator(pending_.begin() + first),
                          std::make_move_iterator(pending_.begin() + last));
    }
    made.push_back(std::move(batch));
  }
  pending_.clear();
  pending_.reserve(kBatch);
  std::unique_lock<std::mutex> lock(mutex_);
  space_.wait(lock, [&] { return held_ == 0 || held_ + count <= kWindow; });
  for (std::unique_ptr<Batch>& batch : made) batches_.push_back(std::move(batch));
  produced_ += made.size();
  held_ += count;
  // Threads are started as work arrives, so a run over a few files starts only a few.
  const std::size_t wanted = std::min(jobs, produced_);
  lock.unlock();
  while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
  if (made.size() == 1) {
    work_.notify_one();
  } else {
    work_.notify_all();
  }
}

void Pipeline::Work() {
  Scratch scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return claimed_ < produced_ || closed_; });
    if (claimed_ == produced_) return;
    const std::size_t number = claimed_++;
    // Deque elements are pointers: a batch stays where it is while others are added at the
    // back or taken from the front, and the printer takes only finished ones.
    Batch& batch = *batches_[number - printed_];
    lock.unlock();
    if (!report_.Stopped()) Probe(batch.items, scratch);
    lock.lock();
    batch.done = true;
    // The printer writes from the front; a batch behind an unfinished one need not wake it.
    if (number == printed_) done_.notify_one();
  }
}

void Pipeline::Print() {
  std::vector<std::unique_ptr<Batch>> ready;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool woken = done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return (!batches_.empty() && batches_.front()->done) || (closed_ && batches_.empty());
    });
    if (!woken) {
      // Nothing finished for a while (a slow list, a slow disk): show what was written.
      lock.unlock();
      report_.Idle();
      lock.lock();
      continue;
    }
    if (batches_.empty()) return;  // closed, and everything written
    std::size_t items = 0;
    while (!batches_.empty() && batches_.front()->done) {
      items += batches_.front()->items.size();
      ready.push_back(std::move(batches_.front()));
      batches_.pop_front();
      ++printed_;
    }
    lock.unlock();
    for (const std::unique_ptr<Batch>& batch : ready)
      report_.Write(batch->items.data(), batch->items.size());
    ready.clear();
    lock.lock();
    // The window counts the items until they are gone, written ones included.
    held_ -= items;
    space_.notify_one();
  }
}

}  // namespace cli
