#include "tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using formatprobe::tree::Entry;
using formatprobe::tree::Options;
using formatprobe::tree::Visitor;
using formatprobe::tree::Walk;

// Owns a temporary directory for one test. Declare it before whatever uses its path, because its
// destructor deletes the whole tree.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char name[] = "/tmp/formatprobe-tree-XXXXXX";
    root_ = mkdtemp(name);
  }
  ~Scratch() {
    std::error_code ignored;
    // Directories a test made unreadable are opened again first.
    for (auto it = fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      // The chmod runs before the iterator's increment, which is when it descends, so a directory
      // opened here can still be entered. Links are skipped because chmod follows them and would
      // change the target.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void WriteFile(const std::string& path, const std::string& bytes = "x") {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the walk reported, one line an event: "V path type" or "U path error".
struct Recorder : Visitor {
  std::vector<std::string> lines;
  std::function<void(const Entry&)> onVisit;
  // The largest size_t, a count the lines never reach, so by default the walk is not stopped.
  std::size_t stopAfter = static_cast<std::size_t>(-1);
  // Turned off by a test that deletes entries during the walk, where a reported name may no longer
  // exist.
  bool checkReachable = true;
  void Visit(const Entry& entry) override {
    // The type is printed as a number, so a regular file at /t/a gives "V /t/a 8" on Linux. The
    // line is stored before onVisit runs, so the hook's changes to the tree come after the record.
    lines.push_back("V " + std::string(entry.path) + " " + std::to_string(entry.type));
    // The name must be exactly the tail of the path.
    EXPECT_EQ(entry.path.substr(entry.path.size() - entry.name.size()), entry.name);
    // The entry is reachable by its directory's descriptor and its name.
    struct stat status;
    if (checkReachable) {
      // The name is copied into a std::string because fstatat needs a terminating null, which a
      // view does not promise. AT_SYMLINK_NOFOLLOW checks the link itself, so a dangling one would
      // still count as reachable.
      EXPECT_EQ(
          fstatat(entry.directory, std::string(entry.name).c_str(), &status, AT_SYMLINK_NOFOLLOW),
          0)
          << entry.path;
    }
    if (onVisit) onVisit(entry);
  }
  void Unreadable(std::string_view path, int error) override {
    lines.push_back("U " + std::string(path) + " " + std::to_string(error));
  }
  // Unreadable events count towards the limit as well as visits.
  bool Stopped() override { return lines.size() >= stopAfter; }
};

// The same walk done plainly: std::filesystem, each directory sorted by its names' bytes.
void Reference(const std::string& directory, std::vector<std::string>& lines) {
  std::vector<fs::directory_entry> entries(fs::directory_iterator(directory), {});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Only names within one directory are compared, as unsigned bytes. Sorting whole paths would
    // differ: "da-/x" comes before "da/x" because '-' is less than '/', yet here "da" comes before
    // "da-".
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    const std::string path =
        directory + (directory.back() == '/' ? "" : "/") + entry.path().filename().native();
    // is_directory follows links, so without the second test the link back to the root would
    // recurse endlessly.
    if (entry.is_directory() && !entry.is_symlink()) {
      Reference(path, lines);
      continue;
    }
    // The link test must come first, since is_regular_file and is_fifo look at the link's target.
    const unsigned char type = entry.is_symlink()        ? DT_LNK
                               : entry.is_regular_file() ? DT_REG
                               : entry.is_fifo()         ? DT_FIFO
                                                         : DT_UNKNOWN;
    lines.push_back("V " + path + " " + std::to_string(type));
  }
}

// A tree with the names that sort or print awkwardly: bytes above 0x7F, a newline, leading
// dashes, names that are prefixes of one another, a symbolic link to the tree's own root (a
// loop, if it were followed), a FIFO, and directories empty, wide and nested.
void MakeAwkwardTree(const std::string& root) {
  const std::vector<std::string> names = {
      "a",        "a.b",       "a-",         "-rf", "--help", "B", "\xc3\xa9t\xc3\xa9",
      "\xff\xfe", "new\nline", "space name", "z"};
  for (const std::string& top : names) {
    fs::create_directory(root + "/d" + top);
    WriteFile(root + "/" + top);
    for (const std::string& inner : names) WriteFile(root + "/d" + top + "/" + inner);
    fs::create_directory(root + "/d" + top + "/sub");
    WriteFile(root + "/d" + top + "/sub/leaf");
  }
  fs::create_directory(root + "/empty");
  fs::create_directories(root + "/deep/1/2/3/4/5/6/7/8");
  WriteFile(root + "/deep/1/2/3/4/5/6/7/8/bottom");
  fs::create_directory(root + "/wide");
  for (int i = 0; i < 600; ++i) {
    // 7919 and 1000 share no factor, so the 600 remainders are distinct. They start 0, 919, 838,
    // which keeps creation order away from sorted order.
    fs::create_directory(root + "/wide/" + std::to_string(i * 7919 % 1000));
    WriteFile(root + "/wide/" + std::to_string(i * 7919 % 1000) + "/f");
  }
  // The target is resolved from the link's own directory, dz, so ".." means the root. The loop
  // above has already made dz.
  fs::create_directory_symlink("..", root + "/dz/loop");
  mkfifo((root + "/fifo").c_str(), 0644);
}

struct ReadAheadCase {
  const char* name;
  Options options;
};

class TreeWalkOrder : public ::testing::TestWithParam<ReadAheadCase> {};

TEST_P(TreeWalkOrder, IsTheSortedDepthFirstOrderForEveryReadAhead) {
  Scratch scratch;
  MakeAwkwardTree(scratch.root());
  std::vector<std::string> expected;
  Reference(scratch.root(), expected);
  // Guards against a tree that was only partly built. The full count is 746: 11 names with 13
  // files each, 600 under wide, and the bottom file, the link and the FIFO.
  ASSERT_GT(expected.size(), 700u);
  // Three times each, as the threads' timing differs from run to run.
  for (int run = 0; run < 3; ++run) {
    Recorder recorder;
    ASSERT_TRUE(Walk(scratch.root(), GetParam().options, recorder));
    ASSERT_EQ(recorder.lines, expected);
  }
  // A root given with a trailing slash keeps it, and gets no second one.
  Recorder slashed;
  ASSERT_TRUE(Walk(scratch.root() + "/", GetParam().options, slashed));
  ASSERT_FALSE(slashed.lines.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(slashed.lines[0].rfind("V " + scratch.root() + "/", 0), 0u);
  EXPECT_EQ(slashed.lines[0].find("//"), std::string::npos);
}

// Callers pass 8 << 20 for bytes, which is 8,388,608 or 8 MiB.
Options ReadAhead(unsigned threads, std::size_t listings, std::size_t bytes) {
  Options options;
  options.readAheadThreads = threads;
  options.readAheadListings = listings;
  options.readAheadBytes = bytes;
  return options;
}

// The last two cases shrink one limit to 1 while four threads run, so the order must hold even
// when almost nothing may be held ahead.
INSTANTIATE_TEST_SUITE_P(
    ReadAhead, TreeWalkOrder,
    ::testing::Values(ReadAheadCase{"none", Options{}},
                      ReadAheadCase{"one_thread", ReadAhead(1, 256, 8 << 20)},
                      ReadAheadCase{"eight_threads", ReadAhead(8, 256, 8 << 20)},
                      ReadAheadCase{"one_listing_held", ReadAhead(4, 1, 8 << 20)},
                      ReadAheadCase{"one_byte_held", ReadAhead(4, 256, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TreeWalk, AnUnlistableRootIsReportedAndAnswersFalse) {
  Scratch scratch;
  WriteFile(scratch.root() + "/file");
  // One root does not exist and the other is a regular file. Both must give a single error line
  // and no visits; the error number is left open.
  for (const std::string& root : {scratch.root() + "/missing", scratch.root() + "/file"}) {
    Recorder recorder;
    EXPECT_FALSE(Walk(root, Options{}, recorder));
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0][0], 'U');
  }
}

TEST(TreeWalk, ADirectoryRemovedDuringTheWalkIsReportedAndTheWalkGoesOn) {
  for (unsigned threads : {0u, 4u}) {
    Scratch scratch;
    WriteFile(scratch.root() + "/a");
    fs::create_directory(scratch.root() + "/b");
    WriteFile(scratch.root() + "/b/inner");
    WriteFile(scratch.root() + "/c");
    Recorder recorder;
    recorder.checkReachable = false;
    recorder.onVisit = [&](const Entry& entry) {
      // Runs while "a" is being visited, before "b" is due in sorted order.
      if (entry.name == "a") fs::remove_all(scratch.root() + "/b");
    };
    ASSERT_TRUE(Walk(scratch.root(), ReadAhead(threads, 256, 8 << 20), recorder));
    ASSERT_GE(recorder.lines.size(), 2u) << threads;
    EXPECT_EQ(recorder.lines.front(), "V " + scratch.root() + "/a " + std::to_string(DT_REG));
    EXPECT_EQ(recorder.lines.back(), "V " + scratch.root() + "/c " + std::to_string(DT_REG));
    // Without threads, "b" is not opened until "a" has been visited, so the outcome is fixed: a,
    // then ENOENT for b, then c.
    if (threads == 0) {
      EXPECT_EQ(recorder.lines,
                (std::vector<std::string>{recorder.lines.front(),
                                          "U " + scratch.root() + "/b " + std::to_string(ENOENT),
                                          recorder.lines.back()}));
    } else {
      // Listed ahead, before or while it went: its entries, none, or the directory itself.
      EXPECT_LE(recorder.lines.size(), 3u);
    }
  }
}

TEST(TreeWalk, ADirectoryThatCannotBeReadIsReportedWithEacces) {
  Scratch scratch;
  fs::create_directory(scratch.root() + "/locked");
  WriteFile(scratch.root() + "/locked/secret");
  WriteFile(scratch.root() + "/open");
  // mkdtemp creates the root with mode 0700, which would keep the child out once it has changed
  // user.
  chmod(scratch.root().c_str(), 0755);
  chmod((scratch.root() + "/locked").c_str(), 0);
  // The superuser reads any directory: the walk runs in a child that has given that up.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group must go first, because after setuid the process no longer has the right to change
    // it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    Recorder recorder;
    Walk(scratch.root(), ReadAhead(2, 256, 8 << 20), recorder);
    const std::vector<std::string> expected = {
        "U " + scratch.root() + "/locked " + std::to_string(EACCES),
        "V " + scratch.root() + "/open " + std::to_string(DT_REG)};
    // _exit runs no destructors, so the child does not delete the tree that the parent's Scratch
    // still owns. The result travels back only as the exit status.
    _exit(recorder.lines == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges; 1: other lines";
}

TEST(TreeWalk, ATreeDeeperThanThePathLimitIsWalkedToItsBottom) {
  Scratch scratch;
  // 2,000 levels of 20-byte names: paths of about 42,000 bytes, ten times PATH_MAX.
  const std::string level(20, 'd');
  int fd = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 2000; ++depth) {
    // Each step works relative to an open descriptor, since a full path would soon exceed PATH_MAX
    // and be refused.
    const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    const int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
  }
  close(fd);
  // The walk holds a descriptor for each directory on its way down.
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit up to the hard one without privilege. 4096 leaves room for
  // about 2,000 open levels, here and in the removal below.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (unsigned threads : {0u, 4u}) {
    Recorder recorder;
    ASSERT_TRUE(Walk(scratch.root(), ReadAhead(threads, 256, 8 << 20), recorder));
    ASSERT_EQ(recorder.lines.size(), 2000u);
    // "ddd..." sorts before "f": the deepest file comes first, the root's own last.
    EXPECT_GT(recorder.lines.front().size(), 40000u);
    EXPECT_EQ(recorder.lines.back(), "V " + scratch.root() + "/f " + std::to_string(DT_REG));
  }
  // Removed the way it was made: std::filesystem cannot reach its bottom by path.
  fd = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY);
  // chain[0] is the root and chain[n] the directory n levels down, so 2,001 descriptors are open
  // at once.
  std::vector<int> chain = {fd};
  for (int depth = 0; depth < 2000; ++depth)
    chain.push_back(openat(chain.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  // Goes from the bottom up, because a directory must be empty before its parent can remove it.
  // The lowest one has no "f", and that failed unlink is ignored.
  for (int depth = 2000; depth > 0; --depth) {
    unlinkat(chain[depth], "f", 0);
    close(chain[depth]);
    unlinkat(chain[depth - 1], level.c_str(), AT_REMOVEDIR);
  }
  unlinkat(fd, "f", 0);
  close(fd);
}

// A tree deeper than the descriptors the process may open: the walk keeps the descriptors of
// the directories near the visit only and finds those above again on its way back up, so that
// 1,500 levels are walked under a soft limit of 64, with and without read-ahead, every entry in
// order and every one reachable from the descriptor it comes with.
TEST(TreeWalk, ATreeDeeperThanTheDescriptorLimitIsWalkedToItsBottom) {
  Scratch scratch;
  int fd = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 1500; ++depth) {
    for (const char* name : {"a", "z"}) {
      const int file = openat(fd, name, O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
    ASSERT_EQ(mkdirat(fd, "m", 0755), 0);
    const int next = openat(fd, "m", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
  }
  close(fd);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The entries from the top down: "a", then the directory "m" below, then "z" on the way up.
  std::vector<std::string> want;
  std::string path = scratch.root();
  std::vector<std::string> ups;
  for (int depth = 0; depth < 1500; ++depth) {
    want.push_back(path + "/a");
    ups.push_back(path + "/z");
    path += "/m";
  }
  want.insert(want.end(), ups.rbegin(), ups.rend());
  for (unsigned threads : {0u, 4u}) {
    SCOPED_TRACE(threads);
    formatprobe::tree::Cursor cursor(scratch.root(), ReadAhead(threads, 256, 8 << 20));
    formatprobe::tree::Entry entry;
    std::vector<std::string> got;
    std::size_t reachable = 0;
    while (cursor.Next(entry)) {
      ASSERT_EQ(entry.error, 0) << entry.path.substr(0, 200);
      got.emplace_back(entry.path);
      struct stat status;
      if (fstatat(entry.directory, std::string(entry.name).c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
          0) {
        ++reachable;
      }
    }
    EXPECT_TRUE(got == want) << got.size() << " entries of " << want.size();
    EXPECT_EQ(reachable, want.size());
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Removed the way it was made.
  fd = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY);
  std::vector<int> chain = {fd};
  for (int depth = 0; depth < 1500; ++depth)
    chain.push_back(openat(chain.back(), "m", O_RDONLY | O_DIRECTORY));
  for (int depth = 1500; depth >= 0; --depth) {
    unlinkat(chain[depth], "a", 0);
    unlinkat(chain[depth], "z", 0);
    close(chain[depth]);
    if (depth > 0) unlinkat(chain[depth - 1], "m", AT_REMOVEDIR);
  }
}

TEST(TreeWalk, StopsWhenTheVisitorSaysSoAndLeavesNoDescriptorOpen) {
  Scratch scratch;
  MakeAwkwardTree(scratch.root());
  const auto descriptors = [] {
    // The iterator's own descriptor is included in each count, so it cancels out when two counts
    // are compared.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  Recorder recorder;
  recorder.stopAfter = 50;
  Walk(scratch.root(), ReadAhead(4, 256, 8 << 20), recorder);
  // Exactly 50 means the visitor is asked after each event, and not once per directory.
  EXPECT_EQ(recorder.lines.size(), 50u);
  EXPECT_EQ(descriptors(), before);
}

}  // namespace

namespace {

// The cursor hands out one entry per Next call, and reports failures through the entry's error
// field instead of a separate callback.
TEST(TreeCursor, PullsTheWalksEntriesAndCanBeDroppedAnywhere) {
  Scratch scratch;
  MakeAwkwardTree(scratch.root());
  std::vector<std::string> expected;
  Reference(scratch.root(), expected);
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  for (unsigned threads : {0u, 4u}) {
    formatprobe::tree::Cursor cursor(scratch.root(), ReadAhead(threads, 256, 8 << 20));
    std::vector<std::string> lines;
    Entry entry;
    while (cursor.Next(entry)) {
      ASSERT_EQ(entry.error, 0) << entry.path;
      lines.push_back("V " + std::string(entry.path) + " " + std::to_string(entry.type));
    }
    EXPECT_TRUE(cursor.RootListed());
    EXPECT_EQ(lines, expected) << threads;
  }
  // Dropped after a few entries, with listings asked for ahead and still in flight.
  for (std::size_t stop : {std::size_t{1}, std::size_t{30}, std::size_t{400}}) {
    {
      formatprobe::tree::Cursor cursor(scratch.root(), ReadAhead(4, 256, 8 << 20));
      Entry entry;
      // The count is tested first, so Next is called exactly stop times. The inner block then
      // destroys the cursor before descriptors are counted.
      for (std::size_t i = 0; i < stop && cursor.Next(entry); ++i) {
      }
    }
    EXPECT_EQ(descriptors(), before) << stop;
  }
  formatprobe::tree::Cursor missing(scratch.root() + "/missing", Options{});
  Entry entry;
  // A root that cannot be listed still yields one entry, which carries the error, before Next
  // returns false.
  ASSERT_TRUE(missing.Next(entry));
  EXPECT_EQ(entry.error, ENOENT);
  EXPECT_FALSE(missing.Next(entry));
  EXPECT_FALSE(missing.RootListed());
}

}  // namespace

namespace {

// What a cursor gives for one root, as lines: "V path type", or "E path error" for a directory
// that could not be listed.
std::vector<std::string> CursorLines(formatprobe::tree::Cursor& cursor) {
  std::vector<std::string> lines;
  Entry entry;
  while (cursor.Next(entry)) {
    lines.push_back((entry.error != 0 ? "E " : "V ") + std::string(entry.path) + " " +
                    std::to_string(entry.error != 0 ? entry.error : entry.type));
  }
  return lines;
}

TEST(TreeCursor, RestartedOverManyRootsGivesWhatACursorOfEachGives) {
  Scratch scratch;
  fs::create_directories(scratch.root() + "/one");
  MakeAwkwardTree(scratch.root() + "/one");
  for (int i = 0; i < 12; ++i) {
    fs::create_directories(scratch.root() + "/r" + std::to_string(i) + "/sub");
    for (int f = 0; f < 5; ++f) {
      WriteFile(scratch.root() + "/r" + std::to_string(i) + "/f" + std::to_string(f));
    }
    WriteFile(scratch.root() + "/r" + std::to_string(i) + "/sub/leaf");
  }
  symlink("r3", (scratch.root() + "/link-to-r3").c_str());
  // Roots in order; some expected and then left out (the cursor is restarted past them), a
  // missing one expected, a link to a directory, one root twice.
  std::vector<std::string> roots = {scratch.root() + "/one"};
  for (int i = 0; i < 12; ++i) roots.push_back(scratch.root() + "/r" + std::to_string(i));
  roots.push_back(scratch.root() + "/missing");
  roots.push_back(scratch.root() + "/link-to-r3");
  roots.push_back(scratch.root() + "/r0");
  const auto walked = [&](const std::string& root) {
    return root != scratch.root() + "/r4" && root != scratch.root() + "/r5";
  };
  std::vector<std::string> want;
  for (const std::string& root : roots) {
    if (!walked(root)) continue;
    formatprobe::tree::Cursor alone(root, Options{});
    for (const std::string& line : CursorLines(alone)) want.push_back(line);
  }
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = descriptors();
  for (unsigned threads : {0u, 1u, 4u}) {
    for (std::size_t ahead : {std::size_t{0}, std::size_t{3}, roots.size()}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(ahead) + " ahead");
      {
        formatprobe::tree::Cursor cursor(roots[0], ReadAhead(threads, 256, 8 << 20));
        std::size_t expected = 1;
        std::vector<std::string> got;
        for (std::size_t i = 0; i < roots.size(); ++i) {
          for (; expected < roots.size() && expected <= i + ahead; ++expected) {
            cursor.Expect(roots[expected]);
          }
          if (!walked(roots[i])) continue;
          if (i > 0) cursor.Restart(roots[i]);
          for (const std::string& line : CursorLines(cursor)) got.push_back(line);
        }
        EXPECT_EQ(got, want);
      }
      EXPECT_EQ(descriptors(), before);
    }
  }
  // Restarted part way through a walk, with listings read ahead and still in flight.
  {
    formatprobe::tree::Cursor cursor(roots[0], ReadAhead(4, 256, 8 << 20));
    cursor.Expect(roots[1]);
    cursor.Expect(roots[2]);
    Entry entry;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cursor.Next(entry));
    cursor.Restart(roots[2]);
    formatprobe::tree::Cursor alone(roots[2], Options{});
    EXPECT_EQ(CursorLines(cursor), CursorLines(alone));
  }
  EXPECT_EQ(descriptors(), before);
}

}  // namespace
