#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "csv.h"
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
      lastProgress_(start_) {
  if (options.csv) {
    std::fputs(kCsvHeader, stdout);
    std::fputs("\r\n", stdout);
  }
}

void Report::Write(const Item* items, std::size_t count) {
  if (Stopped()) return;
  out_.clear();
  notes_.clear();
  // The progress line is taken away only when text goes to its terminal: notes, or lines when
  // standard output is a terminal too; then it is drawn again at once.
  bool cleared = false;
  const std::function<void()> clear = [&] {
    if (progressShown_) {
      ClearProgress();
      cleared = true;
    }
  };
  for (const Item* item = items; item != items + count; ++item) {
    bool going = IsHidden(*item) || Take(*item, clear);
    if (item->archived) {
      const std::vector<Item>& members = item->archived->members;
      for (auto member = members.begin(); going && member != members.end(); ++member) {
        going = Take(*member, clear);
      }
    }
    if (!going) break;
  }
  if (stdoutIsTerminal_ && !out_.empty()) clear();
  std::fwrite(out_.data(), 1, out_.size(), stdout);
  if (!notes_.empty()) {
    clear();
    std::fwrite(notes_.data(), 1, notes_.size(), stderr);
  }
  ShowProgress(cleared);
}

bool Report::Take(const Item& item, const std::function<void()>& clear) {
  ++files_;
  ++counts_[static_cast<int>(item.status)];
  const unsigned long long size = item.size > 0 ? static_cast<unsigned long long>(item.size) : 0;
  size_ += size;
  if (options_.summary) {
    Tally& tally = labels_[SummaryLabel(item)];
    ++tally.count;
    tally.size += size;
  }
  out_ += item.line;
  if (!item.note.empty()) {
    if (sharedOutput_ || stdoutIsTerminal_) {
      clear();
      std::fwrite(out_.data(), 1, out_.size(), stdout);
      std::fflush(stdout);
      out_.clear();
      std::fwrite(item.note.data(), 1, item.note.size(), stderr);
    } else {
      notes_ += item.note;
    }
  }
  if (options_.stopOnError && item.status == Status::kError) {
    stopped_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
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

// The summary: per answer, the files, their share of all files and their bytes, most frequent
// first (equal counts by answer), and the totals; in JSON one object without a `path`.
void Report::WriteSummary() {
  std::vector<std::pair<std::string, Tally>> rows(labels_.begin(), labels_.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  const auto share = [&](std::size_t count, int decimals) {
    char text[32];
    if (files_ == 0) return std::string("-");
    const double part = static_cast<double>(count) / static_cast<double>(files_);
    if (decimals < 0) {
      std::snprintf(text, sizeof text, "%.1f%%", 100.0 * part);
    } else {
      std::snprintf(text, sizeof text, "%.*f", decimals, part);
    }
    return std::string(text);
  };
  std::string out;
  if (options_.json) {
    out += "{\"summary\": {\"files\": " + std::to_string(files_) +
           ", \"size\": " + std::to_string(size_) + ", \"formats\": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ", ";
      out += "{\"format\": ";
      AppendJsonString(out, rows[i].first);
      out += ", \"count\": " + std::to_string(rows[i].second.count) +
             ", \"share\": " + share(rows[i].second.count, 4) +
             ", \"size\": " + std::to_string(rows[i].second.size) + "}";
    }
    out += "]}}\n";
  } else {
    struct Line {
      std::string format, count, share, size;
    };
    std::vector<Line> lines = {{"format", "count", "share", "size"}};
    for (const auto& [label, tally] : rows) {
      lines.push_back(
          {label, std::to_string(tally.count), share(tally.count, -1), std::to_string(tally.size)});
    }
    lines.push_back({"total", std::to_string(files_), share(files_, -1), std::to_string(size_)});
    std::size_t width[4] = {};
    for (const Line& line : lines) {
      width[0] = std::max(width[0], line.format.size());
      width[1] = std::max(width[1], line.count.size());
      width[2] = std::max(width[2], line.share.size());
      width[3] = std::max(width[3], line.size.size());
    }
    for (const Line& line : lines) {
      out += line.format + std::string(width[0] - line.format.size(), ' ');
      out += "  " + std::string(width[1] - line.count.size(), ' ') + line.count;
      out += "  " + std::string(width[2] - line.share.size(), ' ') + line.share;
      out += "  " + std::string(width[3] - line.size.size(), ' ') + line.size + '\n';
    }
  }
  // Under --csv the output holds rows of one shape: the summary goes to standard error.
  std::fwrite(out.data(), 1, out.size(), options_.csv ? stderr : stdout);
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
