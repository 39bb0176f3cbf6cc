#include "loose_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "archive_kinds.h"
#include "remote_archive.h"
#include "start_thread.h"
#include "tree_walk.h"

namespace fpscan {

namespace {

// Entries probed in one batch when each file is read whole for its digests: a file then costs
// as much as a thousand probes, and small batches spread a few large files over the workers.
constexpr std::size_t kHashBatch = 8;
// The most entries held between the producer and the caller, and the window with few workers:
// as many batches ahead of the caller as keep every worker busy.
constexpr std::size_t kWindow = 1 << 14;
constexpr std::size_t kBatchesPerWorker = 4;
// A batch handed on before it is full, when a worker would wait otherwise, is shared among the
// workers in parts of at least this many entries; once the producer is done, a worker takes a
// part of what is left of at least kSmallestPart (each call of the batch probe that needs the
// ring sets one up, which costs about as much as a hundred files or more).
constexpr std::size_t kSmallestShare = 16;
constexpr std::size_t kSmallestPart = 256;
// The most directory descriptors the batches hold, beside the walk's own; less under a low
// limit on descriptors. A batch is handed on once it holds half as many.
constexpr std::size_t kHeldDirectories = 512;
// The operands after a directory operand looked at, to list the directories among them ahead
// (within the walk's bound on the listings it holds).
constexpr std::size_t kOperandsAhead = 32;

std::size_t HeldDirectoriesBound() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return std::clamp<std::size_t>(limit.rlim_cur / 4, 8, kHeldDirectories);
  }
  return kHeldDirectories;
}

// Whether an object at a URL is read on as an archive (remote_archive.h): as a stream, or by
// ranges for the kinds read out of order.
bool StreamsAsArchive(const formatprobe::remote::Record& record) { return ReadOnAsArchive(record); }

// The URLs of a batch: each run of consecutive ones in one run of the remote reader, as many
// connections as jobs, kept for the run. Each URL's entry takes its place; an S3 prefix is
// replaced by an entry for each key under it, in the listing's order.
void ProbeRemote(std::vector<Loose>& batch, const EngineSettings& settings) {
  const auto remote = [](const Loose& loose) { return loose.kind == Loose::kRemote; };
  if (std::none_of(batch.begin(), batch.end(), remote)) return;
  const formatprobe::remote::Options options = RemoteOptionsOf(settings);
  std::vector<Loose> probed;
  probed.reserve(batch.size());
  std::size_t at = 0;
  while (at < batch.size()) {
    if (!remote(batch[at])) {
      probed.push_back(std::move(batch[at++]));
      continue;
    }
    formatprobe::remote::Probe(
        [&](std::string& url) {
          if (at == batch.size() || !remote(batch[at])) return false;
          url = std::move(batch[at++].path);
          return true;
        },
        [&](formatprobe::remote::Record&& record) {
          Loose& loose = probed.emplace_back();
          LooseExtra& extra = loose.Extra();
          if (StreamsAsArchive(record))
            extra.archive = std::make_shared<formatprobe::remote::Record>(record);
          loose.kind = Loose::kRemote;
          loose.path = std::move(record.source);
          loose.result = record.result;
          extra.reason = std::move(record.reason);
          extra.probedName = std::move(record.name);
          extra.httpStatus = static_cast<int>(record.http_status);
          extra.note = std::move(record.note);
        },
        options);
  }
  batch = std::move(probed);
}

// With archives opened, a loose file is probed from one descriptor of its own, and the bytes
// that decide the archive table's kinds come from the same reads: its first kStartBytes (no
// kind but ISO 9660 looks past the first 512) and the 5 where ISO 9660 keeps its mark, the
// others left zero, so that KindOf answers as it would over the file's first kKindHeadBytes. The
// file's first kStartBytes are read once, and the probe takes them from memory (its other reads go
// to the file): as many system calls as the probe of the path makes, and the same answer. A file
// that cannot be opened or read, or is empty or not a regular file, is probed as the batch
// probe would (its record then the same), and not looked at.
constexpr std::size_t kIsoMark = 32769;
constexpr std::size_t kStartBytes = 4096;  // the probe's head, and a small file's tail too

struct StartAndFile {
  int fd;
  const unsigned char* start;
  std::size_t length;  // of start
};

long long ReadFromStartOrFile(void* context, long long offset, void* destination,
                              std::size_t count) {
  const StartAndFile& from = *static_cast<const StartAndFile*>(context);
  if (offset >= 0 && static_cast<unsigned long long>(offset) + count <= from.length) {
    std::memcpy(destination, from.start + offset, count);
    return static_cast<long long>(count);
  }
  for (;;) {
    const ssize_t got = pread(from.fd, destination, count, offset);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void ProbeAndSee(const Loose& loose, const char* name, formatprobe_result& result, bool& seen,
                 bool& archive, unsigned char* head) {
  seen = false;
  archive = false;
  const int fd = openat(loose.directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status;
  bool probed = false;
  if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    const std::size_t size = static_cast<std::size_t>(status.st_size);
    const std::size_t wanted = std::min(size, kStartBytes);
    ssize_t got;
    do {
      got = pread(fd, head, wanted, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(wanted)) {
      StartAndFile from{fd, head, wanted};
      const formatprobe_reader reader{static_cast<long long>(size), &from, ReadFromStartOrFile};
      formatprobe_identify_reader(&reader, name, &result);
      probed = result.status == FORMATPROBE_NAMED || result.status == FORMATPROBE_UNKNOWN;
      if (probed) {
        const std::size_t length = std::min(size, kKindHeadBytes);
        seen = length < kKindHeadBytes ||
               pread(fd, head + kIsoMark, kKindHeadBytes - kIsoMark, kIsoMark) ==
                   static_cast<ssize_t>(kKindHeadBytes - kIsoMark);
        // Past this file's first bytes the buffer holds zeros, but for the mark just read.
        if (seen) archive = KindOf(head, length) != nullptr;
        std::memset(head + kIsoMark, 0, kKindHeadBytes - kIsoMark);
      }
    }
  }
  if (fd >= 0) close(fd);
  if (!probed) formatprobe_identify_paths_at(&loose.directory, &name, 1, &result, 0);
}

// With archives opened and many jobs, where the process's one descriptor table holds the
// workers back, the files go through the batch probe's ring (its direct descriptors never
// enter the table) and the probe hands back the first bytes it read: they decide the kinds of
// a file shorter than the ISO 9660 mark's end. A larger one that begins as no other kind is
// opened once more for the 5 bytes of that mark. `head` holds kKindHeadBytes, zero but for the
// bytes written here, and is left so.
constexpr std::size_t kKindStart = 512;  // the most any kind but ISO 9660 looks at

void SeeHead(const Loose& loose, const unsigned char* start, std::size_t length, bool& seen,
             bool& archive, unsigned char* head) {
  seen = false;
  archive = false;
  const formatprobe_result& result = loose.result;
  if (result.status != FORMATPROBE_NAMED && result.status != FORMATPROBE_UNKNOWN) return;
  if (result.size <= 0 || length == static_cast<std::size_t>(-1)) return;
  const std::size_t size = static_cast<std::size_t>(result.size);
  const std::size_t wanted = std::min(size, kKindStart);
  if (length < wanted) return;
  const std::size_t decided = std::min(size, kKindHeadBytes);
  std::memcpy(head, start, wanted);
  bool read = true;
  if (decided == kKindHeadBytes && KindOf(head, kKindStart) == nullptr) {
    const int fd = openat(loose.directory, loose.path.c_str() + loose.nameAt,
                          O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    read = fd >= 0 && pread(fd, head + kIsoMark, kKindHeadBytes - kIsoMark, kIsoMark) ==
                          static_cast<ssize_t>(kKindHeadBytes - kIsoMark);
    if (fd >= 0) close(fd);
  }
  if (read) {
    seen = true;
    archive = KindOf(head, decided) != nullptr;
  }
  std::memset(head, 0, wanted);
  std::memset(head + kIsoMark, 0, kKindHeadBytes - kIsoMark);
}

// What a path named by the caller is when it is never walked (FORMATPROBE_SCAN_NO_RECURSION),
// as the producer finds it of an operand it may walk: a link not followed, a directory (one
// entry), a FIFO or device (a stream, read by the caller in its turn), or a file to probe (one
// that cannot be looked at too: its probe says why).
void ClassifyNamed(Loose& loose, const EngineSettings& settings) {
  loose.unclassified = false;
  struct stat status;
  const char* path = loose.path.c_str();
  if (settings.noDereference && lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
    loose.kind = Loose::kLinkNotFollowed;
  } else if (stat(path, &status) != 0) {
    return;
  } else if (S_ISDIR(status.st_mode)) {
    loose.kind = Loose::kDirectory;
  } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    loose.kind = Loose::kStream;
  }
}

}  // namespace

formatprobe::remote::Options RemoteOptionsOf(const EngineSettings& settings) {
  formatprobe::remote::Options options = settings.remote;
  options.connections = static_cast<int>(std::max(1u, settings.jobs));
  options.keep_head = settings.archives;
  options.list_only = settings.listOnly;
  return options;
}

struct LooseEngine::State {
  // A directory of a walk, open (a descriptor of its own) while a batch holds a file of it.
  struct Directory {
    Directory(State& state, int descriptor) : state(state), descriptor(descriptor) {
      state.directories.fetch_add(1, std::memory_order_relaxed);
    }
    ~Directory() {
      close(descriptor);
      state.directories.fetch_sub(1, std::memory_order_relaxed);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    State& state;
    const int descriptor;
  };

  struct Batch {
    std::vector<Loose> items;
    std::vector<std::shared_ptr<const Directory>> held;  // the directories the items name
    bool remote = false;  // holds a URL: kept whole, as one run of the remote reader
    bool done = false;
    bool failed = false;  // memory ran out while it was probed
    bool flush = false;   // the feed had nothing at hand after it: handed on even empty
  };

  // What one thread's batch probes reuse from batch to batch.
  struct Scratch {
    std::vector<int> directories;
    std::vector<const char*> names;
    std::vector<formatprobe_result> results;
    std::vector<unsigned char> head;  // with archives opened: the bytes that decide a kind
    // With archives opened and many jobs: the first bytes of each file the batch probe read.
    std::vector<unsigned char> starts;
    std::vector<std::size_t> startLengths;
  };

  State(std::deque<std::string> paths, const EngineSettings& settings)
      : settings(settings),
        paths(std::move(paths)),
        batchSize(settings.hashes != 0 ? kHashBatch : kBatch),
        window(std::min(kWindow, kBatchesPerWorker * batchSize * std::max(1u, settings.jobs))),
        heldBound(HeldDirectoriesBound()),
        pending(std::make_unique<Batch>()) {}

  ~State() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    work.notify_all();
    space.notify_all();
    ready.notify_all();
    if (producer.joinable()) producer.join();
    for (std::thread& worker : workers) worker.join();
    // What holds a directory lets it go while the count of them is there.
    batches.clear();
    current.reset();
    inlineReady.reset();
    pending.reset();
    directory.reset();
    walk.reset();
  }

  bool Stopping() const {
    return closing ||
           (settings.cancelled != nullptr && settings.cancelled->load(std::memory_order_relaxed));
  }

  // ---- The producer: the operands in order, the walk of each directory among them.

  Loose& Append(std::string_view path) {
    Loose& loose = pending->items.emplace_back();
    loose.path.assign(path);
    return loose;
  }

  // What one entry of a walk is: a directory that could not be listed, or a loose file. Only
  // real directories are entered; a symbolic link is followed to a file (unless the scan says
  // not to), never to a directory, and is looked through once, from its directory's
  // descriptor.
  void Take(const formatprobe::tree::Entry& entry) {
    if (entry.error == 0 && entry.listing != listing) {
      listing = entry.listing;
      directory.reset();
      directory = OpenDirectory(entry.directory);
    }
    Loose& loose = Append(entry.path);
    if (entry.error != 0) {
      loose.kind = Loose::kUnreadableFolder;
      loose.error = entry.error;
      return;
    }
    if (entry.walkedAlready) {
      loose.kind = Loose::kWalkedAlready;
      return;
    }
    if (entry.type == DT_LNK) {
      if (settings.noDereference) {
        loose.kind = Loose::kLinkNotFollowed;
        return;
      }
      // A dangling link is probed like any missing file and reported so.
      struct stat target;
      const std::string name(entry.name);
      if (fstatat(entry.directory, name.c_str(), &target, 0) == 0) {
        if (S_ISDIR(target.st_mode)) {
          loose.kind = Loose::kDirectoryLink;
        } else if (!S_ISREG(target.st_mode)) {
          loose.kind = Loose::kNotRegular;
          loose.what =
              formatprobe::tree::TypeName(static_cast<unsigned char>(IFTODT(target.st_mode)));
        }
      }
    } else if (entry.type != DT_REG && entry.type != DT_UNKNOWN) {
      // DT_UNKNOWN here: gone between the listing and its stat; probed, and reported missing.
      loose.kind = Loose::kNotRegular;
      loose.what = formatprobe::tree::TypeName(entry.type);
    }
    // Without a descriptor to spare, the file is probed by its whole path.
    if (loose.kind == Loose::kProbe && directory != nullptr) {
      if (pending->held.empty() || pending->held.back() != directory)
        pending->held.push_back(directory);
      loose.directory = directory->descriptor;
      loose.nameAt = static_cast<std::uint32_t>(entry.path.size() - entry.name.size());
    }
  }

  // A handle of the walk's directory open as `descriptor`, duplicated; null when it cannot be.
  // A batch holding half the bound is handed on first; past the bound, the producer waits for
  // the caller to take batches, which lets their directories go.
  std::shared_ptr<const Directory> OpenDirectory(int descriptor) {
    if (pending->held.size() >= heldBound / 2) HandOn(true);
    if (threaded && directories.load(std::memory_order_relaxed) >= heldBound) {
      std::unique_lock<std::mutex> lock(mutex);
      space.wait(lock, [&] {
        return closing || held == 0 || directories.load(std::memory_order_relaxed) < heldBound;
      });
    }
    const int copy = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    try {
      return std::make_shared<const Directory>(*this, copy);
    } catch (const std::bad_alloc&) {
      close(copy);
      throw;
    }
  }

  // One path named by the caller: a file, a directory to walk, a stream, a URL.
  void TakeOperand(const std::string& path) {
    if (settings.listOnly || formatprobe::remote::IsUrl(path)) {
      Append(path).kind = Loose::kRemote;
      pending->remote = true;
      return;
    }
    if (settings.noRecursion) {
      // Never walked: its kind is found by the worker that probes it (ClassifyNamed).
      Append(path).unclassified = true;
      return;
    }
    struct stat status;
    if (settings.noDereference && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      Append(path).kind = Loose::kLinkNotFollowed;
    } else if (stat(path.c_str(), &status) != 0) {
      Append(path);
    } else if (S_ISDIR(status.st_mode)) {
      // Depth first, entries in byte order of their names, the directories below listed ahead
      // by threads of the walk's own.
      // One cursor walks every directory operand in turn, keeping its read-ahead threads, and
      // lists the next directory operands ahead: the walk does not stall between operands.
      if (!walk) {
        formatprobe::tree::Options options;
        options.readAheadThreads = std::clamp(settings.jobs, 1u, 4u);
        options.followLinks = settings.followLinks;
        walk = std::make_unique<formatprobe::tree::Cursor>(path, options);
      } else {
        walk->Restart(path);
      }
      walking = true;
      listing = 0;
      walked = true;
      ExpectDirectories();
    } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
      // A FIFO or device named as a path is read as a stream by the caller, in its turn.
      Append(path).kind = Loose::kStream;
    } else {
      Append(path);
    }
  }

  // Asks the walk to list ahead the directories among the next operands (those looked at
  // already are not looked at again).
  void ExpectDirectories() {
    const std::size_t until = std::min(paths.size(), kOperandsAhead);
    for (; lookedAhead < until; ++lookedAhead) {
      const std::string& path = paths[lookedAhead];
      struct stat status;
      if (formatprobe::remote::IsUrl(path) || stat(path.c_str(), &status) != 0 ||
          !S_ISDIR(status.st_mode)) {
        continue;
      }
      if (settings.noDereference && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        continue;
      walk->Expect(path);
    }
  }

  // Asks the feed for its next path into `paths`; false at its end, and when it has none at
  // hand (fedFlush set).
  bool TakeFed() {
    while (settings.feed != nullptr && !feedEnded) {
      const char* path = nullptr;
      const int said = settings.feed(settings.feedContext, &path);
      if (said == FORMATPROBE_SCAN_FEED_PATH) {
        if (path == nullptr) continue;
        paths.emplace_back(path);
        return true;
      }
      if (said == FORMATPROBE_SCAN_FEED_FLUSH) {
        fedFlush = true;
        return false;
      }
      feedEnded = true;
    }
    return false;
  }

  // Adds what comes next to the pending batch, handing it on when full; false once every
  // operand is taken.
  bool Step() {
    if (walking) {
      formatprobe::tree::Entry entry;
      if (!walk->Next(entry)) {
        walking = false;
        directory.reset();
        listing = 0;
        return true;
      }
      Take(entry);
    } else {
      if (paths.empty() && !TakeFed()) {
        if (!fedFlush) return false;
        // The feed has nothing at hand: the batch is handed on now, even empty, marked so.
        fedFlush = false;
        pending->flush = true;
        HandOn(false);
        return true;
      }
      const std::string path = std::move(paths.front());
      paths.pop_front();
      if (lookedAhead > 0) --lookedAhead;
      TakeOperand(path);
    }
    if (pending->items.size() >= batchSize) HandOn(true);
    return true;
  }

  void Produce() {
    try {
      while (!Stopping() && Step()) {
      }
      if (!Stopping()) HandOn(false);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);
    }
    walking = false;
    walk.reset();
    directory.reset();
    std::lock_guard<std::mutex> lock(mutex);
    produced = true;
    work.notify_all();
    ready.notify_all();
  }

  // ---- Probing.

  // The files of kProbe entries in one call of the batch probe (or each read whole for its
  // digests), then the URLs.
  void Probe(Batch& batch, Scratch& scratch) {
    std::vector<Loose>& items = batch.items;
    for (Loose& loose : items) {
      if (loose.unclassified) ClassifyNamed(loose, settings);
    }
    if (settings.hashes != 0) {
      for (Loose& loose : items) {
        if (loose.kind != Loose::kProbe) continue;
        LooseExtra& extra = loose.Extra();
        extra.hashFault =
            ProbeAndHashAt(loose.directory, loose.path.c_str() + loose.nameAt, loose.path.c_str(),
                           settings.hashes, loose.result, extra.hashes);
      }
    } else if (settings.archives && settings.jobs >= FORMATPROBE_MANY_THREADS) {
      if (scratch.head.empty()) scratch.head.assign(kKindHeadBytes, 0);
      scratch.directories.clear();
      scratch.names.clear();
      for (const Loose& loose : items) {
        if (loose.kind != Loose::kProbe) continue;
        scratch.directories.push_back(loose.directory);
        scratch.names.push_back(loose.path.c_str() + loose.nameAt);
      }
      const std::size_t count = scratch.names.size();
      scratch.results.resize(count);
      scratch.starts.resize(count * kKindStart);
      scratch.startLengths.resize(count);
      if (count > 0) {
        formatprobe_identify_paths_at_heads(scratch.directories.data(), scratch.names.data(), count,
                                            scratch.results.data(), scratch.starts.data(),
                                            kKindStart, scratch.startLengths.data(),
                                            FORMATPROBE_BATCH_MANY_THREADS);
      }
      std::size_t next = 0;
      for (Loose& loose : items) {
        if (loose.kind != Loose::kProbe) continue;
        loose.result = scratch.results[next];
        SeeHead(loose, scratch.starts.data() + next * kKindStart, scratch.startLengths[next],
                loose.archiveSeen, loose.mayBeArchive, scratch.head.data());
        ++next;
      }
    } else if (settings.archives) {
      if (scratch.head.empty()) scratch.head.assign(kKindHeadBytes, 0);
      for (Loose& loose : items) {
        if (loose.kind != Loose::kProbe) continue;
        ProbeAndSee(loose, loose.path.c_str() + loose.nameAt, loose.result, loose.archiveSeen,
                    loose.mayBeArchive, scratch.head.data());
      }
    } else {
      scratch.directories.clear();
      scratch.names.clear();
      for (const Loose& loose : items) {
        if (loose.kind != Loose::kProbe) continue;
        scratch.directories.push_back(loose.directory);
        scratch.names.push_back(loose.path.c_str() + loose.nameAt);
      }
      scratch.results.resize(scratch.names.size());
      // With many workers, every file through the ring, clear of the descriptor table they
      // share; so too the files of a walk, whatever the jobs: looked up by their names from a
      // directory already open, 64 at a time in one system call, they cost less through the
      // ring than one after another even when cached.
      const unsigned flags = settings.jobs >= FORMATPROBE_MANY_THREADS || !batch.held.empty()
                                 ? FORMATPROBE_BATCH_MANY_THREADS
                                 : 0;
      if (!scratch.names.empty()) {
        formatprobe_identify_paths_at(scratch.directories.data(), scratch.names.data(),
                                      scratch.names.size(), scratch.results.data(), flags);
      }
      std::size_t next = 0;
      for (Loose& loose : items) {
        if (loose.kind == Loose::kProbe) loose.result = scratch.results[next++];
      }
    }
    ProbeRemote(items, settings);
  }

  void ProbeOrFail(Batch& batch, Scratch& scratch) {
    if (Stopping()) return;
    try {
      Probe(batch, scratch);
    } catch (const std::bad_alloc&) {
      scratch = Scratch();
      batch.failed = true;
    }
  }

  // ---- Between the producer, the workers and the caller.

  // Moves the entries [from, to) of `batch` to a new batch that holds the same directories.
  static std::unique_ptr<Batch> Part(Batch& batch, std::size_t from, std::size_t to) {
    auto part = std::make_unique<Batch>();
    part->held = batch.held;
    part->items.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) part->items.push_back(std::move(batch.items[i]));
    return part;
  }

  // The pending batch: probed here when the caller's thread does everything, or handed to the
  // workers whole or, when no batch waits for a worker (the producer is done or about to
  // wait), shared among them.
  void HandOn(bool whole) {
    if (pending->items.empty() && !pending->flush) return;
    if (!threaded) {
      ProbeOrFail(*pending, scratch);
      inlineReady = std::move(pending);
      pending = std::make_unique<Batch>();
      return;
    }
    const std::size_t count = pending->items.size();
    const std::size_t jobs = std::max(1u, settings.jobs);
    std::unique_lock<std::mutex> lock(mutex);
    if (!whole) whole = claimed < numbered;
    const std::size_t made =
        whole || pending->remote ? 1 : std::clamp<std::size_t>(count / kSmallestShare, 1, jobs);
    space.wait(lock, [&] { return closing || held == 0 || held + count <= window; });
    if (closing) return;
    if (made == 1) {
      batches.push_back(std::move(pending));
    } else {
      for (std::size_t k = 0; k < made; ++k) {
        batches.push_back(Part(*pending, count * k / made, count * (k + 1) / made));
      }
      batches.back()->flush = pending->flush;
    }
    pending = std::make_unique<Batch>();
    numbered += made;
    held += count;
    unclaimed += count;
    // Workers are started as work arrives, so a scan of a few files starts only a few.
    const std::size_t wanted = std::min(jobs, numbered);
    lock.unlock();
    while (workers.size() < wanted) {
      if (!formatprobe::TryStartThread(workers, [this] { Work(); })) break;
    }
    if (workers.empty()) {
      // Not one worker could be started: the producer probes what it handed on.
      lock.lock();
      while (claimed < numbered) ProbeNext(lock, scratch);
      return;
    }
    if (made == 1) {
      work.notify_one();
    } else {
      work.notify_all();
    }
  }

  // Once nothing more is coming, a worker takes a part of what is left in proportion to the
  // workers and leaves the rest of its batch as a batch of its own right after it: the last
  // batches are cut finer and finer, so that the workers finish together.
  void SplitOff(std::size_t number, Batch& batch) {
    if (batch.remote) return;
    const std::size_t jobs = std::max(1u, settings.jobs);
    const std::size_t count = batch.items.size();
    const std::size_t left = unclaimed + count;
    const std::size_t part = std::max(kSmallestPart, (left + 2 * jobs - 1) / (2 * jobs));
    if (part + kSmallestPart > count) return;
    std::unique_ptr<Batch> rest = Part(batch, part, count);
    batch.items.erase(batch.items.begin() + static_cast<std::ptrdiff_t>(part), batch.items.end());
    // A flush follows the last of the parts.
    rest->flush = batch.flush;
    batch.flush = false;
    // Every batch after this one is still to be claimed.
    batches.insert(batches.begin() + static_cast<std::ptrdiff_t>(number - taken + 1),
                   std::move(rest));
    ++numbered;
    unclaimed += count - part;
    work.notify_one();
  }

  void Work() {
    Scratch own;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return closing || claimed < numbered || produced; });
      if (closing || claimed == numbered) return;
      ProbeNext(lock, own);
    }
  }

  // Claims the next batch no worker has taken, probes it and marks it done; called with the
  // lock held, which it lets go while it probes.
  void ProbeNext(std::unique_lock<std::mutex>& lock, Scratch& with) {
    const std::size_t number = claimed++;
    // The deque holds pointers: a batch stays where it is while others are added or taken.
    Batch& batch = *batches[number - taken];
    unclaimed -= batch.items.size();
    if (produced) {
      try {
        SplitOff(number, batch);
      } catch (const std::bad_alloc&) {
        // Short of memory, the batch is probed whole.
      }
    }
    lock.unlock();
    ProbeOrFail(batch, with);
    lock.lock();
    batch.done = true;
    if (number == taken) ready.notify_all();
  }

  // The caller's next batch.
  std::vector<Loose>* Next() {
    current.reset();  // its directories are let go
    if (outOfMemory.load()) return nullptr;
    if (!threaded) {
      try {
        while (!inlineReady && !Stopping() && Step()) {
        }
        if (!inlineReady && !Stopping()) HandOn(false);
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true);
        return nullptr;
      }
      current = std::move(inlineReady);
      // A walk to come: the rest of the scan on threads (the producer walking while a worker
      // probes), unless the system will not start them.
      if (walked && !startTried) Start();
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      space.notify_all();
      ready.wait(lock, [&] {
        return (!batches.empty() && batches.front()->done) || (batches.empty() && produced);
      });
      if (batches.empty()) return nullptr;
      current = std::move(batches.front());
      batches.pop_front();
      ++taken;
      held -= current->items.size();
      space.notify_all();
    }
    if (!current) return nullptr;
    if (current->failed) {
      outOfMemory.store(true);
      current.reset();
      return nullptr;
    }
    return &current->items;
  }

  // Runs the producer on a thread of its own from here on; false (the caller's thread doing
  // everything still) when the system would not start one.
  bool Start() {
    startTried = true;
    threaded = true;
    if (formatprobe::TryStartThread(producer, [this] { Produce(); })) return true;
    threaded = false;
    return false;
  }

  const EngineSettings settings;
  std::deque<std::string> paths;
  bool feedEnded = false;
  bool fedFlush = false;
  const std::size_t batchSize;
  const std::size_t window;
  const std::size_t heldBound;
  // The producer's: the walk of the directory being walked, its visit's directory handle.
  std::unique_ptr<formatprobe::tree::Cursor> walk;
  bool walking = false;         // walk is walking an operand
  std::size_t lookedAhead = 0;  // the operands at the front of paths looked at for Expect
  unsigned long listing = 0;
  std::shared_ptr<const Directory> directory;
  bool walked = false;  // a directory was met among the operands
  std::unique_ptr<Batch> pending;
  Scratch scratch;  // the producer's, or the caller's on its own
  // The caller's thread does everything until a walk begins, with one job.
  bool threaded = false;
  bool startTried = false;
  std::unique_ptr<Batch> inlineReady;
  std::unique_ptr<Batch> current;  // the caller's, until its next call
  std::atomic<std::size_t> directories{0};
  std::atomic<bool> outOfMemory{false};

  std::mutex mutex;
  std::condition_variable work;   // batches to probe, or the end
  std::condition_variable ready;  // the front batch done, or the end
  std::condition_variable space;  // room in the window, directories let go
  // Handed on and not yet taken by the caller: the front is batch number `taken`.
  std::deque<std::unique_ptr<Batch>> batches;
  std::size_t numbered = 0;  // batches handed on
  std::size_t claimed = 0;
  std::size_t taken = 0;
  std::size_t held = 0;       // entries handed on and not yet taken
  std::size_t unclaimed = 0;  // entries in batches no worker has taken
  bool produced = false;      // the producer is done
  std::atomic<bool> closing{false};
  std::thread producer;
  std::vector<std::thread> workers;
};

LooseEngine::LooseEngine(std::deque<std::string> paths, const EngineSettings& settings)
    : state_(std::make_unique<State>(std::move(paths), settings)) {
  // With several jobs, threads from the start; with one, the caller's thread does everything
  // until a directory is walked.
  if (settings.jobs > 1) state_->Start();
}

LooseEngine::~LooseEngine() = default;

std::vector<Loose>* LooseEngine::Next() { return state_->Next(); }

bool LooseEngine::OutOfMemory() const { return state_->outOfMemory.load(); }

bool LooseEngine::FlushAfter() const { return state_->current && state_->current->flush; }

}  // namespace fpscan
