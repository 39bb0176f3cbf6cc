// The engine of loose files: turns the paths of a scan (files, directories walked, URLs) into
// probed entries, handed out in batches in input order.
//
// A producer walks the operands one after another (each directory with the walk's read-ahead)
// and fills batches of up to kBatch entries; workers that live as long as the scan probe whole
// batches, each file by its name from a descriptor of its directory (the batch probe, through
// io_uring where the kernel allows); the caller of Next takes finished batches in the order
// they were filled. At most a window of entries is held between the producer and the caller,
// and at most a bound of directory descriptors, so a walk of millions of files runs in bounded
// memory. A scan with one job and no directory runs on the caller's thread alone; so does any
// scan whose threads the system would not start.
#ifndef FORMATPROBE_SCAN_LOOSE_ENGINE_H
#define FORMATPROBE_SCAN_LOOSE_ENGINE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "hash.h"
#include "remote.h"

namespace fpscan {

// What few entries carry beyond a file's answer: a URL's, and a file's digests.
struct LooseExtra {
  // For kRemote: why the object could not be read, and the name its extension pass took.
  std::string reason;
  std::string probedName;
  int httpStatus = 0;  // for kRemote: the last HTTP status its requests got, 0 for none
  // For kRemote with archives opened, an object whose first bytes are an archive's: its
  // record, from which the rest of it is read.
  std::shared_ptr<formatprobe::remote::Record> archive;
  std::string note;  // for kRemote: that it was probed from its first bytes alone
  // With digests asked for: those of a file read whole, and the reason of an unreadable answer
  // that no error number gives.
  HashTexts hashes;
  const char* hashFault = nullptr;
};

// What the producer found of one path, and its answer once probed. Small, as the window holds
// many thousands of them: what only URLs and digests need is kept apart.
struct Loose {
  enum Kind : unsigned char {
    kProbe,             // a file to probe
    kDirectoryLink,     // a symbolic link to a directory met in a walk: not followed
    kLinkNotFollowed,   // a symbolic link, with FORMATPROBE_SCAN_NO_DEREFERENCE
    kNotRegular,        // a FIFO, socket or device met in a walk: not opened
    kUnreadableFolder,  // a directory that could not be listed
    kRemote,            // a URL: read by the remote reader
    kStream,            // a FIFO or character device named as a path: read as a stream, in turn
    kDirectory,         // a directory named with FORMATPROBE_SCAN_NO_RECURSION: not walked
    kWalkedAlready,     // with FORMATPROBE_SCAN_FOLLOW_LINKS: a directory walked already
  };
  std::string path;
  Kind kind = kProbe;
  // With archives opened: whether the bytes read as it was probed were looked at (archiveSeen)
  // and begin as a kind of the archive table (mayBeArchive). A file not looked at is opened
  // again to be seen.
  bool archiveSeen = false;
  bool mayBeArchive = false;
  // A path named by the caller that is never walked (FORMATPROBE_SCAN_NO_RECURSION), still to
  // be looked at: the worker that probes its batch finds its kind first, so that the producer
  // makes no system call for it.
  bool unclassified = false;
  const char* what = nullptr;  // for kNotRegular: what it is
  int error = 0;               // for kUnreadableFolder
  // How the file is looked up: its name, from `nameAt` in the path on, from the directory open
  // as `directory` (AT_FDCWD: the whole path). The descriptor stays open with its batch.
  int directory = -100;  // AT_FDCWD
  std::uint32_t nameAt = 0;
  formatprobe_result result{};
  std::unique_ptr<LooseExtra> extra;  // null for a file probed without digests

  // The extra fields, made when first written.
  LooseExtra& Extra() {
    if (!extra) extra = std::make_unique<LooseExtra>();
    return *extra;
  }
  // The extra fields to read: empty ones when there are none.
  const LooseExtra& Extras() const {
    static const LooseExtra none;
    return extra ? *extra : none;
  }
};

struct EngineSettings {
  unsigned jobs = 1;
  bool noDereference = false;  // FORMATPROBE_SCAN_NO_DEREFERENCE
  bool archives = false;       // FORMATPROBE_SCAN_ARCHIVES: a URL's first bytes are kept
  unsigned hashes = 0;         // FORMATPROBE_SCAN_HASH_* bits
  // formatprobe_scan_open_listing: every path goes to the remote reader, which lists an S3
  // prefix's keys without reading them and refuses anything else.
  bool listOnly = false;
  const std::atomic<bool>* cancelled = nullptr;
  bool noRecursion = false;  // FORMATPROBE_SCAN_NO_RECURSION: a directory named is one entry
  bool followLinks = false;  // FORMATPROBE_SCAN_FOLLOW_LINKS: walks follow links, once each
  // formatprobe_scan_open_feed: asked for the paths after those given, by the producer.
  formatprobe_scan_feed feed = nullptr;
  void* feedContext = nullptr;
  // The remote reader's settings the scan asked for (its connections and heads aside).
  formatprobe::remote::Options remote;
};

// The remote reader's settings for a scan's URLs: as many connections as jobs.
formatprobe::remote::Options RemoteOptionsOf(const EngineSettings& settings);

class LooseEngine {
 public:
  // Entries probed in one call of the batch probe.
  static constexpr std::size_t kBatch = 1024;

  LooseEngine(std::deque<std::string> paths, const EngineSettings& settings);
  // Stops the producer and the workers and joins them, wherever they are.
  ~LooseEngine();
  LooseEngine(const LooseEngine&) = delete;
  LooseEngine& operator=(const LooseEngine&) = delete;

  // The next batch, probed, in input order; valid until the next call. nullptr at the end, when
  // the scan was cancelled, or when memory ran out (OutOfMemory) on the way.
  std::vector<Loose>* Next();
  bool OutOfMemory() const;
  // Whether the feed had nothing at hand after the batch Next last answered (which may be
  // empty): the caller hands out what it holds before it asks for more.
  bool FlushAfter() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fpscan

#endif
