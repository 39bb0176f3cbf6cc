// formatprobe_compare DIRECTORY [options]: the whole-probe comparison over a tree written by
// formatprobe_make_tree.
//
// Three ways of looking at every file of the tree are timed, interleaved A B C A B C after a
// warm-up pass of each:
//   floor     open, fstat, read 512 bytes, close: the least any probe of a file's head costs;
//   library   VORN_L_UniversalLoader, through the shared library as a host calls it;
//   libmagic  magic_file, its database loaded once before any timing.
// Before the timing every answer of the library is checked against the manifest.
//
// Options:
//   --rounds N     timed rounds (default 7); the report gives the median per way
//   --only WAY     one untimed pass of floor, library, libmagic or none (nothing but the
//                  set-up), for counting system calls with strace
//   --callgrind    one pass of the library after a warm-up pass, asking callgrind (when run under
//                  it) to dump the cost of each probe on its own, labelled with the file's kind
// Output: "key value" lines, read by bench/run.
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "formatprobe.h"

namespace {

struct Entry {
  std::string path;
  std::string kind;
  std::string answer;  // empty for "unknown file type"
  long long size;
};

std::vector<Entry> LoadManifest(const std::string& root) {
  std::vector<Entry> entries;
  std::ifstream in(root + "/manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Entry entry;
    std::size_t a = line.find('\t');
    std::size_t b = line.find('\t', a + 1);
    std::size_t c = line.find('\t', b + 1);
    if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
    entry.path = root + "/" + line.substr(0, a);
    entry.kind = line.substr(a + 1, b - a - 1);
    entry.answer = line.substr(b + 1, c - b - 1);
    entry.size = std::atoll(line.c_str() + c + 1);
    entries.push_back(std::move(entry));
  }
  return entries;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Keeps the passes' results alive so that no work is optimised away.
volatile unsigned long sink;

void FloorPass(const std::vector<Entry>& entries) {
  unsigned long total = 0;
  unsigned char buffer[512];
  for (const Entry& entry : entries) {
    const int fd = open(entry.path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0) total += static_cast<unsigned long>(status.st_size);
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) total += buffer[0];
    close(fd);
  }
  sink = total;
}

void LibraryPass(const std::vector<Entry>& entries) {
  unsigned long total = 0;
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
  for (const Entry& entry : entries) {
    total += VORN_L_UniversalLoader(entry.path.c_str(), format, message) ? 1 : 0;
  }
  sink = total;
}

void LibmagicPass(const std::vector<Entry>& entries, magic_t cookie) {
  unsigned long total = 0;
  for (const Entry& entry : entries) {
    const char* answer = magic_file(cookie, entry.path.c_str());
    if (answer != nullptr) total += static_cast<unsigned long>(answer[0]);
  }
  sink = total;
}

// Every probe's answer against the manifest; the number of files answered otherwise.
int CheckAnswers(const std::vector<Entry>& entries) {
  int wrong = 0;
  for (const Entry& entry : entries) {
    char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
    char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
    const bool named = VORN_L_UniversalLoader(entry.path.c_str(), format, message);
    const std::string got = named ? std::string(format) : std::string();
    const std::string wanted = entry.answer.empty() ? std::string() : entry.answer + "\n";
    if (got == wanted) continue;
    if (++wrong <= 10) {
      std::fprintf(stderr, "formatprobe_compare: %s (%s): answered \"%s\", wanted \"%s\"\n",
                   entry.path.c_str(), entry.kind.c_str(), named ? format : message,
                   entry.answer.c_str());
    }
  }
  return wrong;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: formatprobe_compare DIRECTORY [--rounds N] "
               "[--only floor|library|libmagic|none] [--callgrind]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string root = argv[1];
  int rounds = 7;
  std::string only;
  bool callgrind = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (option == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (option == "--callgrind") {
      callgrind = true;
    } else {
      return Usage();
    }
  }
  if (rounds < 1) return Usage();

  const std::vector<Entry> entries = LoadManifest(root);
  if (entries.empty()) {
    std::fprintf(stderr, "formatprobe_compare: no files listed in %s/manifest.tsv\n", root.c_str());
    return 1;
  }
  magic_t cookie = magic_open(MAGIC_NONE);
  if (cookie == nullptr || magic_load(cookie, nullptr) != 0) {
    std::fprintf(stderr, "formatprobe_compare: cannot load the libmagic database\n");
    return 1;
  }
  std::printf("files %zu\n", entries.size());

  if (!only.empty()) {
    if (only == "floor") {
      FloorPass(entries);
    } else if (only == "library") {
      LibraryPass(entries);
    } else if (only == "libmagic") {
      LibmagicPass(entries, cookie);
    } else if (only != "none") {
      return Usage();
    }
    magic_close(cookie);
    return 0;
  }

  if (callgrind) {
    // The warm-up binds the library's symbols and fills the caches; then each probe's cost is
    // dumped on its own (collection is on only inside VORN_L_UniversalLoader, see bench/run).
    LibraryPass(entries);
    CALLGRIND_ZERO_STATS;
    char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
    char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
    for (const Entry& entry : entries) {
      VORN_L_UniversalLoader(entry.path.c_str(), format, message);
      CALLGRIND_DUMP_STATS_AT(entry.kind.c_str());
    }
    magic_close(cookie);
    return 0;
  }

  const int wrong = CheckAnswers(entries);
  std::printf("wrong_answers %d\n", wrong);

  // Warm-up: the page cache, the dentry cache, the library's and libmagic's first calls.
  FloorPass(entries);
  LibraryPass(entries);
  LibmagicPass(entries, cookie);

  const double n = static_cast<double>(entries.size());
  std::vector<double> floorNs, libraryNs, libmagicNs, libraryRatio;
  for (int round = 0; round < rounds; ++round) {
    double start = Now();
    FloorPass(entries);
    const double floorTime = (Now() - start) / n;
    start = Now();
    LibraryPass(entries);
    const double libraryTime = (Now() - start) / n;
    start = Now();
    LibmagicPass(entries, cookie);
    const double libmagicTime = (Now() - start) / n;
    floorNs.push_back(floorTime);
    libraryNs.push_back(libraryTime);
    libmagicNs.push_back(libmagicTime);
    libraryRatio.push_back(libraryTime / floorTime);
    std::printf("round %d floor %.1f library %.1f libmagic %.1f\n", round + 1, floorTime,
                libraryTime, libmagicTime);
    std::fflush(stdout);
  }
  magic_close(cookie);

  const double floorMedian = Median(floorNs);
  const double libraryMedian = Median(libraryNs);
  const double libmagicMedian = Median(libmagicNs);
  std::printf("rounds %d\n", rounds);
  std::printf("floor_ns %.1f\n", floorMedian);
  std::printf("library_ns %.1f\n", libraryMedian);
  std::printf("libmagic_ns %.1f\n", libmagicMedian);
  std::printf("library_over_floor %.3f\n", libraryMedian / floorMedian);
  std::printf("libmagic_over_library %.1f\n", libmagicMedian / libraryMedian);
  std::printf("library_over_floor_round_median %.3f\n", Median(libraryRatio));
  std::printf("library_over_floor_round_min %.3f\n",
              *std::min_element(libraryRatio.begin(), libraryRatio.end()));
  std::printf("library_over_floor_round_max %.3f\n",
              *std::max_element(libraryRatio.begin(), libraryRatio.end()));
  return wrong == 0 ? 0 : 1;
}
