/*
 * Writes the lines and notes of probed items to standard output and standard error, keeps the
 * run's totals, and turns them into a summary and an exit code. Write takes one batch: its items
 * are counted and written, then the notes held back go out together, then the progress line is
 * drawn again. Lines, notes and progress may share one terminal, so text bound for it passes
 * ClearForText first. Finish comes last, because the summary, the survey page and the exit code
 * rest on the totals Count has built.
 */
#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "csv.h"
#include "escape.h"
#include "fields.h"
#include "json.h"

namespace cli {

namespace {

// Device and inode together identify a file, so this holds after `> log 2>&1` as well as for two
// separate opens of one file. A descriptor that cannot be examined, such as a closed one, counts
// as different.
bool SameFile(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

std::string Files(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

}  // namespace

// Members are initialised in the order the class declares them, so start_ must stay declared
// before lastProgress_, which copies it. The column headers go out here, so they come before the
// first item and appear even when no item follows.
Report::Report(const Options& options)
    : options_(options),
      stdoutIsTerminal_(isatty(STDOUT_FILENO) == 1),
      sharedOutput_(SameFile(STDOUT_FILENO, STDERR_FILENO)),
      progress_(options.progress && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      lastProgress_(start_) {
  if (!options.reportPath.empty()) survey_ = std::make_unique<SurveyTally>(options);
  if (options.droid) {
    droid_ = std::make_unique<DroidWriter>(options);
    std::fputs(droid_->Header().c_str(), stdout);
  }
  if (options.csv) {
    std::fputs(CsvColumns(",", options.hashes).c_str(), stdout);
    std::fputs("\r\n", stdout);
  }
}

// The totals and held notes have no lock here, so callers must see to it that one thread at a time
// writes. Batches that arrive after -E has stopped the run are dropped whole.
void Report::Write(const Item* items, std::size_t count, const Text& text) {
  if (Stopped()) return;
  cleared_ = false;
  WriteItems(items, count, text);
  FlushNotes();
  ShowProgress(cleared_);
}

void Report::FlushNotes() {
  if (notes_.empty()) return;
  ClearForText();
  std::fwrite(notes_.data(), 1, notes_.size(), stderr);
  notes_.clear();
}

// The lines go out in runs: up to a note that must follow its line at once (standard output
// and standard error are one file, or a terminal), up to an archive's members, which have text
// of their own, or up to where -E stops.
bool Report::WriteItems(const Item* items, std::size_t count, const Text& text) {
  std::size_t written = 0;  // the lines before this are written
  std::size_t lineStart = 0;
  std::size_t noteStart = 0;
  bool going = true;
  for (const Item* item = items; going && item != items + count; ++item) {
    // Ends are offsets into the batch's text, and each note starts where the previous item's
    // ended: with ends 0, 40 and 40, only the second item has a note.
    const std::size_t noteSize = item->noteEnd - noteStart;
    // Hiding skips the count, the DROID rows and the note. Line bytes a hidden item might have
    // would still go out with the surrounding run.
    if (!IsHidden(*item)) {
      going = Count(*item);
      if (droid_) {
        droidRows_.clear();
        droid_->Rows(*item, droidRows_);
        WriteLines(droidRows_.data(), droidRows_.size());
      }
      if (noteSize > 0 && (sharedOutput_ || stdoutIsTerminal_)) {
        WriteLines(text.lines.data() + written, item->lineEnd - written);
        written = item->lineEnd;
        ClearForText();
        // Standard output is buffered and standard error is not: without this flush the note would
        // appear ahead of the line it belongs to.
        std::fflush(stdout);
        std::fwrite(text.notes.data() + noteStart, 1, noteSize, stderr);
      } else if (noteSize > 0) {
        notes_.append(text.notes, noteStart, noteSize);
      }
    }
    lineStart = item->lineEnd;
    noteStart = item->noteEnd;
  }
  // The item that stops the run still gets its line: with line ends at 30, 70 and 90 and -E met on
  // the second item, 70 bytes go out.
  WriteLines(text.lines.data() + written, lineStart - written);
  return going;
}

bool Report::Count(const Item& item) {
  if (survey_) survey_->Add(item);
  ++files_;
  ++counts_[static_cast<int>(item.status)];
  // A negative size counts as zero; cast as it is, it would wrap to a huge number and spoil the
  // totals.
  const unsigned long long size = item.size > 0 ? static_cast<unsigned long long>(item.size) : 0;
  size_ += size;
  if (!IsMember(item) && item.path.find("://") != std::string_view::npos) {
    ++objects_;
    objectBytes_ += size;
  }
  if (options_.summary) {
    const std::string_view label = SummaryLabel(item);
    // The lookup works on the view, so a string is allocated only for the first file of each
    // label.
    auto tally = labels_.find(label);
    if (tally == labels_.end()) tally = labels_.emplace(std::string(label), Tally()).first;
    ++tally->second.count;
    tally->second.size += size;
  }
  if (options_.stopOnError && item.status == Status::kError) {
    // Relaxed order carries nothing but the flag: a thread that sees it set may not conclude that
    // this item's line is already written.
    stopped_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Report::WriteLines(const char* lines, std::size_t size) {
  // An empty run must not clear the progress line for nothing.
  if (size == 0) return;
  if (stdoutIsTerminal_) ClearForText();
  std::fwrite(lines, 1, size, stdout);
}

void Report::ClearForText() {
  if (!progressShown_) return;
  ClearProgress();
  cleared_ = true;
}

void Report::Idle() {
  std::fflush(stdout);
  ShowProgress(false);
}

// The summary is written before the flush below, so that a failure to write it is caught too. The
// worst outcome decides the exit code: one unreadable file among many unknown ones gives
// kExitUnreadable, and a run without items gives kExitNamed.
int Report::Finish() {
  ClearProgress();
  if (options_.summary) WriteSummary();
  if (survey_) {
    const std::time_t now = std::time(nullptr);
    struct tm utc;
    char time[32] = "";
    if (gmtime_r(&now, &utc) != nullptr)
      std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string error;
    if (!WriteSurveyPage(options_.reportPath, survey_->Facts(time), error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      std::fflush(stdout);
      return kExitUsage;
    }
  }
  // The flush reports only on what was still buffered; ferror remembers a write that failed
  // earlier in the run.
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
  // A stable sort is needed to keep equal counts in the order labels_ yields them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  // Negative `decimals` asks for a percentage: 1 of 8 files is "12.5%" with -1 and "0.1250" with
  // 4. The "-" for no files can reach only the table's total row, since JSON then has no formats
  // to list.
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
    JsonWriter json(out);
    json.BeginObject();
    json.Key("summary");
    json.BeginObject();
    json.Key("files");
    json.Raw(std::to_string(files_));
    json.Key("size");
    json.Raw(std::to_string(size_));
    json.Key("formats");
    json.BeginArray();
    for (const auto& [label, tally] : rows) {
      json.BeginObject();
      json.Key("format");
      json.String(label);
      json.Key("count");
      json.Raw(std::to_string(tally.count));
      json.Key("share");
      json.Raw(share(tally.count, 4));
      json.Key("size");
      json.Raw(std::to_string(tally.size));
      json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    json.EndObject();
    out += '\n';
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
    // Widths must cover every line, header and total included, before any is padded: the
    // subtractions below are unsigned and would wrap for a wider cell.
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
  // Only a line still on the screen waits out the quarter second; one that was cleared is drawn
  // again at once.
  if (!now && progressShown_ && time - lastProgress_ < std::chrono::milliseconds(250)) return;
  lastProgress_ = time;
  // Buffered lines must reach the terminal before the progress line does, or they would later be
  // printed onto it.
  if (stdoutIsTerminal_) std::fflush(stdout);
  const double seconds = std::chrono::duration<double>(time - start_).count();
  // Errors and empty files count as unnamed here too: 10 files with 6 named and 1 archive leave 3.
  const std::size_t unnamed = files_ - counts_[static_cast<int>(Status::kNamed)] -
                              counts_[static_cast<int>(Status::kArchive)];
  std::fprintf(
      stderr, "\r%s\033[K",
      ProgressText(files_, unnamed, options_.hashes != 0, size_, seconds, objects_, objectBytes_)
          .c_str());
  progressShown_ = true;
}

namespace {

// Bytes in the binary units a terminal line has room for: "512 B", "3.4 MiB", "1.2 GiB".
std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  // The bound on `unit` keeps the index inside kUnits, so huge values stay in PiB. 1536 becomes
  // "1.5 KiB".
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

// Rates are averages over the whole run, not the current speed: 500 files in 2 seconds read "250
// files/s". Zero seconds gives a rate of 0 instead of a division by zero.
std::string ProgressText(std::size_t files, std::size_t unnamed, bool hashing,
                         unsigned long long bytes, double seconds, std::size_t objects,
                         unsigned long long objectBytes) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.0f files/s",
                seconds > 0 ? static_cast<double>(files) / seconds : 0.0);
  std::string text = std::string(kProgram) + ": " + Files(files) + ", " + std::to_string(unnamed) +
                     " not named, " + rate;
  if (hashing) {
    // Every byte is read on a hashing run: how many, and how fast.
    text += ", " + Bytes(static_cast<double>(bytes)) + " hashed, " +
            Bytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0) + "/s";
  }
  if (objects > 0) {
    text += ", " + std::to_string(objects) + (objects == 1 ? " object of " : " objects of ") +
            Bytes(static_cast<double>(objectBytes));
  }
  return text;
}

}  // namespace cli
