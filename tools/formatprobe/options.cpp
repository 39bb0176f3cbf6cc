#include "options.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "escape.h"
#include "fields.h"
#include "formatprobe_scan.h"

namespace cli {

namespace {

enum class Id {
  kBrief,
  kRecursive,
  kFilesFrom,
  kNull,
  kDereference,
  kNoDereference,
  kStopOnError,
  kJson,
  kPrint0,
  kMimeType,
  kMime,
  kSeparator,
  kSummary,
  kArchives,
  kMembersOnly,
  kDepth,
  kCsv,
  kExplain,
  kJobs,
  kProgress,
  kConnectTimeout,
  kTimeout,
  kRetries,
  kInsecure,
  kCaFile,
  kS3Endpoint,
  kS3PathStyle,
  kListFormats,
  kServe,
  kMaxConnections,
  kMaxHeaderBytes,
  kMaxBodyBytes,
  kMaxArchiveBytes,
  kMaxInflationRatio,
  kIdleTimeout,
  kReadTimeout,
  kNoAccessLog,
  kPortFile,
  kHelp,
  kVersion,
};

struct Entry {
  Id id;
  OptionInfo info;
};

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {
      {Id::kBrief, {'b', "brief", nullptr, "print the answer alone, without the path"}},
      {Id::kRecursive,
       {'r', "recursive", nullptr,
        "descend into directories, in sorted order; symbolic links to "
        "directories met on the way are reported, not followed"}},
      {Id::kFilesFrom,
       {'f', "files-from", "FILE",
        "also probe the paths listed in FILE, one per line; "
        "FILE '-' is the standard input"}},
      {Id::kNull,
       {'0', "null", nullptr,
        "paths in --files-from lists end with NUL, not line feed "
        "(as find -print0 writes them)"}},
      {Id::kDereference,
       {'L', "dereference", nullptr,
        "follow a symbolic link named as a path or in a list (the "
        "default)"}},
      {Id::kNoDereference,
       {'h', "no-dereference", nullptr,
        "do not follow symbolic links: a link named, or met in a "
        "walk, is reported as not followed"}},
      {Id::kStopOnError,
       {'E', nullptr, nullptr,
        "stop at the first path that cannot be read, after its line "
        "(exit status 3)"}},
      {Id::kJson,
       {'\0', "json", nullptr,
        "one JSON object per line: {\"path\": ..., \"status\": ..., "
        "\"format\": ..., \"mime_type\": ...}"}},
      {Id::kPrint0,
       {'\0', "print0", nullptr,
        "write each path as it is, followed by NUL, then the answer "
        "and a line feed (for scripts)"}},
      {Id::kMimeType,
       {'\0', "mime-type", nullptr, "answer the MIME type instead of the format name"}},
      {Id::kMime,
       {'i', "mime", nullptr, "answer the MIME type and the name: \"image/tiff; format=TIFF\""}},
      {Id::kSeparator,
       {'F', "separator", "SEP",
        "write SEP between the path and the answer, in place of ':' (a space still follows "
        "it)"}},
      {Id::kSummary,
       {'\0', "summary", nullptr,
        "after the files, a table of each answer's count, share and total size, most "
        "frequent first, and the totals"}},
      {Id::kArchives,
       {'z', "archives", nullptr,
        "also probe each member of an archive (zip, tar, 7z, cpio, ar, ISO 9660) or web "
        "archive (WARC), as ARCHIVE#MEMBER"}},
      {Id::kMembersOnly,
       {'\0', "members-only", nullptr,
        "with -z, report an archive's members instead of the archive itself"}},
      {Id::kDepth,
       {'\0', "depth", "N",
        "with -z, open archives inside archives to N levels (default 4); a member past them "
        "is reported, not opened"}},
      {Id::kCsv, {'\0', "csv", nullptr, "CSV (RFC 4180) with a header row: {csv-columns}"}},
      {Id::kExplain,
       {'\0', "explain", nullptr,
        "add the basis of each answer: the row that matched, the pass, and the extension "
        "that chose the rows"}},
      {Id::kJobs,
       {'j', "jobs", "N",
        "probe with N threads (default: the number of processors, "
        "here {processors}); the output is the same for every N"}},
      {Id::kProgress,
       {'\0', "progress", nullptr,
        "show files done and the rate on standard error, when that "
        "is a terminal"}},
      // URLs (http://, https://, s3://) among the paths.
      {Id::kConnectTimeout,
       {'\0', "connect-timeout", "S",
        "for URLs: give up connecting to a server after S seconds (default {connect-timeout})"}},
      {Id::kTimeout,
       {'\0', "timeout", "S",
        "for URLs: give up on an object after S seconds, its requests and retries together "
        "(default {timeout})"}},
      {Id::kRetries,
       {'\0', "retries", "N",
        "for URLs: retry a request answered 429 or 503, or whose connection was reset, up to N "
        "times, waiting longer each time (default {retries})"}},
      {Id::kInsecure,
       {'\0', "insecure", nullptr,
        "for https:// URLs: accept any certificate and host name (TLS is verified by default)"}},
      {Id::kCaFile,
       {'\0', "ca-file", "FILE",
        "for https:// URLs: verify servers with the certificates in FILE, not the system's"}},
      {Id::kS3Endpoint,
       {'\0', "s3-endpoint", "URL",
        "for s3:// URLs: the server to ask (default: AWS_ENDPOINT_URL, else AWS itself)"}},
      {Id::kS3PathStyle,
       {'\0', "s3-path-style", nullptr,
        "for s3:// URLs: ask for ENDPOINT/BUCKET/KEY, not BUCKET.ENDPOINT/KEY"}},
      {Id::kListFormats,
       {'\0', "list-formats", nullptr,
        "list the format names with their extensions, MIME types and "
        "descriptions, and exit"}},
      // The HTTP service and its limits.
      {Id::kServe,
       {'\0', "serve", "[ADDRESS:]PORT",
        "answer HTTP requests on PORT (127.0.0.1 unless ADDRESS is given; 0 takes a free "
        "port) instead of probing paths: the file in a request's body, its JSON record in the "
        "answer; -j sets the worker threads (default: the processors, at most {max-threads})"}},
      {Id::kMaxConnections,
       {'\0', "max-connections", "N",
        "with --serve, serve N connections at once; past them answer 503 (default "
        "{max-connections})"}},
      {Id::kMaxHeaderBytes,
       {'\0', "max-header-bytes", "N",
        "with --serve, the largest header section of a request or a part, at most "
        "{max-header-limit} (default {max-header-bytes})"}},
      {Id::kMaxBodyBytes,
       {'\0', "max-body-bytes", "N",
        "with --serve, the largest body of a request; past it 413 (default {max-body-bytes})"}},
      {Id::kMaxArchiveBytes,
       {'\0', "max-archive-bytes", "N",
        "with --serve, the most bytes read from the members of one ?archives=1 body; past "
        "them the scan ends with a record saying so (default {max-archive-bytes})"}},
      {Id::kMaxInflationRatio,
       {'\0', "max-inflation-ratio", "N",
        "with -z or --serve, the most bytes read from an archive's members for each byte of "
        "the archive, and {inflation-floor} at least; past them the archive ends with a record "
        "saying so, as a likely decompression bomb; 0 for no such limit (default "
        "{max-inflation-ratio})"}},
      {Id::kIdleTimeout,
       {'\0', "idle-timeout", "MS",
        "with --serve, how long to wait for a request's first byte (default {idle-timeout})"}},
      {Id::kReadTimeout,
       {'\0', "read-timeout", "MS",
        "with --serve, the time allowed for a header section, each 64 KiB of a body and an "
        "answer to be taken (default {read-timeout})"}},
      {Id::kNoAccessLog,
       {'\0', "no-access-log", nullptr,
        "with --serve, write no line per request on standard error"}},
      {Id::kPortFile,
       {'\0', "port-file", "PATH",
        "with --serve, write the port listened on to PATH once listening"}},
      {Id::kHelp, {'\0', "help", nullptr, "print this help and exit"}},
      {Id::kVersion, {'\0', "version", nullptr, "print the version and exit"}},
  };
  return entries;
}

// Parses a number of jobs; answers 0 and sets `error` when it is not one.
unsigned ParseJobs(const std::string& value, std::string& error) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 7) {
    error = "invalid number of jobs '" + Escaped(value) + "'";
    return 0;
  }
  const unsigned long jobs = std::strtoul(value.c_str(), nullptr, 10);
  if (jobs < 1 || jobs > kMaxJobs) {
    error = "the number of jobs must lie between 1 and " + std::to_string(kMaxJobs);
    return 0;
  }
  return static_cast<unsigned>(jobs);
}

// Parses a depth of nested archives; answers 0 and sets `error` when it is not one.
int ParseDepth(const std::string& value, std::string& error) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 3 || std::atoi(value.c_str()) < 1 || std::atoi(value.c_str()) > kMaxDepth) {
    error = "the depth must be a number between 1 and " + std::to_string(kMaxDepth) + ", not '" +
            Escaped(value) + "'";
    return 0;
  }
  return std::atoi(value.c_str());
}

// Parses a decimal number between `low` and `high` for the option `name`; answers false and
// sets `error` when it is not one.
bool ParseNumber(const std::string& value, unsigned long long low, unsigned long long high,
                 const char* name, unsigned long long& number, std::string& error) {
  errno = 0;
  const bool digits = !value.empty() && value.size() <= 20 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  number = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
  if (!digits || errno == ERANGE || number < low || number > high) {
    error = std::string("--") + name + " takes a number between " + std::to_string(low) + " and " +
            std::to_string(high) + ", not '" + Escaped(value) + "'";
    return false;
  }
  return true;
}

// The options that go with --serve: the service's own, and -j.
bool IsServiceOption(Id id) {
  switch (id) {
    case Id::kServe:
    case Id::kMaxConnections:
    case Id::kMaxHeaderBytes:
    case Id::kMaxBodyBytes:
    case Id::kMaxArchiveBytes:
    case Id::kIdleTimeout:
    case Id::kReadTimeout:
    case Id::kNoAccessLog:
    case Id::kPortFile:
    case Id::kJobs:
      return true;
    default:
      return false;
  }
}

// The option as the user may have spelled it: "--json", or "-E" for one without a long name.
std::string Spelling(Id id) {
  for (const Entry& entry : Entries()) {
    if (entry.id != id) continue;
    if (entry.info.longName != nullptr) return std::string("--") + entry.info.longName;
    return std::string("-") + entry.info.shortName;
  }
  return "?";
}

// The values the help of the service's options shows, from the service's own defaults.
std::string ServiceHelpValue(const std::string& token) {
  static const formatprobe_service::ServiceOptions defaults;
  if (token == "{max-threads}") return std::to_string(formatprobe_service::kDefaultMaxThreads);
  if (token == "{max-connections}") return std::to_string(defaults.maxConnections);
  if (token == "{max-header-limit}") {
    return std::to_string(formatprobe_service::kMaxHeaderBytesLimit);
  }
  if (token == "{max-header-bytes}") return std::to_string(defaults.maxHeaderBytes);
  if (token == "{max-body-bytes}") return std::to_string(defaults.maxBodyBytes);
  if (token == "{max-archive-bytes}") return std::to_string(defaults.maxArchiveBytes);
  if (token == "{max-inflation-ratio}") {
    return std::to_string(FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO);
  }
  if (token == "{inflation-floor}") return std::to_string(FORMATPROBE_SCAN_INFLATION_FLOOR);
  if (token == "{idle-timeout}") return std::to_string(defaults.idleTimeout.count());
  if (token == "{read-timeout}") return std::to_string(defaults.readTimeout.count());
  return token;
}

// Parses a number of seconds, such as "2.5", into milliseconds; answers -1 and sets `error`
// when it is not a positive one.
long ParseSeconds(const std::string& name, const std::string& value, std::string& error) {
  char* end = nullptr;
  const double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0' ||
      value.find_first_not_of("0123456789.") != std::string::npos ||
      !(seconds >= 0.001 && seconds <= 86400)) {
    error = "--" + name + " takes seconds between 0.001 and 86400, not '" + Escaped(value) + "'";
    return -1;
  }
  return static_cast<long>(seconds * 1000 + 0.5);
}

// Parses a number of retries; answers -1 and sets `error` when it is not one.
int ParseRetries(const std::string& value, std::string& error) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 3 || std::atoi(value.c_str()) > 100) {
    error = "--retries takes a number between 0 and 100, not '" + Escaped(value) + "'";
    return -1;
  }
  return std::atoi(value.c_str());
}

}  // namespace

const std::vector<OptionInfo>& OptionTable() {
  static const std::vector<OptionInfo> table = [] {
    std::vector<OptionInfo> infos;
    for (const Entry& entry : Entries()) infos.push_back(entry.info);
    return infos;
  }();
  return table;
}

unsigned ProcessorCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? count : 1;
}

namespace {

// Appends `text` wrapped at word boundaries to lines of at most kHelpWidth columns, the first
// after `first` (padded to `indent` columns), the others after `indent` spaces.
constexpr std::size_t kHelpWidth = 80;

void AppendWrapped(std::string& out, std::string first, std::size_t indent,
                   const std::string& text) {
  if (first.size() < indent) first.resize(indent, ' ');
  std::string line = first;
  bool empty = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!empty && line.size() + 1 + word.size() > kHelpWidth) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  out += line + "\n";
}

}  // namespace

std::string HelpText(const std::string& docDir) {
  constexpr std::size_t kHelpColumn = 25;
  std::string text = std::string("Usage: ") + kProgram + " [OPTION]... [PATH]...\n";
  AppendWrapped(text, "", 0,
                "Name the format of each image or movie file, one line per file: \"PATH: "
                "NAME\". A file that was read and not named is \"unknown file type\", one "
                "without bytes \"empty\", and a path that could not be read \"error: REASON\". "
                "A lone '-' is the standard input. The answer depends on the file's first bytes "
                "(and its extension where two formats share the same bytes); nothing is written "
                "to any file.");
  text += "\n";
  for (const OptionInfo& info : OptionTable()) {
    std::string left = "  ";
    left += info.shortName != '\0' ? std::string("-") + info.shortName : "  ";
    if (info.longName != nullptr) {
      left += info.shortName != '\0' ? ", --" : "  --";
      left += info.longName;
      if (info.valueName != nullptr) left += std::string("=") + info.valueName;
    } else if (info.valueName != nullptr) {
      left += std::string(" ") + info.valueName;
    }
    std::string help = info.help;
    const std::size_t token = help.find("{processors}");
    if (token != std::string::npos) {
      help.replace(token, 12, std::to_string(ProcessorCount()));
    }
    // The remote reader's defaults, in seconds where the option takes seconds.
    const formatprobe::remote::Options defaults;
    const auto seconds = [](long ms) {
      std::string text = std::to_string(ms / 1000);
      if (ms % 1000 != 0) text += "." + std::to_string(1000 + ms % 1000).substr(1);
      return text;
    };
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{connect-timeout}",
                                              seconds(defaults.connect_timeout_ms)},
          {"{timeout}", seconds(defaults.timeout_ms)},
          {"{retries}", std::to_string(defaults.retries)}}) {
      const std::size_t at = help.find(name);
      if (at != std::string::npos) help.replace(at, name.size(), value);
    }
    const std::size_t columns = help.find("{csv-columns}");
    if (columns != std::string::npos) help.replace(columns, 13, CsvColumns(", "));
    for (std::size_t open = help.find('{'); open != std::string::npos;
         open = help.find('{', open + 1)) {
      const std::size_t close = help.find('}', open);
      if (close == std::string::npos) break;
      const std::string value = ServiceHelpValue(help.substr(open, close - open + 1));
      help.replace(open, close - open + 1, value);
    }
    // A spelling that reaches the help's column is followed by one space.
    if (left.size() + 1 > kHelpColumn) left += ' ';
    AppendWrapped(text, left, kHelpColumn, help);
  }
  text += "\n";
  AppendWrapped(text, "", 0,
                "Control characters and backslashes in paths are printed as \\n, \\t, \\r, \\\\ "
                "and \\xHH; --json escapes them as JSON does, each byte that is not part of valid "
                "UTF-8 as \\u00HH, and adds the exact bytes of such a path in base64 as "
                "\"path_bytes\".");
  text += "\n";
  AppendWrapped(text, "", 0,
                "Exit status: " + std::to_string(kExitNamed) + " when every file was named, " +
                    std::to_string(kExitUnnamed) + " when some file was unknown or empty, " +
                    std::to_string(kExitUnreadable) + " when some path could not be read, " +
                    std::to_string(kExitUsage) +
                    " on a usage error, an unreadable path list or output that could not be "
                    "written. In a 'set -e' script where unknown or empty files are expected, "
                    "write 'formatprobe ... || [ $? -eq " +
                    std::to_string(kExitUnnamed) + " ]': status " + std::to_string(kExitUnnamed) +
                    " then passes, " + std::to_string(kExitUnreadable) + " and " +
                    std::to_string(kExitUsage) + " still stop the script.");
  text += "\n";
  AppendWrapped(text, "", 0,
                "The formats, and what in a file makes each, are described in formats.md, and "
                "this command in formatprobe.md (also 'man formatprobe'); both are installed "
                "in");
  text += docDir + ".\n";
  return text;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine result;
  Options& options = result.options;
  const auto fail = [&](const std::string& message) {
    result.action = Action::kUsageError;
    result.error = message;
    result.options = Options();
    return result;
  };
  bool listFormats = false;
  // The first option given that does not go with --serve, and the first of the service's own.
  bool otherGiven = false;
  Id other = Id::kHelp;
  bool serviceGiven = false;
  Id service = Id::kServe;
  // Applies an option; answers false with `error` set when its value is wrong.
  std::string error;
  bool inflationGiven = false;
  bool separatorGiven = false;
  const auto apply = [&](Id id, const std::string& value) {
    if (id == Id::kMaxInflationRatio) {
      // For the archives of -z and of the service alike.
    } else if (!IsServiceOption(id) && !otherGiven) {
      otherGiven = true;
      other = id;
    } else if (IsServiceOption(id) && id != Id::kJobs && id != Id::kServe && !serviceGiven) {
      serviceGiven = true;
      service = id;
    }
    unsigned long long number = 0;
    formatprobe_service::ServiceOptions& serve = options.service;
    switch (id) {
      case Id::kBrief:
        options.brief = true;
        break;
      case Id::kRecursive:
        options.recursive = true;
        break;
      case Id::kFilesFrom:
        options.sources.push_back({true, value, -1});
        break;
      case Id::kNull:
        options.nulSeparated = true;
        break;
      case Id::kDereference:
        options.dereference = true;
        break;
      case Id::kNoDereference:
        options.dereference = false;
        break;
      case Id::kStopOnError:
        options.stopOnError = true;
        break;
      case Id::kJson:
        options.json = true;
        break;
      case Id::kPrint0:
        options.print0 = true;
        break;
      case Id::kMimeType:
        options.answer = Answer::kMimeType;
        break;
      case Id::kMime:
        options.answer = Answer::kMime;
        break;
      case Id::kSeparator:
        options.separator = value;
        separatorGiven = true;
        break;
      case Id::kSummary:
        options.summary = true;
        break;
      case Id::kArchives:
        options.archives = true;
        break;
      case Id::kMembersOnly:
        options.membersOnly = true;
        break;
      case Id::kDepth:
        options.depth = ParseDepth(value, error);
        return options.depth != 0;
      case Id::kCsv:
        options.csv = true;
        break;
      case Id::kExplain:
        options.explain = true;
        break;
      case Id::kJobs:
        options.jobs = ParseJobs(value, error);
        return options.jobs != 0;
      case Id::kProgress:
        options.progress = true;
        break;
      case Id::kConnectTimeout:
        options.remote.connect_timeout_ms = ParseSeconds("connect-timeout", value, error);
        return options.remote.connect_timeout_ms > 0;
      case Id::kTimeout:
        options.remote.timeout_ms = ParseSeconds("timeout", value, error);
        return options.remote.timeout_ms > 0;
      case Id::kRetries:
        options.remote.retries = ParseRetries(value, error);
        return options.remote.retries >= 0;
      case Id::kInsecure:
        options.remote.verify_tls = false;
        break;
      case Id::kCaFile:
        options.remote.ca_file = value;
        break;
      case Id::kS3Endpoint:
        options.remote.s3_endpoint = value;
        break;
      case Id::kS3PathStyle:
        options.remote.s3_addressing = formatprobe::remote::S3Addressing::path;
        break;
      case Id::kListFormats:
        listFormats = true;
        break;
      case Id::kServe:
        options.serve = true;
        if (!formatprobe_service::ParseListenAddress(value, serve)) {
          error =
              "--serve takes [ADDRESS:]PORT, a port number (0 for a free one) after an IPv4 "
              "address or an IPv6 one in brackets, not '" +
              Escaped(value) + "'";
          return false;
        }
        break;
      case Id::kMaxConnections:
        if (!ParseNumber(value, 1, 1u << 20, "max-connections", number, error)) return false;
        serve.maxConnections = static_cast<std::size_t>(number);
        break;
      case Id::kMaxHeaderBytes:
        if (!ParseNumber(value, formatprobe_service::kMinHeaderBytes,
                         formatprobe_service::kMaxHeaderBytesLimit, "max-header-bytes", number,
                         error)) {
          return false;
        }
        serve.maxHeaderBytes = static_cast<std::size_t>(number);
        break;
      case Id::kMaxBodyBytes:
        if (!ParseNumber(value, 0, UINT64_MAX, "max-body-bytes", number, error)) return false;
        serve.maxBodyBytes = number;
        break;
      case Id::kMaxArchiveBytes:
        if (!ParseNumber(value, 1, UINT64_MAX, "max-archive-bytes", number, error)) return false;
        serve.maxArchiveBytes = number;
        break;
      case Id::kMaxInflationRatio:
        if (!ParseNumber(value, 0, kMaxInflationRatio, "max-inflation-ratio", number, error)) {
          return false;
        }
        options.maxInflationRatio = static_cast<long long>(number);
        serve.maxInflationRatio = static_cast<long long>(number);
        inflationGiven = true;
        break;
      case Id::kIdleTimeout:
      case Id::kReadTimeout:
        // A day at most: longer would pin a connection for good.
        if (!ParseNumber(value, 1, 86400000,
                         id == Id::kIdleTimeout ? "idle-timeout" : "read-timeout", number, error)) {
          return false;
        }
        (id == Id::kIdleTimeout ? serve.idleTimeout : serve.readTimeout) =
            std::chrono::milliseconds(number);
        break;
      case Id::kNoAccessLog:
        serve.accessLog = false;
        break;
      case Id::kPortFile:
        serve.portFile = value;
        break;
      case Id::kHelp:
        result.action = Action::kHelp;
        break;
      case Id::kVersion:
        result.action = Action::kVersion;
        break;
    }
    return true;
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
      const auto entry = std::find_if(Entries().begin(), Entries().end(), [&](const Entry& e) {
        return e.info.longName != nullptr && name == e.info.longName;
      });
      if (entry == Entries().end()) {
        return fail("unrecognised option '" + Escaped(hasValue ? "--" + name : arg) + "'");
      }
      std::string value;
      if (entry->info.valueName != nullptr) {
        if (hasValue) {
          value = arg.substr(equals + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return fail("option '--" + name + "' needs a value");
        }
      } else if (hasValue) {
        return fail("option '--" + name + "' takes no value");
      }
      if (!apply(entry->id, value)) return fail(error);
    } else {
      // A cluster of short options, such as -br0 or -j4.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const auto entry = std::find_if(Entries().begin(), Entries().end(),
                                        [&](const Entry& e) { return e.info.shortName == arg[k]; });
        if (entry == Entries().end()) {
          return fail("unrecognised option '-" + Escaped(std::string(1, arg[k])) + "'");
        }
        std::string value;
        if (entry->info.valueName != nullptr) {
          value = arg.substr(k + 1);
          if (value.empty()) {
            if (i + 1 >= argc) return fail(std::string("option '-") + arg[k] + "' needs a value");
            value = argv[++i];
          }
          k = arg.size();
        }
        if (!apply(entry->id, value)) return fail(error);
      }
    }
    // --help and --version end the parse where they stand.
    if (result.action != Action::kRun) return result;
  }

  bool hasList = false;
  int standardInputs = 0;
  for (const Source& source : options.sources) {
    hasList = hasList || source.isList;
    if (source.text == "-") ++standardInputs;
  }
  if (options.serve) {
    if (!options.sources.empty()) return fail("--serve takes no paths");
    if (otherGiven) return fail(Spelling(other) + " does not go with --serve");
    options.service.threads = options.jobs;
    return result;
  }
  if (serviceGiven) return fail(Spelling(service) + " is for the service, and no --serve is given");
  if (listFormats) {
    if (!options.sources.empty()) return fail("--list-formats takes no paths");
    if (options.csv && options.json) return fail("--csv does not go with --json");
    result.action = Action::kListFormats;
    return result;
  }
  if (options.sources.empty()) return fail("no paths given");
  if (options.nulSeparated && !hasList) {
    return fail("-0 (--null) is for path lists, and no --files-from is given");
  }
  if (standardInputs > 1) {
    return fail("the standard input can be read once: '-' is given more than once");
  }
  if (options.membersOnly && !options.archives) {
    return fail("--members-only is for archives, and no -z (--archives) is given");
  }
  if (inflationGiven && !options.archives) {
    return fail(
        "--max-inflation-ratio is for archives, and no -z (--archives) or --serve is given");
  }
  if (options.depth != 0 && !options.archives) {
    return fail("--depth is for archives, and no -z (--archives) is given");
  }
  if (options.csv && (options.json || options.print0 || options.brief)) {
    return fail(std::string("--csv does not go with ") + (options.json     ? "--json"
                                                          : options.print0 ? "--print0"
                                                                           : "--brief"));
  }
  if (separatorGiven && (options.json || options.csv || options.print0)) {
    return fail(std::string("--separator does not go with ") + (options.json  ? "--json"
                                                                : options.csv ? "--csv"
                                                                              : "--print0"));
  }
  if (options.print0 && (options.json || options.brief)) {
    return fail(std::string("--print0 does not go with ") + (options.json ? "--json" : "--brief"));
  }
  return result;
}

bool OpenPathLists(Options& options, std::string& error) {
  for (Source& source : options.sources) {
    if (!source.isList) continue;
    source.descriptor = source.text == "-"
                            ? STDIN_FILENO
                            : open(source.text.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (source.descriptor < 0) {
      error = "cannot read the path list '" + Escaped(source.text) + "': " + DescribeError(errno);
      return false;
    }
  }
  return true;
}

}  // namespace cli
