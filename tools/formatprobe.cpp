// formatprobe [OPTION]... [PATH]...: names the format of each file, in the library's names.
//
// The library is reached only through its exported C function VORN_L_UniversalLoader. The
// paths come from the command line, from directory walks and from path lists; they are probed
// by a pool of threads (or, with one job, by the main thread alone) and reported in the order
// they were given, so the output does not depend on the number of threads.
#include "formatprobe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef FORMATPROBE_VERSION
#define FORMATPROBE_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "formatprobe";
constexpr unsigned kMaxJobs = 1024;

// ---------------------------------------------------------------------------------------------
// Options

// A place paths come from, in command-line order: a path operand or a path list.
struct Source {
  bool isList;
  std::string text;  // the operand, or the list's name ("-" for standard input)
  int descriptor;    // the opened list
};

struct Options {
  bool brief = false;
  bool recursive = false;
  bool nulSeparated = false;
  bool json = false;
  bool summary = false;
  bool progress = false;
  unsigned jobs = 0;  // 0 until parsed: the number of processors
  std::vector<Source> sources;
};

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

void PrintHelp() {
  std::printf(
      "Usage: %s [OPTION]... [PATH]...\n"
      "Name the format of each image or movie file, one line per file: \"PATH: NAME\", or\n"
      "\"PATH: unknown file type\". The answer depends on the file's first bytes (and its\n"
      "extension where two formats share the same bytes); nothing is written to any file.\n"
      "\n"
      "  -b, --brief            print the format name alone, without the path\n"
      "  -r, --recursive        descend into directories, in sorted order; symbolic links to\n"
      "                         directories met on the way are reported, not followed\n"
      "      --files-from=FILE  also probe the paths listed in FILE, one per line;\n"
      "                         FILE '-' is the standard input\n"
      "  -0, --null             paths in --files-from lists end with NUL, not line feed\n"
      "                         (as find -print0 writes them)\n"
      "      --json             one JSON object per line: {\"path\": ..., \"format\": ...}\n"
      "      --summary          after the files, how many had each format, most frequent first\n"
      "  -j, --jobs=N           probe with N threads (default: the number of processors, %u);\n"
      "                         the output is the same for every N\n"
      "      --progress         show files done and the rate on standard error, when that is\n"
      "                         a terminal\n"
      "  -h, --help             print this help and exit\n"
      "      --version          print the version and exit\n"
      "\n"
      "Control characters and backslashes in paths are printed as \\n, \\t, \\r, \\\\ and\n"
      "\\xHH; --json escapes them as JSON does, and each byte that is not part of valid UTF-8\n"
      "as \\u00HH.\n"
      "\n"
      "Exit status: 0 when every file was named, 1 when some file was not, 2 on a usage\n"
      "error, an unreadable path list or output that could not be written.\n"
      "\n"
      "The formats, and what in a file makes each, are described in formats.md, beside\n"
      "formatprobe.md, the full reference of this command.\n",
      kProgram, ProcessorCount());
}

// Ends the run with status 2: one line naming the problem and where to look.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", kProgram, message.c_str(), kProgram);
  std::exit(2);
}

unsigned ParseJobs(const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 7) {
    UsageError("invalid number of jobs '" + value + "'");
  }
  const unsigned long jobs = std::strtoul(value.c_str(), nullptr, 10);
  if (jobs < 1 || jobs > kMaxJobs) {
    UsageError("the number of jobs must lie between 1 and " + std::to_string(kMaxJobs));
  }
  return static_cast<unsigned>(jobs);
}

void AddList(Options& options, const std::string& name) {
  const int descriptor =
      name == "-" ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    std::fprintf(stderr, "%s: cannot read the path list '%s': %s\n", kProgram, name.c_str(),
                 std::strerror(errno));
    std::exit(2);
  }
  options.sources.push_back({true, name, descriptor});
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (endOfOptions || arg == "-" || arg.empty() || arg[0] != '-') {
      options.sources.push_back({false, arg, -1});
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg.compare(0, 2, "--") == 0) {
      const std::size_t equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const bool hasValue = equals != std::string::npos;
      const auto value = [&]() -> std::string {
        if (hasValue) return arg.substr(equals + 1);
        if (i + 1 >= argc) UsageError("option '--" + name + "' needs a value");
        return argv[++i];
      };
      const auto flag = [&](bool& target) {
        if (hasValue) UsageError("option '--" + name + "' takes no value");
        target = true;
      };
      bool help = false;
      bool version = false;
      if (name == "brief") {
        flag(options.brief);
      } else if (name == "recursive") {
        flag(options.recursive);
      } else if (name == "null") {
        flag(options.nulSeparated);
      } else if (name == "json") {
        flag(options.json);
      } else if (name == "summary") {
        flag(options.summary);
      } else if (name == "progress") {
        flag(options.progress);
      } else if (name == "jobs") {
        options.jobs = ParseJobs(value());
      } else if (name == "files-from") {
        AddList(options, value());
      } else if (name == "help") {
        flag(help);
      } else if (name == "version") {
        flag(version);
      } else {
        UsageError("unrecognised option '" + arg + "'");
      }
      if (help) {
        PrintHelp();
        std::exit(0);
      }
      if (version) {
        std::printf("%s %s\n", kProgram, FORMATPROBE_VERSION);
        std::exit(0);
      }
    } else {
      // A cluster of short options, such as -br0 or -j4.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        switch (arg[k]) {
          case 'b':
            options.brief = true;
            break;
          case 'r':
            options.recursive = true;
            break;
          case '0':
            options.nulSeparated = true;
            break;
          case 'h':
            PrintHelp();
            std::exit(0);
          case 'j': {
            std::string value = arg.substr(k + 1);
            if (value.empty()) {
              if (i + 1 >= argc) UsageError("option '-j' needs a value");
              value = argv[++i];
            }
            options.jobs = ParseJobs(value);
            k = arg.size();
            break;
          }
          default:
            UsageError(std::string("unrecognised option '-") + arg[k] + "'");
        }
      }
    }
  }
  if (options.sources.empty()) UsageError("no paths given");
  if (options.jobs == 0) options.jobs = std::min(ProcessorCount(), kMaxJobs);
  return options;
}

// ---------------------------------------------------------------------------------------------
// Text

// A path for a line of plain output: control characters and backslashes escaped, so that every
// file takes exactly one line; other bytes, valid UTF-8 or not, as they are.
void AppendPlainPath(std::string& out, const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A run of bytes printed as they are goes in whole.
    std::size_t end = i;
    while (end < path.size() && static_cast<unsigned char>(path[end]) >= 0x20 &&
           path[end] != 0x7F && path[end] != '\\') {
      ++end;
    }
    out.append(path, i, end - i);
    if (end == path.size()) return;
    i = end;
    const unsigned char c = static_cast<unsigned char>(path[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
}

// The length of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes there
// do not form one (a stray continuation byte, a truncated or overlong sequence, a surrogate,
// a value past U+10FFFF).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto continuation = [&](std::size_t k, unsigned low, unsigned high) {
    return byte(k) >= low && byte(k) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// A JSON string. Valid UTF-8 is kept; each byte that is not part of it becomes \u00HH (the
// code point of the same value), so the output is valid JSON whatever the path holds.
void AppendJsonString(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const auto escapeByte = [&](unsigned c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // A run of printable ASCII without quotes or backslashes goes in whole.
    std::size_t end = i;
    while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7F && text[end] != '"' &&
           text[end] != '\\') {
      ++end;
    }
    out.append(text, i, end - i);
    if (end == text.size()) break;
    i = end;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        escapeByte(c);
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          escapeByte(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// strerror_r in either of its two forms.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

std::string DescribeError(int error) {
  char buffer[128] = {};
  return ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

// ---------------------------------------------------------------------------------------------
// Probing

// One file to report. The walk decides what to do with it; ProbeAndFormat fills in the answer
// and the text printed for it.
struct Item {
  enum Action : unsigned char {
    kProbe,             // ask the library
    kDirectoryLink,     // a symbolic link to a directory met in a walk: not followed
    kNotRegular,        // a FIFO, socket or device met in a walk: not opened
    kUnreadableFolder,  // a directory of a walk that could not be listed
  };

  std::string path;
  Action action = kProbe;
  int error = 0;              // for kUnreadableFolder
  bool notDirectory = false;  // for kProbe: the walk or a stat saw that it is no directory
  bool done = false;
  bool named = false;
  std::string answer;  // the format name, or the library's message
  std::string line;    // the line for standard output, with its line feed
  std::string note;    // the line for standard error; empty when there is nothing to say
};

// Why the library could not read a file it did not name: the open error, or a directory. Empty
// when the file opens (it was read and not recognised, or it is empty).
//
// `error` is errno as the library left it, cleared before the call. The library reaches the
// file through system calls alone, and each that fails sets errno: zero means the file opened,
// and was read unless it is a directory (which the library closes unread). A file known not to
// be a directory then needs no further look, another needs a stat. When some call failed the
// file is opened again, to tell a failed open (reported) from a failed read (not reported).
std::string ExplainUnnamed(const Item& item, int error, bool recursive) {
  struct stat status;
  if (error == 0) {
    if (item.notDirectory) return std::string();
    if (stat(item.path.c_str(), &status) != 0) return DescribeError(errno);
  } else {
    const int descriptor = open(item.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return DescribeError(errno);
    const bool statusKnown = fstat(descriptor, &status) == 0;
    close(descriptor);
    if (!statusKnown) return std::string();
  }
  if (!S_ISDIR(status.st_mode)) return std::string();
  return recursive ? "Is a directory" : "Is a directory (-r descends into directories)";
}

// Probes one item and formats what is printed for it: its line of output and its note for
// standard error. Run by the workers, or by the main thread when it probes alone; either way
// the text depends on the item and the options only.
void ProbeAndFormat(Item& item, const Options& options) {
  std::string reason;  // why the file could not be read, for the note
  switch (item.action) {
    case Item::kProbe: {
      char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
      char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
      errno = 0;
      item.named = VORN_L_UniversalLoader(item.path.c_str(), format, message);
      if (item.named) {
        item.answer.assign(format, std::strcspn(format, "\n"));
      } else {
        const int error = errno;
        item.answer = message;
        reason = ExplainUnnamed(item, error, options.recursive);
      }
      break;
    }
    case Item::kDirectoryLink:
      item.answer = "unknown file type";
      reason = "symbolic link to a directory, not followed";
      break;
    case Item::kNotRegular:
      item.answer = "unknown file type";
      reason = "not a regular file, not opened";
      break;
    case Item::kUnreadableFolder:
      item.answer = "unknown file type";
      reason = "cannot list the directory: " + DescribeError(item.error);
      break;
  }

  std::string& out = item.line;
  // Room for the path, the answer and the text around them; escapes may take more.
  out.reserve(item.path.size() + item.answer.size() + (options.json ? 60 : 3));
  if (options.json) {
    out += "{\"path\": ";
    AppendJsonString(out, item.path);
    if (item.named) {
      out += ", \"format\": ";
      AppendJsonString(out, item.answer);
    } else {
      out += ", \"format\": null, \"message\": ";
      AppendJsonString(out, item.answer);
    }
    out += "}\n";
  } else {
    if (!options.brief) {
      AppendPlainPath(out, item.path);
      out += ": ";
    }
    out += item.answer;
    out += '\n';
  }
  if (!reason.empty()) {
    item.note += kProgram;
    item.note += ": ";
    AppendPlainPath(item.note, item.path);
    item.note += ": ";
    item.note += reason;
    item.note += '\n';
  }
}

// ---------------------------------------------------------------------------------------------
// Output

class Report {
 public:
  explicit Report(const Options& options)
      : options_(options),
        stdoutIsTerminal_(isatty(STDOUT_FILENO) == 1),
        progress_(options.progress && isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()),
        lastProgress_(start_) {}

  // Writes the lines of these files, in this order.
  void Write(const Item* items, std::size_t count) {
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

  // Between files: the output written so far reaches its reader, the progress line is kept
  // up to date.
  void Idle() {
    std::fflush(stdout);
    ShowProgress(false);
  }

  // The summary, the end of the progress line; answers the exit status.
  int Finish() {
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

 private:
  void WriteSummary() {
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

  void ClearProgress() {
    if (!progressShown_) return;
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }

  // At most four times a second, and only once the run has lasted half a second.
  void ShowProgress(bool final) {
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

// ---------------------------------------------------------------------------------------------
// The pipeline: the main thread produces items, and they are written in the order produced.
// Items move in groups of up to kGroup. When only one thread would probe, the main thread
// probes each group and writes it: no other thread, no lock. Otherwise workers probe the
// items and a printer writes them; a worker claims a share of what is waiting, so that threads
// meet at the lock once per group, not per file, and at most about kWindow items are held at
// once, so a long list streams.
class Pipeline {
 public:
  Pipeline(const Options& options, Report& report, bool threaded)
      : options_(options), report_(report), threaded_(threaded) {
    if (threaded_) printer_ = std::thread([this] { Print(); });
  }

  ~Pipeline() { Finish(); }

  // Queues an item; it is handed on with its group, or at the next Flush.
  void Push(Item item) {
    pending_.push_back(std::move(item));
    if (pending_.size() >= kGroup) HandOn();
  }

  // Called before anything that may block, such as reading more of a path list, so that no
  // item waits for the next one and what was written reaches its reader.
  void Flush() {
    HandOn();
    if (!threaded_) report_.Idle();
  }

  void Finish() {
    if (finished_) return;
    finished_ = true;
    HandOn();
    if (!threaded_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    printer_.join();
  }

 private:
  static constexpr std::size_t kWindow = 1 << 14;
  static constexpr std::size_t kGroup = 64;
  static constexpr std::size_t kClaim = 16;  // the most one worker claims at once
  static constexpr std::size_t kPrintBatch = 1024;

  // The queued items: probed and written here, or handed to the workers.
  void HandOn() {
    if (pending_.empty()) return;
    if (!threaded_) {
      for (Item& item : pending_) ProbeAndFormat(item, options_);
      report_.Write(pending_.data(), pending_.size());
      pending_.clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    space_.wait(lock, [&] { return produced_ - printed_ < kWindow; });
    for (Item& item : pending_) items_.push_back(std::move(item));
    produced_ += pending_.size();
    pending_.clear();
    // Threads are started as work arrives, so a run over a few files starts only a few.
    const std::size_t wanted = std::min<std::size_t>(options_.jobs, produced_ - claimed_);
    lock.unlock();
    while (workers_.size() < wanted) workers_.emplace_back([this] { Work(); });
    work_.notify_all();
  }

  void Work() {
    std::vector<Item*> claim;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return claimed_ < produced_ || closed_; });
      if (claimed_ == produced_) return;
      // A fair share of what waits, so that all workers get some of a small group.
      const std::size_t waiting = produced_ - claimed_;
      const std::size_t take = std::clamp<std::size_t>(waiting / options_.jobs, 1, kClaim);
      const std::size_t first = claimed_;
      claimed_ += take;
      // Deque elements stay in place while others are added at the back or taken from the
      // front, and the printer takes only finished ones.
      claim.clear();
      for (std::size_t i = first; i < first + take; ++i) claim.push_back(&items_[i - printed_]);
      lock.unlock();
      for (Item* item : claim) ProbeAndFormat(*item, options_);
      lock.lock();
      for (Item* item : claim) item->done = true;
      if (first == printed_) done_.notify_one();
    }
  }

  void Print() {
    std::vector<Item> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const bool ready = done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
        return (!items_.empty() && items_.front().done) || (closed_ && printed_ == produced_);
      });
      if (!ready) {
        // Nothing finished for a while (a slow list, a slow disk): show what was written.
        lock.unlock();
        report_.Idle();
        lock.lock();
        continue;
      }
      while (!items_.empty() && items_.front().done && batch.size() < kPrintBatch) {
        batch.push_back(std::move(items_.front()));
        items_.pop_front();
        ++printed_;
      }
      if (batch.empty()) return;  // closed, and everything printed
      lock.unlock();
      space_.notify_one();
      report_.Write(batch.data(), batch.size());
      batch.clear();
      lock.lock();
    }
  }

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

// ---------------------------------------------------------------------------------------------
// Paths

std::string Join(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Pushes the files under `directory`, depth first, entries in byte order of their names. Only
// real directories are entered; a symbolic link is followed to a file, never to a directory.
void Walk(const std::string& directory, Pipeline& pipeline) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    Item item;
    item.path = directory;
    item.action = Item::kUnreadableFolder;
    item.error = errno;
    pipeline.Push(std::move(item));
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    entries.emplace_back(name, entry->d_type);
  }
  closedir(stream);
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, type] : entries) {
    Item item;
    item.path = Join(directory, name);
    unsigned char kind = type;
    if (kind == DT_UNKNOWN) {
      struct stat status;
      if (lstat(item.path.c_str(), &status) == 0) {
        kind = S_ISDIR(status.st_mode)   ? DT_DIR
               : S_ISREG(status.st_mode) ? DT_REG
               : S_ISLNK(status.st_mode) ? DT_LNK
                                         : DT_FIFO;
      }
    }
    if (kind == DT_DIR) {
      Walk(item.path, pipeline);
      continue;
    }
    if (kind == DT_REG) {
      item.notDirectory = true;
    } else if (kind == DT_LNK) {
      struct stat status;
      // A dangling link is probed like any missing file and reported so.
      if (stat(item.path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
          item.action = Item::kDirectoryLink;
        } else if (!S_ISREG(status.st_mode)) {
          item.action = Item::kNotRegular;
        } else {
          item.notDirectory = true;
        }
      }
    } else if (kind != DT_UNKNOWN) {
      item.action = Item::kNotRegular;
    }
    pipeline.Push(std::move(item));
  }
}

// A path named by the user: probed as it is, or walked when it is a directory and -r is given
// (a symbolic link named on the command line or in a list is followed).
void AddPath(const std::string& path, const Options& options, Pipeline& pipeline) {
  Item item;
  if (options.recursive) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) {
        Walk(path, pipeline);
        return;
      }
      item.notDirectory = true;
    }
  }
  item.path = path;
  pipeline.Push(std::move(item));
}

// Reads a path list to its end; answers false on a read error. The list is read in large
// blocks, and what a block completes is handed to the workers before the next read, which
// may wait for a writer.
bool AddList(const Source& source, const Options& options, Pipeline& pipeline) {
  const char delimiter = options.nulSeparated ? '\0' : '\n';
  std::string pending;
  std::vector<char> block(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(source.descriptor, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "%s: cannot read the path list '%s': %s\n", kProgram,
                   source.text.c_str(), DescribeError(errno).c_str());
      ok = false;
      break;
    }
    if (got == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(delimiter, start)) != std::string::npos;
         start = end + 1) {
      if (end > start) AddPath(pending.substr(start, end - start), options, pipeline);
    }
    pending.erase(0, start);
    pipeline.Flush();
  }
  if (!pending.empty()) AddPath(pending, options, pipeline);
  if (source.descriptor != STDIN_FILENO) close(source.descriptor);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  static char outputBuffer[1 << 16];
  if (isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  Report report(options);
  bool listsRead = true;
  {
    // One job, or a run that holds one file only: the main thread probes alone.
    const bool single =
        options.sources.size() == 1 && !options.sources.front().isList && !options.recursive;
    Pipeline pipeline(options, report, options.jobs > 1 && !single);
    for (const Source& source : options.sources) {
      if (source.isList) {
        listsRead = AddList(source, options, pipeline) && listsRead;
      } else {
        AddPath(source.text, options, pipeline);
      }
    }
    pipeline.Finish();
  }
  const int status = report.Finish();
  return listsRead ? status : 2;
}
