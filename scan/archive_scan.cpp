#include "archive_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "archive_kinds.h"
#include "errors.h"

#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "archive_checks.h"
#include "archive_level.h"
#include "archive_links.h"
#include "archive_members.h"
#include "archive_sources.h"
#include "archive_streams.h"
#include "libarchive_functions.h"
#include "libarchive_reading.h"
#include "record_pipe.h"
#include "warc.h"
#include "web_level.h"
#include "zip_directory.h"

#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "arc.h"
#include "gunzip.h"
#endif

namespace fpscan {

namespace {

// Sets the level up as the web archive `kind`, whose records are read from `input`, under
// `compression`; with `budget`, the blocks read are counted against the archive's limits.
// What the records' payloads decode to counts against `limits`, the archive's. `places` says
// where the records lie in the level's own bytes (null: not known).
void OpenWebArchive(ArchiveLevel& level, BlockSource& input, const ArchiveKind& kind,
                    const std::string& compression, ArchiveBudget* budget,
                    const ArchiveBudget& limits, StoredPlaces* places) {
  OpenWebLevel(level.web, input, kind, budget, limits, places);
  level.scan.kind = ArchiveScan::kArchive;
  level.scan.format = kind.name;
  level.scan.compression = compression;
}

// Reads the first header of an opened reader and sets what the level is. A file that no format
// takes, not even raw data, is empty; raw data is no archive unless it is a web archive.
void Start(ArchiveLevel& level, ArchiveBudget& budget) {
  ArchiveScan& scan = level.scan;
  struct archive* reader = level.reader;
  struct archive_entry* entry = nullptr;
  const int status = Libarchive().archive_read_next_header(reader, &entry);
  const int format = Libarchive().archive_format(reader);
  if (status == ARCHIVE_FATAL && format == 0) {
    // No format took it: an empty stream, or compressed data that does not decompress, which
    // is said, since it may hide an archive.
    if (Compressed(level)) {
      scan.kind = ArchiveScan::kArchive;
      scan.compression = CompressionOf(level);
      scan.format = scan.compression;
      scan.error = ErrorOf(reader, level.file.get());
    }
    return;
  }
  if (status >= ARCHIVE_WARN && (format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
    // Not an archive, unless the data (decompressed) is a web archive.
    level.blocks = std::make_unique<DataBlocks>(reader, budget);
    const unsigned char* data = nullptr;
    const long long length = level.blocks->Next(&data);
    const ArchiveKind* kind = length > 0 ? KindOf(data, static_cast<std::size_t>(length)) : nullptr;
    if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
      level.blocks->PushBack();
      // Records lie where they were read in bytes stored plain, in their gzip members where
      // the gzip reader undid one per record; decompressed otherwise, they have no place.
      const std::string compression = CompressionOf(level);
      StoredPlaces* places = compression.empty() ? &StoredAsRead() : nullptr;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.gunzipped && compression == "gzip") places = level.gunzipped->Places();
#endif
      OpenWebArchive(level, *level.blocks, *kind, compression, nullptr, budget, places);
    } else if (Compressed(level)) {
      // A compressed file that holds no archive: its data is its one member. One whose start
      // does not decompress is said.
      scan.kind = ArchiveScan::kArchive;
      scan.compression = CompressionOf(level);
      scan.format = scan.compression;
      if (length < 0) {
        scan.error = level.blocks->Error();
        return;
      }
      level.single = true;
      // Named "data" when the file's name is not known (a stream).
      if (level.singleName.empty()) level.singleName = "data";
      level.singleFirst = data;
      level.singleFirstLength = length > 0 ? static_cast<std::size_t>(length) : 0;
      level.hasPending = true;
      level.pendingStatus = status;
      level.pendingEntry = entry;
    }
    return;
  }
  scan.kind = ArchiveScan::kArchive;
  scan.format = FamilyOf(format);
  scan.compression = CompressionOf(level);
  level.hasPending = true;
  level.pendingStatus = status;
  level.pendingEntry = entry;
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
// A gzip-compressed WARC or ARC file is read through the gzip reader of the web archives rather
// than the archive library's filter, so that a fault between or inside its members is said and
// every record before it kept. Answers whether the level's file is one and was set up so; else
// the file is left to be read from its start.
bool OpenGzippedWebArchive(ArchiveLevel& level, ArchiveBudget& budget) {
  FileInput& file = *level.file;
  unsigned char magic[2];
  if (ReadFileAt(file, magic, sizeof magic, 0) != 2 || !web::LooksGzipped(magic, 2)) return false;
  auto blocks = std::make_unique<GunzippedBlocks>(file, budget);
  const unsigned char* data = nullptr;
  const long long length = blocks->Next(&data);
  const ArchiveKind* kind = length > 0 ? KindOf(data, static_cast<std::size_t>(length)) : nullptr;
  const bool webArchive = kind != nullptr && kind->role == ArchiveKind::kWebArchive;
  if (length < 0) {
    // Left to the archive library, which says why; if it cannot read the file either, the
    // gzip reader's reason is the one given.
    level.gunzipFault = blocks->Error();
    budget.used = 0;
    file.offset = 0;
    return false;
  }
  blocks->PushBack();
  if (!webArchive) {
    // Anything else compressed with gzip is read by the archive library from the bytes this
    // reader hands on, so that a fault keeps every byte before it (the library's own filter
    // loses the block it was decompressing).
    budget.used = 0;
    blocks->StopCounting();
    level.outerCompression = "gzip";
    level.gunzipped = std::move(blocks);
    return false;
  }
  OpenWebArchive(level, *blocks, *kind, "gzip", nullptr, budget, blocks->Places());
  level.gunzipped = std::move(blocks);
  return true;
}
#endif

// Why compressed data did not open: the gzip reader's reason, where it failed (what the archive
// library read from it hides it behind its own), else `otherwise`.
std::string GzipReasonOr(const ArchiveLevel& level, const std::string& otherwise) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level.gunzipped && level.gunzipped->Failed()) return level.gunzipped->Error();
#endif
  return level.gunzipFault.empty() ? otherwise : level.gunzipFault;
}

}  // namespace

ArchiveReader::ArchiveReader(const ArchiveLimits& limits)
    : limits_(limits), budget_(BudgetFor(limits)) {}

ArchiveReader::~ArchiveReader() {
  // The inner archives read from the outer ones' entries: freed first.
  while (!levels_.empty()) levels_.pop_back();
  if (descriptor_ >= 0) close(descriptor_);
}

const ArchiveScan& ArchiveReader::Scan() const {
  return levels_.empty() ? outer_ : levels_.front()->scan;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFd(int fd, const ArchiveLimits& limits) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  ArchiveScan& scan = opened->outer_;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = "not a regular file";
    return opened;
  }
  return OpenFile(std::move(opened),
                  std::make_unique<FileInput>(FileInput{fd, status.st_size, 0, {}}));
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenFile(std::unique_ptr<ArchiveReader> opened,
                                                       std::unique_ptr<FileInput> file) {
  const Utf8Names names;
  ArchiveScan& scan = opened->outer_;
  if (file->size == 0) return opened;
  opened->budget_.archiveBytes = file->size;
  auto level = std::make_unique<ArchiveLevel>();
  level->file = std::move(file);
  level->file->buffer.resize(level->file->source ? level->file->source->ReadSize() : kBlockSize);
  // A web archive is one whatever its later bytes hold (the archive library would take a WARC
  // file whose last record ends with a zip's directory for that zip).
  unsigned char head[16];
  const long long got = ReadFileAt(*level->file, head, sizeof head, 0);
  const ArchiveKind* kind = got > 0 ? KindOf(head, static_cast<std::size_t>(got)) : nullptr;
  if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
    level->fileBlocks = std::make_unique<FileBlocks>(*level->file);
    OpenWebArchive(*level, *level->fileBlocks, *kind, "", &opened->budget_, opened->budget_,
                   &StoredAsRead());
    opened->levels_.push_back(std::move(level));
    return opened;
  }
  // Without the library, as in a build without it: any other file is not an archive.
  if (!ArchivesSupported()) return opened;
  level->reader = NewReader();
  if (level->reader == nullptr) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = DescribeError(ENOMEM);
    return opened;
  }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (OpenGzippedWebArchive(*level, opened->budget_)) {
    opened->levels_.push_back(std::move(level));
    return opened;
  }
#endif
  int opening;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level->gunzipped) {
    level->recent = std::make_unique<RecentBytes>(*level->gunzipped);
    opening = Libarchive().archive_read_open(level->reader, level->recent.get(), nullptr,
                                             ReadSource, nullptr);
  } else
#endif
  {
    Libarchive().archive_read_set_read_callback(level->reader, ReadFile);
    Libarchive().archive_read_set_skip_callback(level->reader, SkipFile);
    Libarchive().archive_read_set_seek_callback(level->reader, SeekFile);
    Libarchive().archive_read_set_callback_data(level->reader, level->file.get());
    opening = Libarchive().archive_read_open1(level->reader);
  }
  if (opening != ARCHIVE_OK) {
    // Opening reads the first block and starts its decompression: a file opens unless it is
    // compressed and its start does not decompress.
    scan.kind = ArchiveScan::kArchive;
    scan.compression = CompressionOf(*level);
    scan.format = scan.compression;
    scan.error = GzipReasonOr(*level, ErrorOf(level->reader, level->file.get()));
    return opened;
  }
  Start(*level, opened->budget_);
  if (level->scan.kind == ArchiveScan::kArchive && level->scan.format == level->scan.compression &&
      !level->scan.error.empty()) {
    level->scan.error = GzipReasonOr(*level, level->scan.error);
  }
  RefuseOverlappingZip(*level);
  CheckSevenZipStartHeader(*level);
  if (level->scan.kind == ArchiveScan::kArchive) {
    opened->levels_.push_back(std::move(level));
  } else {
    scan = level->scan;
  }
  return opened;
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
  std::unique_ptr<ArchiveReader> opened = OpenOwnedFd(descriptor, limits);
  if (!opened->levels_.empty())
    opened->levels_.front()->singleName = WithoutCompressionSuffix(path);
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenRandomAccess(std::unique_ptr<RandomAccess> source,
                                                               const ArchiveLimits& limits,
                                                               const std::string& name) {
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  auto file = std::make_unique<FileInput>(FileInput{-1, std::max(0LL, source->Size()), 0, {}});
  file->source = source.get();
  opened->random_ = std::move(source);
  opened = OpenFile(std::move(opened), std::move(file));
  if (!opened->levels_.empty() && !name.empty())
    opened->levels_.front()->singleName = WithoutCompressionSuffix(name);
  return opened;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenStream(BlockSource& source,
                                                         const ArchiveLimits& limits,
                                                         const std::string& name) {
  const Utf8Names names;
  std::unique_ptr<ArchiveReader> opened(new ArchiveReader(limits));
  ArchiveScan& scan = opened->outer_;
  auto counted = std::make_unique<CountedSource>(source, opened->budget_);
  auto level = std::make_unique<ArchiveLevel>();
  std::size_t firstLength = 0;
  const unsigned char* first = counted->Peek(16, firstLength);
  const ArchiveKind* kind = KindOf(first, firstLength);
  if (kind != nullptr && kind->needsSeeking) {
    scan.kind = ArchiveScan::kArchive;
    scan.format = kind->name;
    scan.error = StreamRefusal(*kind);
    return opened;
  }
  if (kind != nullptr && kind->role == ArchiveKind::kWebArchive) {
    OpenWebArchive(*level, *counted, *kind, "", &opened->budget_, opened->budget_, &StoredAsRead());
    opened->counted_ = std::move(counted);
    opened->levels_.push_back(std::move(level));
    return opened;
  }
  if (!ArchivesSupported()) return opened;
  level->reader = NewReader();
  if (!name.empty()) level->singleName = WithoutCompressionSuffix(name);
  BlockSource* input = counted.get();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  // Compressed with gzip: decompressed by the reader that checks each member's CRC and length.
  if (web::LooksGzipped(first, firstLength)) {
    level->gunzipped = std::make_unique<GunzippedBlocks>(*counted, opened->budget_);
    level->gunzipped->StopCounting();
    level->outerCompression = "gzip";
    input = level->gunzipped.get();
  }
#endif
  opened->counted_ = std::move(counted);
  level->recent = std::make_unique<RecentBytes>(*input);
  input = level->recent.get();
  const int opening =
      level->reader == nullptr
          ? ARCHIVE_FATAL
          : Libarchive().archive_read_open(level->reader, input, nullptr, ReadSource, nullptr);
  if (opening != ARCHIVE_OK && level->reader != nullptr && !level->outerCompression.empty()) {
    // Compressed data whose start does not decompress, as for a file.
    scan.kind = ArchiveScan::kArchive;
    scan.compression = CompressionOf(*level);
    scan.format = scan.compression;
    scan.error = ErrorOf(level->reader);
    return opened;
  }
  if (opening != ARCHIVE_OK) {
    scan.kind = ArchiveScan::kUnreadable;
    scan.error = level->reader != nullptr ? ErrorOf(level->reader) : DescribeError(ENOMEM);
    return opened;
  }
  Start(*level, opened->budget_);
  if (level->scan.kind == ArchiveScan::kArchive) {
    opened->levels_.push_back(std::move(level));
  } else {
    scan = level->scan;
  }
  return opened;
}

bool ArchiveReader::Next(ArchiveMember& member) {
  const Utf8Names names;
  for (;;) {
    if (levels_.empty()) return false;
    ArchiveLevel& level = *levels_.back();
    if (!level.digestsEnabled) {
      // Before the level's first member: its members' bytes feed the digests asked for.
      level.digestsEnabled = true;
      level.bytes.EnableDigests(limits_.hashes);
      SetWebDigests(level.web, limits_);
    }
    const Step step = Advance(level, member, limits_.depth, budget_);
    if (step == Step::kMember) {
      ++level.scan.members;
      member.name.insert(0, level.prefix);
      member.prefixEnds = &level.prefixEnds;
      return true;
    }
    if (step == Step::kNested) {
      // The member is read by an archive reader of its own, which takes its bytes as they come:
      // an entry's, or a web-archive record's payload.
      BlockSource* payload = level.entry.get();
      const unsigned char* head = level.bytes.Head();
      std::size_t headLength = level.bytes.HeadLength();
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.web.pipe) {
        payload = level.web.pipe.get();
        head = level.web.pipe->Head();
        headLength = level.web.pipe->HeadLength();
      }
#endif
      auto inner = std::make_unique<ArchiveLevel>();
      if (level.memberKind->needsSeeking) {
        // Read from the outer archive's stream, which cannot seek: said, not read.
        inner->scan.kind = ArchiveScan::kArchive;
        inner->scan.format = level.memberKind->name;
        inner->scan.error = StreamRefusal(*level.memberKind);
      } else if (level.memberKind->role == ArchiveKind::kWebArchive) {
        OpenWebArchive(*inner, *payload, *level.memberKind, "", &budget_, budget_, &StoredAsRead());
        inner->prefix = level.prefix + level.member.name + "#";
        inner->prefixEnds = level.prefixEnds;
        inner->prefixEnds.push_back(inner->prefix.size() - 1);
        inner->depth = level.depth + 1;
        levels_.push_back(std::move(inner));
        continue;
      } else {
        inner->reader = NewReader();
        // A compressed file's one member is named from the name it was probed by: a record's
        // from its URI's path, without the query ("dot.png.gz?a=1" gives "dot.png").
        inner->singleName = WithoutCompressionSuffix(level.member.probedName);
        BlockSource* input = payload;
#ifdef FORMATPROBE_SCAN_HAVE_WEB
        // Compressed with gzip: decompressed by the reader that checks each member's CRC and
        // length (the member's first bytes were looked at already, and are kept).
        if (web::LooksGzipped(head, headLength)) {
          inner->gunzipped = std::make_unique<GunzippedBlocks>(*payload, budget_);
          inner->gunzipped->StopCounting();
          inner->outerCompression = "gzip";
          input = inner->gunzipped.get();
        }
#endif
        inner->recent = std::make_unique<RecentBytes>(*input);
        input = inner->recent.get();
        const int opening = inner->reader == nullptr
                                ? ARCHIVE_FATAL
                                : Libarchive().archive_read_open(inner->reader, input, nullptr,
                                                                 ReadSource, nullptr);
        if (opening == ARCHIVE_OK) {
          Start(*inner, budget_);
        } else if (inner->reader != nullptr && !inner->outerCompression.empty()) {
          inner->scan.kind = ArchiveScan::kArchive;
          inner->scan.compression = CompressionOf(*inner);
          inner->scan.format = inner->scan.compression;
          inner->scan.error = ErrorOf(inner->reader);
        }
      }
      if (inner->scan.kind == ArchiveScan::kArchive && inner->scan.error.empty()) {
        inner->prefix = level.prefix + level.member.name + "#";
        inner->prefixEnds = level.prefixEnds;
        inner->prefixEnds.push_back(inner->prefix.size() - 1);
        inner->depth = level.depth + 1;
        levels_.push_back(std::move(inner));
        continue;
      }
      // Not an archive after all, or one that does not open: a member like any other.
      const ArchiveScan failed = inner->scan;
      inner.reset();
      member = level.member;
      if (!FinishOpened(level, member)) {
        StopInMember(level, member, budget_);
      } else if (failed.kind == ArchiveScan::kArchive && member.error.empty()) {
        member.error = ArchiveError(failed);
        member.result = formatprobe_result{};
      }
      ++level.scan.members;
      member.name.insert(0, level.prefix);
      member.prefixEnds = &level.prefixEnds;
      return true;
    }
    if (levels_.size() == 1) {
      outer_ = level.scan;
      levels_.clear();
      return false;
    }
    // An inner archive ended: the member it was gets its record, with all its bytes.
    const ArchiveScan inner = level.scan;
    levels_.pop_back();
    ArchiveLevel& outer = *levels_.back();
    member = outer.member;
    const bool going = FinishOpened(outer, member);
    if (inner.kind == ArchiveScan::kArchive) member.container = ContainerName(inner);
    if (member.error.empty() && inner.kind == ArchiveScan::kArchive && !inner.error.empty() &&
        !inner.stoppedInMember) {
      member.error = ArchiveError(inner);
      member.result = formatprobe_result{};
    }
    if (!going) StopInMember(outer, member, budget_);
    ++outer.scan.members;
    member.name.insert(0, outer.prefix);
    member.prefixEnds = &outer.prefixEnds;
    return true;
  }
}

bool ArchivesSupported() { return Libarchive().why.empty(); }

const std::string& ArchiveSupportText() {
  static const std::string text =
      ArchivesSupported() ? std::string(Libarchive().archive_version_string())
                          : "libarchive could not be opened (" + Libarchive().why +
                                "): only web archives that are not compressed are opened";
  return text;
}

}  // namespace fpscan

#endif

namespace fpscan {

std::string HumanReason(const std::string& text) {
  // zlib's codes as the zip reader reports them: what they mean for the member.
  int code = 0;
  if (std::sscanf(text.c_str(), "ZIP decompression failed (%d)", &code) == 1) {
    if (code == -5) return "truncated: the compressed data ends early";
    if (code == -3) return "corrupt: the compressed data does not decompress";
    return "the compressed data does not decompress (zlib error " + std::to_string(code) + ")";
  }
  // One line, whatever the library wrote: a control character (a final line feed) becomes a
  // space, and spaces at the end go.
  std::string line = text;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "unreadable archive (truncated or corrupt)" : line;
}

std::string ArchiveError(const ArchiveScan& scan) {
  return (scan.format.empty() ? std::string("archive") : scan.format + " archive") + ": " +
         scan.error;
}

std::string ContainerName(const ArchiveScan& scan) {
  if (scan.compression.empty() || scan.format == scan.compression) return scan.format;
  std::string name = scan.format;
  std::size_t start = 0;
  while (start <= scan.compression.size()) {
    std::size_t end = scan.compression.find('+', start);
    if (end == std::string::npos) end = scan.compression.size();
    const std::string part = scan.compression.substr(start, end - start);
    // Each compression as a file name's suffix says it.
    const ArchiveKind* kind = KindNamed(part);
    const std::string suffix =
        kind != nullptr && !kind->suffixes.empty() ? kind->suffixes.front() + 1 : part;
    // The outermost compression is the file name's last suffix.
    name.insert(scan.format.size(), "." + suffix);
    start = end + 1;
  }
  return name;
}

std::unique_ptr<ArchiveReader> ArchiveReader::OpenOwnedFd(int fd, const ArchiveLimits& limits) {
  // The descriptor is the reader's from here: closed by it, or here when memory runs out before
  // there is a reader to hold it.
  std::unique_ptr<ArchiveReader> opened;
  try {
    opened = OpenFd(fd, limits);
  } catch (...) {
    close(fd);
    throw;
  }
  opened->descriptor_ = fd;
  return opened;
}

namespace {

ArchiveScan Drive(ArchiveReader& reader, const MemberVisitor& visit) {
  ArchiveMember member;
  while (reader.Next(member)) visit(member);
  return reader.Scan();
}

}  // namespace

ArchiveScan ScanArchivePath(const std::string& path, const MemberVisitor& visit,
                            const ArchiveLimits& limits) {
  return Drive(*ArchiveReader::OpenPath(path, limits), visit);
}

ArchiveScan ScanArchiveStream(BlockSource& source, const MemberVisitor& visit,
                              const ArchiveLimits& limits) {
  return Drive(*ArchiveReader::OpenStream(source, limits), visit);
}

}  // namespace fpscan
