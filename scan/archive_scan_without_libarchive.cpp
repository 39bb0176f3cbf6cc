// The archive reader of a build without libarchive: the web archives that are not compressed,
// and nothing else.
#ifndef FORMATPROBE_HAVE_LIBARCHIVE

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_kinds.h"
#include "archive_scan.h"
#include "archive_sources.h"
#include "web_level.h"

namespace fpscan {

struct ArchiveLevel {
  ArchiveScan scan;
  std::unique_ptr<FileInput> file;
  std::unique_ptr<FileBlocks> fileBlocks;
  WebLevel web;
  StreamedBytes bytes;
};

namespace {

// Opens `level` as the web archive whose first bytes are `head`, read from `input`; answers
// whether it is one.
bool OpenWeb(ArchiveLevel& level, const unsigned char* head, std::size_t length, BlockSource& input,
             ArchiveBudget& budget) {
  const ArchiveKind* kind = KindOf(head, length);
  if (kind == nullptr || kind->role != ArchiveKind::kWebArchive) return false;
  OpenWebLevel(level.web, input, *kind, &budget, budget, &StoredAsRead());
  level.scan.kind = ArchiveScan::kArchive;
  level.scan.format = kind->name;
  return true;
}

}  // namespace

ArchiveReader::ArchiveReader(const ArchiveLimits& limits)
    : limits_(limits), budget_(BudgetFor(limits)) {}

ArchiveReader::~ArchiveReader() {
  levels_.clear();
  if (descriptor_ >= 0) close(descriptor_);
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenPath(const std::string& path,
                                                       const ArchiveLimits& limits) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    std::unique_ptr<ArchiveReader> failed(new ArchiveReader(limits));
    failed->outer_.kind = ArchiveScan::kUnreadable;
    failed->outer_.error = DescribeError(errno);
    return failed;
  }
  return OpenOwnedFd(descriptor, limits);
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenRandomAccess(std::unique_ptr<RandomAccess> source,
                                                               const ArchiveLimits& limits,
                                                               const std::string&) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  auto file = std::make_unique<FileInput>(FileInput{-1, std::max(0LL, source->Size()), 0, {}});
  file->source = source.get();
  opened->random_ = std::move(source);
  return OpenFile(std::move(opened), std::move(file));
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFd(int fd, const ArchiveLimits& limits) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    opened->outer_.kind = ArchiveScan::kUnreadable;
    opened->outer_.error = "not a regular file";
    return opened;
  }
  return OpenFile(std::move(opened),
                  std::make_unique<FileInput>(FileInput{fd, status.st_size, 0, {}}));
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFile(std::unique_ptr<ArchiveReader> opened,
                                                       std::unique_ptr<FileInput> file) {
  auto level = std::make_unique<ArchiveLevel>();
  opened->budget_.archiveBytes = file->size;
  level->file = std::move(file);
  level->file->buffer.resize(level->file->source ? level->file->source->ReadSize() : 1 << 20);
  level->fileBlocks = std::make_unique<FileBlocks>(*level->file);
  unsigned char head[16];
  const long long got = ReadFileAt(*level->file, head, sizeof head, 0);
  if (got > 0 &&
      OpenWeb(*level, head, static_cast<std::size_t>(got), *level->fileBlocks, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
  }
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenStream(BlockSource& source,
                                                         const ArchiveLimits& limits,
                                                         const std::string&) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  auto counted = std::make_unique<CountedSource>(source, opened->budget_);
  auto level = std::make_unique<ArchiveLevel>();
  std::size_t length = 0;
  const unsigned char* head = counted->Peek(16, length);
  if (OpenWeb(*level, head, length, *counted, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
  }
  opened->counted_ = std::move(counted);
  return opened;
}

bool ArchiveReader::Next(ArchiveMember& member) {
  if (levels_.empty()) return false;
  ArchiveLevel& level = *levels_.front();
  if (level.scan.members == 0) {
    // Before the first record: the records' bytes feed the digests asked for.
    level.bytes.EnableDigests(limits_.hashes);
    SetWebDigests(level.web, limits_);
  }
  if (NextWebRecord(level.web, level.bytes, member, level.scan)) {
    member.depth = 1;
    ++level.scan.members;
    return true;
  }
  outer_ = level.scan;
  levels_.clear();
  return false;
}

const ArchiveScan& ArchiveReader::Scan() const {
  return levels_.empty() ? outer_ : levels_.front()->scan;
}

bool ArchivesSupported() { return false; }

const std::string& ArchiveSupportText() {
  static const std::string text =
      "built without libarchive: only web archives that are not compressed are opened";
  return text;
}

}  // namespace fpscan

#endif
