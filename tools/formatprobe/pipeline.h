// The worker pipeline: probes the items the walk produces and hands them to the report in the
// order they were produced.
#ifndef FORMATPROBE_CLI_PIPELINE_H
#define FORMATPROBE_CLI_PIPELINE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "formatprobe.h"
#include "options.h"
#include "output.h"
#include "remote_run.h"
#include "report.h"

namespace cli {

// The main thread produces items, and they are written in the order produced. Items move in
// batches of up to kBatch, and a batch's files are probed in one call of the library's batch
// probe (many files in flight through io_uring where the kernel allows it). When only one
// thread would probe, the main thread probes each batch and writes it: no other thread, no
// lock. Otherwise a worker takes a whole batch (once nothing more is coming, the first part
// of one), probes it and marks it done, and a printer writes finished batches in order: the
// lock is taken once per batch by the producer, the worker and the printer, never per file,
// and the printer is woken once per batch. At most about kWindow items are held at once, so a
// long list streams in bounded memory.
//
// A batch keeps its paths in one buffer and its items' text in another, and the printer hands
// written batches back to the producer, which fills them again: once the first batches have
// grown to their size, a file takes no memory of its own, so none is taken on one thread and
// given back on another; only an error's reason and an archive's members are kept apart.
//
// A file of a walk is probed by its name from its directory's descriptor, never by its whole
// path, which is kept for its line only: the walk's directories are handed to the batches as
// Directory handles, each a descriptor of its own that the batches holding its files keep
// open, and the batch probe looks the names up from them.
class Pipeline {
 public:
  // A directory of a walk, open (a descriptor of its own) while any batch holds a file of it.
  class Directory {
   public:
    Directory(Pipeline& pipeline, int descriptor);
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    int descriptor() const { return descriptor_; }

   private:
    Pipeline& pipeline_;
    const int descriptor_;
  };

  Pipeline(const Options& options, Report& report, bool threaded);
  ~Pipeline();

  // Queues an item for `path`, which is copied, with what the walk found of it; it is handed on
  // with its batch, or at the next Flush.
  void Push(std::string_view path, Item::Action action, unsigned char fileType = 0, int error = 0);

  // The same for a file of a walk, to be probed by the last `nameLength` bytes of its path (its
  // name) from `directory` (see OpenDirectory).
  void PushAt(std::string_view path, std::size_t nameLength,
              const std::shared_ptr<const Directory>& directory, Item::Action action,
              unsigned char fileType);

  // A handle of the directory open as `descriptor`, which is duplicated; null when it cannot
  // be. Waits first, while as many directories as kHeldDirectories are held, until the batches
  // holding them are written: what the batches hold open is bounded.
  std::shared_ptr<const Directory> OpenDirectory(int descriptor);

  // Queues a URL for the remote reader. Consecutive URLs are one run of the reader, started
  // once everything pushed before it is written and ended at the next path pushed, so that the
  // order is kept and the reader's connections serve the whole run.
  void PushUrl(std::string_view url);

  // Called before anything that may block, such as reading more of a path list, so that no
  // item waits for the next one and what was written reaches its reader.
  void Flush();

  // Probes and writes everything pushed, and stops the threads.
  void Finish();

  // Whether the report stopped the run (-E), or memory ran out: the producer need push nothing
  // more.
  bool Stopped() const { return report_.Stopped() || outOfMemory_.load(); }

  // Memory ran out where no file's error line could say so (the producer's walk, the lines
  // themselves): nothing is written after it, and the run ends saying so.
  void SetOutOfMemory() { outOfMemory_.store(true); }
  bool OutOfMemory() const { return outOfMemory_.load(); }

 private:
  static constexpr std::size_t kWindow = 1 << 14;
  // The window with few workers, at least: as many batches ahead of the printer as keep every
  // worker busy, so that a walk that lists faster than its files are probed holds less.
  static constexpr std::size_t kBatchesPerWorker = 4;
  // The window under -z, at least: each item may hold kHeldMembers members of an archive.
  static constexpr std::size_t kArchiveWindow = 64;
  static constexpr std::size_t kBatch = 1024;
  // A batch handed on before it is full (at a Flush, or the end) is shared among the workers,
  // in parts of at least this many items.
  static constexpr std::size_t kSmallestShare = 16;
  // The last batches are cut (see SplitOff) in parts of at least this many items: with many
  // workers each call of the batch probe sets up a ring of its own, which costs about as
  // much as probing a hundred files or more.
  static constexpr std::size_t kSmallestPart = 256;

  // How the batch probe looks an item's file up: its name, from the start of the item's path
  // on, from a directory (AT_FDCWD: the path from the current directory).
  struct Lookup {
    int directory;
    std::uint32_t name;
  };

  struct Batch {
    std::string paths;  // the items' paths, each followed by a NUL byte, in order
    std::vector<Item> items;
    std::vector<Lookup> lookups;  // one for each item
    // The directories the lookups name, held open until the batch is written.
    std::vector<std::shared_ptr<const Directory>> directories;
    Text text;  // the items' lines and notes, in order
    bool done = false;
  };
  // The most directories held by the batches before the walk waits for some to be written,
  // beside those the walk itself holds open; less under a low limit on descriptors.
  static constexpr std::size_t kHeldDirectories = 512;
  // Written batches kept to be filled again: as many as the window holds in full batches, and
  // as many again for the parts of batches cut smaller.
  static constexpr std::size_t kSpares = 2 * kWindow / kBatch;

  // What one thread's batch probes reuse from batch to batch.
  struct Scratch {
    std::vector<int> directories;
    std::vector<const char*> names;
    std::vector<formatprobe_result> results;
    // --hash: the items read whole for their digests, and their answers.
    std::vector<bool> hashed;
    std::vector<formatprobe_result> hashedResults;
  };

  // Appends an item for `path` to `batch` (looked up as it is), and answers it.
  static Item& Append(Batch& batch, std::string_view path);
  // Moves the index'th item of `from`, with its path and lookup, to the end of `to`, which
  // must hold its directory already.
  static void MoveItem(Batch& from, std::size_t index, Batch& to);
  // Empties a batch, keeping its storage; what it held open is let go.
  static void Empty(Batch& batch);
  // An empty batch: a spare one where there is one. Called with the lock held, or on the
  // main thread when it probes alone.
  std::unique_ptr<Batch> TakeSpare();
  void HandOn(bool whole);
  void Probe(Batch& batch, Scratch& scratch);
  void ProbeOrFail(Batch& batch, Scratch& scratch);
  void Write(Batch& batch);
  void SplitOff(std::size_t number, Batch& batch);
  void Work();
  // Claims the next batch no worker has taken, probes it and marks it done; called with the
  // lock held, which it lets go while it probes.
  void ProbeNext(std::unique_lock<std::mutex>& lock, Scratch& scratch);
  void Print();
  // Hands on what is queued and waits until everything pushed is written.
  void Drain();
  void EndRemote();

  const Options& options_;
  Report& report_;
  bool threaded_;                   // false as well when no printer could be started
  std::unique_ptr<Batch> pending_;  // the producer's, not yet handed over
  Scratch scratch_;                 // the main thread's, when it probes alone
  std::mutex mutex_;
  std::condition_variable work_;   // batches to probe, or the end
  std::condition_variable done_;   // the first batch finished, or the end
  std::condition_variable space_;  // room in the window
  // Produced and not yet written, in order: the front is batch number printed_.
  std::deque<std::unique_ptr<Batch>> batches_;
  std::vector<std::unique_ptr<Batch>> spares_;  // written, emptied, to be filled again
  std::size_t produced_ = 0;                    // batches
  std::size_t claimed_ = 0;
  std::size_t printed_ = 0;
  std::size_t held_ = 0;       // items produced and not yet written and freed
  std::size_t unclaimed_ = 0;  // items in batches no worker has taken
  bool closed_ = false;
  bool finished_ = false;
  bool paused_ = false;  // the printer leaves the report to the remote reader
  bool idling_ = false;  // the printer is in the report's Idle
  std::vector<std::thread> workers_;
  std::thread printer_;
  RemoteRun remote_;
  // While the remote reader writes, the printer keeps off the report.
  std::atomic<bool> remoteRunning_{false};
  std::atomic<std::size_t> directories_{0};  // Directory handles alive
  std::atomic<bool> outOfMemory_{false};
  std::size_t heldDirectories_ = 0;  // the bound on directories_, set at the first one
};

}  // namespace cli

#endif
