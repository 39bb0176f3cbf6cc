// A run of URLs among the paths: fed to one scan of the scan library as they come, so that its
// connections are kept for the whole run, and written in input order by the run's thread while
// the pipeline, drained before the run, writes nothing.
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
  // The scan's feed: the next URL queued, waiting for one once the scan has written what it
  // held.
  static int Feed(void* context, const char** path);

  const Options& options_;
  Report& report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool ended_ = false;    // the reader stopped taking URLs (-E)
  bool flushed_ = false;  // the feed said it had nothing at hand, and was asked again since
  std::string current_;   // the URL the feed handed out last
  std::thread thread_;
};

}  // namespace cli

#endif
