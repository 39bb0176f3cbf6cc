// The batch probe's engine on io_uring: up to kSlots files in flight on the calling thread.
//
// Unless the caller says many threads probe at once, each file is first tried at once by
// ProbeCached (batch_cached.h), which probes it only if it can without waiting; only the files
// that would wait go through the ring. A cached file costs what the sequential probe costs,
// which is less than the ring's own work per request. With many threads, every file goes
// through the ring, whose direct descriptors keep clear of the descriptor table the threads
// share.
//
// Through the ring a file goes through: open as a direct descriptor (it never enters the
// process's descriptor table); statx, on the calling thread, for the type and size the path
// probe takes from fstat (asked after the open, so that a cold inode is read in by the ring's
// open and the statx finds it cached); reads that both fetch what the probe reads and check
// that the opened file is the one the statx found, since a direct descriptor cannot be asked
// its size and the name may have passed to another file in between: a file of at most
// FORMATPROBE_MAX_HEAD_BYTES bytes is read whole, with a byte to spare, and must end at its
// size; of a larger one the start is read, as long as the path probe's first read, and then
// its last FORMATPROBE_TAIL_BYTES bytes with a byte to spare, which must end it. Then the probe
// itself, over the bytes read; and, only when the probe asked for other bytes beyond the start
// of a file read whole, a read of those and the probe again. Whatever is not a regular file,
// any open or read that fails, and any file that does not end where its size says, is handed
// to formatprobe_identify_path, which gives the exact record for it, of one file. A slot's
// descriptor is replaced by the next file's open, and all are released with the ring.
//
// The opens and the statx look a file up from its directory (batch_directories.h), which is
// opened once (O_PATH) for all the paths in a row that name it, so that none walks the whole
// path again; paths whose directory cannot be opened are handed to formatprobe_identify_path
// too.
#include "batch_probe.h"

#if defined(FORMATPROBE_HAVE_URING)

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../io/sources.h"
#include "batch_cached.h"
#include "batch_directories.h"
#include "probe_source.h"

namespace formatprobe {

namespace {

constexpr unsigned kSlots = 64;
// A larger file's last bytes, and the byte past them that shows where it ends, fit the slot's
// further range.
static_assert(FORMATPROBE_TAIL_BYTES + 1 <= kPrefetchExtraCapacity, "the end of a file");

enum Step : unsigned { kOpen = 0, kReadStart = 1, kReadEnd = 2, kReadMore = 3 };

struct Slot {
  std::size_t index;  // of the path being probed
  const char* name;   // its last component, looked up in `directory`
  int directory;      // its entry in Engine::directories, or kAsItIs
  int from;           // the descriptor `name` is looked up from
  long long size;     // as statx says of the path: the reads check it against the opened file
  int startResult;
  int endResult;   // of the read at the end of a larger file (see ReadStart)
  unsigned reads;  // reads the ring holds for this slot
  bool busy;       // the ring holds a step of this slot's file
  bool fetchedMore;
  BPrefetchedRange more;
  unsigned char moreBytes[kPrefetchExtraCapacity];
  BSourceStorage storage;
};

// The ring and its slots are set up when the first file needs them.
enum class Ring { kNotYet, kRunning, kRefused };

struct Engine {
  Ring state;
  io_uring ring;
  Slot* slots;  // slotCount, while the ring runs
  unsigned slotCount;
  DirectoryTable directories;  // slotCount + 1 entries: one for each slot, and the newest
  unsigned busy;
  const int* bases;  // each path's current directory; null: the process's
  const char* const* paths;
  std::size_t count;
  std::size_t next;
  formatprobe_result* results;
  bool cachedFirst;    // try each file at once before the ring (see ProbeCached)
  const Heads* heads;  // where each file's first bytes go; null: nowhere
};

// Where the probe of the index'th path hands back its first bytes: `sink`, or null.
const HeadSink* SinkOf(const Engine& engine, std::size_t index, HeadSink& sink) {
  if (engine.heads == nullptr) return nullptr;
  sink = HeadSink{engine.heads->bytes + index * engine.heads->size, engine.heads->size,
                  engine.heads->lengths + index};
  return &sink;
}

std::uint64_t Tag(unsigned slot, Step step) { return (std::uint64_t{slot} << 2) | step; }

int BaseOf(const Engine& engine, std::size_t index) {
  return engine.bases != nullptr ? engine.bases[index] : AT_FDCWD;
}

// The path probe's record of the index'th path, from its own current directory.
void ProbeAlone(Engine& engine, std::size_t index) {
  HeadSink sink;
  IdentifyFrom(BaseOf(engine, index), engine.paths[index], &engine.results[index],
               SinkOf(engine, index, sink));
}

// One entry of the submission queue; the queue has room for every slot's next step, so this
// submits only when a caller has queued more than that.
io_uring_sqe* Entry(Engine& engine) {
  io_uring_sqe* entry = io_uring_get_sqe(&engine.ring);
  while (entry == nullptr) {
    io_uring_submit(&engine.ring);
    entry = io_uring_get_sqe(&engine.ring);
  }
  return entry;
}

bool SetUp(Engine& engine, unsigned slots) {
  // One thread submits and reaps, and completions are run when it waits for them (Linux 6.1);
  // an older kernel refuses the flags, and the ring is set up without them.
  io_uring_params params;
  std::memset(&params, 0, sizeof params);
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (io_uring_queue_init_params(2 * slots, &engine.ring, &params) != 0) {
    std::memset(&params, 0, sizeof params);
    if (io_uring_queue_init_params(2 * slots, &engine.ring, &params) != 0) return false;
  }
  // Sparse registration (Linux 5.19) comes after direct opens (5.15), and both after the
  // opens and reads themselves (5.6).
  if (io_uring_register_files_sparse(&engine.ring, slots) != 0) {
    io_uring_queue_exit(&engine.ring);
    return false;
  }
  return true;
}

// Sets the ring and the slots up unless done already; false when the kernel refuses the ring
// (or memory is short), and from then on for the rest of the call.
bool StartRing(Engine& engine) {
  if (engine.state != Ring::kNotYet) return engine.state == Ring::kRunning;
  engine.state = Ring::kRefused;
  engine.slots = static_cast<Slot*>(std::malloc(sizeof(Slot) * engine.slotCount));
  if (engine.slots == nullptr) return false;
  if (!SetUp(engine, engine.slotCount)) {
    std::free(engine.slots);
    engine.slots = nullptr;
    return false;
  }
  for (unsigned slot = 0; slot < engine.slotCount; ++slot) engine.slots[slot].busy = false;
  engine.state = Ring::kRunning;
  return true;
}

// Gives the slot the next path that needs the ring, probing directly the ones that do not;
// false when no path is left.
bool StartNext(Engine& engine, unsigned slot) {
  while (engine.next < engine.count) {
    const std::size_t index = engine.next++;
    const char* path = engine.paths[index];
    const char* name = path;
    // Paths from a directory of their own are looked up from it as they are.
    const int directory =
        engine.bases != nullptr
            ? (path != nullptr ? kAsItIs : kToPathProbe)
            : DirectoryOf(engine.directories, path,
                          engine.next < engine.count ? engine.paths[engine.next] : nullptr, &name);
    if (directory == kToPathProbe) {
      ProbeAlone(engine, index);
      continue;
    }
    const int from =
        engine.bases != nullptr ? engine.bases[index] : DescriptorOf(engine.directories, directory);
    if (engine.cachedFirst) {
      HeadSink sink;
      const Cached cached = ProbeCached(BaseOf(engine, index), from, name, path,
                                        &engine.results[index], SinkOf(engine, index, sink));
      if (cached == Cached::kProbed) continue;
      if (cached == Cached::kCannotTell) engine.cachedFirst = false;
    }
    if (!StartRing(engine)) {
      // No ring after all: this file as the path probe has it, and the next ones too.
      ProbeAlone(engine, index);
      continue;
    }
    Slot& s = engine.slots[slot];
    s.index = index;
    s.name = name;
    s.directory = directory;
    s.from = from;
    s.busy = true;
    s.fetchedMore = false;
    Hold(engine.directories, directory);
    // The path probe's open, but for O_CLOEXEC, which a direct descriptor cannot take (it is
    // never inherited).
    io_uring_sqe* entry = Entry(engine);
    io_uring_prep_openat_direct(entry, from, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, slot);
    entry->user_data = Tag(slot, kOpen);
    ++engine.busy;
    return true;
  }
  return false;
}

// Clears what the ring is to read into: the kernel writes it behind the process's back, and
// a checker of uninitialised memory (valgrind) would take the bytes read for garbage.
void ClearForRing(unsigned char* destination, std::size_t count) {
  std::memset(destination, 0, count);
}

// The reads of a regular file, which also make sure that the file the ring opened is the one
// statx found under its name (the name may have been given to another file in between): a file
// of at most kPrefetchCapacity bytes is read whole with one byte to spare, and must end at its
// size; of a larger one the start is read, and then its last FORMATPROBE_TAIL_BYTES bytes with
// one to spare, which must be there and end it. Those last bytes are the ones the probe asks of
// a larger file, so it finds them already read.
void ReadStart(Engine& engine, unsigned slot) {
  Slot& s = engine.slots[slot];
  const unsigned length = static_cast<unsigned>(BPrefetchLength(s.size));
  const bool whole = s.size <= static_cast<long long>(length);
  const unsigned asked = whole ? length + 1 : length;
  ClearForRing(BPrefetchStart(&s.storage), asked);
  io_uring_sqe* entry = Entry(engine);
  io_uring_prep_read(entry, static_cast<int>(slot), BPrefetchStart(&s.storage), asked, 0);
  entry->flags |= IOSQE_FIXED_FILE;
  entry->user_data = Tag(slot, kReadStart);
  s.reads = 1;
  if (whole) return;
  // After the start, so that the start's read-ahead may bring the end in too; a start shorter
  // than asked cancels it.
  entry->flags |= IOSQE_IO_LINK;
  const unsigned tail = FORMATPROBE_TAIL_BYTES;
  ClearForRing(s.moreBytes, tail + 1);
  entry = Entry(engine);
  io_uring_prep_read(entry, static_cast<int>(slot), s.moreBytes, tail + 1,
                     static_cast<unsigned long long>(s.size - tail));
  entry->flags |= IOSQE_FIXED_FILE;
  entry->user_data = Tag(slot, kReadEnd);
  s.reads = 2;
}

// The file is done with; the slot takes the next path.
void Release(Engine& engine, unsigned slot) {
  engine.slots[slot].busy = false;
  --engine.busy;
  StartNext(engine, slot);
}

// Probes the file over what the slot holds; asks for more bytes once when the probe wanted
// them, and hands the file to the path probe when it wants anything else.
void Probe(Engine& engine, unsigned slot) {
  Slot& s = engine.slots[slot];
  const char* path = engine.paths[s.index];
  formatprobe_result& result = engine.results[s.index];
  BFileHandle* file =
      BAttachPrefetched(&s.storage, s.size, s.startResult, s.fetchedMore ? &s.more : nullptr);
  HeadSink sink;
  ProbeSource(file, 0, ExtensionOf(path), &result, SinkOf(engine, s.index, sink));
  long long offset;
  int wanted;
  if (!BPrefetchMissed(file, &offset, &wanted)) return Release(engine, slot);
  if (s.fetchedMore || wanted > kPrefetchExtraCapacity) {
    ProbeAlone(engine, s.index);
    return Release(engine, slot);
  }
  s.fetchedMore = true;
  s.more = BPrefetchedRange{offset, 0, 0, s.moreBytes};
  ClearForRing(s.moreBytes, static_cast<std::size_t>(wanted));
  io_uring_sqe* entry = Entry(engine);
  io_uring_prep_read(entry, static_cast<int>(slot), s.moreBytes, static_cast<unsigned>(wanted),
                     static_cast<unsigned long long>(offset));
  entry->flags |= IOSQE_FIXED_FILE;
  entry->user_data = Tag(slot, kReadMore);
}

// Once the reads of ReadStart are in: the probe, when they found the file statx described.
// A read that failed, or a file that ends elsewhere than its size says (another file took the
// name between the open and the statx), is asked again the path probe's way, which gives the
// exact error, or the record of one file.
void Examine(Engine& engine, unsigned slot) {
  Slot& s = engine.slots[slot];
  const long long length = BPrefetchLength(s.size);
  const long long tail = FORMATPROBE_TAIL_BYTES;
  const bool whole = s.size <= length;
  const bool same =
      whole ? s.startResult == s.size : s.startResult == length && s.endResult == tail;
  if (!same) {
    ProbeAlone(engine, s.index);
    return Release(engine, slot);
  }
  if (!whole) {
    // The probe's one further range is the end, already read.
    s.fetchedMore = true;
    s.more = BPrefetchedRange{s.size - tail, static_cast<int>(tail), 0, s.moreBytes};
  }
  Probe(engine, slot);
}

void Complete(Engine& engine, std::uint64_t tag, int answer) {
  const unsigned slot = static_cast<unsigned>(tag >> 2);
  Slot& s = engine.slots[slot];
  switch (static_cast<Step>(tag & 3)) {
    case kOpen: {
      // The path probe's fstat, of the file the ring has just opened.
      struct statx status;
      const bool regular =
          answer >= 0 &&
          statx(s.from, s.name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_SIZE, &status) == 0 &&
          S_ISREG(status.stx_mode);
      Leave(engine.directories, s.directory);
      s.directory = kAsItIs;
      if (!regular) {
        ProbeAlone(engine, s.index);
        return Release(engine, slot);
      }
      s.size = static_cast<long long>(status.stx_size);
      return ReadStart(engine, slot);
    }
    case kReadStart:
      s.startResult = answer;
      if (--s.reads == 0) return Examine(engine, slot);
      return;
    case kReadEnd:
      s.endResult = answer;
      if (--s.reads == 0) return Examine(engine, slot);
      return;
    case kReadMore:
      if (answer < 0) {
        s.more.error = -answer;
      } else {
        s.more.length = answer;
      }
      return Probe(engine, slot);
  }
}

}  // namespace

InFlight IdentifyPathsInFlight(const int* bases, const char* const* paths, std::size_t count,
                               formatprobe_result* results, bool cachedFirst, const Heads* heads) {
  Engine engine;
  engine.heads = heads;
  engine.state = Ring::kNotYet;
  engine.slots = nullptr;
  engine.slotCount = count < kSlots ? static_cast<unsigned>(count) : kSlots;
  engine.cachedFirst = cachedFirst;
  // Every file may go through the ring: it had better be there before any is probed.
  if (!cachedFirst && !StartRing(engine)) return InFlight::kCannotRun;
  BatchDirectory directories[kSlots + 1];
  engine.directories = MakeDirectoryTable(directories, engine.slotCount + 1);
  engine.busy = 0;
  engine.bases = bases;
  engine.paths = paths;
  engine.count = count;
  engine.next = 0;
  engine.results = results;
  for (unsigned slot = 0; slot < engine.slotCount && StartNext(engine, slot);) ++slot;

  const bool ringUsed = engine.state == Ring::kRunning;
  if (ringUsed) {
    while (engine.busy > 0) {
      // Wait for a good share of the files in flight, so that a cold cache is met with one
      // system call per many files rather than one per file.
      const unsigned wait = engine.busy / 4 > 0 ? engine.busy / 4 : 1;
      const int submitted = io_uring_submit_and_wait(&engine.ring, wait);
      if (submitted < 0 && submitted != -EINTR && submitted != -EBUSY) break;
      io_uring_cqe* completion;
      unsigned head;
      unsigned seen = 0;
      // Completing a step may queue the next; those go in with the next submission.
      io_uring_for_each_cqe(&engine.ring, head, completion) {
        ++seen;
        Complete(engine, completion->user_data, completion->res);
      }
      io_uring_cq_advance(&engine.ring, seen);
    }
    io_uring_queue_exit(&engine.ring);
    // Should the ring fail, what it left unprobed is probed one path at a time.
    for (unsigned slot = 0; slot < engine.slotCount; ++slot) {
      if (engine.slots[slot].busy) {
        ProbeAlone(engine, engine.slots[slot].index);
      }
    }
    std::free(engine.slots);
  }
  for (std::size_t index = engine.next; index < count; ++index) ProbeAlone(engine, index);
  CloseDirectories(engine.directories);
  return ringUsed ? InFlight::kThroughTheRing : InFlight::kWithoutTheRing;
}

}  // namespace formatprobe

#else

namespace formatprobe {

InFlight IdentifyPathsInFlight(const int*, const char* const*, std::size_t, formatprobe_result*,
                               bool, const Heads*) {
  return InFlight::kCannotRun;
}

}  // namespace formatprobe

#endif
