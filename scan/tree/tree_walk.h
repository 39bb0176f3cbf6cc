// The tree walk: every entry under a directory, depth first, the entries of each directory in
// byte order of their names, as fast as the system calls allow.
//
// A directory is opened relative to its parent's descriptor and listed with getdents64 into
// one buffer of names: no object per entry, the sort done on those bytes, a stat only where
// the file system gives no type (DT_UNKNOWN). The descriptors of the directories nearest the
// visit stay open, so that every entry can also be reached by its directory's descriptor and
// its name, however long its whole path grows; those further up (past 128, or an eighth of the
// soft descriptor limit) are let go and opened again, as ".." of the directory below, on the
// way back up. A directory that is then no longer the one left (the tree moved) is reported as
// one that could not be listed, and the walk goes on above it.
//
// With read-ahead threads, the directories below the one being visited are listed by those
// threads ahead of the visit, within a bound on the listings held; the visit itself, and so
// the order of everything it reports, is the same for any number of threads.
#ifndef FORMATPROBE_TREE_WALK_H
#define FORMATPROBE_TREE_WALK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace formatprobe::tree {

// One entry of a listed directory, as the visit reports it.
struct Entry {
  std::string_view path;  // the directory's path, '/', the name; valid during the call only
  std::string_view name;  // the last part of path
  int directory;          // a descriptor of the directory that holds the entry (for *at calls)
  // Which visit of a directory the entry came from: the same number for every entry met in
  // one listing's visit, another for the next (a directory whose visit goes on after one of
  // its subdirectories keeps its number). Lets a visitor keep something per directory.
  unsigned long listing;
  unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ...; DT_UNKNOWN when even a stat failed
  // For a directory that could not be opened or listed (type DT_DIR), the system's error
  // number; 0 for every other entry.
  int error;
  // With followLinks: a directory (DT_DIR), or a symbolic link to one (DT_LNK), whose directory
  // the walk has walked already, by another way in or as an ancestor (a loop): not walked again.
  bool walkedAlready = false;
};

// What the walk reports, in order. A directory's own entry is never reported: its entries
// are, in place of it, at the point its name takes in its parent's order.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // Every entry that is not a directory (symbolic links included, followed into directories with
  // followLinks only), and the entries walked already (walkedAlready).
  virtual void Visit(const Entry& entry) = 0;
  // A directory that could not be opened or listed, with the system's error number; the walk
  // goes on with what follows it.
  virtual void Unreadable(std::string_view path, int error) = 0;
  // Asked before each entry: true ends the walk.
  virtual bool Stopped() { return false; }
};

struct Options {
  // Threads that list directories ahead of the visit; 0 lists each one when it is visited.
  unsigned readAheadThreads = 0;
  // The most directory listings held ahead of the visit, and the most bytes of names they
  // hold together (one listing is always allowed, however large).
  std::size_t readAheadListings = 256;
  std::size_t readAheadBytes = std::size_t{8} << 20;
  // Walk into the directories symbolic links point to, as into the directory itself; every
  // directory is walked once, by the first way in the visit meets (see walkedAlready).
  bool followLinks = false;
};

// What a directory entry's type is called where a file of it is not probed: "FIFO", "socket",
// "character device", "block device", or "special file".
const char* TypeName(unsigned char type);

// Walks the directory at `root` (as given: the paths reported begin with it). Answers false
// when `root` itself could not be listed, after reporting it as Unreadable.
bool Walk(const std::string& root, const Options& options, Visitor& visitor);

// The same walk, pulled one entry at a time: every entry that is not a directory, and every
// directory that could not be listed (its error set), in the visit's order. The root itself,
// when it cannot be listed, is the first and only entry, with its error.
class Cursor {
 public:
  Cursor(const std::string& root, const Options& options);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next entry, valid until the next call; false at the end of the walk. A cursor may be
  // dropped at any point: the read-ahead it asked for is given up.
  bool Next(Entry& entry);
  // Whether the root was listed (known once Next was called).
  bool RootListed() const;
  // Walks `root` from here on, as a new cursor of it would, keeping the read-ahead threads
  // (and the roots expected); the walk in progress is given up.
  void Restart(const std::string& root);
  // Lists `root` ahead, on the read-ahead threads once they have nothing of the walk in
  // progress to list, for a Restart of it to come. The roots expected and not restarted in
  // their order are given up as later ones are restarted. Nothing without read-ahead threads.
  void Expect(const std::string& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace formatprobe::tree

#endif
