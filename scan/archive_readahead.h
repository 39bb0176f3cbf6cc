// Archives read ahead on threads of their own while the caller hands out the records before
// them. With archives opened and more than one job, the loose files of a batch that began as a
// kind of the archive table are queued here in the order the caller will reach them; each of a
// few threads opens the next one and reads its members into a bounded buffer of its own. The
// caller takes them back in the same order, hands out the buffered members, and reads the rest
// of an archive that outgrew its buffer from the same reader, where the thread stopped. So the
// records and their order are those of reading each archive in its turn.
#ifndef FORMATPROBE_SCAN_ARCHIVE_READAHEAD_H
#define FORMATPROBE_SCAN_ARCHIVE_READAHEAD_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive_limits.h"
#include "archive_scan.h"
#include "member.h"

namespace fpscan {

// One archive read ahead: its reader, what it said once open, and the members read so far.
struct ReadAheadArchive {
  // A member as read, with its own copy of where the names of the archives above it end.
  struct Buffered {
    ArchiveMember member;
    std::vector<std::size_t> prefixEnds;
  };
  std::unique_ptr<ArchiveReader> reader;
  ArchiveScan opened;  // the reader's Scan() right after it opened
  std::deque<Buffered> members;
  bool ended = false;        // the reader answered its last member: nothing more to read
  std::exception_ptr fault;  // what stopped the thread (memory ran out), for the caller
};

class ArchiveReadAhead {
 public:
  // Members and bytes (of the members' texts) one archive buffers before the thread stops
  // reading it.
  static constexpr std::size_t kMembers = 4096;
  static constexpr std::size_t kBytes = 4u << 20;

  // `threads` threads, and as many archives read ahead at once; throws std::system_error when
  // the system would not start them.
  ArchiveReadAhead(unsigned threads, const ArchiveLimits& limits);
  // Stops the threads (each after the member it is reading) and joins them.
  ~ArchiveReadAhead();
  ArchiveReadAhead(const ArchiveReadAhead&) = delete;
  ArchiveReadAhead& operator=(const ArchiveReadAhead&) = delete;

  // Queues the file at `path` to be read.
  void Add(const std::string& path);
  // Takes the first file queued, once its thread is done with it; nullptr when no thread had
  // begun it, for the caller to read itself.
  std::unique_ptr<ReadAheadArchive> Take();

 private:
  struct Job {
    std::string path;
    enum { kWaiting, kReading, kDone } state = kWaiting;
    std::unique_ptr<ReadAheadArchive> read;
  };
  void Work();
  void Read(Job& job);

  const ArchiveLimits limits_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The files queued and not yet taken, in order: those begun come first.
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The bytes a buffered member holds, as counted against ArchiveReadAhead::kBytes.
std::size_t BufferedBytes(const ArchiveMember& member);

}  // namespace fpscan

#endif
