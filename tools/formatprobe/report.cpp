#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "escape.h"

namespace cli {

Report::Report(const Options& options)
    : options_(options),
      stdoutIsTerminal_(isatty(STDOUT_FILENO) == 1),
      progress_(options.progress && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastProgress_(start_) {}

void Report::Write(const Item* items, std::size_t count) {
  out_.clear();
  notes_.clear();
  for (const Item* item = items; item != items + count; ++item) {
    ++files_;
    if (!item->named) ++unnamed_;
    if (options_.summary) ++counts_[item->named ? item->answer : std::string("unknown")];
    out_ += item->line;
    notes_ += item->note;
  }
  ClearProgress();
  std::fwrite(out_.data(), 1, out_.size(), stdout);
  if (!notes_.empty()) {
    if (stdoutIsTerminal_) std::fflush(stdout);
    std::fwrite(notes_.data(), 1, notes_.size(), stderr);
  }
  ShowProgress(false);
}

void Report::Idle() {
  std::fflush(stdout);
  ShowProgress(false);
}

int Report::Finish() {
  ShowProgress(true);
  ClearProgress();
  if (options_.summary) WriteSummary();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram,
                 DescribeError(errno).c_str());
    return 2;
  }
  return unnamed_ == 0 ? 0 : 1;
}

void Report::WriteSummary() {
  std::vector<std::pair<std::string, std::size_t>> rows(counts_.begin(), counts_.end());
  // Most frequent first; equal counts by name (the map gave them in that order already).
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  if (options_.json) {
    out += "{\"summary\": {";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ", ";
      AppendJsonString(out, rows[i].first);
      out += ": " + std::to_string(rows[i].second);
    }
    out += "}}\n";
  } else {
    const std::size_t width = rows.empty() ? 0 : std::to_string(rows.front().second).size();
    for (const auto& row : rows) {
      const std::string count = std::to_string(row.second);
      out += std::string(width - count.size(), ' ') + count + ' ' + row.first + '\n';
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void Report::ClearProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", stderr);
  progressShown_ = false;
}

// At most four times a second, and only once the run has lasted half a second.
void Report::ShowProgress(bool final) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!final && (now - start_ < std::chrono::milliseconds(500) ||
                 now - lastProgress_ < std::chrono::milliseconds(250))) {
    return;
  }
  if (final && !progressShown_) return;
  lastProgress_ = now;
  if (stdoutIsTerminal_) std::fflush(stdout);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::fprintf(stderr, "\r%s: %zu files, %zu not named, %.0f files/s\033[K", kProgram, files_,
               unnamed_, seconds > 0 ? static_cast<double>(files_) / seconds : 0.0);
  progressShown_ = true;
}

}  // namespace cli
