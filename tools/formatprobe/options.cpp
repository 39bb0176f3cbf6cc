#include "options.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "escape.h"

namespace cli {

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

std::string HelpText() {
  static const char kFormat[] =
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
      "formatprobe.md, the full reference of this command.\n";
  const unsigned processors = ProcessorCount();
  std::string text(std::snprintf(nullptr, 0, kFormat, kProgram, processors), '\0');
  std::snprintf(text.data(), text.size() + 1, kFormat, kProgram, processors);
  return text;
}

namespace {

// Parses a number of jobs; answers 0 and sets `error` when it is not one.
unsigned ParseJobs(const std::string& value, std::string& error) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 7) {
    error = "invalid number of jobs '" + value + "'";
    return 0;
  }
  const unsigned long jobs = std::strtoul(value.c_str(), nullptr, 10);
  if (jobs < 1 || jobs > kMaxJobs) {
    error = "the number of jobs must lie between 1 and " + std::to_string(kMaxJobs);
    return 0;
  }
  return static_cast<unsigned>(jobs);
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  Options& options = result.options;
  const auto fail = [&](const std::string& message) {
    result.action = Action::kUsageError;
    result.error = message;
    return result;
  };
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
      std::string value;
      const auto takeValue = [&]() {
        if (hasValue) {
          value = arg.substr(equals + 1);
          return true;
        }
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
      };
      bool* flag = nullptr;
      bool help = false;
      bool version = false;
      if (name == "brief") {
        flag = &options.brief;
      } else if (name == "recursive") {
        flag = &options.recursive;
      } else if (name == "null") {
        flag = &options.nulSeparated;
      } else if (name == "json") {
        flag = &options.json;
      } else if (name == "summary") {
        flag = &options.summary;
      } else if (name == "progress") {
        flag = &options.progress;
      } else if (name == "help") {
        flag = &help;
      } else if (name == "version") {
        flag = &version;
      } else if (name == "jobs" || name == "files-from") {
        if (!takeValue()) return fail("option '--" + name + "' needs a value");
        if (name == "jobs") {
          std::string error;
          options.jobs = ParseJobs(value, error);
          if (options.jobs == 0) return fail(error);
        } else {
          options.sources.push_back({true, value, -1});
        }
      } else {
        return fail("unrecognised option '" + arg + "'");
      }
      if (flag != nullptr) {
        if (hasValue) return fail("option '--" + name + "' takes no value");
        *flag = true;
      }
      if (help) {
        result.action = Action::kHelp;
        return result;
      }
      if (version) {
        result.action = Action::kVersion;
        return result;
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
            result.action = Action::kHelp;
            return result;
          case 'j': {
            std::string value = arg.substr(k + 1);
            if (value.empty()) {
              if (i + 1 >= argc) return fail("option '-j' needs a value");
              value = argv[++i];
            }
            std::string error;
            options.jobs = ParseJobs(value, error);
            if (options.jobs == 0) return fail(error);
            k = arg.size();
            break;
          }
          default:
            return fail(std::string("unrecognised option '-") + arg[k] + "'");
        }
      }
    }
  }
  if (options.sources.empty()) return fail("no paths given");
  return result;
}

bool OpenPathLists(Options& options, std::string& error) {
  for (Source& source : options.sources) {
    if (!source.isList) continue;
    source.descriptor = source.text == "-"
                            ? STDIN_FILENO
                            : open(source.text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (source.descriptor < 0) {
      error = "cannot read the path list '" + source.text + "': " + DescribeError(errno);
      return false;
    }
  }
  return true;
}

}  // namespace cli
