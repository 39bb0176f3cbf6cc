/*
 * Turns argv into a CommandLine, driven by one table whose rows hold an option's names, help,
 * group, mode, company and apply function. TakeOption finds the row of an argument and runs its
 * apply function, which writes into the ParseState. ParseCommandLine judges conflicts and needs
 * after the last argument, because an option may be given before the one it clashes with or
 * depends on. The help text is made from the same rows, its placeholders filled from the defaults
 * the code uses. OpenPathLists is a separate, later step on the options of a successful parse.
 */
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

#include "decimal.h"
#include "escape.h"
#include "fields.h"
#include "formatprobe_scan.h"
#include "hash_list.h"

namespace cli {

// What the apply functions write to. `listFormats` is a flag of its own rather than an action,
// because an action other than kRun ends the parse on the spot, as --help does; --list-formats has
// to let a later --json or --csv still be read.
struct ParseState {
  CommandLine line;
  bool listFormats = false;
};

namespace {

// Parses a number of jobs; answers 0 and sets `error` when it is not one.
unsigned ParseJobs(const std::string& value, std::string& error) {
  // The digit test turns away what strtoul would accept, such as "-1", "+4" or a leading space.
  // The length limit keeps the number far inside the range of unsigned long, so no overflow has to
  // be checked: "0000004" passes as 4, while "00000004" is refused for its eight characters.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 7) {
    error = "invalid number of jobs '" + Escaped(value) + "'";
    return 0;
  }
  const unsigned long jobs = std::strtoul(value.c_str(), nullptr, 10);
  // Zero has to be refused, since 0 is this function's answer for a failure and the caller tests
  // for nothing else.
  if (jobs < 1 || jobs > kMaxJobs) {
    error = "the number of jobs must lie between 1 and " + std::to_string(kMaxJobs);
    return 0;
  }
  return static_cast<unsigned>(jobs);
}

// Parses a depth of nested archives; answers 0 and sets `error` when it is not one.
int ParseDepth(const std::string& value, std::string& error) {
  // At most three digits reach atoi, whose behaviour is undefined for a number that does not fit
  // an int; the order of the conditions matters for that. Zero is out of range, which leaves it
  // free to mean failure.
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
  number = 0;
  // Both bounds are inclusive, and the error text is built from the same two values. With low 1
  // and high 86400000, the value "0" for idle-timeout parses as a number, fails `number < low` and
  // gives "--idle-timeout takes a number between 1 and 86400000, not '0'".
  if (!fpcommon::ParseDecimal(value, number, 20) || number < low || number > high) {
    error = std::string("--") + name + " takes a number between " + std::to_string(low) + " and " +
            std::to_string(high) + ", not '" + Escaped(value) + "'";
    return false;
  }
  return true;
}

// Parses a number of seconds, such as "2.5", into milliseconds; answers -1 and sets `error`
// when it is not a positive one.
long ParseSeconds(const std::string& name, const std::string& value, std::string& error) {
  char* end = nullptr;
  // For an empty value strtod is not called and `end` stays null; the next condition tests
  // value.empty() first, so the null pointer is never read.
  const double seconds = value.empty() ? 0 : std::strtod(value.c_str(), &end);
  // strtod takes more than plain seconds: "1e3", "inf", "0x10" and leading spaces are stopped by
  // the character test. "1.2.3" is stopped by `end`, which is left at the second point. The range
  // is written as a negated conjunction, so a value that compares false with everything would be
  // refused as well.
  if (value.empty() || *end != '\0' ||
      value.find_first_not_of("0123456789.") != std::string::npos ||
      !(seconds >= 0.001 && seconds <= 86400)) {
    error = "--" + name + " takes seconds between 0.001 and 86400, not '" + Escaped(value) + "'";
    return -1;
  }
  // Adding a half rounds to the nearest millisecond. 1.005 * 1000 comes out just under 1005 in
  // binary floating point and would be cut to 1004 without it. The smallest value accepted, 0.001,
  // gives 1, so a success is always above zero and callers can test for that.
  return static_cast<long>(seconds * 1000 + 0.5);
}

// Parses a number of retries; answers -1 and sets `error` when it is not one.
int ParseRetries(const std::string& value, std::string& error) {
  // Unlike jobs and depth, 0 is a valid number here (no retries), so failure is answered as -1 and
  // the caller tests for >= 0. "100" passes, "101" is over the limit, and "0100" is refused for
  // its length.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
      value.size() > 3 || std::atoi(value.c_str()) > 100) {
    error = "--retries takes a number between 0 and 100, not '" + Escaped(value) + "'";
    return -1;
  }
  return std::atoi(value.c_str());
}

// The service's options, which parse into Options::service.
formatprobe_service::ServiceOptions& Serve(ParseState& state) { return state.line.options.service; }

// An option that sets a flag of Options: the apply function of the table.
template <bool Options::*flag, bool value = true>
bool SetFlag(ParseState& state, const std::string&, std::string&) {
  // The member pointer is a template argument, so each flag gets a plain function whose address
  // fits a table row. The value is ignored: the rows that use this have no value name, and
  // TakeOption hands them an empty string.
  state.line.options.*flag = value;
  return true;
}

// -L and --follow: symbolic links followed, named ones and under -r those to directories; -h:
// neither.
template <bool follow>
bool SetFollow(ParseState& state, const std::string&, std::string&) {
  // Both fields are written whichever way the option goes, so among -L, --follow and -h the last
  // one given decides, with nothing left over from an earlier one.
  state.line.options.dereference = follow;
  state.line.options.followLinks = follow;
  return true;
}

// The row's answer form is the template argument. Both --mime-type and -i write the same field and
// name no conflict with each other, so the last one given stands.
template <Answer answer>
bool SetAnswer(ParseState& state, const std::string&, std::string&) {
  state.line.options.answer = answer;
  return true;
}

// Built on the first call and not changed afterwards, so pointers to its rows, as FindOption and
// `given` hold them, stay valid for the whole parse. The order of the rows matters: the help lists
// a group's options in it, and conflicts and unmet needs are reported in it. Conflicts and needs
// are long names without dashes. A conflict may be listed on one side alone, since the check asks
// whether both are given; a name among the needs must have a row, because CheckNeeds dereferences
// what FindOption answers.
const std::vector<OptionInfo>& Table() {
  using G = OptionGroup;
  using M = OptionMode;
  // One entry a flag: names and value, help, group and mode, company, how it applies.
  // clang-format off
  static const std::vector<OptionInfo> table = {
      // Where the files come from.
      {'r', "recursive", nullptr,
       "descend into directories, in sorted order; symbolic links to directories met on the "
       "way are skipped, saying so (-L follows them)",
       G::kSources,
       M::kPaths,
       {},
       {},
       nullptr,
       SetFlag<&Options::recursive>},
      {'f', "files-from", "FILE",
       "also probe the paths listed in FILE, one per line; FILE '-' is the standard input",
       G::kSources, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string&) {
         // Lists go into the same vector as the paths, so their order on the command line is kept;
         // several lists may be given. The descriptor stays -1 until OpenPathLists opens the list.
         state.line.options.sources.push_back({true, value, -1});
         return true;
       }},
      {'0', "null", nullptr,
       "paths in --files-from lists end with NUL, not line feed (as find -print0 writes them)",
       G::kSources, M::kPaths, {}, {"files-from"}, "path lists",
       SetFlag<&Options::nulSeparated>},
      {'L',
       "dereference",
       nullptr,
       "follow symbolic links: one named or in a list (the default), and under -r one to a "
       "directory, walked as the directory (each directory once)",
       G::kSources,
       M::kPaths,
       {},
       {},
       nullptr,
       SetFollow<true>},
      {'\0',
       "follow",
       nullptr,
       "the same as -L: follow symbolic links, under -r those to directories too",
       G::kSources,
       M::kPaths,
       {},
       {},
       nullptr,
       SetFollow<true>},
      {'h',
       "no-dereference",
       nullptr,
       "do not follow symbolic links: a link named, or met in a walk, is reported as not "
       "followed",
       G::kSources,
       M::kPaths,
       {},
       {},
       nullptr,
       SetFollow<false>},
      {'E',
       nullptr,
       nullptr,
       "stop at the first path that cannot be read, after its line (exit status 3)",
       G::kSources, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::stopOnError>},
      // What a line says, and in which form.
      {'b', "brief", nullptr,
       "print the answer alone, without the path",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::brief>},
      {'\0', "mime-type", nullptr,
       "answer the MIME type instead of the format name",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetAnswer<Answer::kMimeType>},
      {'i', "mime", nullptr,
       "answer the MIME type and the name: \"image/tiff; format=TIFF\"",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetAnswer<Answer::kMime>},
      {'\0', "explain", nullptr,
       "add the basis of each answer: the row that matched, the pass, and the extension that "
       "chose the rows",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::explain>},
      {'\0', "json", nullptr,
       "one JSON object per line: {\"path\": ..., \"status\": ..., \"format\": ..., "
       "\"mime_type\": ...}",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::json>},
      {'\0', "csv", nullptr,
       "CSV (RFC 4180) with a header row: {csv-columns}",
       G::kAnswers, M::kPaths, {"json", "print0", "brief"}, {}, nullptr,
       SetFlag<&Options::csv>},
      {'\0',
       "droid",
       nullptr,
       "DROID's CSV export: a row for every folder, file, container and member, with ID, "
       "PARENT_ID, URI and PUID (with --hash, its first digest as the hash column)",
       G::kAnswers,
       M::kPaths,
       {"json", "csv", "print0", "brief", "summary"},
       {},
       nullptr,
       SetFlag<&Options::droid>},
      {'\0', "cdxj", nullptr,
       "one CDXJ index line per capture (response, revisit and resource records of WARC files, "
       "ARC records), as replay indexes write them: the SURT key, the timestamp, then url, "
       "mime as declared, mime-detected as named here, status, digest, length, offset and "
       "filename; implies -z and --payload-digests; LC_ALL=C sort the lines into an index",
       G::kAnswers, M::kPaths, {"json", "csv", "droid", "print0", "brief", "summary"}, {},
       nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         // The implied options are set as flags and do not enter `given`, while CheckNeeds looks
         // at `given` alone. A row that accepts --cdxj in place of -z therefore has to name it
         // among its needs, as --payload-digests does.
         state.line.options.cdxj = true;
         state.line.options.archives = true;
         state.line.options.payloadDigests = true;
         return true;
       }},
      {'\0',
       "report",
       "FILE.html",
       "also write the survey as one self-contained page: totals, formats by count and bytes, "
       "mismatches, the largest unknown files, errors, top-level folders and, with --hash, "
       "duplicates",
       G::kAnswers,
       M::kPaths,
       {},
       {},
       nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         // Both "--report=" and an empty next argument arrive here as an empty value. Other text
         // options, such as --separator and --ca-file, store an empty value as it is.
         if (value.empty()) {
           error = "--report takes the path of the page to write";
           return false;
         }
         state.line.options.reportPath = value;
         return true;
       }},
      {'\0',
       "print0",
       nullptr,
       "write each path as it is, followed by NUL, then the answer and a line feed (for "
       "scripts)",
       G::kAnswers, M::kPaths, {"json", "brief"}, {}, nullptr,
       SetFlag<&Options::print0>},
      {'F', "separator", "SEP",
       "write SEP between the path and the answer, in place of ':' (a space still follows it)",
       G::kAnswers, M::kPaths, {"json", "csv", "print0"}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string&) {
         state.line.options.separator = value;
         return true;
       }},
      {'\0', "summary", nullptr,
       "after the files, a table of each answer's count, share and total size, most frequent "
       "first, and the totals",
       G::kAnswers, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::summary>},
      // Archives and web archives.
      {'z', "archives", nullptr,
       "also probe each member of an archive (zip, tar, 7z, cpio, ar, ISO 9660) or web archive "
       "(WARC), as ARCHIVE#MEMBER",
       G::kArchives, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::archives>},
      {'\0', "payload-digests", nullptr,
       "with -z, give each WARC and ARC record the digest of its payload as WARC writers "
       "compute it (sha1:BASE32 of the HTTP entity body, chunked framing undone, content "
       "codings kept) and say where its declared WARC-Payload-Digest differs",
       G::kArchives, M::kPaths, {}, {"archives", "cdxj"}, "archives",
       SetFlag<&Options::payloadDigests>},
      {'\0', "members-only", nullptr,
       "with -z, report an archive's members instead of the archive itself",
       G::kArchives, M::kPaths, {}, {"archives"}, "archives",
       SetFlag<&Options::membersOnly>},
      {'\0', "depth", "N",
       "with -z, open archives inside archives to N levels (default 4); a member past them is "
       "reported, not opened",
       G::kArchives, M::kPaths, {}, {"archives"}, "archives",
       [](ParseState& state, const std::string& value, std::string& error) {
         // A refused value leaves 0 in the options, but no caller sees it: ParseCommandLine
         // answers a failure with a fresh CommandLine. The same holds for the other rows that
         // store first and test afterwards.
         state.line.options.depth = ParseDepth(value, error);
         return state.line.options.depth != 0;
       }},
      {'\0', "max-inflation-ratio", "N",
       "with -z or --serve, the most bytes read from an archive's members for each byte of the "
       "archive, and {inflation-floor} at least; past them the archive ends with a record "
       "saying so, as a likely decompression bomb; 0 for no such limit (default "
       "{max-inflation-ratio})",
       G::kArchives, M::kEither, {}, {"archives", "serve"}, "archives",
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         if (!ParseNumber(value, 0, kMaxInflationRatio, "max-inflation-ratio", number, error)) {
           return false;
         }
         // Stored for both kinds of run, because --serve may still follow on the command line and
         // this function cannot know which one it will be.
         state.line.options.maxInflationRatio = static_cast<long long>(number);
         Serve(state).maxInflationRatio = static_cast<long long>(number);
         return true;
       }},
      // How the run goes.
      {'j', "jobs", "N",
       "probe with N threads (default: the number of processors{processors-here}); the output "
       "is the same for every N",
       G::kRun, M::kEither, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         // With --serve this number becomes the service's thread count, copied at the end of
         // ParseCommandLine, so that -j may stand before or after --serve.
         state.line.options.jobs = ParseJobs(value, error);
         return state.line.options.jobs != 0;
       }},
      {'\0', "progress", nullptr,
       "show files done and the rate on standard error, when that is a terminal",
       G::kRun, M::kPaths, {}, {}, nullptr,
       SetFlag<&Options::progress>},
      {'\0',
       "hash",
       "ALG[,ALG...]",
       "compute these digests of each file, member and web-archive payload ({hash-names}), "
       "each file read whole once: a field of each in --json and --csv",
       G::kRun,
       M::kPaths,
       {},
       {},
       nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         return ParseHashList(value, "--hash", state.line.options.hashes, error);
       }},
      // URLs (http://, https://, s3://) among the paths.
      {'\0', "connect-timeout", "S",
       "for URLs: give up connecting to a server after S seconds (default {connect-timeout})",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         // The reference lets the result be stored and tested in one place: ParseSeconds answers
         // -1 on failure and at least 1 otherwise.
         long& ms = state.line.options.remote.connect_timeout_ms;
         ms = ParseSeconds("connect-timeout", value, error);
         return ms > 0;
       }},
      {'\0', "timeout", "S",
       "for URLs: give up on an object after S seconds, its requests and retries together "
       "(default {timeout})",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         long& ms = state.line.options.remote.timeout_ms;
         ms = ParseSeconds("timeout", value, error);
         return ms > 0;
       }},
      {'\0', "retries", "N",
       "for URLs: retry a request answered 429 or 503, or whose connection was reset, up to N "
       "times, waiting longer each time (default {retries})",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         state.line.options.remote.retries = ParseRetries(value, error);
         return state.line.options.remote.retries >= 0;
       }},
      {'\0', "insecure", nullptr,
       "for https:// URLs: accept any certificate and host name (TLS is verified by default)",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         state.line.options.remote.verify_tls = false;
         return true;
       }},
      {'\0', "ca-file", "FILE",
       "for https:// URLs: verify servers with the certificates in FILE, not the system's",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string&) {
         state.line.options.remote.ca_file = value;
         return true;
       }},
      {'\0', "s3-endpoint", "URL",
       "for s3:// URLs: the server to ask (default: AWS_ENDPOINT_URL, else AWS itself)",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string&) {
         state.line.options.remote.s3_endpoint = value;
         return true;
       }},
      {'\0', "s3-path-style", nullptr,
       "for s3:// URLs: ask for ENDPOINT/BUCKET/KEY, not BUCKET.ENDPOINT/KEY",
       G::kRemote, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         state.line.options.remote.s3_path_style = true;
         return true;
       }},
      // The HTTP service and its limits.
      {'\0', "serve", "[ADDRESS:]PORT",
       "answer HTTP requests on PORT (127.0.0.1 unless ADDRESS is given; 0 takes a free port) "
       "instead of probing paths: the file in a request's body, its JSON record in the answer; "
       "-j sets the worker threads (default: the processors, at most {max-threads})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         // The flag is set before the address is known to be good. That does no harm, since
         // answering false makes the whole parse fail and the state is dropped with it.
         state.line.options.serve = true;
         if (formatprobe_service::ParseListenAddress(value, Serve(state))) return true;
         error =
             "--serve takes [ADDRESS:]PORT, a port number (0 for a free one) after an IPv4 "
             "address or an IPv6 one in brackets, not '" +
             Escaped(value) + "'";
         return false;
       }},
      {'\0', "max-connections", "N",
       "with --serve, serve N connections at once; past them answer 503 (default "
       "{max-connections})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         // The upper bound, 1u << 20, appears in the error text as 1048576.
         if (!ParseNumber(value, 1, 1u << 20, "max-connections", number, error)) return false;
         Serve(state).maxConnections = static_cast<std::size_t>(number);
         return true;
       }},
      {'\0', "max-connections-per-client", "N",
       "with --serve, serve N connections of one client address at once; past them answer 503 "
       "(default {max-client-connections})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         if (!ParseNumber(value, 1, 1u << 20, "max-connections-per-client", number, error)) {
           return false;
         }
         Serve(state).maxClientConnections = static_cast<std::size_t>(number);
         return true;
       }},
      {'\0', "no-page", nullptr,
       "with --serve, answer GET / with 404 instead of the page",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         Serve(state).page = false;
         return true;
       }},
      {'\0', "max-header-bytes", "N",
       "with --serve, the largest header section of a request or a part, at most "
       "{max-header-limit} (default {max-header-bytes})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         // The limits are the service's own constants, and the help shows the upper one through
         // {max-header-limit}; a change there reaches the check, the error text and the help
         // together.
         if (!ParseNumber(value, formatprobe_service::kMinHeaderBytes,
                          formatprobe_service::kMaxHeaderBytesLimit, "max-header-bytes", number,
                          error)) {
           return false;
         }
         Serve(state).maxHeaderBytes = static_cast<std::size_t>(number);
         return true;
       }},
      {'\0', "max-body-bytes", "N",
       "with --serve, the largest body of a request; past it 413 (default {max-body-bytes})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         // The bounds span the whole type, so nothing is refused here beyond what ParseDecimal
         // turns away. Zero is a valid body limit, whereas --max-archive-bytes starts at 1.
         if (!ParseNumber(value, 0, UINT64_MAX, "max-body-bytes", number, error)) return false;
         Serve(state).maxBodyBytes = number;
         return true;
       }},
      {'\0', "max-archive-bytes", "N",
       "with --serve, the most bytes read from the members of one ?archives=1 body; past them "
       "the scan ends with a record saying so (default {max-archive-bytes})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         if (!ParseNumber(value, 1, UINT64_MAX, "max-archive-bytes", number, error)) {
           return false;
         }
         Serve(state).maxArchiveBytes = number;
         return true;
       }},
      // A day at most for the two timeouts: longer would pin a connection for good.
      {'\0', "idle-timeout", "MS",
       "with --serve, how long to wait for a request's first byte (default {idle-timeout})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         if (!ParseNumber(value, 1, 86400000, "idle-timeout", number, error)) return false;
         // The service's timeouts are whole milliseconds, while --timeout and --connect-timeout
         // for URLs take seconds with a fraction; ParseNumber has already refused a value such as
         // "2.5".
         Serve(state).idleTimeout = std::chrono::milliseconds(number);
         return true;
       }},
      {'\0', "read-timeout", "MS",
       "with --serve, the time allowed for a header section, each 64 KiB of a body and an "
       "answer to be taken (default {read-timeout})",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string& error) {
         unsigned long long number = 0;
         if (!ParseNumber(value, 1, 86400000, "read-timeout", number, error)) return false;
         Serve(state).readTimeout = std::chrono::milliseconds(number);
         return true;
       }},
      {'\0', "no-access-log", nullptr,
       "with --serve, write no line per request on standard error",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         Serve(state).accessLog = false;
         return true;
       }},
      {'\0', "port-file", "PATH",
       "with --serve, write the port listened on to PATH once listening",
       G::kService, M::kService, {}, {}, nullptr,
       [](ParseState& state, const std::string& value, std::string&) {
         Serve(state).portFile = value;
         return true;
       }},
      // The command itself.
      {'\0', "list-formats", nullptr,
       "list the format names with their extensions, MIME types and descriptions, and exit",
       G::kProgram, M::kPaths, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         state.listFormats = true;
         return true;
       }},
      {'\0', "help", nullptr,
       "print this help and exit",
       G::kProgram, M::kEither, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         // An action other than kRun makes ParseCommandLine return at once: later arguments are
         // not read and the checks on the options' company are skipped, so "--json --csv --help"
         // prints the help. A usage error before this point is still reported instead.
         state.line.action = Action::kHelp;
         return true;
       }},
      {'\0', "version", nullptr,
       "print the version and exit",
       G::kProgram, M::kEither, {}, {}, nullptr,
       [](ParseState& state, const std::string&, std::string&) {
         state.line.action = Action::kVersion;
         return true;
       }},
  };
  // clang-format on
  return table;
}

// The values of the placeholders of the help texts, from the defaults of the code that uses
// them: the service, the scan library, the remote reader.
std::string PlaceholderValue(const std::string& token, bool forDocs) {
  // Default-constructed settings, kept to be asked for their values: the help shows what a run
  // without the option would use, with no second copy of the numbers to keep in step.
  static const formatprobe_service::ServiceOptions service;
  static const RemoteSettings remote;
  const auto seconds = [](long ms) {
    std::string text = std::to_string(ms / 1000);
    // Adding 1000 and dropping the first digit keeps the leading zeros of the fraction. 2050 ms
    // gives "2", then 1000 + 50 = 1050, cut to "050", so "2.050"; 3000 ms has no remainder and
    // stays "3".
    if (ms % 1000 != 0) text += "." + std::to_string(1000 + ms % 1000).substr(1);
    return text;
  };
  if (token == "{processors-here}") {
    // The number of processors belongs to the machine the help is printed on, so documentation
    // gets an empty string. The value brings its own comma and space because the token follows the
    // word before it directly.
    return forDocs ? "" : ", here " + std::to_string(ProcessorCount());
  }
  if (token == "{csv-columns}") return CsvColumns(", ");
  if (token == "{connect-timeout}") return seconds(remote.connect_timeout_ms);
  if (token == "{timeout}") return seconds(remote.timeout_ms);
  if (token == "{retries}") return std::to_string(remote.retries);
  if (token == "{max-threads}") return std::to_string(formatprobe_service::kDefaultMaxThreads);
  if (token == "{max-connections}") return std::to_string(service.maxConnections);
  if (token == "{max-client-connections}") return std::to_string(service.maxClientConnections);
  if (token == "{max-header-limit}") {
    return std::to_string(formatprobe_service::kMaxHeaderBytesLimit);
  }
  if (token == "{max-header-bytes}") return std::to_string(service.maxHeaderBytes);
  if (token == "{max-body-bytes}") return std::to_string(service.maxBodyBytes);
  if (token == "{max-archive-bytes}") return std::to_string(service.maxArchiveBytes);
  if (token == "{max-inflation-ratio}") {
    return std::to_string(FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO);
  }
  if (token == "{inflation-floor}") return std::to_string(FORMATPROBE_SCAN_INFLATION_FLOOR);
  if (token == "{hash-names}") return HashNames();
  if (token == "{idle-timeout}") return std::to_string(service.idleTimeout.count());
  if (token == "{read-timeout}") return std::to_string(service.readTimeout.count());
  // Unknown tokens come back unchanged, which the help of --json depends on: its sample object
  // also stands between braces and has to be printed as written.
  return token;
}

}  // namespace

// Asks the scan library for its defaults, so the help and a run without these options both use the
// library's own timeouts and retries.
RemoteSettings::RemoteSettings() {
  formatprobe_scan_options defaults;
  formatprobe_scan_options_init(&defaults);
  connect_timeout_ms = static_cast<long>(defaults.connect_timeout_ms);
  timeout_ms = static_cast<long>(defaults.timeout_ms);
  retries = defaults.retries;
}

// Counts the processors this process may run on, which can be fewer than the machine has: held to
// two by taskset, it answers 2 on a machine with sixteen. sched_getaffinity can fail, for one when
// the kernel's mask is larger than cpu_set_t, and then the standard library is asked. That may
// answer 0 for unknown, which becomes 1, so the result is never 0.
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

// Fills each line with as many words as fit and starts a new one at the indent. A word wider than
// the space left on a fresh line is not split and runs past the width. Runs of spaces shrink to
// one, and an empty text still writes `first` and a line feed.
void AppendWrapped(std::string& out, std::string first, std::size_t indent,
                   const std::string& text) {
  // A `first` that is already as long as the indent is left whole, and the text then follows it
  // without a space; HelpText adds that space itself.
  if (first.size() < indent) first.resize(indent, ' ');
  std::string line = first;
  // True while the current line holds no word of the text. The first word is then joined without a
  // space and never triggers a wrap, so a very long word cannot leave a blank line before it.
  bool empty = true;
  std::size_t start = 0;
  while (start < text.size()) {
    // After the last space find answers npos, which min brings down to the end of the text.
    // `start` then becomes one past the size, and the loop condition ends the loop.
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // The 1 is the space before the word. With 74 columns used, a word of 5 makes 74 + 1 + 5 = 80
    // and still fits; a word of 6 makes 81 and goes to the next line.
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

// The option of a short name ('j' of "-j4"); nullptr when there is none.
const OptionInfo* FindShort(char name) {
  // `name` must not be '\0': the rows without a short name hold that value, so it would find the
  // first of them. TakeOption passes characters of a C string before its end, which are never
  // '\0'.
  for (const OptionInfo& option : Table()) {
    if (option.shortName == name) return &option;
  }
  return nullptr;
}

// Whether the option of the long name `name` is among those given.
bool IsGiven(const std::vector<const OptionInfo*>& given, const char* name) {
  // Compares the text of the names, as they come from different string literals. Options without a
  // long name, such as -E, never match, so they cannot be named as a conflict or a need.
  return std::any_of(given.begin(), given.end(), [&](const OptionInfo* option) {
    return option->longName != nullptr && std::strcmp(option->longName, name) == 0;
  });
}

// The company an option keeps, once every option is applied: the mode of the run (a service or
// paths), the options each one does not go with, and those one of which it needs. `given`
// holds the options in the order they were given. Answers the first problem, or "".
std::string CheckCompany(const std::vector<const OptionInfo*>& given, bool serve) {
  const auto isGiven = [&](const char* name) { return IsGiven(given, name); };
  for (const OptionInfo* option : given) {
    // A mode that does not fit the run is reported before any conflict, and in the order the
    // options were given. --list-formats counts as an option for paths, so it too is refused
    // beside --serve.
    if (serve && option->mode == OptionMode::kPaths) {
      return Spelling(*option) + " does not go with --serve";
    }
  }
  // The rows open to a service, those of mode kService or kEither, list no conflicts, so nothing
  // is left to check. A row of that kind that gains one would need this return moved.
  if (serve) return "";
  for (const OptionInfo* option : given) {
    // --serve itself has this mode but cannot be caught here: applying it sets the flag that made
    // the function return above.
    if (option->mode == OptionMode::kService) {
      return Spelling(*option) + " is for the service, and no --serve is given";
    }
  }
  // In the table's order, so that the answer does not depend on the order given.
  for (const OptionInfo& option : Table()) {
    if (option.longName == nullptr || !isGiven(option.longName)) continue;
    for (const char* other : option.conflicts) {
      // "--json --csv" and "--csv --json" both give "--csv does not go with --json", because the
      // conflict stands in the row of --csv and the loop follows the table, not the command line.
      if (isGiven(other)) return Spelling(option) + " does not go with --" + other;
    }
  }
  return "";
}

// The options given whose needs are not met, as the message for the first.
std::string CheckNeeds(const std::vector<const OptionInfo*>& given) {
  // Runs for a scan of paths alone, after the service and --list-formats have returned. One of the
  // needs is enough, and it has to be given as an option; a flag that another option implied does
  // not count.
  const auto isGiven = [&](const char* name) { return IsGiven(given, name); };
  for (const OptionInfo& option : Table()) {
    if (option.needs.empty() || option.longName == nullptr || !isGiven(option.longName)) {
      continue;
    }
    if (std::any_of(option.needs.begin(), option.needs.end(), isGiven)) continue;
    // The message names every option that would have done. For --max-inflation-ratio without -z it
    // reads "--max-inflation-ratio is for archives, and no -z (--archives) or --serve is given".
    std::string wanted;
    for (std::size_t i = 0; i < option.needs.size(); ++i) {
      if (i > 0) wanted += " or ";
      wanted += BothSpellings(*FindOption(option.needs[i]));
    }
    return BothSpellings(option) + " is for " + option.neededFor + ", and no " + wanted +
           " is given";
  }
  return "";
}

// Reads the option at argv[i] (advancing i past its value when the value is the next
// argument) and applies it; answers "" or the usage error.
std::string TakeOption(int argc, const char* const* argv, int& i, ParseState& state,
                       std::vector<const OptionInfo*>& given) {
  // The caller has already dealt with "-", "--", an empty argument and anything without a leading
  // dash, so at least one character follows the dash here.
  const std::string arg = argv[i];
  std::string error;
  if (arg.compare(0, 2, "--") == 0) {
    // The first '=' splits name and value, so the value may hold more of them: "--separator==" has
    // the name "separator" and the value "=". The name has to match a row in full; abbreviations
    // are not looked for.
    const std::size_t equals = arg.find('=');
    const bool hasValue = equals != std::string::npos;
    const std::string name = arg.substr(2, hasValue ? equals - 2 : std::string::npos);
    const OptionInfo* option = FindOption(name);
    if (option == nullptr) {
      return "unrecognised option '" + Escaped(hasValue ? "--" + name : arg) + "'";
    }
    std::string value;
    // An attached value may be empty, as in "--separator=". Otherwise the next argument is taken
    // whatever it looks like, even with a leading dash, which is how "--files-from -" reaches the
    // standard input; "--report --json" likewise takes "--json" as its path.
    if (option->valueName != nullptr) {
      if (hasValue) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        // `i` is the caller's loop index, so advancing it keeps the value from being read again as
        // a path or an option.
        value = argv[++i];
      } else {
        return "option '--" + name + "' needs a value";
      }
    } else if (hasValue) {
      return "option '--" + name + "' takes no value";
    }
    // Repeated options are recorded again, which is harmless: the checks ask whether an option is
    // present, not how often.
    given.push_back(option);
    // An apply function that answers false must also set `error`, because the caller takes an
    // empty string for success.
    return option->apply(state, value, error) ? "" : error;
  }
  // A cluster of short options, such as -br0 or -j4.
  for (std::size_t k = 1; k < arg.size(); ++k) {
    // Letters are applied one by one from the left: "-br0" is -b, -r and -0. In "-rj4" the r is
    // applied first, then j takes the rest, "4", as its value. An unknown letter ends the parse,
    // and the message names that letter, not the cluster.
    const OptionInfo* option = FindShort(arg[k]);
    if (option == nullptr) {
      return "unrecognised option '-" + Escaped(std::string(1, arg[k])) + "'";
    }
    std::string value;
    if (option->valueName != nullptr) {
      value = arg.substr(k + 1);
      // Nothing after the letter means the value is the next argument, so "-j4" and "-j 4" are the
      // same. An empty value for a short option has to be an argument of its own, as in -F ''.
      if (value.empty()) {
        if (i + 1 >= argc) return std::string("option '-") + arg[k] + "' needs a value";
        value = argv[++i];
      }
      // The rest of the cluster was the value, or there was no rest; moving k to the end stops the
      // loop from reading the value's characters as options.
      k = arg.size();
    }
    given.push_back(option);
    if (!option->apply(state, value, error)) return error;
    if (state.line.action != Action::kRun) break;
  }
  return "";
}

}  // namespace

// HelpText reaches the groups by casting the numbers from 0 up to kOptionGroups. A new group
// therefore needs that count raised as well as a title here; the empty string is the answer for a
// number that matches no group.
const char* OptionGroupTitle(OptionGroup group) {
  switch (group) {
    case OptionGroup::kSources:
      return "Where the files come from";
    case OptionGroup::kAnswers:
      return "What each line says, and in which form";
    case OptionGroup::kArchives:
      return "Archives and web archives";
    case OptionGroup::kRun:
      return "How the run goes";
    case OptionGroup::kRemote:
      return "URLs (http://, https://, s3://)";
    case OptionGroup::kService:
      return "The HTTP service";
    case OptionGroup::kProgram:
      return "The command itself";
  }
  return "";
}

const std::vector<OptionInfo>& OptionTable() { return Table(); }

// Takes the name without its dashes and compares it in full. The answer points into the table and
// stays valid; it is nullptr when no row has the name, which happens with whatever a user may
// type.
const OptionInfo* FindOption(const std::string& longName) {
  for (const OptionInfo& option : Table()) {
    if (option.longName != nullptr && longName == option.longName) return &option;
  }
  return nullptr;
}

// The long name is preferred and the short one is the fallback, for -E, so a row must have at
// least one of the two.
std::string Spelling(const OptionInfo& option) {
  if (option.longName != nullptr) return std::string("--") + option.longName;
  return std::string("-") + option.shortName;
}

// Gives "-z (--archives)" for an option with both names, and the single name it has for the
// others.
std::string BothSpellings(const OptionInfo& option) {
  if (option.shortName == '\0' || option.longName == nullptr) return Spelling(option);
  return std::string("-") + option.shortName + " (--" + option.longName + ")";
}

// Replaces each {token} of a row's help in a copy, leaving the table as it is. `forDocs` asks for
// a text that does not depend on the machine it is made on.
std::string ExpandedHelp(const OptionInfo& option, bool forDocs) {
  std::string help = option.help;
  for (std::size_t open = help.find('{'); open != std::string::npos; open = help.find('{', open)) {
    const std::size_t close = help.find('}', open);
    // A brace that is never closed ends the expansion, and the rest of the text stays as written.
    if (close == std::string::npos) break;
    const std::string value = PlaceholderValue(help.substr(open, close - open + 1), forDocs);
    help.replace(open, close - open + 1, value);
    // Searching on from behind the inserted value keeps its own braces from being expanded. It
    // also lets the loop end: a token that comes back unchanged would otherwise be found at the
    // same place for ever.
    open += value.size();
  }
  return help;
}

// Writes the usage line, then the options group by group, then the notes on escaping, exit
// statuses and documentation. The options come from the table and the statuses from the constants,
// so neither needs a change here when it changes there.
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
  for (int group = 0; group < kOptionGroups; ++group) {
    text += std::string("\n") + OptionGroupTitle(static_cast<OptionGroup>(group)) + ":\n";
    for (const OptionInfo& info : Table()) {
      // The table is read once per group, so a group's options are printed together even if their
      // rows were not adjacent.
      if (static_cast<int>(info.group) != group) continue;
      std::string left = "  ";
      // Two spaces stand in for a missing short name, so that long names line up: "  -j, --jobs=N"
      // and "      --json" both have their dashes after six columns.
      left += info.shortName != '\0' ? std::string("-") + info.shortName : "  ";
      if (info.longName != nullptr) {
        left += info.shortName != '\0' ? ", --" : "  --";
        left += info.longName;
        if (info.valueName != nullptr) left += std::string("=") + info.valueName;
      } else if (info.valueName != nullptr) {
        left += std::string(" ") + info.valueName;
      }
      // A spelling that reaches the help's column is followed by one space.
      if (left.size() + 1 > kHelpColumn) left += ' ';
      // The spelling of --max-connections-per-client with its "=N" is 36 characters long. Its help
      // therefore begins after one space on the same line, and the lines after it return to the
      // common column.
      AppendWrapped(text, left, kHelpColumn, ExpandedHelp(info, false));
    }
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
  // The directory gets a line of its own and bypasses the wrapping, which would break a path at
  // its spaces and shorten runs of them.
  text += docDir + ".\n";
  return text;
}

// Reads the arguments from left to right, then checks the whole. The order of the checks decides
// which message a command line with several problems gets: paths beside --serve first, then the
// options' company, then missing paths, needs and the standard input. A service and a scan of
// paths both come back as kRun and are told apart by options.serve.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParseState state;
  Options& options = state.line.options;
  // Answers a new CommandLine rather than the one being filled, so the options applied before the
  // error are not handed on.
  const auto fail = [&](const std::string& message) {
    CommandLine failed;
    failed.action = Action::kUsageError;
    failed.error = message;
    return failed;
  };
  std::vector<const OptionInfo*> given;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options and paths may be mixed freely, and after "--" even "-r" is a path. A lone '-' is the
    // standard input, and an empty argument is kept as a path instead of being dropped.
    if (endOfOptions || arg == "-" || arg.empty() || arg[0] != '-') {
      options.sources.push_back({false, arg, -1});
    } else if (arg == "--") {
      endOfOptions = true;
    } else {
      const std::string error = TakeOption(argc, argv, i, state, given);
      if (!error.empty()) return fail(error);
      // --help and --version end the parse where they stand.
      if (state.line.action != Action::kRun) return state.line;
    }
  }
  // Path lists are sources too, so --files-from beside --serve gets this message before
  // CheckCompany is asked.
  if (options.serve && !options.sources.empty()) return fail("--serve takes no paths");
  const std::string company = CheckCompany(given, options.serve);
  if (!company.empty()) return fail(company);
  if (options.serve) {
    // Copied as parsed. main replaces a job count of 0 with the number of processors further on,
    // after it has already branched off to the service.
    options.service.threads = options.jobs;
    return state.line;
  }
  // Comes after CheckCompany, so --json and --csv together are refused for the list as well, and
  // before the test for missing paths, which the list does not need.
  if (state.listFormats) {
    if (!options.sources.empty()) return fail("--list-formats takes no paths");
    state.line.action = Action::kListFormats;
    return state.line;
  }
  if (options.sources.empty()) return fail("no paths given");
  const std::string needs = CheckNeeds(given);
  if (!needs.empty()) return fail(needs);
  // Counts '-' as a path and as a list alike, as both would read the same descriptor:
  // "--files-from - -" is refused, since the list would leave nothing for the path.
  if (std::count_if(options.sources.begin(), options.sources.end(),
                    [](const Source& source) { return source.text == "-"; }) > 1) {
    return fail("the standard input can be read once: '-' is given more than once");
  }
  return state.line;
}

// Opens the lists in their order and stops at the first that fails, with `error` set. main calls
// this before it creates the report, so an unreadable list ends the run before any record is
// written. The descriptors are left open in the sources for the reader of the lists.
bool OpenPathLists(Options& options, std::string& error) {
  for (Source& source : options.sources) {
    if (!source.isList) continue;
    // For '-' the descriptor is the process's own standard input and nothing is opened. O_NOCTTY
    // keeps a terminal device named as a list from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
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
