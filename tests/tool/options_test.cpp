// The option parser of formatprobe, alone: what each command line asks for, and the usage
// errors it must refuse, without starting the command.
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli::Action;
using cli::Answer;
using cli::CommandLine;
using cli::Options;

// The options a command line sets, in one readable line: the flags that differ from the
// defaults, then the sources in order ("path:NAME", "list:NAME").
std::string Describe(const Options& o) {
  // The parts come out in the fixed order written here, whatever the order of the arguments; only
  // the sources keep theirs. So "-F;" before "-b" still reads "brief separator=; path:x", and a
  // new option must be placed here to match the strings in the tables.
  std::string text;
  // Every part is written with a space after it, so parts can be joined without knowing which one
  // came first; the last space is taken off at the end.
  const auto flag = [&](bool set, const char* name) {
    if (set) text += std::string(name) + " ";
  };
  flag(o.brief, "brief");
  flag(o.recursive, "recursive");
  flag(o.nulSeparated, "null");
  flag(o.print0, "print0");
  flag(o.json, "json");
  flag(o.summary, "summary");
  flag(o.progress, "progress");
  // Links are followed by default, so the word appears when the flag is off.
  flag(!o.dereference, "no-dereference");
  flag(o.followLinks, "follow");
  flag(o.stopOnError, "stop-on-error");
  flag(o.answer == Answer::kMimeType, "mime-type");
  flag(o.answer == Answer::kMime, "mime");
  // The value is written raw between "=" and the closing space, which is why a separator of " | "
  // reads "separator= |  path:x" with two spaces, and an empty one "separator= path:x".
  if (o.separator != ":") text += "separator=" + o.separator + " ";
  // Zero means that no number was given. It cannot hide a real value, since the parser refuses 0
  // jobs.
  if (o.jobs != 0) text += "jobs=" + std::to_string(o.jobs) + " ";
  flag(o.archives, "archives");
  // Here 0 is a ratio a user may ask for, so a negative number marks "not given" and the test must
  // be >= 0, not != 0.
  if (o.maxInflationRatio >= 0) {
    text += "max-inflation-ratio=" + std::to_string(o.maxInflationRatio) + " ";
  }
  // The remote reader's options, where they differ from its defaults.
  const cli::RemoteSettings remote;
  // Compared with a default-made RemoteSettings rather than with numbers, so a changed default
  // needs no change here. An option given with exactly its default value is therefore not shown.
  if (o.remote.connect_timeout_ms != remote.connect_timeout_ms)
    text += "connect-timeout-ms=" + std::to_string(o.remote.connect_timeout_ms) + " ";
  if (o.remote.timeout_ms != remote.timeout_ms)
    text += "timeout-ms=" + std::to_string(o.remote.timeout_ms) + " ";
  if (o.remote.retries != remote.retries)
    text += "retries=" + std::to_string(o.remote.retries) + " ";
  flag(!o.remote.verify_tls, "insecure");
  if (!o.remote.ca_file.empty()) text += "ca-file=" + o.remote.ca_file + " ";
  if (!o.remote.s3_endpoint.empty()) text += "s3-endpoint=" + o.remote.s3_endpoint + " ";
  flag(o.remote.s3_path_style, "s3-path-style");
  for (const cli::Source& source : o.sources) {
    text += (source.isList ? "list:" : "path:") + source.text + " ";
    // A failure here is recorded against whichever test is running and does not change the text
    // returned.
    EXPECT_EQ(source.descriptor, -1) << "the parser opens nothing";
  }
  // Nothing is written when all is at its default, as after "--help", and pop_back on an empty
  // string is undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

// Builds an argument vector like the one main receives, with the program's name in front, since
// the parser does not count the first entry as an argument: no arguments at all must give "no
// paths given".
CommandLine Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"formatprobe"};
  // The pointers borrow from `args` and the vector ends with this call, so a result read
  // afterwards must hold its own text.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // No null pointer closes the vector, so the parser has to stop by the count.
  return cli::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

struct ParseCase {
  const char* name;  // the test's name
  std::vector<std::string> args;
  std::string options;  // Describe() of what is parsed
};

// Empty because the parameter is all the state there is. Each row of the table becomes a test of
// its own, so one failing row does not hide those after it.
class ParsesTo : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsesTo, TheOptionsAndSources) {
  const CommandLine line = Parse(GetParam().args);
  // Not an ASSERT: when a line is refused, its message is printed and the comparison of the
  // options still runs.
  EXPECT_EQ(line.action, Action::kRun) << line.error;
  // The whole text is compared, so an option set without being asked for fails as surely as one
  // that is missing.
  EXPECT_EQ(Describe(line.options), GetParam().options);
}

// Single values are overwritten and lists add up: "-j2 -j 3 --jobs=4 --jobs 5" must accept all
// four spellings and ends as jobs=5, while five path lists give five sources in order. In a
// cluster, an option with a value takes the rest of the argument, so "-bj7" is brief and 7 jobs,
// and "-fd" is the list d. Seconds become whole milliseconds: 2.5 is 2500, 0.001 is 1, and 86400
// is 86400000. The limits are tested at the last value allowed.
const ParseCase kParseCases[] = {
    {"OnePath", {"a.tif"}, "path:a.tif"},
    {"PathsKeepTheirOrder", {"b", "a", "c"}, "path:b path:a path:c"},
    {"LongFlags",
     {"--brief", "--recursive", "--json", "--summary", "--progress", "x"},
     "brief recursive json summary progress path:x"},
    {"ShortFlagsCluster", {"-rbE", "x"}, "brief recursive stop-on-error path:x"},
    {"OptionsMayFollowPaths", {"x", "-b", "y"}, "brief path:x path:y"},
    {"DoubleDashEndsOptions", {"--", "-b", "--json"}, "path:-b path:--json"},
    {"LoneDashIsAPath", {"-"}, "path:-"},
    {"EmptyArgumentIsAPath", {""}, "path:"},
    {"JobsInEverySpelling", {"-j2", "-j", "3", "--jobs=4", "--jobs", "5", "x"}, "jobs=5 path:x"},
    {"JobsAtTheEndOfACluster", {"-bj7", "x"}, "brief jobs=7 path:x"},
    {"JobsLimits", {"-j1", "--jobs=1024", "x"}, "jobs=1024 path:x"},
    {"FilesFromInEverySpelling",
     {"--files-from=a", "--files-from", "b", "-f", "c", "-fd", "-f-"},
     "list:a list:b list:c list:d list:-"},
    {"ListsKeepTheirPlaceAmongPaths", {"x", "-f", "l", "y"}, "path:x list:l path:y"},
    {"NullWithAList", {"-0", "-f", "-"}, "null list:-"},
    {"NullAfterTheList", {"--files-from=-", "--null"}, "null list:-"},
    {"DereferenceIsTheDefault", {"x"}, "path:x"},
    {"LFollowsDirectoryLinksToo", {"-L", "x"}, "follow path:x"},
    {"NoDereference", {"-h", "x"}, "no-dereference path:x"},
    {"LastOfDereferenceAndNoDereferenceWins",
     {"--no-dereference", "--dereference", "-h", "x"},
     "no-dereference path:x"},
    {"DereferenceAfterNoDereference", {"-h", "-L", "x"}, "follow path:x"},
    {"FollowIsL", {"--follow", "x"}, "follow path:x"},
    {"MimeType", {"--mime-type", "x"}, "mime-type path:x"},
    {"MimeAfterMimeTypeWins", {"--mime-type", "--mime", "x"}, "mime path:x"},
    // file(1)'s spellings: -i for the MIME type with more, -F for the separator.
    {"IIsMime", {"-i", "x"}, "mime path:x"},
    {"IInAClusterAfterMimeType", {"--mime-type", "-bi", "x"}, "brief mime path:x"},
    {"SeparatorInEverySpelling",
     {"-F", "a", "-Fb", "--separator=c", "--separator", " | ", "x"},
     "separator= |  path:x"},
    {"SeparatorMayBeEmpty", {"-F", "", "x"}, "separator= path:x"},
    {"SeparatorWithBriefAndExplain", {"-F;", "-b", "x"}, "brief separator=; path:x"},
    {"Print0", {"--print0", "x"}, "print0 path:x"},
    {"ValueMayBeginWithADash", {"--files-from", "-b"}, "list:-b"},
    {"ValueMayBeEmpty", {"--files-from=", "x"}, "list: path:x"},
    {"RemoteOptions",
     {"--connect-timeout=2.5", "--timeout", "0.001", "--retries=0", "--insecure", "--ca-file",
      "ca.pem", "--s3-endpoint=http://127.0.0.1:9000", "--s3-path-style", "s3://b/k"},
     "connect-timeout-ms=2500 timeout-ms=1 retries=0 insecure ca-file=ca.pem "
     "s3-endpoint=http://127.0.0.1:9000 s3-path-style path:s3://b/k"},
    {"MaxInflationRatioWithArchives",
     {"-z", "--max-inflation-ratio", "0", "x"},
     "archives max-inflation-ratio=0 path:x"},
    {"MaxInflationRatioLimits",
     {"--max-inflation-ratio=1000000000000", "-z", "x"},
     "archives max-inflation-ratio=1000000000000 path:x"},
    {"RemoteLimits",
     {"--timeout=86400", "--retries", "100", "x"},
     "timeout-ms=86400000 retries=100 path:x"},
};

// The function names each test after its row, as in
// CommandLines/ParsesTo.TheOptionsAndSources/OnePath. GoogleTest wants these names unique within a
// table and made of letters, digits and underscores, so a row's name cannot be a free sentence.
INSTANTIATE_TEST_SUITE_P(CommandLines, ParsesTo, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// There is no field for the options, because a refused line must leave them all at their defaults
// whatever the row.
struct UsageCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // the whole message
};

class IsAUsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(IsAUsageError, WithItsMessage) {
  const CommandLine line = Parse(GetParam().args);
  EXPECT_EQ(line.action, Action::kUsageError);
  EXPECT_EQ(line.error, GetParam().error);
  // Guards the table as well as the parser: a line feed written into a row's expected message
  // would satisfy the comparison above.
  EXPECT_EQ(line.error.find('\n'), std::string::npos);
  // Matters for rows such as "-b --json" without a path, where good options are met before the
  // error is known: they must not be left in the result.
  EXPECT_EQ(Describe(line.options), "") << "a refused command line sets nothing";
}

// Numbers of jobs fail in two ways: 0 and 1025 are numbers out of range, while "-1", "many", an
// empty value and one too large to hold are no number at all. In a cluster the first unknown
// letter is named, so "-bqr" blames q. 18446744073709551616 is 2 to the 64th: reading that wrapped
// round would make it 0, a ratio that is allowed. Literals such as "\x9b" "1m" are split because a
// hexadecimal escape would otherwise take in the digit after it.
const UsageCase kUsageCases[] = {
    {"NoPaths", {}, "no paths given"},
    {"OptionsButNoPaths", {"-b", "--json"}, "no paths given"},
    {"UnknownLongOption", {"--bogus", "x"}, "unrecognised option '--bogus'"},
    {"UnknownLongOptionWithValue", {"--bogus=1", "x"}, "unrecognised option '--bogus'"},
    {"UnknownShortOption", {"-x", "a"}, "unrecognised option '-x'"},
    {"UnknownShortOptionInACluster", {"-bqr", "a"}, "unrecognised option '-q'"},
    {"AbbreviatedLongOption", {"--rec", "a"}, "unrecognised option '--rec'"},
    {"HIsNotHelp", {"-h"}, "no paths given"},
    {"FlagWithValue", {"--brief=yes", "x"}, "option '--brief' takes no value"},
    {"JobsZero", {"-j", "0", "x"}, "the number of jobs must lie between 1 and 1024"},
    {"JobsTooMany", {"--jobs=1025", "x"}, "the number of jobs must lie between 1 and 1024"},
    {"JobsNegative", {"--jobs=-1", "x"}, "invalid number of jobs '-1'"},
    {"JobsNotANumber", {"-j", "many", "x"}, "invalid number of jobs 'many'"},
    {"JobsHuge",
     {"-j", "99999999999999999999", "x"},
     "invalid number of jobs "
     "'99999999999999999999'"},
    {"JobsEmpty", {"--jobs=", "x"}, "invalid number of jobs ''"},
    {"JobsWithoutValue", {"x", "--jobs"}, "option '--jobs' needs a value"},
    {"ShortJobsWithoutValue", {"x", "-j"}, "option '-j' needs a value"},
    {"FilesFromWithoutValue", {"--files-from"}, "option '--files-from' needs a value"},
    {"ShortFilesFromWithoutValue", {"-f"}, "option '-f' needs a value"},
    {"NullWithoutAList",
     {"-0", "x"},
     "-0 (--null) is for path lists, and no -f (--files-from) is given"},
    {"StandardInputTwice",
     {"-", "-f", "-"},
     "the standard input can be read once: '-' is given "
     "more than once"},
    {"Print0WithJson", {"--print0", "--json", "x"}, "--print0 does not go with --json"},
    {"SeparatorWithJson", {"-F|", "--json", "x"}, "--separator does not go with --json"},
    {"SeparatorWithCsv", {"--csv", "-F", "|", "x"}, "--separator does not go with --csv"},
    {"SeparatorWithPrint0", {"--print0", "-F|", "x"}, "--separator does not go with --print0"},
    {"SeparatorWithoutValue", {"x", "-F"}, "option '-F' needs a value"},
    {"Print0WithBrief", {"--print0", "-b", "x"}, "--print0 does not go with --brief"},
    {"ListFormatsWithPaths", {"--list-formats", "x"}, "--list-formats takes no paths"},
    {"EscapeInAnOptionIsEscaped", {"--\x1b[31mred", "x"}, "unrecognised option '--\\x1b[31mred'"},
    {"C1InAnOptionIsEscaped",
     {"--a\xc2\x9b"
      "1m",
      "x"},
     "unrecognised option '--a\\xc2\\x9b1m'"},
    {"EscapeInAValueIsEscaped",
     {"-j", "\x1b]0;x\x07", "x"},
     "invalid number of jobs "
     "'\\x1b]0;x\\x07'"},
    {"EscapeInAShortOptionIsEscaped", {"-\x1b", "x"}, "unrecognised option '-\\x1b'"},
    {"TimeoutZero",
     {"--timeout=0", "x"},
     "--timeout takes seconds between 0.001 and 86400, not '0'"},
    {"TimeoutNegative",
     {"--timeout=-1", "x"},
     "--timeout takes seconds between 0.001 and 86400, not '-1'"},
    {"TimeoutTooLong",
     {"--timeout=86401", "x"},
     "--timeout takes seconds between 0.001 and 86400, not '86401'"},
    {"ConnectTimeoutNotANumber",
     {"--connect-timeout", "1e3", "x"},
     "--connect-timeout takes seconds between 0.001 and 86400, not '1e3'"},
    {"ConnectTimeoutEmpty",
     {"--connect-timeout=", "x"},
     "--connect-timeout takes seconds between 0.001 and 86400, not ''"},
    {"RetriesTooMany",
     {"--retries=101", "x"},
     "--retries takes a number between 0 and 100, not '101'"},
    {"RetriesNotANumber",
     {"--retries=x", "x"},
     "--retries takes a number between 0 and 100, not 'x'"},
    {"MaxInflationRatioWithoutArchives",
     {"--max-inflation-ratio=5", "x"},
     "--max-inflation-ratio is for archives, and no -z (--archives) or --serve is given"},
    {"MaxInflationRatioNegative",
     {"-z", "--max-inflation-ratio=-1", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not '-1'"},
    {"MaxInflationRatioPastTheMost",
     {"-z", "--max-inflation-ratio=1000000000001", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not '1000000000001'"},
    // A number is digits only, and no more than 64 bits hold.
    {"MaxInflationRatioPast64Bits",
     {"-z", "--max-inflation-ratio=18446744073709551616", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not "
     "'18446744073709551616'"},
    {"MaxInflationRatioLeadingSpace",
     {"-z", "--max-inflation-ratio= 5", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not ' 5'"},
    {"MaxInflationRatioPlus",
     {"-z", "--max-inflation-ratio=+5", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not '+5'"},
    {"MaxInflationRatioEmpty",
     {"-z", "--max-inflation-ratio=", "x"},
     "--max-inflation-ratio takes a number between 0 and 1000000000000, not ''"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, IsAUsageError, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// `options` is what had been parsed when the parser settled on the action, which need not be
// empty.
struct ActionCase {
  const char* name;
  std::vector<std::string> args;
  Action action;
  std::string options;
};

class AsksFor : public ::testing::TestWithParam<ActionCase> {};

TEST_P(AsksFor, TheAction) {
  const CommandLine line = Parse(GetParam().args);
  EXPECT_EQ(line.action, GetParam().action) << line.error;
  EXPECT_EQ(Describe(line.options), GetParam().options);
}

// The first argument that decides ends the parsing: "--help --bogus -j0" never reaches its errors,
// and "--bogus --help" never reaches the help. What came before --help is kept, hence "path:x" in
// one row, but an error clears it.
const ActionCase kActionCases[] = {
    {"Help", {"--help"}, Action::kHelp, ""},
    {"HelpWinsOverWhatFollows", {"--help", "--bogus", "-j0"}, Action::kHelp, ""},
    {"HelpAfterPaths", {"x", "--help"}, Action::kHelp, "path:x"},
    {"Version", {"--version"}, Action::kVersion, ""},
    {"ErrorBeforeHelpWins", {"--bogus", "--help"}, Action::kUsageError, ""},
    {"ListFormats", {"--list-formats"}, Action::kListFormats, ""},
    {"ListFormatsAsJson", {"--list-formats", "--json"}, Action::kListFormats, "json"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, AsksFor, ::testing::ValuesIn(kActionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The words of `text`, each after one space.
std::string Words(const std::string& text) {
  std::string words;
  std::istringstream in(text);
  // Extraction skips runs of spaces and line ends alike, so a help text wrapped and indented over
  // several lines compares equal to the same text on one. The leading space makes a match begin at
  // the start of a word: "a  b\n c" gives " a b c".
  for (std::string word; in >> word;) words += " " + word;
  return words;
}

// The option table the parser, --help and the references share: every option has a name, a
// short or long one, the names are unique, and --help shows each with its value and its help.
// The service takes the ratio too, and leaves the scan's default alone without it.
TEST(MaxInflationRatio, GoesWithServe) {
  // The service needs no path, so this line is complete and runs.
  const CommandLine given = Parse({"--serve", "0", "--max-inflation-ratio", "7"});
  EXPECT_EQ(given.action, Action::kRun) << given.error;
  // With --serve the ratio is read from the service's own settings, not from the field Describe()
  // prints.
  EXPECT_EQ(given.options.service.maxInflationRatio, 7);
  const CommandLine without = Parse({"--serve", "0"});
  // -1 stands for "not given"; 0 could not, being a ratio in its own right.
  EXPECT_EQ(without.options.service.maxInflationRatio, -1);
}

TEST(OptionTable, NamesAreUniqueAndHelpShowsEveryOption) {
  // "DOCS" stands in for the directory of the references, and is looked for in the text at the
  // end.
  const std::string help = cli::HelpText("DOCS");
  // Short and long names share one list, without their dashes.
  std::vector<std::string> seen;
  for (const cli::OptionInfo& option : cli::OptionTable()) {
    // Fatal, because the code below builds a string from the long name whenever there is no short
    // one, and a null pointer there is undefined.
    ASSERT_TRUE(option.shortName != '\0' || option.longName != nullptr);
    std::string spelling;
    if (option.shortName != '\0') spelling = std::string("-") + option.shortName;
    if (option.longName != nullptr) {
      // Gives "-j, --jobs=N" for an option with both names and a value, and "--name" alone where
      // there is no short one.
      spelling += (spelling.empty() ? "--" : ", --") + std::string(option.longName);
      if (option.valueName != nullptr) spelling += std::string("=") + option.valueName;
    }
    // The spaces on both sides bind the match to a whole entry: without the last one, "--mime"
    // would be found in "--mime-type".
    EXPECT_NE(help.find("  " + spelling + " "), std::string::npos) << spelling;
    const std::string words = Words(option.help);
    // An option whose help holds a brace is checked by its spelling only.
    if (words.find('{') == std::string::npos) {
      EXPECT_NE(Words(help).find(Words(spelling + " " + option.help)), std::string::npos)
          << spelling;
    }
    for (const std::string& name :
         {std::string(1, option.shortName), std::string(option.longName ? option.longName : "")}) {
      // The two absences look different: a missing long name is an empty string, but a missing
      // short one is a string of length one that holds a NUL.
      if (name.empty() || name[0] == '\0') continue;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
      seen.push_back(name);
    }
    // Every option the table lists is one the parser takes.
    std::vector<std::string> args;
    if (option.longName != nullptr) {
      args.push_back(std::string("--") + option.longName);
    } else {
      args.push_back(std::string("-") + option.shortName);
    }
    // "2" need not suit the option. A complaint about the value, or about the company of the path
    // list, still proves that the name is known.
    if (option.valueName != nullptr) args.push_back("2");
    args.push_back("-f");
    args.push_back("list");
    const CommandLine line = Parse(args);
    // The message must not begin with the word; an empty message passes too, since find then gives
    // npos.
    EXPECT_NE(line.error.find("unrecognised"), 0u) << args.front() << ": " << line.error;
  }
  EXPECT_NE(help.find("DOCS"), std::string::npos);
}

// A value each kind of option takes, for the tests that go through the whole table.
std::string GoodValue(const cli::OptionInfo& option) {
  // Call this only for an option that takes a value: a string cannot be made from a null pointer.
  // The value must pass the option's own checks, or the tests below would meet that error instead
  // of the one they look for.
  const std::string kind = option.valueName;
  if (kind == "N") return std::string(option.longName) == "max-header-bytes" ? "8192" : "4";
  if (kind == "S" || kind == "MS") return "2";
  if (kind == "[ADDRESS:]PORT") return "0";
  if (kind == "ALG[,ALG...]") return "sha256";
  return "x";
}

// Each option's arguments, with its value when it takes one.
std::vector<std::string> Given(const cli::OptionInfo& option) {
  // The long name is preferred, and the value is an argument of its own, as in "--jobs" "4".
  std::vector<std::string> args = {option.longName != nullptr
                                       ? std::string("--") + option.longName
                                       : std::string("-") + option.shortName};
  if (option.valueName != nullptr) args.push_back(GoodValue(option));
  return args;
}

// The names the table gives for the company of an option are names of the table, and each
// rule holds in the parser: a conflict is refused in either order, a need unmet is refused and
// met is not.
TEST(OptionTable, ConflictsAndNeedsHoldInTheParser) {
  // Counts a conflict twice, once per order, and the needs of an option once, however many it
  // lists.
  int rules = 0;
  for (const cli::OptionInfo& option : cli::OptionTable()) {
    for (const char* other : option.conflicts) {
      const cli::OptionInfo* found = cli::FindOption(other);
      // Fatal, since `found` is dereferenced below.
      ASSERT_NE(found, nullptr) << option.longName << " conflicts with " << other;
      for (const bool reversed : {false, true}) {
        std::vector<std::string> args = reversed ? Given(*found) : Given(option);
        for (const std::string& arg : reversed ? Given(option) : Given(*found)) {
          args.push_back(arg);
        }
        // A path, so that the lack of one cannot be the error reported.
        args.push_back("x");
        const CommandLine line = Parse(args);
        EXPECT_EQ(line.action, Action::kUsageError) << args.front() << " " << other;
        // Only the middle of the message is checked: which of the two options it names first is
        // left open.
        EXPECT_NE(line.error.find(" does not go with --"), std::string::npos) << line.error;
        ++rules;
      }
    }
    if (option.needs.empty()) continue;
    ASSERT_NE(option.neededFor, nullptr) << option.longName;
    std::vector<std::string> alone = Given(option);
    alone.push_back("x");
    // Rebuilds the message from the table, with up to two needs joined by "or":
    // "--max-inflation-ratio is for archives, and no -z (--archives) or --serve is given".
    EXPECT_EQ(
        Parse(alone).error,
        cli::BothSpellings(option) + " is for " + option.neededFor + ", and no " +
            cli::BothSpellings(*cli::FindOption(option.needs.front())) +
            (option.needs.size() > 1 ? " or " : "") +
            (option.needs.size() > 1 ? cli::BothSpellings(*cli::FindOption(option.needs[1])) : "") +
            " is given");
    // Each need is tried by itself, because any one of them is enough.
    for (const char* need : option.needs) {
      const cli::OptionInfo* found = cli::FindOption(need);
      ASSERT_NE(found, nullptr) << option.longName << " needs " << need;
      std::vector<std::string> args = Given(option);
      for (const std::string& arg : Given(*found)) args.push_back(arg);
      // The service takes no paths, and the other runs need one.
      if (std::string(need) != "serve") args.push_back("x");
      const CommandLine line = Parse(args);
      EXPECT_EQ(line.action, Action::kRun)
          << option.longName << " with " << need << ": " << line.error;
    }
    ++rules;
  }
  // With empty conflicts and needs in the table, the loops above would check nothing and pass;
  // this floor makes that a failure.
  EXPECT_GE(rules, 12) << "the table's rules were lost";
}

// Each option is refused outside the mode it belongs to: one of the paths' with --serve, one
// of the service's without it; one of either goes with both.
TEST(OptionTable, EachOptionGoesWithItsModeOnly) {
  for (const cli::OptionInfo& option : cli::OptionTable()) {
    const std::string name = cli::Spelling(option);
    // The first two end the parsing with an action of their own, and --serve is the mode being
    // tested.
    if (name == "--help" || name == "--version" || name == "--serve") continue;
    std::vector<std::string> served = {"--serve", "0"};
    for (const std::string& arg : Given(option)) served.push_back(arg);
    std::vector<std::string> paths = Given(option);
    // A path list rather than a plain path, because it also meets the need of --null.
    // --list-formats refuses paths of either kind.
    if (name != "--list-formats") paths.push_back("-f");
    if (name != "--list-formats") paths.push_back("list");
    // Meets the option's first need, so that only the mode can be at fault. A need for --serve is
    // left unmet, as this line must stay outside the service.
    if (!option.needs.empty() && std::string(option.needs.front()) != "serve") {
      for (const std::string& arg : Given(*cli::FindOption(option.needs.front()))) {
        paths.push_back(arg);
      }
    }
    if (name == "--max-inflation-ratio") paths.push_back("-z");
    const CommandLine withServe = Parse(served);
    const CommandLine withPaths = Parse(paths);
    // A mode added to the enumeration needs a case here, or its options go through unchecked.
    switch (option.mode) {
      case cli::OptionMode::kPaths:
        // A path list holds paths, which the service refuses first.
        EXPECT_EQ(withServe.error, name == "--files-from" ? "--serve takes no paths"
                                                          : name + " does not go with --serve");
        // The error is checked and not the action, because --list-formats asks for an action other
        // than kRun.
        EXPECT_EQ(withPaths.error, "") << name;
        break;
      case cli::OptionMode::kService:
        EXPECT_EQ(withServe.error, "") << name;
        EXPECT_EQ(withPaths.error, name + " is for the service, and no --serve is given");
        break;
      case cli::OptionMode::kEither:
        EXPECT_EQ(withServe.error, "") << name;
        EXPECT_EQ(withPaths.error, "") << name;
        break;
    }
  }
}

// --help lists every option under its group's heading, the groups in order.
TEST(OptionTable, HelpListsEachOptionUnderItsGroup) {
  const std::string help = cli::HelpText("DOCS");
  for (const cli::OptionInfo& option : cli::OptionTable()) {
    // The line feeds and the colon tie the match to a heading on its own line, not to the same
    // words inside a help text.
    const std::size_t heading =
        help.find(std::string("\n") + cli::OptionGroupTitle(option.group) + ":\n");
    ASSERT_NE(heading, std::string::npos) << cli::OptionGroupTitle(option.group);
    const std::size_t at = help.find(cli::Spelling(option), heading);
    // A group ends at the next blank line. An option that is not found gives npos, the largest
    // value, and so fails even in a last group with no blank line after it.
    EXPECT_LT(at, help.find("\n\n", heading + 1)) << cli::Spelling(option);
  }
}

// --help fits a terminal of 80 columns.
TEST(OptionTable, HelpLinesFitEightyColumns) {
  // A long directory of the kind really installed, so that the lines which hold it are measured at
  // a realistic width.
  std::istringstream lines(cli::HelpText("/usr/local/share/doc/formatprobe"));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
