#include "pipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "hashing.h"
#include "start_thread.h"

namespace cli {

Pipeline::Directory::Directory(Pipeline& pipeline, int descriptor)
    : pipeline_(pipeline), descriptor_(descriptor) {
  pipeline_.directories_.fetch_add(1, std::memory_order_relaxed);
}

Pipeline::Directory::~Directory() {
  close(descriptor_);
  pipeline_.directories_.fetch_sub(1, std::memory_order_relaxed);
}

Pipeline::Pipeline(const Options& options, Report& report, bool threaded)
    : options_(options),
      report_(report),
      threaded_(threaded),
      pending_(std::make_unique<Batch>()),
      remote_(options, report) {
  // Without a thread for the printer (the system would not start one), the main thread probes
  // and writes alone.
  if (threaded_ && !formatprobe::TryStartThread(printer_, [this] { Print(); })) threaded_ = false;
}

Pipeline::~Pipeline() { Finish(); }

Item& Pipeline::Append(Batch& batch, std::string_view path) {
  const char* const before = batch.paths.data();
  batch.paths.append(path);
  batch.paths += '\0';
  const char* data = batch.paths.data();
  if (data != before) {
    // The buffer moved: the paths before this one are where they were in it.
    for (Item& earlier : batch.items) {
      earlier.path = std::string_view(data, earlier.path.size());
      data += earlier.path.size() + 1;
    }
  } else {
    data += batch.paths.size() - path.size() - 1;
  }
  Item& item = batch.items.emplace_back();
  item.path = std::string_view(data, path.size());
  batch.lookups.push_back(Lookup{AT_FDCWD, 0});
  return item;
}

void Pipeline::MoveItem(Batch& from, std::size_t index, Batch& to) {
  Item& item = from.items[index];
  Item& moved = Append(to, item.path);
  const std::string_view path = moved.path;
  moved = std::move(item);
  moved.path = path;
  to.lookups.back() = from.lookups[index];
}

void Pipeline::Empty(Batch& batch) {
  batch.items.clear();
  batch.lookups.clear();
  batch.paths.clear();
  batch.text.Clear();
  batch.directories.clear();
}

std::shared_ptr<const Pipeline::Directory> Pipeline::OpenDirectory(int descriptor) {
  if (heldDirectories_ == 0) {
    // A quarter of the descriptors the process may open (known once the walk has raised its
    // limit), so that a low limit leaves room for the walk and the files being probed.
    rlimit limit;
    heldDirectories_ = kHeldDirectories;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      heldDirectories_ = std::clamp<std::size_t>(limit.rlim_cur / 4, 8, kHeldDirectories);
    }
  }
  if (directories_.load(std::memory_order_relaxed) >= heldDirectories_) {
    HandOn(false);
    if (threaded_) {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock, [&] {
        return directories_.load(std::memory_order_relaxed) < heldDirectories_ || held_ == 0;
      });
    }
  }
  const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return std::make_shared<const Directory>(*this, copy);
}

std::unique_ptr<Pipeline::Batch> Pipeline::TakeSpare() {
  if (spares_.empty()) return std::make_unique<Batch>();
  std::unique_ptr<Batch> batch = std::move(spares_.back());
  spares_.pop_back();
  return batch;
}

void Pipeline::Push(std::string_view path, Item::Action action, unsigned char fileType, int error) {
  EndRemote();
  Item& item = Append(*pending_, path);
  item.action = action;
  item.fileType = fileType;
  item.error = error;
  if (pending_->items.size() >= kBatch) HandOn(true);
}

void Pipeline::PushAt(std::string_view path, std::size_t nameLength,
                      const std::shared_ptr<const Directory>& directory, Item::Action action,
                      unsigned char fileType) {
  EndRemote();
  Batch& batch = *pending_;
  if (batch.directories.empty() || batch.directories.back() != directory)
    batch.directories.push_back(directory);
  Item& item = Append(batch, path);
  item.action = action;
  item.fileType = fileType;
  batch.lookups.back() =
      Lookup{directory->descriptor(), static_cast<std::uint32_t>(path.size() - nameLength)};
  if (batch.items.size() >= kBatch) HandOn(true);
}

void Pipeline::PushUrl(std::string_view url) {
  if (!remoteRunning_.load(std::memory_order_relaxed)) {
    Drain();
    remoteRunning_.store(true);
  }
  remote_.Push(url);
}

void Pipeline::EndRemote() {
  if (!remoteRunning_.load(std::memory_order_relaxed)) return;
  remote_.End();
  remoteRunning_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  paused_ = false;
}

void Pipeline::Drain() {
  HandOn(false);
  if (!threaded_) return;
  std::unique_lock<std::mutex> lock(mutex_);
  space_.wait(lock, [&] { return held_ == 0 && !idling_; });
  paused_ = true;
}

void Pipeline::Flush() {
  // During a remote run, the reader's thread writes and keeps the report up to date.
  if (remoteRunning_.load(std::memory_order_relaxed)) return;
  HandOn(false);
  if (!threaded_) report_.Idle();
}

void Pipeline::Finish() {
  if (finished_) return;
  finished_ = true;
  EndRemote();
  try {
    HandOn(false);
  } catch (const std::bad_alloc&) {
    // What was not handed on is dropped: the run ends saying memory ran out.
    outOfMemory_.store(true);
    Empty(*pending_);
  }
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
void Pipeline::Probe(Batch& batch, Scratch& scratch) {
  scratch.directories.clear();
  scratch.names.clear();
  scratch.hashed.assign(options_.hashes != 0 ? batch.items.size() : 0, false);
  scratch.hashedResults.resize(scratch.hashed.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    if (batch.items[i].action != Item::kProbe) continue;
    const Lookup& lookup = batch.lookups[i];
    // --hash: a regular file is read whole, its digests and answer from the same reads.
    if (options_.hashes != 0 &&
        ProbeAndHashAt(lookup.directory, batch.items[i].path.data() + lookup.name, options_.hashes,
                       scratch.hashedResults[i], batch.items[i])) {
      scratch.hashed[i] = true;
      continue;
    }
    scratch.directories.push_back(lookup.directory);
    scratch.names.push_back(batch.items[i].path.data() + lookup.name);
  }
  scratch.results.resize(scratch.names.size());
  // With many workers, every file through the ring, clear of the descriptor table they share.
  // So too the files of a walk, whatever the jobs: looked up by their names from a directory
  // already open, 64 at a time in one system call, they cost less through the ring than one
  // after another even when cached (a 50,000-file tree, warm: 8% less time with one job, 12%
  // with four).
  const unsigned flags = options_.jobs >= FORMATPROBE_MANY_THREADS || !batch.directories.empty()
                             ? FORMATPROBE_BATCH_MANY_THREADS
                             : 0;
  formatprobe_identify_paths_at(scratch.directories.data(), scratch.names.data(),
                                scratch.names.size(), scratch.results.data(), flags);
  // The text in the items' order: the others are probed one by one among them.
  std::size_t next = 0;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    Item& item = batch.items[i];
    if (item.action == Item::kProbe) {
      const bool hashed = !scratch.hashed.empty() && scratch.hashed[i];
      const formatprobe_result& result =
          hashed ? scratch.hashedResults[i] : scratch.results[next++];
      if (!hashed && result.status == FORMATPROBE_UNREADABLE && result.error == EAGAIN) {
        // A FIFO or device named in a path list, which had nothing to read yet when the batch
        // probe opened it without waiting: read as a stream, as one named on the command line.
        item.action = Item::kStream;
        ProbeAndFormat(item, options_, batch.text);
        continue;
      }
      TakeProbeResult(item, result, options_);
      FormatItem(item, options_, batch.text);
    } else {
      ProbeAndFormat(item, options_, batch.text);
    }
  }
}

// Probe, and when memory runs out on the way, every item of the batch an error line saying so:
// the text of those written so far is dropped, as each item's line must follow the one before.
// The scratch a failed probe leaves is let go first, so that the lines find room.
void Pipeline::ProbeOrFail(Batch& batch, Scratch& scratch) {
  try {
    Probe(batch, scratch);
    return;
  } catch (const std::bad_alloc&) {
  }
  scratch = Scratch();
  batch.text.Clear();
  batch.text.lines.shrink_to_fit();
  batch.text.notes.shrink_to_fit();
  try {
    for (Item& item : batch.items) {
      item.archived.reset();
      item.status = Status::kError;
      item.name = nullptr;
      item.mimeType = nullptr;
      item.row = -1;
      item.reason = "out of memory, not probed";
      FormatItem(item, options_, batch.text);
    }
  } catch (const std::bad_alloc&) {
    // Not even the error lines fit: the run ends here, saying so (OutOfMemory), and nothing
    // more is written.
    outOfMemory_.store(true);
  }
}

// Writes a finished batch, unless memory ran out before it; running out while writing ends the
// run the same way.
void Pipeline::Write(Batch& batch) {
  if (outOfMemory_.load()) return;
  try {
    report_.Write(batch.items.data(), batch.items.size(), batch.text);
  } catch (const std::bad_alloc&) {
    outOfMemory_.store(true);
  }
}

// The queued items: probed and written here, or handed to the workers as one batch (`whole`)
// or, when the producer is about to wait or is done and no batch waits for a worker, shared
// among them.
void Pipeline::HandOn(bool whole) {
  if (pending_->items.empty()) return;
  if (!threaded_) {
    if (!Stopped()) ProbeOrFail(*pending_, scratch_);
    Write(*pending_);
    Empty(*pending_);
    return;
  }
  const std::size_t count = pending_->items.size();
  const std::size_t jobs = std::max<std::size_t>(options_.jobs, 1);
  std::unique_lock<std::mutex> lock(mutex_);
  // A part of a batch is worth its own call only for a worker that would wait otherwise.
  if (!whole) whole = claimed_ < produced_;
  // Under -z any file may be an archive, whose members keep a worker long: each file is a batch
  // of its own, so that archives spread over the workers. Shared, the parts are of one size.
  const std::size_t made = options_.archives ? count
                           : whole           ? 1
                                   : std::clamp<std::size_t>(count / kSmallestShare, 1, jobs);
  // Under -z an item may hold an archive's members read ahead and the scan of the rest: fewer
  // are held, so that slow archives ahead of the printer cannot fill the memory.
  const std::size_t window = options_.archives
                                 ? std::max<std::size_t>(kArchiveWindow, 8 * jobs)
                                 : std::min(kWindow, kBatchesPerWorker * kBatch * jobs);
  space_.wait(lock, [&] { return held_ == 0 || held_ + count <= window; });
  if (made == 1) {
    batches_.push_back(std::move(pending_));
  } else {
    for (std::size_t k = 0; k < made; ++k) {
      std::unique_ptr<Batch> part = TakeSpare();
      part->directories = pending_->directories;
      for (std::size_t i = count * k / made; i < count * (k + 1) / made; ++i) {
        MoveItem(*pending_, i, *part);
      }
      batches_.push_back(std::move(part));
    }
    Empty(*pending_);
    spares_.push_back(std::move(pending_));
  }
  pending_ = TakeSpare();
  produced_ += made;
  held_ += count;
  unclaimed_ += count;
  // Threads are started as work arrives, so a run over a few files starts only a few.
  const std::size_t wanted = std::min(jobs, produced_);
  lock.unlock();
  while (workers_.size() < wanted) {
    if (!formatprobe::TryStartThread(workers_, [this] { Work(); })) break;
  }
  if (workers_.empty()) {
    // Not one worker could be started: the producer probes what it handed on, and the printer
    // writes it as it would a worker's.
    lock.lock();
    while (claimed_ < produced_) ProbeNext(lock, scratch_);
    return;
  }
  if (made == 1) {
    work_.notify_one();
  } else {
    work_.notify_all();
  }
}

// Once nothing more is coming, a worker takes a part of what is left in proportion to the
// workers, and leaves the rest of its batch as a batch of its own right after it, for the next
// worker: the last batches are cut finer and finer, so that the workers finish together.
void Pipeline::SplitOff(std::size_t number, Batch& batch) {
  const std::size_t jobs = std::max<std::size_t>(options_.jobs, 1);
  const std::size_t count = batch.items.size();
  const std::size_t left = unclaimed_ + count;
  const std::size_t part = std::max(kSmallestPart, (left + 2 * jobs - 1) / (2 * jobs));
  if (part + kSmallestPart > count) return;
  std::unique_ptr<Batch> rest = TakeSpare();
  rest->directories = batch.directories;
  for (std::size_t i = part; i < count; ++i) MoveItem(batch, i, *rest);
  batch.items.erase(batch.items.begin() + static_cast<std::ptrdiff_t>(part), batch.items.end());
  batch.lookups.resize(part);
  // Every batch after this one is still to be claimed: none is known by its number yet.
  batches_.insert(batches_.begin() + static_cast<std::ptrdiff_t>(number - printed_ + 1),
                  std::move(rest));
  ++produced_;
  unclaimed_ += count - part;
  work_.notify_one();
}

void Pipeline::Work() {
  Scratch scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return claimed_ < produced_ || closed_; });
    if (claimed_ == produced_) return;
    ProbeNext(lock, scratch);
  }
}

void Pipeline::ProbeNext(std::unique_lock<std::mutex>& lock, Scratch& scratch) {
  const std::size_t number = claimed_++;
  // Deque elements are pointers: a batch stays where it is while others are added behind it
  // or taken from the front, and the printer takes only finished ones.
  Batch& batch = *batches_[number - printed_];
  unclaimed_ -= batch.items.size();
  if (closed_) {
    // Short of memory, the batch is probed whole.
    try {
      SplitOff(number, batch);
    } catch (const std::bad_alloc&) {
    }
  }
  lock.unlock();
  if (!Stopped()) ProbeOrFail(batch, scratch);
  lock.lock();
  batch.done = true;
  // The printer writes from the front; a batch behind an unfinished one need not wake it.
  if (number == printed_) done_.notify_one();
}

void Pipeline::Print() {
  std::vector<std::unique_ptr<Batch>> ready;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool woken = done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return (!batches_.empty() && batches_.front()->done) || (closed_ && batches_.empty());
    });
    if (!woken) {
      if (paused_) continue;
      // Nothing finished for a while (a slow list, a slow disk): show what was written.
      idling_ = true;
      lock.unlock();
      report_.Idle();
      lock.lock();
      idling_ = false;
      space_.notify_one();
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
    for (const std::unique_ptr<Batch>& batch : ready) {
      Write(*batch);
      // Emptied here, where it was written, and kept for the producer to fill again.
      Empty(*batch);
      batch->done = false;
    }
    lock.lock();
    for (std::unique_ptr<Batch>& batch : ready) {
      if (spares_.size() < kSpares) spares_.push_back(std::move(batch));
    }
    ready.clear();
    // The window counts the items until they are gone, written ones included.
    held_ -= items;
    space_.notify_one();
  }
}

}  // namespace cli
