// The worker pipeline: probes the items the walk produces and hands them to the report in the
// order they were produced.
#ifndef FORMATPROBE_CLI_PIPELINE_H
#define FORMATPROBE_CLI_PIPELINE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "options.h"
#include "output.h"
#include "report.h"

namespace cli {

// The main thread produces items, and they are written in the order produced. Items move in
// groups of up to kGroup. When only one thread would probe, the main thread probes each group
// and writes it: no other thread, no lock. Otherwise workers probe the items and a printer
// writes them; a worker claims a share of what is waiting, so that threads meet at the lock
// once per group, not per file, and at most about kWindow items are held at once, so a long
// list streams.
class Pipeline {
 public:
  Pipeline(const Options& options, Report& report, bool threaded);
  ~Pipeline();

  // Queues an item; it is handed on with its group, or at the next Flush.
  void Push(Item item);

  // Called before anything that may block, such as reading more of a path list, so that no
  // item waits for the next one and what was written reaches its reader.
  void Flush();

  // Probes and writes everything pushed, and stops the threads.
  void Finish();

  // Whether the report stopped the run (-E): the producer need push nothing more.
  bool Stopped() const { return report_.Stopped(); }

 private:
  static constexpr std::size_t kWindow = 1 << 14;
  static constexpr std::size_t kGroup = 64;
  static constexpr std::size_t kClaim = 16;  // the most one worker claims at once
  static constexpr std::size_t kPrintBatch = 1024;

  void HandOn();
  void Work();
  void Print();

  const Options& options_;
  Report& report_;
  const bool threaded_;
  std::vector<Item> pending_;  // the producer's, not yet handed over
  std::mutex mutex_;
  std::condition_variable work_;   // items to probe, or the end
  std::condition_variable done_;   // the head item finished, or the end
  std::condition_variable space_;  // room in the window
  std::deque<Item> items_;         // produced, not yet printed; front is index printed_
  std::size_t produced_ = 0;
  std::size_t claimed_ = 0;
  std::size_t printed_ = 0;
  bool closed_ = false;
  bool finished_ = false;
  std::vector<std::thread> workers_;
  std::thread printer_;
};

}  // namespace cli

#endif
