// What the run writes: the files' lines and notes in order, the progress line on a terminal,
// and the summary; and the exit status they make.
#ifndef FORMATPROBE_CLI_REPORT_H
#define FORMATPROBE_CLI_REPORT_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "options.h"
#include "output.h"

namespace cli {

class Report {
 public:
  explicit Report(const Options& options);

  // Writes the lines of these files, in this order.
  void Write(const Item* items, std::size_t count);

  // Between files: the output written so far reaches its reader, the progress line is kept
  // up to date.
  void Idle();

  // The summary, the end of the progress line; answers the exit status.
  int Finish();

 private:
  void WriteSummary();
  void ClearProgress();
  void ShowProgress(bool final);

  const Options& options_;
  const bool stdoutIsTerminal_;
  const bool progress_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool progressShown_ = false;
  std::size_t files_ = 0;
  std::size_t unnamed_ = 0;
  std::map<std::string, std::size_t> counts_;
  std::string out_;    // the lines of the files being written
  std::string notes_;  // their notes
};

}  // namespace cli

#endif
