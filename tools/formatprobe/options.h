// The command line of formatprobe: the table of its options, and what a command line asks
// for, parsed without side effects so that the parser can be tested alone. Opening the path
// lists it names is left to the caller.
#ifndef FORMATPROBE_CLI_OPTIONS_H
#define FORMATPROBE_CLI_OPTIONS_H

#include <string>
#include <vector>

#include "service_options.h"

namespace cli {

constexpr char kProgram[] = "formatprobe";
constexpr unsigned kMaxJobs = 1024;
constexpr int kMaxDepth = 64;  // the deepest --depth
// The largest --max-inflation-ratio.
constexpr unsigned long long kMaxInflationRatio = 1000000000000ull;

// The exit statuses. When several apply, the highest of usage (2), unreadable (3), unnamed (1)
// in that order of precedence is answered: a usage or list error outranks an unreadable file,
// which outranks an unknown or empty one.
enum ExitStatus : int {
  kExitNamed = 0,       // every file named, or no files at all
  kExitUnnamed = 1,     // some file was read and not named: unknown content, or empty
  kExitUsage = 2,       // a usage error, a path list that could not be read, output not written
  kExitUnreadable = 3,  // some path could not be read (and no usage or list error)
};

// A place paths come from, in command-line order: a path operand or a path list.
struct Source {
  bool isList = false;
  std::string text;     // the operand, or the list's name ("-" for standard input)
  int descriptor = -1;  // the opened list, once OpenPathLists has run
};

// What a plain line says of a file that was named.
enum class Answer { kName, kMimeType, kMime };

// For URLs: the remote reader's settings, as the scan library takes them
// (formatprobe_scan_options); the defaults are the scan library's.
struct RemoteSettings {
  RemoteSettings();
  long connect_timeout_ms;
  long timeout_ms;  // one object, all its requests and retries together
  int retries;
  bool verify_tls = true;
  std::string ca_file;
  std::string s3_endpoint;
  bool s3_path_style = false;
};

struct Options {
  bool brief = false;
  bool recursive = false;
  bool nulSeparated = false;  // -0: path lists end each path with NUL
  bool print0 = false;        // --print0: a NUL after each path in the output
  bool json = false;
  bool summary = false;
  bool progress = false;
  bool dereference = true;   // -h: follow a symbolic link that is named (the default)
  bool followLinks = false;  // -L: and, under -r, links to directories met in a walk
  bool stopOnError = false;  // -E: stop at the first path that cannot be read
  Answer answer = Answer::kName;
  bool archives = false;     // -z: also probe the members of archives and web archives
  bool membersOnly = false;  // --members-only: an archive's members instead of the archive
  int depth = 0;             // --depth: levels of nested archives opened; 0: the scan's default
  bool csv = false;          // --csv: CSV rows with a header row
  bool explain = false;      // --explain: the basis of each answer on its plain line
  unsigned jobs = 0;         // 0 when not given: the caller chooses the number of processors
  // -F: written between the path and the answer of a plain line, then a space.
  std::string separator = ":";
  // --max-inflation-ratio: bytes read from an archive's members per byte of the archive; -1
  // when not given: the scan's default.
  long long maxInflationRatio = -1;
  // --hash: the digests to compute beside each answer (FORMATPROBE_SCAN_HASH_* bits); 0: none.
  unsigned hashes = 0;
  bool droid = false;  // --droid: DROID's CSV export instead of the lines
  bool cdxj = false;   // --cdxj: a CDXJ index line per web-archive capture instead
  // --payload-digests: web-archive records carry their payload digests as WARC writers compute
  // them (FORMATPROBE_SCAN_PAYLOAD_DIGESTS).
  bool payloadDigests = false;
  std::string reportPath;  // --report: the survey page to write beside the output, or empty
  // How the run was asked for and by which version, for the survey page (set by main).
  std::string commandLine;
  std::string version;
  // For URLs: timeouts, retries, TLS and S3; the connections are the jobs.
  RemoteSettings remote;
  std::vector<Source> sources;
  // --serve: the HTTP service instead of paths, run with these options (-j its threads).
  bool serve = false;
  formatprobe_service::ServiceOptions service;
};

// What the command line asks the program to do.
enum class Action { kRun, kHelp, kVersion, kListFormats, kUsageError };

struct CommandLine {
  Action action = Action::kRun;
  Options options;
  std::string error;  // for kUsageError: the problem, in one line without the program's name
};

// Where an option belongs: the run over paths, the service (--serve), or either.
enum class OptionMode { kPaths, kService, kEither };

// The groups --help and the references list the options under, in this order.
enum class OptionGroup {
  kSources,
  kAnswers,
  kArchives,
  kRun,
  kRemote,
  kService,
  kProgram,
};
constexpr int kOptionGroups = 7;
// Each group's heading, for --help and the references.
const char* OptionGroupTitle(OptionGroup group);

// What the parser keeps while it applies options.
struct ParseState;

// One option of the command line, defined once: the parser applies it and checks its
// company from here, and --help, the reference and the manual page are written from it.
struct OptionInfo {
  char shortName;         // '\0' when it has none
  const char* longName;   // without the leading "--"; nullptr when it has none
  const char* valueName;  // "FILE", "N"; nullptr for an option that takes no value
  const char* help;       // what it does, for --help, which wraps it: one line of text
  OptionGroup group;
  OptionMode mode;
  // The long names of the options it does not go with, in the order they are checked.
  std::vector<const char*> conflicts;
  // The long names of options one of which must be given with it, and what they are for
  // ("path lists"): "-0 (--null) is for path lists, and no -f (--files-from) is given".
  std::vector<const char*> needs;
  const char* neededFor;
  // Applies the option with its value; answers false with `error` set when the value is wrong.
  bool (*apply)(ParseState& state, const std::string& value, std::string& error);
};

// Every option the parser knows, in the order --help lists them (grouped).
const std::vector<OptionInfo>& OptionTable();

// The option named `longName` in the table; nullptr when there is none.
const OptionInfo* FindOption(const std::string& longName);

// How messages spell an option: "--json", or "-E" for one without a long name; and with both
// names, "-z (--archives)".
std::string Spelling(const OptionInfo& option);
std::string BothSpellings(const OptionInfo& option);

// An option's help with its placeholders filled in: the defaults of the command, the service
// and the remote reader. `forDocs` leaves out what depends on the machine (its processors).
std::string ExpandedHelp(const OptionInfo& option, bool forDocs);

// Parses argv[1] to argv[argc - 1]. Opens and prints nothing.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The processors this process may run on; at least 1.
unsigned ProcessorCount();

// The text of --help; `docDir` is where the references are installed.
std::string HelpText(const std::string& docDir);

// Opens the path lists among the sources ("-" is standard input); on failure answers false
// and sets `error` to a line naming the list and the reason.
bool OpenPathLists(Options& options, std::string& error);

}  // namespace cli

#endif
