// formatprobe_identify_paths and formatprobe_identify_paths_at: many paths in one call, one
// after another while their files come from the caches, and many in flight through io_uring
// once they come from the disk (where the kernel allows it); every path's result is the
// single-path probe's.
#include <fcntl.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "batch_directories.h"
#include "batch_probe.h"
#include "formatprobe.h"
#include "probe_source.h"

namespace {

// FORMATPROBE_NO_URING set to anything but "" or "0" keeps every batch off io_uring.
bool UringRefusedByEnvironment() {
  const char* value = std::getenv("FORMATPROBE_NO_URING");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// A file the page cache holds is probed in a few microseconds; one whose bytes or inode come
// from the disk takes about a hundred. A cached file takes as long only now and then, when the
// thread is interrupted or preempted (a few in a thousand, measured), and seldom two in a row:
// two slow files in a row mean the disk.
constexpr long long kSlowFile = 50000;  // nanoseconds
constexpr int kSlowInARow = 2;

long long Nanoseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One path after another on the calling thread, each answered as formatprobe_identify_path
// answers it; the files of a directory that paths in a row share are looked up from it. With
// `untilSlow`, stops after kSlowInARow files in a row that each took longer than kSlowFile.
// With `bases`, each path is looked up as it is from its own directory, bases[i]. Answers how
// many paths were probed.
// The heads of the paths from `done` on.
const formatprobe::Heads* Past(const formatprobe::Heads* heads, std::size_t done,
                               formatprobe::Heads& part) {
  if (heads == nullptr) return nullptr;
  part = formatprobe::Heads{heads->bytes + done * heads->size, heads->size, heads->lengths + done};
  return &part;
}

std::size_t IdentifyPathsInTurn(const int* bases, const char* const* paths, std::size_t count,
                                formatprobe_result* results, bool untilSlow,
                                const formatprobe::Heads* heads) {
  formatprobe::BatchDirectory entry;
  formatprobe::DirectoryTable directories = formatprobe::MakeDirectoryTable(&entry, 1);
  long long started = untilSlow ? Nanoseconds() : 0;
  int slowInARow = 0;
  std::size_t i = 0;
  while (i < count) {
    const char* path = paths[i];
    const char* name;
    formatprobe::HeadSink sink;
    const formatprobe::HeadSink* head = nullptr;
    if (heads != nullptr) {
      sink = formatprobe::HeadSink{heads->bytes + i * heads->size, heads->size, heads->lengths + i};
      head = &sink;
    }
    if (bases != nullptr) {
      formatprobe::IdentifyFrom(bases[i], path, &results[i], head);
    } else {
      const int directory = formatprobe::DirectoryOf(directories, path,
                                                     i + 1 < count ? paths[i + 1] : nullptr, &name);
      if (directory >= 0) {
        formatprobe::IdentifyAt(formatprobe::DescriptorOf(directories, directory), name, path,
                                &results[i], head);
      } else {
        formatprobe::IdentifyFrom(AT_FDCWD, path, &results[i], head);
      }
    }
    ++i;
    if (untilSlow) {
      const long long now = Nanoseconds();
      slowInARow = now - started > kSlowFile ? slowInARow + 1 : 0;
      if (slowInARow == kSlowInARow) break;
      started = now;
    }
  }
  formatprobe::CloseDirectories(directories);
  return i;
}

// Both entries: paths from the process's current directory (`bases` null), or each from its own.
formatprobe_batch_mode IdentifyBatch(const int* bases, const char* const* paths, size_t count,
                                     formatprobe_result* results, unsigned flags,
                                     const formatprobe::Heads* heads = nullptr) {
  std::size_t done = 0;
  formatprobe::Heads part;
  if (count > 1 && (flags & FORMATPROBE_BATCH_NO_URING) == 0 && !UringRefusedByEnvironment()) {
    const bool manyThreads = (flags & FORMATPROBE_BATCH_MANY_THREADS) != 0;
    // Files the caches hold cost least one after another: so the batch goes, until files take
    // as long as the disk does. From there the files are kept in flight, each cached one still
    // probed at once.
    if (!manyThreads) done = IdentifyPathsInTurn(bases, paths, count, results, true, heads);
    if (done == count) return FORMATPROBE_BATCH_SEQUENTIAL;
    switch (formatprobe::IdentifyPathsInFlight(bases != nullptr ? bases + done : nullptr,
                                               paths + done, count - done, results + done,
                                               !manyThreads, Past(heads, done, part))) {
      case formatprobe::InFlight::kThroughTheRing:
        return FORMATPROBE_BATCH_URING;
      case formatprobe::InFlight::kWithoutTheRing:
        return FORMATPROBE_BATCH_SEQUENTIAL;
      case formatprobe::InFlight::kCannotRun:
        break;
    }
  }
  IdentifyPathsInTurn(bases != nullptr ? bases + done : nullptr, paths + done, count - done,
                      results + done, false, Past(heads, done, part));
  return FORMATPROBE_BATCH_SEQUENTIAL;
}

bool FlagsKnown(unsigned flags) {
  return (flags & ~(FORMATPROBE_BATCH_NO_URING | FORMATPROBE_BATCH_MANY_THREADS)) == 0;
}

}  // namespace

extern "C" FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths(
    const char* const* paths, size_t count, formatprobe_result* results, unsigned flags) {
  if (!FlagsKnown(flags) || (count != 0 && (paths == nullptr || results == nullptr)))
    return FORMATPROBE_BATCH_INVALID;
  return IdentifyBatch(nullptr, paths, count, results, flags);
}

extern "C" FORMATPROBE_API formatprobe_batch_mode
formatprobe_identify_paths_at(const int* directories, const char* const* names, size_t count,
                              formatprobe_result* results, unsigned flags) {
  if (!FlagsKnown(flags) ||
      (count != 0 && (directories == nullptr || names == nullptr || results == nullptr)))
    return FORMATPROBE_BATCH_INVALID;
  return IdentifyBatch(directories, names, count, results, flags);
}

extern "C" FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths_at_heads(
    const int* directories, const char* const* names, size_t count, formatprobe_result* results,
    unsigned char* heads, size_t head_size, size_t* head_lengths, unsigned flags) {
  if (!FlagsKnown(flags) ||
      (count != 0 && (directories == nullptr || names == nullptr || results == nullptr ||
                      head_lengths == nullptr || (heads == nullptr && head_size != 0))))
    return FORMATPROBE_BATCH_INVALID;
  const formatprobe::Heads kept{heads, head_size, head_lengths};
  return IdentifyBatch(directories, names, count, results, flags, &kept);
}
