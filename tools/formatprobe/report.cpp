#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "escape.h"

namespace cli {

namespace {

bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string Files(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

Report::Report(const Options& options)
    : options_(options),
      stdoutIsTerminal_(isatty(STDOUT_FILENO) == 1),
      sharedOutput_(SameFile(STDOUT_FILENO, STDERR_FILENO)),
      progress_(options.progress && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastProgress_(start_) {}

void Report::Write(const Item* items, std::size_t count) {
  if (Stopped()) return;
  out_.clear();
  notes_.clear();
  // The progress line is taken away only when text goes to its terminal: notes, or lines when
  // standard output is a terminal too; then it is drawn again at once.
  bool cleared = false;
  const auto clear = [&] {
    if (progressShown_) {
      ClearProgress();
      cleared = true;
    }
  };
  for (const Item* item = items; item != items + count; ++item) {
    ++files_;
    ++counts_[static_cast<int>(item->status)];
    if (options_.summary) ++labels_[SummaryLabel(*item)];
    out_ += item->line;
    if (!item->note.empty()) {
      if (sharedOutput_ || stdoutIsTerminal_) {
        clear();
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        std::fflush(stdout);
        out_.clear();
        std::fwrite(item->note.data(), 1, item->note.size(), stderr);
      } else {
        notes_ += item->note;
      }
    }
    if (options_.stopOnError && item->status == Status::kError) {
      stopped_.store(true, std::memory_order_relaxed);
      break;
    }
  }
  if (stdoutIsTerminal_ && !out_.empty()) clear();
  std::fwrite(out_.data(), 1, out_.size(), stdout);
  if (!notes_.empty()) {
    clear();
    std::fwrite(notes_.data(), 1, notes_.size(), stderr);
  }
  ShowProgress(cleared);
}

void Report::Idle() {
  std::fflush(stdout);
  ShowProgress(false);
}

int Report::Finish() {
  ClearProgress();
  if (options_.summary) WriteSummary();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kProgram,
                 DescribeError(errno).c_str());
    return kExitUsage;
  }
  if (counts_[static_cast<int>(Status::kError)] > 0) return kExitUnreadable;
  if (counts_[static_cast<int>(Status::kUnknown)] + counts_[static_cast<int>(Status::kEmpty)] > 0) {
    return kExitUnnamed;
  }
  return kExitNamed;
}

void Report::WriteSummary() {
  std::vector<std::pair<std::string, std::size_t>> rows(labels_.begin(), labels_.end());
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
    out += "}, \"files\": " + std::to_string(files_) + "}\n";
  } else {
    const std::size_t width = std::to_string(rows.empty() ? 0 : rows.front().second).size();
    for (const auto& row : rows) {
      const std::string count = std::to_string(row.second);
      out += std::string(width - count.size(), ' ') + count + ' ' + row.first + '\n';
    }
    out += Files(files_) + '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void Report::ClearProgress() {
  if (!progressShown_) return;
  std::fputs("\r\033[K", stderr);
  progressShown_ = false;
}

// Four times a second, once the run has lasted half a second; the line is drawn over itself,
// so that it stays on the terminal between draws.
void Report::ShowProgress(bool now) {
  if (!progress_) return;
  const auto time = std::chrono::steady_clock::now();
  if (time - start_ < std::chrono::milliseconds(500)) return;
  if (!now && progressShown_ && time - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = time;
  if (stdoutIsTerminal_) std::fflush(stdout);
  const double seconds = std::chrono::duration<double>(time - start_).count();
  const std::size_t unnamed = files_ - counts_[static_cast<int>(Status::kNamed)];
  std::fprintf(stderr, "\r%s: %s, %zu not named, %.0f files/s\033[K", kProgram,
               Files(files_).c_str(), unnamed,
               seconds > 0 ? static_cast<double>(files_) / seconds : 0.0);
  progressShown_ = true;
}

}  // namespace cli
