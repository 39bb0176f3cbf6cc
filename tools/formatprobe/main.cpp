// formatprobe [OPTION]... [PATH]...: names the format of each file, in the library's names;
// formatprobe --serve [ADDRESS:]PORT answers the same over HTTP (serve.h).
//
// The paths come from the command line and from path lists, in that order; the scan library
// walks the directories among them, probes every file and opens archives, and hands its records
// back in the order of its input, whatever the number of threads. The command turns its options
// into the scan's and writes the records.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "formatprobe_scan.h"
#include "formats.h"
#include "options.h"
#include "report.h"
#include "scan_run.h"
#include "serve.h"

#ifndef FORMATPROBE_VERSION
#define FORMATPROBE_VERSION "unknown"
#endif
#ifndef FORMATPROBE_DOC_DIR
#define FORMATPROBE_DOC_DIR "the documentation directory"
#endif

using namespace cli;

namespace {

// The archive library the scan library reads with, or a sentence saying it has none.
std::string ArchiveSupportText() {
  const char* text = nullptr;
  formatprobe_scan_archives_supported(&text);
  return text;
}

// Ends the run with the usage status: one line naming the problem and where to look.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s (see '%s --help')\n", kProgram, message.c_str(), kProgram);
  return kExitUsage;
}

// Writes `text` to standard output; answers the exit status.
int WriteAll(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror(kProgram);
    return kExitUsage;
  }
  return kExitNamed;
}

// Under a limit on the address space (ulimit -v), the threads share two malloc arenas: glibc
// reserves 64 MiB of addresses for each arena a thread takes, so that eight workers would hold
// half a gigabyte of addresses before they allocated anything.
void FitTheAddressSpace() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    mallopt(M_ARENA_MAX, 2);
  }
#endif
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  FitTheAddressSpace();
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out outside any one file (each file's own shortage is its error record): what
    // was written stands, and the run ends saying so rather than aborting.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: out of memory: the run ends here\n", kProgram);
    return kExitUsage;
  }
}

namespace {

int Run(int argc, char** argv) {
  CommandLine commandLine = ParseCommandLine(argc, argv);
  switch (commandLine.action) {
    case Action::kHelp:
      return WriteAll(HelpText(FORMATPROBE_DOC_DIR));
    case Action::kVersion:
      return WriteAll(std::string(kProgram) + " " + FORMATPROBE_VERSION + "\n" +
                      "archives (-z): " + ArchiveSupportText() + "\n");
    case Action::kListFormats:
      return WriteAll(FormatList(commandLine.options.json, commandLine.options.csv));
    case Action::kUsageError:
      return UsageError(commandLine.error);
    case Action::kRun:
      break;
  }
  Options& options = commandLine.options;
  if (options.serve) return Serve(options);
  // For the survey page: the command line as a shell would take it back, and the version.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = i == 0 ? std::string(kProgram) : std::string(argv[i]);
    if (!options.commandLine.empty()) options.commandLine += ' ';
    const bool plain = !arg.empty() && arg.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789-_=.,/:@%+") == std::string::npos;
    if (plain) {
      options.commandLine += arg;
    } else {
      options.commandLine += '\'';
      for (const char c : arg)
        options.commandLine += c == '\'' ? std::string("'\\''") : std::string(1, c);
      options.commandLine += '\'';
    }
  }
  options.version = FORMATPROBE_VERSION;
  if (options.archives && !formatprobe_scan_archives_supported(nullptr)) {
    std::fprintf(stderr, "%s: -z: %s\n", kProgram, ArchiveSupportText().c_str());
  }
  if (options.jobs == 0) options.jobs = std::min(ProcessorCount(), kMaxJobs);
  std::string listError;
  if (!OpenPathLists(options, listError)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, listError.c_str());
    return kExitUsage;
  }
  static char outputBuffer[1 << 16];
  if (isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);

  Report report(options);
  RunOutcome outcome;
  try {
    outcome = ScanPaths(options, report);
  } catch (const std::bad_alloc&) {
    outcome.outOfMemory = true;
  }
  const int status = report.Finish();
  if (outcome.outOfMemory) {
    std::fprintf(stderr, "%s: out of memory: the run ends here\n", kProgram);
    return kExitUsage;
  }
  return outcome.listsRead ? status : kExitUsage;
}

}  // namespace
