// formatprobe_throughput DIRECTORY --command PATH [options]: files per second of the command
// against the synchronous floor, thread count by thread count, over a tree written by
// formatprobe_make_tree.
//
// The paths of DIRECTORY/manifest.tsv, in byte order (the order a walk of the tree meets them),
// form one list. For every thread count N, these ways are timed:
//   floor       N threads over shares of the list made beforehand, each file opened, fstat'ed,
//               read (512 bytes) and closed: the least a synchronous probe of a file's head
//               costs when the paths are already known;
//   walk-floor  one thread walks DIRECTORY/tree with readdir and d_type (a stat only for
//               DT_UNKNOWN) and hands the files' paths on in chunks; N threads open, fstat,
//               read 512 bytes and close them: the least a walk and probe of the tree costs;
//   command     `formatprobe -b -j N --files-from LIST`, its output thrown away, as it runs by
//               default: batches through io_uring where the kernel allows it;
//   no-ring     the same command with FORMATPROBE_NO_URING=1: every file one path at a time;
//   walk        `formatprobe -b -r -j N DIRECTORY/tree`, the job most users run.
// The walking ways cover the whole tree, the files of the list and no others (not what the
// bench keeps beside the tree in DIRECTORY), so they are left out with --limit. A round times every way at every thread count,
// in an order that turns from round to round; the report gives, per thread count and way, the
// median over the rounds, and the median of each round's ratio to its floor: the list's floor for
// the list, the walking floor for the walk.
//
// Before any timing, every path's record from the batch probe, every file through io_uring
// (FORMATPROBE_BATCH_MANY_THREADS), cached files first (the default) and one path after
// another, is checked against formatprobe_identify_path's; any difference ends the run with
// status 1.
//
// With --cold, the page cache (and the dentry and inode caches) is dropped before every timed
// run, where the process may (root, and a writable /proc/sys/vm/drop_caches); otherwise the
// report says why it cannot and gives no cold figures. Without it, every way runs once
// untimed first, so the tree is warm.
//
// Options:
//   --jobs LIST    thread counts, comma-separated (default 1,2,4,8,12)
//   --rounds N     timed rounds (default 5)
//   --cold         drop the caches before each run
//   --limit N      only the first N paths of the list
//   --ways LIST    only these ways, comma-separated (floor,command,no-ring,walk-floor,walk);
//                  a table is given when all its ways are timed
// Output: a Markdown table on standard output; one line per timed run on standard error.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formatprobe.h"

extern char** environ;

namespace {

enum class Way { kFloor, kWalkFloor, kCommand, kNoRing, kWalk };

const char* NameOf(Way way) {
  switch (way) {
    case Way::kFloor:
      return "floor";
    case Way::kCommand:
      return "command";
    case Way::kNoRing:
      return "no-ring";
    case Way::kWalkFloor:
      return "walk-floor";
    case Way::kWalk:
      return "walk";
  }
  return "?";
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<std::string> LoadPaths(const std::string& root) {
  std::vector<std::string> paths;
  std::ifstream in(root + "/manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    paths.push_back(root + "/" + line.substr(0, line.find('\t')));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Keeps the floor's results alive so that no work is optimised away.
volatile unsigned long sink;

void FloorShare(const std::vector<std::string>& paths, std::size_t first, std::size_t last) {
  unsigned long total = 0;
  unsigned char buffer[512];
  for (std::size_t i = first; i < last; ++i) {
    const int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0) total += static_cast<unsigned long>(status.st_size);
    if (read(fd, buffer, sizeof buffer) > 0) total += buffer[0];
    close(fd);
  }
  sink += total;
}

// The floor over `threads` threads; seconds.
double Floor(const std::vector<std::string>& paths, unsigned threads) {
  std::vector<std::thread> pool;
  const double start = Now();
  for (unsigned t = 0; t < threads; ++t) {
    const std::size_t first = paths.size() * t / threads;
    const std::size_t last = paths.size() * (t + 1) / threads;
    pool.emplace_back([&paths, first, last] { FloorShare(paths, first, last); });
  }
  for (std::thread& thread : pool) thread.join();
  return Now() - start;
}

// The walking floor's hand-over: chunks of paths from the walking thread to the probing ones.
struct WalkQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::vector<std::string>> chunks;
  bool done = false;
};

constexpr std::size_t kWalkChunk = 256;

// Depth first, names in byte order, as the command's walk goes; files into `chunk`.
void WalkDirectory(const std::string& directory, WalkQueue& queue,
                   std::vector<std::string>& chunk) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  while (const dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat status;
      if (fstatat(dirfd(stream), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR || type == DT_REG) entries.emplace_back(name, type == DT_DIR);
  }
  closedir(stream);
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, isDirectory] : entries) {
    std::string path = directory + "/" + name;
    if (isDirectory) {
      WalkDirectory(path, queue, chunk);
      continue;
    }
    chunk.push_back(std::move(path));
    if (chunk.size() == kWalkChunk) {
      {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.chunks.push_back(std::move(chunk));
      }
      queue.ready.notify_one();
      chunk.clear();
    }
  }
}

// The walking floor over `threads` probing threads; seconds.
double WalkFloor(const std::string& root, unsigned threads) {
  WalkQueue queue;
  std::vector<std::thread> pool;
  const double start = Now();
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&queue] {
      for (;;) {
        std::vector<std::string> chunk;
        {
          std::unique_lock<std::mutex> hold(queue.lock);
          queue.ready.wait(hold, [&queue] { return queue.done || !queue.chunks.empty(); });
          if (queue.chunks.empty()) return;
          chunk = std::move(queue.chunks.front());
          queue.chunks.pop_front();
        }
        FloorShare(chunk, 0, chunk.size());
      }
    });
  }
  std::vector<std::string> chunk;
  WalkDirectory(root, queue, chunk);
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    if (!chunk.empty()) queue.chunks.push_back(std::move(chunk));
    queue.done = true;
  }
  queue.ready.notify_all();
  for (std::thread& thread : pool) thread.join();
  return Now() - start;
}

// The command over the list (or, with `walk`, over the tree at `source`) with `threads` jobs;
// seconds, or -1 when it did not run to the end.
double Command(const std::string& command, const std::string& source, unsigned threads, bool ring,
               bool walk = false) {
  std::vector<std::string> args = {command, "-b", "-j", std::to_string(threads)};
  if (walk) {
    args.push_back("-r");
    args.push_back(source);
  } else {
    args.push_back("--files-from=" + source);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "FORMATPROBE_NO_URING=", 21) != 0) variables.push_back(*variable);
  }
  if (!ring) variables.push_back("FORMATPROBE_NO_URING=1");
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const double start = Now();
  const int spawned =
      posix_spawn(&pid, command.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  const double seconds = Now() - start;
  // 0: every file named; 1: some unknown or empty, as the tree holds; anything else failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return seconds;
}

bool SameRecord(const formatprobe_result& a, const formatprobe_result& b) {
  return a.status == b.status && a.name == b.name && a.mime_type == b.mime_type && a.row == b.row &&
         a.by_extension == b.by_extension && a.error == b.error && a.size == b.size;
}

// The batch probe's records, in batches of 1,024 paths, against the single-path records; the
// number of paths whose record differs. `mode` gets the way the batches went.
std::size_t CheckBatch(const std::vector<std::string>& paths, unsigned flags,
                       formatprobe_batch_mode* mode) {
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  std::vector<formatprobe_result> results(1024);
  std::size_t differ = 0;
  *mode = FORMATPROBE_BATCH_SEQUENTIAL;
  for (std::size_t first = 0; first < pointers.size(); first += results.size()) {
    const std::size_t count = std::min(results.size(), pointers.size() - first);
    const formatprobe_batch_mode used =
        formatprobe_identify_paths(pointers.data() + first, count, results.data(), flags);
    if (used == FORMATPROBE_BATCH_URING) *mode = used;
    for (std::size_t i = 0; i < count; ++i) {
      formatprobe_result single;
      formatprobe_identify_path(pointers[first + i], &single);
      if (SameRecord(results[i], single)) continue;
      if (++differ <= 10) {
        std::fprintf(stderr, "formatprobe_throughput: %s: the batch answers %s, the path %s\n",
                     pointers[first + i], results[i].name ? results[i].name : "(no name)",
                     single.name ? single.name : "(no name)");
      }
    }
  }
  return differ;
}

// Drops the page cache and the dentry and inode caches; the reason when it cannot.
std::string DropCaches() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /proc/sys/vm/drop_caches: ") + std::strerror(errno);
  const bool written = write(fd, "3\n", 2) == 2;
  const int error = errno;
  close(fd);
  if (!written)
    return std::string("cannot write /proc/sys/vm/drop_caches: ") + std::strerror(error);
  return std::string();
}

std::vector<unsigned> ParseJobs(const std::string& text) {
  std::vector<unsigned> jobs;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const int value = std::atoi(item.c_str());
    if (value < 1) return {};
    jobs.push_back(static_cast<unsigned>(value));
  }
  return jobs;
}

int Usage() {
  std::fprintf(stderr,
               "usage: formatprobe_throughput DIRECTORY --command PATH [--jobs 1,2,4,8,12] "
               "[--rounds N] [--cold] [--limit N] [--ways LIST]\n");
  return 2;
}

// The ways named in `text`; empty when one is not known.
std::vector<Way> ParseWays(const std::string& text) {
  std::vector<Way> ways;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    bool known = false;
    for (Way way : {Way::kFloor, Way::kCommand, Way::kNoRing, Way::kWalkFloor, Way::kWalk}) {
      if (item == NameOf(way)) {
        ways.push_back(way);
        known = true;
      }
    }
    if (!known) return {};
  }
  return ways;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string root = argv[1];
  std::string command;
  std::vector<unsigned> jobs = {1, 2, 4, 8, 12};
  int rounds = 5;
  bool cold = false;
  std::size_t limit = 0;
  std::vector<Way> chosen;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--command" && i + 1 < argc) {
      command = argv[++i];
    } else if (option == "--jobs" && i + 1 < argc) {
      jobs = ParseJobs(argv[++i]);
    } else if (option == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (option == "--cold") {
      cold = true;
    } else if (option == "--limit" && i + 1 < argc) {
      limit = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (option == "--ways" && i + 1 < argc) {
      chosen = ParseWays(argv[++i]);
      if (chosen.empty()) return Usage();
    } else {
      return Usage();
    }
  }
  if (command.empty() || jobs.empty() || rounds < 1) return Usage();

  std::vector<std::string> paths = LoadPaths(root);
  if (limit > 0 && paths.size() > limit) paths.resize(limit);
  if (paths.empty()) {
    std::fprintf(stderr, "formatprobe_throughput: no files listed in %s/manifest.tsv\n",
                 root.c_str());
    return 1;
  }
  const std::string list = root + "/throughput-paths.txt";
  const std::string tree = root + "/tree";
  {
    std::ofstream out(list, std::ios::trunc);
    for (const std::string& path : paths) out << path << '\n';
  }
  const double files = static_cast<double>(paths.size());

  formatprobe_batch_mode ringMode;
  formatprobe_batch_mode cachedMode;
  formatprobe_batch_mode sequentialMode;
  const std::size_t ringDiffer = CheckBatch(paths, FORMATPROBE_BATCH_MANY_THREADS, &ringMode);
  const std::size_t cachedDiffer = CheckBatch(paths, 0, &cachedMode);
  const std::size_t sequentialDiffer =
      CheckBatch(paths, FORMATPROBE_BATCH_NO_URING, &sequentialMode);
  std::fprintf(stderr,
               "formatprobe_throughput: batch records against the path probe's over %zu files: "
               "%zu differ %s, %zu cached first, %zu one path after another\n",
               paths.size(), ringDiffer,
               ringMode == FORMATPROBE_BATCH_URING ? "through io_uring" : "(io_uring refused)",
               cachedDiffer, sequentialDiffer);
  if (ringDiffer + cachedDiffer + sequentialDiffer > 0) return 1;

  if (cold) {
    const std::string why = DropCaches();
    if (!why.empty()) {
      std::printf("Cold cache: not measured here (%s).\n", why.c_str());
      return 0;
    }
    // The default way again, over files that are not cached: each goes to the ring after its
    // open or its read without waiting would have waited.
    const std::size_t coldDiffer = CheckBatch(paths, 0, &cachedMode);
    std::fprintf(
        stderr, "formatprobe_throughput: cached first, the caches dropped: %zu differ (%s)\n",
        coldDiffer, cachedMode == FORMATPROBE_BATCH_URING ? "through io_uring" : "no ring");
    if (coldDiffer > 0) return 1;
    DropCaches();
  } else {
    // Warm-up: the tree, the list and the command's binary and library in the page cache.
    Floor(paths, 1);
    Command(command, list, 1, true);
    Command(command, list, 1, false);
    if (limit == 0) Command(command, tree, 1, true, true);
  }
  std::vector<Way> ways = {Way::kFloor, Way::kCommand, Way::kNoRing};
  if (limit == 0) {
    ways.push_back(Way::kWalkFloor);
    ways.push_back(Way::kWalk);
  }
  if (!chosen.empty()) {
    ways.erase(std::remove_if(ways.begin(), ways.end(),
                              [&chosen](Way way) {
                                return std::find(chosen.begin(), chosen.end(), way) == chosen.end();
                              }),
               ways.end());
  }
  const auto timed = [&ways](std::initializer_list<Way> these) {
    for (Way way : these) {
      if (std::find(ways.begin(), ways.end(), way) == ways.end()) return false;
    }
    return true;
  };
  const bool listTable = timed({Way::kFloor, Way::kCommand, Way::kNoRing});
  const bool walkTable = timed({Way::kWalkFloor, Way::kWalk});

  // seconds[way][jobs] over the rounds, and the command/floor ratio of each round.
  std::map<Way, std::map<unsigned, std::vector<double>>> seconds;
  std::map<unsigned, std::vector<double>> ratio;
  std::map<unsigned, std::vector<double>> noRingRatio;
  std::map<unsigned, std::vector<double>> walkRatio;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const unsigned n = jobs[k];
      std::map<Way, double> taken;
      for (std::size_t w = 0; w < ways.size(); ++w) {
        // The order of the ways turns with the round and the thread count.
        const Way way = ways[(w + static_cast<std::size_t>(round) + k) % ways.size()];
        if (cold) DropCaches();
        double t = 0;
        switch (way) {
          case Way::kFloor:
            t = Floor(paths, n);
            break;
          case Way::kWalkFloor:
            t = WalkFloor(tree, n);
            break;
          case Way::kCommand:
          case Way::kNoRing:
            t = Command(command, list, n, way == Way::kCommand);
            break;
          case Way::kWalk:
            t = Command(command, tree, n, true, true);
            break;
        }
        if (t < 0) {
          std::fprintf(stderr, "formatprobe_throughput: %s did not run to the end\n",
                       command.c_str());
          return 1;
        }
        taken[way] = t;
        seconds[way][n].push_back(t);
        std::fprintf(stderr, "round %d -j %u %s %.0f files/s\n", round + 1, n, NameOf(way),
                     files / t);
      }
      if (listTable) {
        ratio[n].push_back(taken[Way::kFloor] / taken[Way::kCommand]);
        noRingRatio[n].push_back(taken[Way::kFloor] / taken[Way::kNoRing]);
      }
      if (walkTable) walkRatio[n].push_back(taken[Way::kWalkFloor] / taken[Way::kWalk]);
    }
  }

  if (listTable) {
    std::printf(
        "| -j | floor files/s | command files/s | command/floor | without io_uring files/s "
        "| without/floor |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const unsigned n : jobs) {
      const double floorRate = files / Median(seconds[Way::kFloor][n]);
      const double commandRate = files / Median(seconds[Way::kCommand][n]);
      const double noRingRate = files / Median(seconds[Way::kNoRing][n]);
      std::printf("| %u | %.0f | %.0f | %.2f | %.0f | %.2f |\n", n, floorRate, commandRate,
                  Median(ratio[n]), noRingRate, Median(noRingRatio[n]));
    }
  }
  if (!walkTable) return 0;
  // The files a walk meets: those of the list.
  const double walked = files;
  std::printf("\n| -j | walking floor files/s | `-r` files/s | `-r`/walking floor |\n");
  std::printf("|---|---|---|---|\n");
  for (const unsigned n : jobs) {
    std::printf("| %u | %.0f | %.0f | %.2f |\n", n, walked / Median(seconds[Way::kWalkFloor][n]),
                walked / Median(seconds[Way::kWalk][n]), Median(walkRatio[n]));
  }
  return 0;
}
