// What the run writes: the files' lines and notes in order, the progress line on a terminal,
// and the summary; and the exit status they make.
#ifndef FORMATPROBE_CLI_REPORT_H
#define FORMATPROBE_CLI_REPORT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "droid_run.h"
#include "options.h"
#include "output.h"
#include "survey.h"

namespace cli {

// The progress line's text: the files done, how many were not named and the rate; on a hashing
// run (--hash) also the bytes read whole and their rate; once objects at URLs were read, how
// many and the bytes they hold, as their servers give their sizes.
std::string ProgressText(std::size_t files, std::size_t unnamed, bool hashing,
                         unsigned long long bytes, double seconds, std::size_t objects = 0,
                         unsigned long long objectBytes = 0);

class Report {
 public:
  explicit Report(const Options& options);

  // Writes the lines of these files, in this order, from the text they were formatted into.
  // Under -E, the first file that could not be read is the last one written.
  void Write(const Item* items, std::size_t count, const Text& text);

  // Between files: the output written so far reaches its reader, the progress line is kept
  // up to date.
  void Idle();

  // Whether -E has stopped the run: nothing more is written, nothing more need be probed.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // The summary, the end of the progress line; answers the exit status.
  int Finish();

 private:
  void WriteSummary();
  // Writes the notes kept since the last lines were written.
  void FlushNotes();
  // Counts and writes files or members, and their members after each; answers false when -E
  // stops the run at one of them.
  bool WriteItems(const Item* items, std::size_t count, const Text& text);
  // Counts one file or member; answers false when -E stops the run at it.
  bool Count(const Item& item);
  // Writes lines to standard output, taking the progress line away first where they would
  // show on its terminal.
  void WriteLines(const char* lines, std::size_t size);
  // Takes the progress line away before text goes to its terminal, for this Write.
  void ClearForText();
  void ClearProgress();
  // Draws the progress line when it is due, or at once when `now` is true.
  void ShowProgress(bool now);

  const Options& options_;
  const bool stdoutIsTerminal_;
  // Standard output and standard error are one file (as with `> log 2>&1`): each note is
  // written right after its file's line, not after the buffered lines.
  const bool sharedOutput_;
  const bool progress_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool progressShown_ = false;
  std::atomic<bool> stopped_{false};
  std::size_t files_ = 0;
  std::size_t counts_[kStatusCount] = {};  // by Status
  // For the summary: how many files had each answer, and their bytes.
  struct Tally {
    std::size_t count = 0;
    unsigned long long size = 0;
  };
  std::map<std::string, Tally, std::less<>> labels_;
  unsigned long long size_ = 0;          // the bytes of all files
  std::size_t objects_ = 0;              // objects at URLs (loose ones, not their members)
  unsigned long long objectBytes_ = 0;   // their sizes
  bool cleared_ = false;                 // the progress line was taken away during this Write
  std::unique_ptr<SurveyTally> survey_;  // --report: the page's counts, as items are written
  std::unique_ptr<DroidWriter> droid_;   // --droid: the rows, made as the items are written
  std::string droidRows_;
  std::string notes_;  // the notes of the files being written, until their lines are
};

}  // namespace cli

#endif
