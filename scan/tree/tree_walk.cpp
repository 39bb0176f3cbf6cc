#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "start_thread.h"

namespace formatprobe::tree {

namespace {

// A directory's entries: each entry's type byte and name, ended by a NUL, one after another
// in blocks that never move, and for each entry the place of its name, sorted in byte order of
// the names. Four bytes an entry beside its type and name, and no copy as the listing grows.
// The first block is small and each next one twice the last, up to kBlock: a small directory
// takes a few pages, a large one blocks of 1 MiB. The places are written once every name is
// in, into an array of exactly their number, so that it is never copied as it grows either.
struct Listing {
  static constexpr unsigned kBlockBits = 20;
  static constexpr std::uint32_t kBlock = std::uint32_t{1} << kBlockBits;
  static constexpr std::uint32_t kFirstBlock = std::uint32_t{1} << 13;
  int fd = -1;
  int error = 0;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::uint32_t> ends;  // the bytes used of each block
  std::uint32_t capacity = 0;       // of the last block
  std::size_t bytes = 0;            // of all the blocks
  std::size_t count = 0;            // names in the blocks
  std::vector<std::uint32_t> items;

  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  Listing(Listing&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        error(other.error),
        blocks(std::move(other.blocks)),
        ends(std::move(other.ends)),
        capacity(other.capacity),
        bytes(other.bytes),
        count(other.count),
        items(std::move(other.items)) {}
  Listing& operator=(Listing&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) close(fd);
      fd = std::exchange(other.fd, -1);
      error = other.error;
      blocks = std::move(other.blocks);
      ends = std::move(other.ends);
      capacity = other.capacity;
      bytes = other.bytes;
      count = other.count;
      items = std::move(other.items);
    }
    return *this;
  }
  ~Listing() {
    if (fd >= 0) close(fd);
  }
  const char* Name(std::uint32_t item) const {
    return blocks[item >> kBlockBits].get() + (item & (kBlock - 1));
  }
  unsigned char Type(std::uint32_t item) const {
    return static_cast<unsigned char>(Name(item)[-1]);
  }
  std::size_t Bytes() const { return bytes + items.capacity() * sizeof(std::uint32_t); }
  // The place of every name, in the order they were read.
  void Index() {
    items.reserve(count);
    for (std::size_t block = 0; block < blocks.size(); ++block) {
      const char* start = blocks[block].get();
      for (std::uint32_t at = 0; at < ends[block];) {
        items.push_back(static_cast<std::uint32_t>((block << kBlockBits) + at + 1));
        at += static_cast<std::uint32_t>(std::strlen(start + at + 1)) + 2;
      }
    }
  }
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void Add(Listing& listing, const char* name, unsigned char type) {
  const std::size_t length = std::strlen(name);
  if (type == DT_UNKNOWN) {
    struct stat status;
    if (fstatat(listing.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
      type = static_cast<unsigned char>(IFTODT(status.st_mode));
  }
  // A name is at most 255 bytes: it always fits a block of its own.
  const std::uint32_t size = static_cast<std::uint32_t>(length + 2);
  if (listing.blocks.empty() || listing.ends.back() + size > listing.capacity) {
    listing.capacity = listing.blocks.empty() ? Listing::kFirstBlock
                                              : std::min(2 * listing.capacity, Listing::kBlock);
    listing.blocks.emplace_back(new char[listing.capacity]);
    listing.ends.push_back(0);
    listing.bytes += listing.capacity;
  }
  char* at = listing.blocks.back().get() + listing.ends.back();
  at[0] = static_cast<char>(type);
  std::memcpy(at + 1, name, length + 1);
  listing.ends.back() += size;
  ++listing.count;
}

// Reads every entry of listing.fd; the system's error number, or 0.
int ReadEntries(Listing& listing) {
#if defined(__linux__) && defined(SYS_getdents64)
  struct Record {
    std::uint64_t inode;
    std::int64_t next;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buffer[1 << 15];
  for (;;) {
    const long got = syscall(SYS_getdents64, listing.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (long at = 0; at < got;) {
      const auto* record = reinterpret_cast<const Record*>(buffer + at);
      at += record->length;
      if (!IsDotOrDotDot(record->name)) Add(listing, record->name, record->type);
    }
  }
#else
  const int copy = dup(listing.fd);
  if (copy < 0) return errno;
  DIR* stream = fdopendir(copy);
  if (stream == nullptr) {
    const int error = errno;
    close(copy);
    return error;
  }
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    if (!IsDotOrDotDot(entry->d_name)) Add(listing, entry->d_name, entry->d_type);
    errno = 0;
  }
  const int error = errno;
  closedir(stream);
  return error;
#endif
}

// Opens `name` in the directory `parent` (or the path `name` when parent is AT_FDCWD) and lists
// it; a listing that failed holds its error number.
Listing List(int parent, const char* name, bool follow) {
  Listing listing;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  listing.fd = openat(parent, name, flags);
  if (listing.fd < 0) {
    listing.error = errno;
    return listing;
  }
  try {
    listing.error = ReadEntries(listing);
    if (listing.error != 0) return listing;
    listing.Index();
  } catch (const std::bad_alloc&) {
    // No room for the names (a limit on the address space): the directory is reported as one
    // that could not be listed, and the walk goes on with what follows it.
    Listing failed;
    failed.error = ENOMEM;
    return failed;
  }
  // strcmp compares the bytes as unsigned char: the byte order of the names.
  const Listing& sorted = listing;
  std::sort(listing.items.begin(), listing.items.end(),
            [&sorted](std::uint32_t a, std::uint32_t b) {
              return std::strcmp(sorted.Name(a), sorted.Name(b)) < 0;
            });
  return listing;
}

// Lists directories ahead of the visit on threads of its own. A listing is asked for with
// Submit and collected with Take, in any order; one that no thread has begun when it is
// collected is listed by the collector itself, so nothing waits on a queue.
class ReadAhead {
 public:
  struct Task {
    // Where the visit meets it: the depth of its parent's frame, and its place there.
    std::size_t depth;
    std::size_t index;
    int parent;
    std::string name;
    bool follow = false;  // a root: a symbolic link to a directory is followed
    enum { kQueued, kRunning, kDone } state = kQueued;
    Listing listing;
  };

  ReadAhead(const Options& options) : options_(options) {
    // Fewer threads when the system starts fewer: a listing no thread took is listed by the
    // visit itself when it needs it.
    for (unsigned i = 0; i < options.readAheadThreads; ++i) {
      if (!TryStartThread(threads_, [this] { Run(); })) break;
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // A task for `name` in `parent`, or null when the bound on what is held is reached.
  Task* Submit(std::size_t depth, std::size_t index, int parent, const char* name,
               bool follow = false) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (held_ >= options_.readAheadListings || bytes_ >= options_.readAheadBytes) return nullptr;
    // Short of memory, no task: the directory is listed by the visit when it comes to it.
    Task* task = nullptr;
    try {
      auto made = std::make_unique<Task>();
      made->depth = depth;
      made->index = index;
      made->parent = parent;
      made->name = name;
      made->follow = follow;
      tasks_.push_back(std::move(made));
      task = tasks_.back().get();
      queue_.push_back(task);
    } catch (const std::bad_alloc&) {
      if (task != nullptr) tasks_.pop_back();
      return nullptr;
    }
    ++held_;
    wake_.notify_one();
    return task;
  }

  // Gives up a task: one no thread has begun is dropped, a running one waited for.
  void Cancel(Task* task) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (task->state == Task::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), task));
    } else {
      done_.wait(hold, [task] { return task->state == Task::kDone; });
      bytes_ -= task->listing.Bytes();
    }
    --held_;
    tasks_.erase(std::find_if(tasks_.begin(), tasks_.end(),
                              [task](const std::unique_ptr<Task>& t) { return t.get() == task; }));
  }

  Listing Take(Task* task) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (task->state == Task::kQueued) {
      task->state = Task::kRunning;
      queue_.erase(std::find(queue_.begin(), queue_.end(), task));
      hold.unlock();
      task->listing = List(task->parent, task->name.c_str(), task->follow);
      hold.lock();
    } else {
      done_.wait(hold, [task] { return task->state == Task::kDone; });
      bytes_ -= task->listing.Bytes();
    }
    Listing listing = std::move(task->listing);
    --held_;
    tasks_.erase(std::find_if(tasks_.begin(), tasks_.end(),
                              [task](const std::unique_ptr<Task>& t) { return t.get() == task; }));
    return listing;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // The task the visit needs first: every task waiting of a deeper frame is met before
      // those of the frames above it (it lies within their current entry), and a frame's
      // own in the order of its entries.
      auto next = queue_.begin();
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->depth > (*next)->depth ||
            ((*it)->depth == (*next)->depth && (*it)->index < (*next)->index))
          next = it;
      }
      Task* task = *next;
      queue_.erase(next);
      task->state = Task::kRunning;
      hold.unlock();
      Listing listing = List(task->parent, task->name.c_str(), task->follow);
      hold.lock();
      task->listing = std::move(listing);
      bytes_ += task->listing.Bytes();
      task->state = Task::kDone;
      done_.notify_all();
    }
  }

  const Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Task*> queue_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::size_t held_ = 0;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  std::vector<std::thread> threads_;
};

// One directory on the way down: its listing, the next of its entries to hand out, and the
// read-ahead tasks of its subdirectories, by the place of each in the listing, in the order
// they were asked for, which is the order of the visit (nothing for the other entries: a
// directory of a million files holds no place for a task beside each).
struct Frame {
  Listing listing;
  std::size_t next = 0;
  std::size_t asked = 0;  // entries looked at for read-ahead
  std::deque<std::pair<std::size_t, ReadAhead::Task*>> ahead;
  std::size_t pathLength = 0;  // of the directory's own path
  bool slash = true;           // whether a '/' goes between that path and a name
  unsigned long number = 0;    // the Entry's listing
  // Set when its descriptor was let go (a frame far above the visit): which directory to find
  // again on the way back up.
  dev_t device = 0;
  ino_t inode = 0;
};

// How many descriptors the walk may hold: the frames on the way down that keep theirs, and the
// listings read ahead (each holds its directory open), from the process's soft limit, so that
// a deep tree or a wide read-ahead leaves the caller descriptors to open its files with.
struct DescriptorBudget {
  std::size_t frames;
  std::size_t listings;
};

DescriptorBudget BudgetOf(const Options& options) {
  rlimit limit;
  std::size_t soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    soft = static_cast<std::size_t>(limit.rlim_cur);
  } else if (limit.rlim_cur == RLIM_INFINITY) {
    soft = std::size_t{1} << 20;
  }
  DescriptorBudget budget;
  budget.frames = std::clamp<std::size_t>(soft / 8, 4, 128);
  budget.listings = std::min(options.readAheadListings, std::max<std::size_t>(soft / 8, 2));
  return budget;
}

}  // namespace

struct Cursor::State {
  std::string root;
  bool started = false;
  bool rootListed = false;
  std::unique_ptr<ReadAhead> readAhead;
  std::vector<Frame> frames;
  // The frames from this one down hold their descriptors; those above it let theirs go.
  std::size_t firstOpen = 0;
  std::size_t openFrames = 128;  // the most frames holding a descriptor
  std::string path;
  unsigned long listings = 0;
  // With followLinks: the directories walked, by device and inode.
  bool followLinks = false;
  std::set<std::pair<dev_t, ino_t>> walked;
  // Roots to come (Expect), in order, with the read-ahead task listing each.
  std::deque<std::pair<std::string, ReadAhead::Task*>> expected;
  std::size_t expectations = 0;

  // Gives up the read-ahead of the frames on the way down.
  void CancelFrames() {
    if (!readAhead) return;
    for (Frame& frame : frames) {
      for (const auto& [index, task] : frame.ahead) readAhead->Cancel(task);
      frame.ahead.clear();
    }
  }

  // The listing of the root, read ahead when it was expected; the expected roots before it
  // that were not walked are given up.
  Listing ListRoot() {
    while (!expected.empty()) {
      auto [name, task] = std::move(expected.front());
      expected.pop_front();
      if (name == root) return readAhead->Take(task);
      readAhead->Cancel(task);
    }
    return List(AT_FDCWD, root.c_str(), true);
  }

  // With followLinks, whether `listing`'s directory is walked for the first time (and now
  // counts as walked).
  bool FirstWalk(const Listing& listing) {
    if (!followLinks) return true;
    struct stat status;
    if (fstat(listing.fd, &status) != 0) return true;
    return walked.emplace(status.st_dev, status.st_ino).second;
  }

  ~State() {
    // No thread may be left listing a directory whose descriptor goes with its frame.
    CancelFrames();
    if (readAhead) {
      for (const auto& [name, task] : expected) readAhead->Cancel(task);
    }
  }

  void Push(Listing listing) {
    Frame frame;
    frame.listing = std::move(listing);
    frame.pathLength = path.size();
    frame.slash = path.empty() || path.back() != '/';
    frame.number = ++listings;
    frames.push_back(std::move(frame));
    if (frames.size() - firstOpen > openFrames) LetGo(frames[firstOpen++]);
  }

  // A frame far above the visit gives up its descriptor (its names are all in memory), and the
  // listings read ahead for it, which are asked for again once it is found back.
  void LetGo(Frame& frame) {
    if (readAhead) {
      for (const auto& [index, task] : frame.ahead) readAhead->Cancel(task);
    }
    frame.ahead.clear();
    frame.asked = frame.next;
    struct stat status;
    if (fstat(frame.listing.fd, &status) == 0) {
      frame.device = status.st_dev;
      frame.inode = status.st_ino;
    }
    close(frame.listing.fd);
    frame.listing.fd = -1;
  }

  // Leaves the deepest frame; the frame above it, when it had let its descriptor go, opens
  // its directory again as the parent of the one left, and checks that it is the same
  // directory. Answers 0, or the error that kept it from being found again (the tree was
  // moved meanwhile).
  int Pop() {
    int error = 0;
    if (frames.size() >= 2 && firstOpen == frames.size() - 1) {
      Frame& parent = frames[frames.size() - 2];
      // Its directory is the parent of the one left, unless that was entered through a link
      // (with followLinks): then it is found by its path.
      const auto same = [&parent](int fd) {
        struct stat status;
        return fd >= 0 && fstat(fd, &status) == 0 && status.st_dev == parent.device &&
               status.st_ino == parent.inode;
      };
      const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      int fd = openat(frames.back().listing.fd, "..", flags);
      if (!same(fd)) {
        if (fd >= 0) close(fd);
        fd = openat(AT_FDCWD, path.substr(0, parent.pathLength).c_str(), flags);
        if (!same(fd)) {
          error = fd >= 0 ? ESTALE : errno;
          if (fd >= 0) close(fd);
          fd = -1;
        }
      }
      parent.listing.fd = fd;
      --firstOpen;
    }
    frames.pop_back();
    return error;
  }

  // Asks for the listings of the subdirectories after `frame`'s next entry, as the bound allows.
  void ReadAheadOf(Frame& frame) {
    const Listing& listing = frame.listing;
    for (frame.asked = std::max(frame.asked, frame.next); frame.asked < listing.items.size();
         ++frame.asked) {
      const std::uint32_t item = listing.items[frame.asked];
      if (listing.Type(item) != DT_DIR) continue;
      ReadAhead::Task* task =
          readAhead->Submit(frames.size(), frame.asked, listing.fd, listing.Name(item));
      if (task == nullptr) break;
      frame.ahead.emplace_back(frame.asked, task);
    }
  }
};

Cursor::Cursor(const std::string& root, const Options& options)
    : state_(std::make_unique<State>()) {
  state_->root = root;
  const DescriptorBudget budget = BudgetOf(options);
  state_->openFrames = budget.frames;
  state_->followLinks = options.followLinks;
  if (options.readAheadThreads > 0) {
    Options bounded = options;
    bounded.readAheadListings = budget.listings;
    state_->readAhead = std::make_unique<ReadAhead>(bounded);
  }
}

Cursor::~Cursor() = default;

bool Cursor::RootListed() const { return state_->rootListed; }

void Cursor::Restart(const std::string& root) {
  State& state = *state_;
  state.CancelFrames();
  state.frames.clear();
  state.firstOpen = 0;
  state.walked.clear();
  state.path.clear();
  state.root = root;
  state.started = false;
  state.rootListed = false;
}

void Cursor::Expect(const std::string& root) {
  State& state = *state_;
  if (!state.readAhead) return;
  // Below every directory of a walk in the read-ahead's order, the earlier roots first.
  ReadAhead::Task* task =
      state.readAhead->Submit(0, state.expectations++, AT_FDCWD, root.c_str(), true);
  if (task == nullptr) return;
  try {
    state.expected.emplace_back(root, task);
  } catch (const std::bad_alloc&) {
    state.readAhead->Cancel(task);
  }
}

bool Cursor::Next(Entry& entry) {
  State& state = *state_;
  entry.error = 0;
  entry.walkedAlready = false;
  if (!state.started) {
    state.started = true;
    Listing listing = state.ListRoot();
    if (listing.error != 0) {
      entry.path = state.root;
      entry.name = state.root;
      entry.directory = AT_FDCWD;
      entry.listing = 0;
      entry.type = DT_DIR;
      entry.error = listing.error;
      return true;
    }
    state.rootListed = true;
    state.path = state.root;
    state.FirstWalk(listing);
    state.Push(std::move(listing));
  }
  while (!state.frames.empty()) {
    Frame& frame = state.frames.back();
    if (frame.next == frame.listing.items.size()) {
      if (const int error = state.Pop(); error != 0) {
        // The rest of the directory above cannot be reached: reported as one that could not be
        // listed, and the walk goes on above it.
        Frame& lost = state.frames.back();
        lost.next = lost.listing.items.size();
        state.path.resize(lost.pathLength);
        entry.path = state.path;
        entry.name = state.path;
        entry.directory = AT_FDCWD;
        entry.listing = lost.number;
        entry.type = DT_DIR;
        entry.error = error;
        return true;
      }
      continue;
    }
    if (state.readAhead) state.ReadAheadOf(frame);
    const std::size_t index = frame.next++;
    const std::uint32_t item = frame.listing.items[index];
    const char* name = frame.listing.Name(item);
    const std::size_t nameLength = std::strlen(name);
    const unsigned char type = frame.listing.Type(item);
    state.path.resize(frame.pathLength);
    if (frame.slash) state.path += '/';
    state.path.append(name, nameLength);
    entry.path = state.path;
    entry.name = std::string_view(state.path).substr(state.path.size() - nameLength);
    entry.directory = frame.listing.fd;
    entry.listing = frame.number;
    entry.type = type;
    bool link = false;
    if (type == DT_LNK && state.followLinks) {
      struct stat target;
      link = fstatat(frame.listing.fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    if (type != DT_DIR && !link) return true;
    ReadAhead::Task* task = nullptr;
    if (!frame.ahead.empty() && frame.ahead.front().first == index) {
      task = frame.ahead.front().second;
      frame.ahead.pop_front();
    }
    Listing child =
        task != nullptr ? state.readAhead->Take(task) : List(frame.listing.fd, name, link);
    if (child.error != 0) {
      entry.error = child.error;
      return true;
    }
    if (!state.FirstWalk(child)) {
      entry.walkedAlready = true;
      return true;
    }
    state.Push(std::move(child));  // `frame` may have moved
  }
  return false;
}

const char* TypeName(unsigned char type) {
  switch (type) {
    case DT_FIFO:
      return "FIFO";
    case DT_SOCK:
      return "socket";
    case DT_CHR:
      return "character device";
    case DT_BLK:
      return "block device";
    default:
      return "special file";
  }
}

bool Walk(const std::string& root, const Options& options, Visitor& visitor) {
  Cursor cursor(root, options);
  Entry entry;
  while (!visitor.Stopped() && cursor.Next(entry)) {
    if (entry.error != 0) {
      visitor.Unreadable(entry.path, entry.error);
    } else {
      visitor.Visit(entry);
    }
  }
  return cursor.RootListed();
}

}  // namespace formatprobe::tree
