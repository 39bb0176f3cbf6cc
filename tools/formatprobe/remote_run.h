// A run of URLs among the paths: handed to the remote reader as one stream, so that its
// connections are kept for the whole run, and written in input order by the reader's thread
// while the pipeline, drained before the run, writes nothing.
#ifndef FORMATPROBE_CLI_REMOTE_RUN_H
#define FORMATPROBE_CLI_REMOTE_RUN_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "options.h"
#include "report.h"

namespace cli {

class RemoteRun {
 public:
  RemoteRun(const Options& options, Report& report);
  ~RemoteRun() { End(); }
  RemoteRun(const RemoteRun&) = delete;
  RemoteRun& operator=(const RemoteRun&) = delete;

  // Queues a URL, starting the run at the first; waits while kQueued are queued already.
  void Push(std::string_view url);
  // Ends the run: every queued URL is probed and written when it answers.
  void End();
  bool Running() const { return thread_.joinable(); }

 private:
  // URLs queued ahead of the reader; its own window bounds what it holds beyond them.
  static constexpr std::size_t kQueued = 1024;
  void Run();

  const Options& options_;
  Options plain_;  // the options, less -z: a URL is probed as one object
  Report& report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool ended_ = false;  // the reader stopped taking URLs (-E)
  bool noted_ = false;  // the note that -z opens no archive from a URL was written
  std::thread thread_;
};

}  // namespace cli

#endif
