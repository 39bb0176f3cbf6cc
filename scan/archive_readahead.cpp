#include "archive_readahead.h"

#include <new>
#include <system_error>

namespace fpscan {

std::size_t BufferedBytes(const ArchiveMember& member) {
  std::size_t bytes = sizeof(ReadAheadArchive::Buffered);
  for (const std::string* text :
       {&member.name, &member.probedName, &member.container, &member.error, &member.declaredType,
        &member.note, &member.warcDate, &member.recordId, &member.refersTo, &member.refersToUri,
        &member.refersToDate, &member.warcType, &member.recordContentType, &member.payloadDigest,
        &member.payloadDigestComputed}) {
    bytes += text->size();
  }
  if (member.prefixEnds != nullptr) bytes += member.prefixEnds->size() * sizeof(std::size_t);
  return bytes;
}

ArchiveReadAhead::ArchiveReadAhead(unsigned threads, const ArchiveLimits& limits)
    : limits_(limits), ahead_(threads < 1 ? 1 : threads) {
  try {
    for (std::size_t i = 0; i < ahead_; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    throw;
  }
}

ArchiveReadAhead::~ArchiveReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ArchiveReadAhead::Add(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.emplace_back();
    jobs_.back().path = path;
  }
  changed_.notify_one();
}

std::unique_ptr<ReadAheadArchive> ArchiveReadAhead::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (jobs_.empty()) return nullptr;
  if (jobs_.front().state == Job::kWaiting) {
    jobs_.pop_front();
    return nullptr;
  }
  changed_.wait(lock, [this] { return jobs_.front().state == Job::kDone; });
  std::unique_ptr<ReadAheadArchive> read = std::move(jobs_.front().read);
  jobs_.pop_front();
  lock.unlock();
  // One archive fewer held: a thread may begin the next.
  changed_.notify_all();
  return read;
}

void ArchiveReadAhead::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The first file not begun, if it is among the first `ahead_` held: those begun come
    // first, so that is the first waiting one.
    Job* next = nullptr;
    changed_.wait(lock, [this, &next] {
      if (stopping_) return true;
      for (std::size_t i = 0; i < jobs_.size() && i < ahead_; ++i) {
        if (jobs_[i].state == Job::kWaiting) {
          next = &jobs_[i];
          return true;
        }
      }
      return false;
    });
    if (stopping_) return;
    // Jobs are only removed from the front, once done, and added at the back: the reference
    // stays valid while the lock is let go.
    next->state = Job::kReading;
    const std::string path = next->path;
    lock.unlock();
    Job reading;
    reading.path = path;
    Read(reading);
    lock.lock();
    next->read = std::move(reading.read);
    next->state = Job::kDone;
    changed_.notify_all();
  }
}

void ArchiveReadAhead::Read(Job& job) {
  auto read = std::make_unique<ReadAheadArchive>();
  try {
    read->reader = ArchiveReader::OpenPath(job.path, limits_);
    read->opened = read->reader->Scan();
    if (read->opened.kind == ArchiveScan::kArchive && read->opened.error.empty()) {
      ArchiveMember member;
      std::size_t bytes = 0;
      while (read->members.size() < kMembers && bytes < kBytes) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_) break;
        }
        if (!read->reader->Next(member)) {
          read->ended = true;
          break;
        }
        read->members.emplace_back();
        ReadAheadArchive::Buffered& kept = read->members.back();
        kept.member = member;
        if (member.prefixEnds != nullptr) {
          kept.prefixEnds = *member.prefixEnds;
          kept.member.prefixEnds = &kept.prefixEnds;
        }
        bytes += BufferedBytes(member);
      }
    }
  } catch (...) {
    // Memory ran out (or the reader failed otherwise): the caller meets it where it happened,
    // after the members read before it.
    read->fault = std::current_exception();
  }
  job.read = std::move(read);
}

}  // namespace fpscan
