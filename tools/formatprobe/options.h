// The command line of formatprobe: what it asks for, parsed without side effects so that the
// parser can be tested alone. Opening the path lists it names is left to the caller.
#ifndef FORMATPROBE_CLI_OPTIONS_H
#define FORMATPROBE_CLI_OPTIONS_H

#include <string>
#include <vector>

namespace cli {

constexpr char kProgram[] = "formatprobe";
constexpr unsigned kMaxJobs = 1024;

// A place paths come from, in command-line order: a path operand or a path list.
struct Source {
  bool isList = false;
  std::string text;     // the operand, or the list's name ("-" for standard input)
  int descriptor = -1;  // the opened list, once OpenPathLists has run
};

struct Options {
  bool brief = false;
  bool recursive = false;
  bool nulSeparated = false;
  bool json = false;
  bool summary = false;
  bool progress = false;
  unsigned jobs = 0;  // 0 when not given: the caller chooses the number of processors
  std::vector<Source> sources;
};

// What the command line asks the program to do.
enum class Action { kRun, kHelp, kVersion, kUsageError };

struct CommandLine {
  Action action = Action::kRun;
  Options options;
  std::string error;  // for kUsageError: the problem, in one line without the program's name
};

// Parses argv[1] to argv[argc - 1]. Opens and prints nothing.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The processors this process may run on; at least 1.
unsigned ProcessorCount();

// The text of --help.
std::string HelpText();

// Opens the path lists among the sources ("-" is standard input); on failure answers false
// and sets `error` to a line naming the list and the reason.
bool OpenPathLists(Options& options, std::string& error);

}  // namespace cli

#endif
