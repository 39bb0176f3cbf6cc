// The scan handle: its sources, the walk of their directories, the batches of loose files and
// the members of the archive being read, handed out as records in input order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "archive_kinds.h"
#include "archive_readahead.h"
#include "archive_scan.h"
#include "basis.h"
#include "errors.h"
#include "formatprobe_scan.h"
#include "hash.h"
#include "loose_engine.h"
#include "mime_aliases.h"
#include "remote.h"
#include "remote_archive.h"
#include "stream.h"

namespace fpscan {

using fpcommon::Basis;
using fpcommon::BasisOf;

namespace {

std::string NotRegular(const char* kind) {
  return std::string("not a regular file (") + kind + "), not probed";
}

// The strings one record points to.
struct Strings {
  std::string path;
  std::string member;
  std::string error;
  std::string probed;  // the name whose extension the probe took
  std::string container;
  std::string declaredType;
  std::string note;
  std::string refersToUri;
  std::string refersToDate;
  std::string warcRecordId;
  std::string warcDate;
  std::string warcType;
  std::string recordContentType;
  std::string payloadDigest;
  std::string payloadDigestComputed;
  HashTexts hashes;
  std::vector<std::size_t> memberEnds;
};

}  // namespace

// The answers of the web-archive captures read so far in this process, for the revisit records
// that stand for them (a second day's crawl, scanned after the first, or in the same file): those
// of the last kRememberedCaptures captures, found by record id (WARC-Refers-To) or by URI and
// date (WARC-Refers-To-Target-URI and -Date). Scans on many threads share them, under `mutex`.
constexpr std::size_t kRememberedCaptures = 1 << 16;

struct Captures {
  struct Capture {
    formatprobe_result result;
    std::string uri;
    std::string date;
  };
  std::unordered_map<std::string, Capture> byId;
  std::unordered_map<std::string, std::string> idByUriAndDate;
  std::deque<std::string> order;  // the ids, the oldest first
  std::mutex mutex;

  static Captures& OfProcess() {
    static Captures* captures = new Captures;  // never freed: scans may end at exit
    return *captures;
  }
  static std::string Key(const std::string& uri, const std::string& date) {
    return uri + '\n' + date;
  }
  void Remember(const ArchiveMember& member) {
    if (member.recordId.empty() || member.revisit || !member.error.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!byId.emplace(member.recordId, Capture{member.result, member.name, member.warcDate})
             .second) {
      return;
    }
    idByUriAndDate[Key(member.name, member.warcDate)] = member.recordId;
    order.push_back(member.recordId);
    if (order.size() > kRememberedCaptures) {
      const auto oldest = byId.find(order.front());
      idByUriAndDate.erase(Key(oldest->second.uri, oldest->second.date));
      byId.erase(oldest);
      order.pop_front();
    }
  }
  // A copy of the capture's answer, URI and date; false when it was not read.
  bool Find(const ArchiveMember& revisit, Capture& capture) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string id = revisit.refersTo;
    if (id.empty()) {
      const auto named = idByUriAndDate.find(Key(revisit.refersToUri, revisit.refersToDate));
      if (named == idByUriAndDate.end()) return false;
      id = named->second;
    }
    const auto found = byId.find(id);
    if (found == byId.end()) return false;
    capture = found->second;
    return true;
  }
};

struct Scan {
  formatprobe_scan_options options{};
  // The strings the options pointed to, copied at open (the options point here afterwards).
  std::string caFile;
  std::string s3Endpoint;
  std::string s3Region;
  // The size of the caller's records (formatprobe_scan_options.record_size), and records of
  // this header's size written first when that is less.
  std::size_t recordSize = sizeof(formatprobe_scan_record);
  std::vector<formatprobe_scan_record> written;
  // A feed of paths (formatprobe_scan_open_feed), which the engine of loose files asks.
  formatprobe_scan_feed feed = nullptr;
  void* feedContext = nullptr;
  ArchiveLimits limits;
  // formatprobe_scan_cancel: set from any thread, read by the archive reader at each block.
  std::atomic<bool> cancelled{false};
  bool archives = false;
  // formatprobe_scan_open_listing: the keys under an S3 prefix as listed, none of them read.
  bool listOnly = false;
  // The paths named, in order, until the engine of loose files takes them; then the batch of
  // loose files being handed out.
  std::deque<std::string> paths;
  std::unique_ptr<LooseEngine> engine;
  std::vector<Loose>* batch = nullptr;
  std::size_t batchNext = 0;
  // The archive whose members are being handed out, and the file it is.
  std::unique_ptr<ArchiveReader> archive;
  // With archives opened and more than one job: the loose files' archives read ahead, and the
  // one being handed out, whose buffered members come before the rest of `archive`.
  std::unique_ptr<ArchiveReadAhead> readAhead;
  bool readAheadRefused = false;  // the system would not start its threads: read in turn
  std::unique_ptr<ReadAheadArchive> ahead;
  // The bytes of an object at a URL read as that archive.
  std::unique_ptr<BlockSource> remoteSource;
  std::string archivePath;
  ArchiveMember member;
  // One stream or reader source; or a FIFO or device named among the paths (fromPaths), whose
  // descriptor is the scan's own (openError: why it could not be opened).
  bool single = false;
  bool fromPaths = false;
  int openError = 0;
  int fd = -1;
  const formatprobe_reader* reader = nullptr;
  std::string name;
  bool hasName = false;
  bool singleDone = false;
  // A stream read as an archive: its bytes kept as they pass, its record after its members.
  std::unique_ptr<StreamedBytes> streamBytes;
  std::unique_ptr<BlockSource> stream;
  std::unique_ptr<BlockSource> replay;
  bool streamRecordDue = false;
  std::vector<Strings> strings;

  ~Scan() {
    if (fromPaths && fd >= 0) close(fd);
  }
};

namespace {

// The bytes a stream gave before it was known to be an archive, then the rest of it.
struct Replay : BlockSource {
  explicit Replay(BlockSource& rest) : rest(rest) {}
  long long Next(const unsigned char** data) override {
    if (!given) {
      given = true;
      *data = start.data();
      return static_cast<long long>(start.size());
    }
    return rest.Next(data);
  }
  std::string Error() const override { return rest.Error(); }
  BlockSource& rest;
  std::vector<unsigned char> start;
  bool given = false;
};

// A reader's bytes in order from its start, in blocks.
class ReaderSource : public BlockSource {
 public:
  explicit ReaderSource(const formatprobe_reader& reader) : reader_(reader) {}
  long long Next(const unsigned char** data) override {
    const long long left = reader_.size - offset_;
    if (left <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<long long>(left, sizeof block_));
    const long long got = reader_.read_at(reader_.context, offset_, block_, want);
    if (got <= 0 || static_cast<unsigned long long>(got) > want) return -1;
    offset_ += got;
    *data = block_;
    return got;
  }
  std::string Error() const override { return "the reader's callback failed"; }

 private:
  const formatprobe_reader& reader_;
  long long offset_ = 0;
  unsigned char block_[1 << 16];
};

// What the engine of loose files takes from the scan's options.
EngineSettings SettingsOf(const Scan& scan) {
  EngineSettings settings;
  settings.jobs = std::max(1u, scan.options.jobs);
  settings.noDereference = (scan.options.flags & FORMATPROBE_SCAN_NO_DEREFERENCE) != 0;
  settings.archives = scan.archives;
  settings.listOnly = scan.listOnly;
  settings.hashes = scan.options.hashes;
  settings.cancelled = &scan.cancelled;
  settings.noRecursion = (scan.options.flags & FORMATPROBE_SCAN_NO_RECURSION) != 0;
  settings.followLinks = (scan.options.flags & FORMATPROBE_SCAN_FOLLOW_LINKS) != 0;
  settings.feed = scan.feed;
  settings.feedContext = scan.feedContext;
  // The remote reader's settings asked for; the reader's own defaults for the rest.
  formatprobe::remote::Options& remote = settings.remote;
  const formatprobe_scan_options& asked = scan.options;
  if (asked.connect_timeout_ms > 0) remote.connect_timeout_ms = asked.connect_timeout_ms;
  if (asked.timeout_ms > 0) remote.timeout_ms = asked.timeout_ms;
  if (asked.retries >= 0) remote.retries = asked.retries;
  if ((asked.flags & FORMATPROBE_SCAN_INSECURE_TLS) != 0) remote.verify_tls = false;
  remote.ca_file = scan.caFile;
  remote.s3_endpoint = scan.s3Endpoint;
  remote.s3_region = scan.s3Region;
  if ((asked.flags & FORMATPROBE_SCAN_S3_PATH_STYLE) != 0) {
    remote.s3_addressing = formatprobe::remote::S3Addressing::path;
  }
  return settings;
}

// A FIFO or character device named as a path: the scan's one source until it is read through,
// as a descriptor's is (formatprobe_scan_open_fd). It is opened without waiting for a writer;
// its reads then wait a while for a first writer, and for bytes.
void StartStream(Scan& scan, const std::string& path) {
  scan.single = true;
  scan.singleDone = false;
  scan.fromPaths = true;
  scan.name = path;
  scan.hasName = true;
  scan.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  scan.openError = scan.fd < 0 ? errno : 0;
}

// The stream named among the paths is read through: the scan goes on with the paths after it.
void EndStream(Scan& scan) {
  if (scan.fd >= 0) close(scan.fd);
  scan.fd = -1;
  scan.single = false;
  scan.fromPaths = false;
  scan.stream.reset();
  scan.replay.reset();
  scan.streamBytes.reset();
  scan.streamRecordDue = false;
}

// The extension of the name a probe took, inside that name's own storage; NULL when it has none.
const char* ExtensionOf(const Basis& basis, const std::string& probed) {
  return basis.hasExtension ? probed.c_str() + (probed.size() - basis.extension.size()) : nullptr;
}

// The record's fields that follow from a probe's result, and the basis of the name it took.
void FillAnswer(formatprobe_scan_record& record, const formatprobe_result& result,
                Strings& strings) {
  record.status =
      result.status == FORMATPROBE_INVALID_ARGUMENT ? FORMATPROBE_UNREADABLE : result.status;
  record.format = result.status == FORMATPROBE_NAMED ? result.name : nullptr;
  record.mime_type = result.status == FORMATPROBE_NAMED ? result.mime_type : nullptr;
  record.row = result.status == FORMATPROBE_NAMED ? result.row : -1;
  record.size = result.size;
  record.error_number = result.error;
  const Basis basis = BasisOf(strings.probed, result);
  record.pass = basis.pass;
  record.extension = ExtensionOf(basis, strings.probed);
  record.extension_mismatch = basis.extensionMismatch;
}

void SetError(formatprobe_scan_record& record, Strings& strings, std::string reason) {
  record.status = FORMATPROBE_UNREADABLE;
  record.format = nullptr;
  record.mime_type = nullptr;
  record.row = -1;
  record.pass = nullptr;
  record.extension_mismatch = false;
  // Bytes that were not all read, or an archive that failed after them: no digest at all.
  for (const char*& digest : record.hashes) digest = nullptr;
  strings.error = std::move(reason);
  record.error = strings.error.c_str();
}

void Clear(formatprobe_scan_record& record) {
  record = formatprobe_scan_record{};
  record.row = -1;
  record.size = -1;
  record.offset = -1;
  record.length = -1;
}

// The digests of a record whose bytes were read whole; none for an unreadable one.
void SetHashes(formatprobe_scan_record& record, Strings& strings, const HashTexts& hashes) {
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    strings.hashes[i] = hashes[i];
    record.hashes[i] = record.status == FORMATPROBE_UNREADABLE || hashes[i].empty()
                           ? nullptr
                           : strings.hashes[i].c_str();
  }
}

// The record of a file the archive reader opened, or not.
void FillLoose(Scan& scan, const Loose& loose, formatprobe_scan_record& record, Strings& strings) {
  Clear(record);
  strings.path = loose.path;
  strings.probed = loose.path;
  record.path = strings.path.c_str();
  switch (loose.kind) {
    case Loose::kProbe:
      FillAnswer(record, loose.result, strings);
      if (record.status == FORMATPROBE_UNREADABLE) {
        struct stat status;
        if (loose.result.error == ENXIO && stat(loose.path.c_str(), &status) == 0 &&
            S_ISSOCK(status.st_mode)) {
          SetError(record, strings, NotRegular("socket"));
          record.reason = FORMATPROBE_SCAN_REASON_NOT_REGULAR;
        } else if (loose.Extras().hashFault != nullptr) {
          SetError(record, strings, loose.Extras().hashFault);
        } else {
          SetError(record, strings, DescribeError(loose.result.error));
        }
      }
      SetHashes(record, strings, loose.Extras().hashes);
      return;
    case Loose::kDirectoryLink:
      SetError(record, strings, "symbolic link to a directory, not followed");
      record.reason = FORMATPROBE_SCAN_REASON_DIRECTORY_LINK;
      return;
    case Loose::kLinkNotFollowed:
      SetError(record, strings, "symbolic link, not followed");
      record.reason = FORMATPROBE_SCAN_REASON_LINK_NOT_FOLLOWED;
      return;
    case Loose::kNotRegular:
      SetError(record, strings, NotRegular(loose.what));
      record.reason = FORMATPROBE_SCAN_REASON_NOT_REGULAR;
      return;
    case Loose::kUnreadableFolder:
      SetError(record, strings, "cannot list the directory: " + DescribeError(loose.error));
      record.error_number = loose.error;
      record.reason = FORMATPROBE_SCAN_REASON_FOLDER_NOT_LISTED;
      return;
    case Loose::kDirectory:
      SetError(record, strings, "directory, not walked");
      record.error_number = EISDIR;
      record.reason = FORMATPROBE_SCAN_REASON_DIRECTORY;
      return;
    case Loose::kWalkedAlready:
      SetError(record, strings, "directory walked already, not walked again");
      record.reason = FORMATPROBE_SCAN_REASON_WALKED_ALREADY;
      return;
    case Loose::kStream:
      return;  // read by the scan as its source in turn, never filled as a loose file
    case Loose::kRemote:
      strings.probed = loose.Extras().probedName;
      FillAnswer(record, loose.result, strings);
      record.http_status = loose.Extras().httpStatus;
      if (record.status == FORMATPROBE_UNREADABLE) SetError(record, strings, loose.Extras().reason);
      if (!loose.Extras().note.empty()) {
        strings.note = loose.Extras().note;
        record.note = strings.note.c_str();
      }
      return;
  }
  (void)scan;
}

// Whether the media type of a declared Content-Type ("text/html; charset=utf-8") is neither
// `mime` (the answer's MIME type; NULL is no answer to compare with) nor one of its aliases.
bool DeclaredMismatch(const std::string& declared, const char* mime) {
  return mime != nullptr && !DeclaresMimeType(declared, mime);
}

// A member's text that the record shows: kept in `kept` until the next record, `field` pointing
// at it; NULL when the text is empty.
void KeepText(const std::string& text, std::string& kept, const char*& field) {
  if (text.empty()) return;
  kept = text;
  field = kept.c_str();
}

void FillMember(const std::string& path, const ArchiveMember& member,
                formatprobe_scan_record& record, Strings& strings, Captures& captures) {
  Clear(record);
  strings.path = path;
  strings.member = member.name;
  strings.probed = member.probedName;
  record.path = strings.path.c_str();
  record.member = strings.member.c_str();
  record.member_length = strings.member.size();
  record.depth = member.depth;
  strings.memberEnds.clear();
  if (member.prefixEnds != nullptr) {
    strings.memberEnds.assign(member.prefixEnds->begin(), member.prefixEnds->end());
  }
  strings.memberEnds.push_back(strings.member.size());
  record.member_ends = strings.memberEnds.data();
  if (member.revisit) {
    // The capture's answer where it was read; its URI and date as the record names them, or
    // else as the capture found by its record id has them.
    Captures::Capture captured;
    const bool found = captures.Find(member, captured);
    FillAnswer(record, found ? captured.result : member.result, strings);
    record.revisit = true;
    strings.refersToUri = member.refersToUri;
    strings.refersToDate = member.refersToDate;
    if (found && strings.refersToUri.empty()) strings.refersToUri = captured.uri;
    if (found && strings.refersToDate.empty()) strings.refersToDate = captured.date;
    if (!strings.refersToUri.empty()) record.refers_to_uri = strings.refersToUri.c_str();
    if (!strings.refersToDate.empty()) record.refers_to_date = strings.refersToDate.c_str();
  } else if (member.error.empty()) {
    captures.Remember(member);
    FillAnswer(record, member.result, strings);
    record.nested_archive = member.nestedArchive;
  } else {
    SetError(record, strings, member.error);
    // A member that cannot be read keeps the extension of its name, as a loose file does.
    formatprobe_result unread{};
    unread.status = FORMATPROBE_UNREADABLE;
    record.extension = ExtensionOf(BasisOf(strings.probed, unread), strings.probed);
  }
  record.size = member.size;
  KeepText(member.container, strings.container, record.container);
  record.http_status = member.httpStatus;
  if (!member.declaredType.empty()) {
    strings.declaredType = member.declaredType;
    record.declared_type = strings.declaredType.c_str();
    record.declared_mismatch = DeclaredMismatch(member.declaredType, record.mime_type);
  }
  KeepText(member.recordId, strings.warcRecordId, record.warc_record_id);
  KeepText(member.warcDate, strings.warcDate, record.warc_date);
  record.offset = member.offset;
  record.length = member.storedLength;
  KeepText(member.warcType, strings.warcType, record.warc_type);
  KeepText(member.recordContentType, strings.recordContentType, record.record_content_type);
  KeepText(member.payloadDigest, strings.payloadDigest, record.payload_digest);
  KeepText(member.payloadDigestComputed, strings.payloadDigestComputed,
           record.payload_digest_computed);
  record.payload_digest_mismatch = member.payloadDigestMismatch;
  record.truncated = member.truncated;
  KeepText(member.note, strings.note, record.note);
  SetHashes(record, strings, member.hashes);
}

// With archives opened: opens the file of a record just filled as an archive. A file that
// opens as an archive and fails at once gets the reason on its own record.
// An archive read ahead (`ahead`) is opened as it was read: its buffered members come first.
void OpenArchive(Scan& scan, const std::string& path, formatprobe_scan_record& record,
                 Strings& strings, std::unique_ptr<ArchiveReader> reader,
                 std::unique_ptr<ReadAheadArchive> ahead = nullptr) {
  if (!scan.archives) return;
  if (record.status != FORMATPROBE_NAMED && record.status != FORMATPROBE_UNKNOWN) return;
  if (ahead && !ahead->reader) std::rethrow_exception(ahead->fault);
  if (ahead) reader = std::move(ahead->reader);
  if (!reader) reader = ArchiveReader::OpenPath(path, scan.limits);
  const ArchiveScan& opened = ahead ? ahead->opened : reader->Scan();
  if (opened.kind != ArchiveScan::kArchive) return;
  if (!opened.error.empty()) {
    SetError(record, strings, ArchiveError(opened));
    return;
  }
  strings.container = ContainerName(opened);
  record.container = strings.container.c_str();
  scan.archive = std::move(reader);
  scan.ahead = std::move(ahead);
  scan.archivePath = path;
}

// Whether a loose file is opened as an archive once its record is filled: the engine saw it
// begin as a kind of the archive table, or did not look (its digests were computed instead).
// Such a file may be read ahead.
bool ReadsAhead(const Loose& loose) {
  return loose.kind == Loose::kProbe && (!loose.archiveSeen || loose.mayBeArchive);
}

// With archives opened and more than one job: queues the archives of a batch just taken to be
// read ahead, in the order they are handed out.
void QueueReadAhead(Scan& scan, const std::vector<Loose>& batch) {
  if (!scan.archives || scan.listOnly || scan.options.jobs <= 1 || scan.readAheadRefused) return;
  for (const Loose& loose : batch) {
    if (!ReadsAhead(loose)) continue;
    if (!scan.readAhead) {
      try {
        scan.readAhead = std::make_unique<ArchiveReadAhead>(scan.options.jobs, scan.limits);
      } catch (const std::system_error&) {
        scan.readAheadRefused = true;
        return;
      }
    }
    scan.readAhead->Add(loose.path);
  }
}

// The bytes of an object at a URL, as the archive readers take a stream's.
class RemoteSource : public BlockSource {
 public:
  explicit RemoteSource(std::unique_ptr<formatprobe::remote::ObjectStream> stream)
      : stream_(std::move(stream)) {}
  long long Next(const unsigned char** data) override { return stream_->Next(data); }
  std::string Error() const override { return stream_->Error(); }
  int ErrorNumber() const override { return stream_->ErrorNumber(); }

 private:
  std::unique_ptr<formatprobe::remote::ObjectStream> stream_;
};

// With archives opened: reads an object at a URL whose first bytes are an archive's through
// the same readers as a file or a stream: the kinds read out of order (zip by its central
// directory, 7z, ISO 9660) by ranges, as a file on disk is read; the others as a stream, their
// first bytes reused and the rest fetched once.
void OpenRemoteArchive(Scan& scan, const Loose& loose, formatprobe_scan_record& record,
                       Strings& strings) {
  if (ReadByRanges(*loose.Extras().archive)) {
    std::unique_ptr<RandomAccess> ranges =
        OpenRemoteRanges(*loose.Extras().archive, RemoteOptionsOf(SettingsOf(scan)));
    if (!ranges) return;
    OpenArchive(
        scan, loose.path, record, strings,
        ArchiveReader::OpenRandomAccess(std::move(ranges), scan.limits, loose.Extras().probedName));
    return;
  }
  std::unique_ptr<formatprobe::remote::ObjectStream> stream = formatprobe::remote::OpenObjectStream(
      *loose.Extras().archive, RemoteOptionsOf(SettingsOf(scan)));
  if (!stream) return;
  scan.remoteSource = std::make_unique<RemoteSource>(std::move(stream));
  OpenArchive(
      scan, loose.path, record, strings,
      ArchiveReader::OpenStream(*scan.remoteSource, scan.limits, loose.Extras().probedName));
  if (!scan.archive) scan.remoteSource.reset();
}

// The next record from the archive being read, or from its end; false once it is done.
// The error number of the failed read of an object at a URL that the archive being read is
// (ESTALE: it changed since its first bytes were read), or 0.
int RemoteErrorNumber(const Scan& scan) {
  if (scan.remoteSource) return scan.remoteSource->ErrorNumber();
  return scan.archive ? scan.archive->InputErrorNumber() : 0;
}

bool NextFromArchive(Scan& scan, formatprobe_scan_record& record, Strings& strings) {
  bool more = true;
  if (scan.ahead) {
    // Cancelled: the members buffered are dropped, and the reader says so if it was not done.
    if (scan.cancelled.load(std::memory_order_relaxed)) scan.ahead->members.clear();
    if (!scan.ahead->members.empty()) {
      FillMember(scan.archivePath, scan.ahead->members.front().member, record, strings,
                 Captures::OfProcess());
      scan.ahead->members.pop_front();
      return true;
    }
    // The buffer is spent: the reader goes on where its thread stopped, unless it was done
    // or failed there.
    const std::unique_ptr<ReadAheadArchive> spent = std::move(scan.ahead);
    if (spent->fault) std::rethrow_exception(spent->fault);
    more = !spent->ended;
  }
  if (more && scan.archive->Next(scan.member)) {
    FillMember(scan.archivePath, scan.member, record, strings, Captures::OfProcess());
    if (scan.single && !scan.hasName) record.path = nullptr;
    // A member cut short by the object's read failing says why in a number too.
    if (record.status == FORMATPROBE_UNREADABLE && record.error_number == 0)
      record.error_number = RemoteErrorNumber(scan);
    return true;
  }
  const ArchiveScan done = scan.archive->Scan();
  const int remoteError = RemoteErrorNumber(scan);
  scan.archive.reset();
  scan.remoteSource.reset();
  if (done.kind == ArchiveScan::kArchive && !done.error.empty() && !done.stoppedInMember &&
      !scan.streamRecordDue) {
    Clear(record);
    strings.path = scan.archivePath;
    record.path = scan.hasName || !scan.single ? strings.path.c_str() : nullptr;
    SetError(record, strings, ArchiveError(done));
    record.error_number = remoteError;
    return true;
  }
  if (scan.streamRecordDue) {
    // A stream read as an archive: its own record, now that all its bytes went by.
    scan.streamRecordDue = false;
    Clear(record);
    strings.path = scan.name;
    strings.probed = scan.name;
    record.path = scan.hasName ? strings.path.c_str() : nullptr;
    DescriptorSource& source = static_cast<DescriptorSource&>(*scan.stream);
    if (!ReadToEnd(source)) {
      FillAnswer(record, UnreadableResult(source.ErrorNumber()), strings);
      SetError(record, strings, source.Error());
    } else {
      formatprobe_result result;
      scan.streamBytes->Probe(scan.hasName ? scan.name.c_str() : nullptr, &result);
      FillAnswer(record, result, strings);
      HashTexts hashes;
      scan.streamBytes->TakeDigests(hashes);
      SetHashes(record, strings, hashes);
      if (done.kind == ArchiveScan::kArchive && !done.error.empty() && !done.stoppedInMember) {
        SetError(record, strings, ArchiveError(done));
      }
      if (done.kind == ArchiveScan::kArchive) {
        strings.container = ContainerName(done);
        record.container = strings.container.c_str();
      }
    }
    return true;
  }
  return false;
}

// The one record of a descriptor or reader source, and its archive.
bool NextSingle(Scan& scan, formatprobe_scan_record& record, Strings& strings) {
  if (scan.singleDone) return false;
  scan.singleDone = true;
  Clear(record);
  strings.path = scan.name;
  strings.probed = scan.name;
  record.path = scan.hasName ? strings.path.c_str() : nullptr;
  const char* name = scan.hasName ? scan.name.c_str() : nullptr;
  formatprobe_result result;
  if (scan.fromPaths && scan.fd < 0) {
    FillAnswer(record, UnreadableResult(scan.openError), strings);
    SetError(record, strings, DescribeError(scan.openError));
    return true;
  }
  if (scan.reader != nullptr) {
    if (scan.options.hashes != 0) {
      // The reader's bytes whole, in order, for the digests; the probe takes the same bytes.
      StreamedBytes kept;
      kept.EnableDigests(scan.options.hashes);
      kept.Reset();
      ReaderSource source(*scan.reader);
      const unsigned char* data = nullptr;
      long long got;
      while ((got = source.Next(&data)) > 0) kept.Append(data, static_cast<std::size_t>(got));
      if (got < 0) {
        FillAnswer(record, UnreadableResult(EIO), strings);
        SetError(record, strings, source.Error() + ": no digest");
        return true;
      }
      HashTexts hashes;
      kept.TakeDigests(hashes);
      formatprobe_identify_reader(scan.reader, name, &result);
      FillAnswer(record, result, strings);
      SetHashes(record, strings, hashes);
    } else {
      formatprobe_identify_reader(scan.reader, name, &result);
      FillAnswer(record, result, strings);
    }
    if (record.status == FORMATPROBE_UNREADABLE) {
      SetError(record, strings, DescribeError(result.error));
    } else if (scan.archives) {
      // The reader's bytes from the start, in order, for the archive reader.
      scan.stream = std::make_unique<ReaderSource>(*scan.reader);
      OpenArchive(scan, scan.name, record, strings,
                  ArchiveReader::OpenStream(*scan.stream, scan.limits,
                                            scan.hasName ? scan.name : std::string()));
      if (!scan.archive) scan.stream.reset();
    }
    return true;
  }
  struct stat status;
  const bool file = fstat(scan.fd, &status) == 0 && S_ISREG(status.st_mode);
  if (file && scan.options.hashes != 0) {
    HashTexts hashes;
    const char* fault =
        ProbeAndHashFd(scan.fd, status.st_size, name, scan.options.hashes, result, hashes);
    FillAnswer(record, result, strings);
    if (record.status == FORMATPROBE_UNREADABLE) {
      SetError(record, strings, fault != nullptr ? fault : DescribeError(result.error));
      return true;
    }
    SetHashes(record, strings, hashes);
    OpenArchive(scan, scan.name, record, strings, ArchiveReader::OpenFd(scan.fd, scan.limits));
    return true;
  }
  if (!file && scan.options.hashes != 0 && !scan.archives) {
    // A stream read to its end once: its digests and the probe from the same reads.
    StreamedBytes kept;
    kept.EnableDigests(scan.options.hashes);
    kept.Reset();
    DescriptorSource source(scan.fd, kept);
    if (!ReadToEnd(source)) {
      FillAnswer(record, UnreadableResult(source.ErrorNumber()), strings);
      SetError(record, strings, source.Error());
      return true;
    }
    kept.Probe(name, &result);
    FillAnswer(record, result, strings);
    HashTexts hashes;
    kept.TakeDigests(hashes);
    SetHashes(record, strings, hashes);
    return true;
  }
  if (file || !scan.archives) {
    ProbeDescriptor(scan.fd, name, result);
    FillAnswer(record, result, strings);
    if (record.status == FORMATPROBE_UNREADABLE) {
      SetError(record, strings, DescribeError(result.error));
    } else if (file) {
      OpenArchive(scan, scan.name, record, strings, ArchiveReader::OpenFd(scan.fd, scan.limits));
    }
    return true;
  }
  // A stream, with archives opened: its first bytes say whether it is one. An archive is read
  // as it streams by, and the stream's record comes after its members.
  scan.streamBytes = std::make_unique<StreamedBytes>();
  scan.streamBytes->EnableDigests(scan.options.hashes);
  auto source = std::make_unique<DescriptorSource>(scan.fd, *scan.streamBytes);
  auto replay = std::make_unique<Replay>(*source);
  const unsigned char* data = nullptr;
  long long got = 0;
  while (replay->start.size() < kKindHeadBytes && (got = source->Next(&data)) > 0) {
    replay->start.insert(replay->start.end(), data, data + got);
  }
  if (got < 0) {
    SetError(record, strings, source->Error());
    record.error_number = source->ErrorNumber();
    return true;
  }
  if (!LooksLikeArchive(replay->start.data(), replay->start.size())) {
    if (!ReadToEnd(*source)) {
      SetError(record, strings, source->Error());
      record.error_number = source->ErrorNumber();
      return true;
    }
    scan.streamBytes->Probe(name, &result);
    FillAnswer(record, result, strings);
    HashTexts hashes;
    scan.streamBytes->TakeDigests(hashes);
    SetHashes(record, strings, hashes);
    return true;
  }
  scan.stream = std::move(source);
  scan.archive =
      ArchiveReader::OpenStream(*replay, scan.limits, scan.hasName ? scan.name : std::string());
  scan.replay = std::move(replay);
  scan.archivePath = scan.name;
  scan.streamRecordDue = true;
  return NextFromArchive(scan, record, strings);
}

}  // namespace

}  // namespace fpscan

// The C interface.
using namespace fpscan;

struct formatprobe_scan {
  Scan scan;
};

namespace {

// The options of a caller built before formatprobe_scan_options had its size, and the size of
// that caller's records: the layouts of that header, which never change.
struct LegacyOptions {
  unsigned flags;
  int depth;
  long long archive_byte_limit;
  unsigned jobs;
  long long max_inflation_ratio;
  unsigned hashes;
};
constexpr std::size_t kLegacyRecordSize = offsetof(formatprobe_scan_record, offset);
static_assert(kLegacyRecordSize % alignof(formatprobe_scan_record) == 0,
              "the older record ends where offset begins");
// A size under this is the flags of a legacy caller (whose flags were all below it).
constexpr unsigned kSmallestSize = 16;

void SetDefaults(formatprobe_scan_options& options) {
  options = formatprobe_scan_options{};
  options.size = sizeof options;
  options.record_size = sizeof(formatprobe_scan_record);
  options.depth = FORMATPROBE_SCAN_DEFAULT_DEPTH;
  options.jobs = 1;
  options.max_inflation_ratio = FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO;
  const formatprobe::remote::Options remote;
  options.connect_timeout_ms = remote.connect_timeout_ms;
  options.timeout_ms = remote.timeout_ms;
  options.retries = remote.retries;
}

// The caller's options over the defaults: the bytes its size gives and no more, or a legacy
// caller's fields. The strings they point to are copied into the scan.
void TakeOptions(Scan& scan, const formatprobe_scan_options* given) {
  formatprobe_scan_options& options = scan.options;
  SetDefaults(options);
  if (given == nullptr) return;
  if (given->size < kSmallestSize) {
    LegacyOptions legacy;
    std::memcpy(&legacy, given, sizeof legacy);
    options.flags = legacy.flags;
    options.depth = legacy.depth;
    options.archive_byte_limit = legacy.archive_byte_limit;
    options.jobs = legacy.jobs;
    options.max_inflation_ratio = legacy.max_inflation_ratio;
    options.hashes = legacy.hashes;
    options.record_size = kLegacyRecordSize;
  } else {
    std::memcpy(&options, given, std::min<std::size_t>(given->size, sizeof options));
    // A record size that does not say which (or was not set) writes the older record alone.
    if (given->size < offsetof(formatprobe_scan_options, record_size) + sizeof(unsigned) ||
        options.record_size < kLegacyRecordSize) {
      options.record_size = kLegacyRecordSize;
    }
  }
  options.size = sizeof options;
  scan.recordSize = std::min<std::size_t>(options.record_size, sizeof(formatprobe_scan_record));
  if (options.ca_file != nullptr) scan.caFile = options.ca_file;
  if (options.s3_endpoint != nullptr) scan.s3Endpoint = options.s3_endpoint;
  if (options.s3_region != nullptr) scan.s3Region = options.s3_region;
  options.ca_file = scan.caFile.c_str();
  options.s3_endpoint = scan.s3Endpoint.c_str();
  options.s3_region = scan.s3Region.c_str();
}

formatprobe_scan* NewScan(const formatprobe_scan_options* options) {
  formatprobe_scan* handle = new (std::nothrow) formatprobe_scan;
  if (handle == nullptr) return nullptr;
  Scan& scan = handle->scan;
  try {
    TakeOptions(scan, options);
  } catch (const std::bad_alloc&) {
    delete handle;
    return nullptr;
  }
  scan.archives = (scan.options.flags & FORMATPROBE_SCAN_ARCHIVES) != 0;
  scan.limits.depth = scan.options.depth > 0 ? scan.options.depth : FORMATPROBE_SCAN_DEFAULT_DEPTH;
  scan.limits.maxBytes = std::max(0LL, scan.options.archive_byte_limit);
  scan.limits.inflationRatio = std::max(0LL, scan.options.max_inflation_ratio);
  scan.limits.cancelled = &scan.cancelled;
  scan.limits.hashes = scan.options.hashes & ((1u << FORMATPROBE_SCAN_HASH_COUNT) - 1);
  scan.options.hashes = scan.limits.hashes;
  scan.limits.payloadDigests = (scan.options.flags & FORMATPROBE_SCAN_PAYLOAD_DIGESTS) != 0;
  return handle;
}

}  // namespace

extern "C" {

FORMATPROBE_SCAN_API void formatprobe_scan_cancel(formatprobe_scan* handle) {
  if (handle != nullptr) handle->scan.cancelled.store(true, std::memory_order_relaxed);
}

FORMATPROBE_SCAN_API void formatprobe_scan_options_init_sized(formatprobe_scan_options* options,
                                                              size_t size, size_t record_size) {
  if (options == nullptr || size < sizeof(unsigned)) return;
  formatprobe_scan_options defaults;
  SetDefaults(defaults);
  defaults.size = static_cast<unsigned>(std::min(size, sizeof defaults));
  defaults.record_size =
      static_cast<unsigned>(std::min(record_size, sizeof(formatprobe_scan_record)));
  // A caller's structure larger than this header's: the fields past it are this library's
  // to leave alone, and zero is the default each of them takes.
  std::memset(options, 0, size);
  std::memcpy(options, &defaults, std::min(size, sizeof defaults));
}

// The symbol of programs built before the structure had its size: the older layout.
#undef formatprobe_scan_options_init
FORMATPROBE_SCAN_API void formatprobe_scan_options_init(formatprobe_scan_options* options) {
  if (options == nullptr) return;
  formatprobe_scan_options defaults;
  SetDefaults(defaults);
  const LegacyOptions legacy{defaults.flags,
                             defaults.depth,
                             defaults.archive_byte_limit,
                             defaults.jobs,
                             defaults.max_inflation_ratio,
                             defaults.hashes};
  std::memcpy(options, &legacy, sizeof legacy);
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_feed(
    formatprobe_scan_feed feed, void* context, const formatprobe_scan_options* options) {
  if (feed == nullptr) return nullptr;
  formatprobe_scan* handle = NewScan(options);
  if (handle == nullptr) return nullptr;
  handle->scan.feed = feed;
  handle->scan.feedContext = context;
  return handle;
}

FORMATPROBE_SCAN_API const char* formatprobe_scan_reason_name(int reason) {
  static const char* const kNames[FORMATPROBE_SCAN_REASON_COUNT] = {
      "",          "link_not_followed", "directory_link", "not_regular",
      "directory", "folder_not_listed", "walked_already"};
  return reason >= 0 && reason < FORMATPROBE_SCAN_REASON_COUNT ? kNames[reason] : nullptr;
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_paths(
    const char* const* paths, size_t count, const formatprobe_scan_options* options) {
  if (paths == nullptr && count > 0) return nullptr;
  try {
    formatprobe_scan* handle = NewScan(options);
    if (handle == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (paths[i] != nullptr) handle->scan.paths.emplace_back(paths[i]);
    }
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_path(
    const char* path, const formatprobe_scan_options* options) {
  if (path == nullptr) return nullptr;
  return formatprobe_scan_open_paths(&path, 1, options);
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_listing(
    const char* prefix, const formatprobe_scan_options* options) {
  if (prefix == nullptr) return nullptr;
  formatprobe_scan* handle = formatprobe_scan_open_paths(&prefix, 1, options);
  if (handle == nullptr) return nullptr;
  Scan& scan = handle->scan;
  scan.listOnly = true;
  // Nothing is read, so nothing is opened: a listing's records are never archives.
  scan.archives = false;
  scan.options.flags &= ~FORMATPROBE_SCAN_ARCHIVES;
  scan.options.hashes = scan.limits.hashes = 0;
  return handle;
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_fd(
    int fd, const char* name, const formatprobe_scan_options* options) {
  if (fd < 0) return nullptr;
  try {
    formatprobe_scan* handle = NewScan(options);
    if (handle == nullptr) return nullptr;
    handle->scan.single = true;
    handle->scan.fd = fd;
    handle->scan.hasName = name != nullptr;
    if (name != nullptr) handle->scan.name = name;
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_reader(
    const formatprobe_reader* reader, const char* name, const formatprobe_scan_options* options) {
  if (reader == nullptr) return nullptr;
  try {
    formatprobe_scan* handle = NewScan(options);
    if (handle == nullptr) return nullptr;
    handle->scan.single = true;
    handle->scan.reader = reader;
    handle->scan.hasName = name != nullptr;
    if (name != nullptr) handle->scan.name = name;
    return handle;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"

namespace {

// Up to `capacity` next records, of this header's size.
std::size_t NextRecords(Scan& scan, formatprobe_scan_record* records, std::size_t capacity) {
  std::size_t count = 0;
  try {
    if (scan.strings.size() < capacity) scan.strings.resize(capacity);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  while (count < capacity) {
    // Cancelled: an archive in hand ends with its record saying so, then nothing more.
    if (!scan.archive && scan.cancelled.load(std::memory_order_relaxed)) break;
    formatprobe_scan_record& record = records[count];
    fpscan::Strings& strings = scan.strings[count];
    try {
      if (scan.archive) {
        if (NextFromArchive(scan, record, strings)) ++count;
        continue;
      }
      if (scan.single) {
        if (NextSingle(scan, record, strings)) {
          ++count;
        } else if (scan.fromPaths) {
          EndStream(scan);
        } else {
          break;
        }
        continue;
      }
      if (scan.batch == nullptr || scan.batchNext == scan.batch->size()) {
        // The feed had nothing at hand after that batch: what this call holds is handed out.
        if (scan.batch != nullptr && count > 0 && scan.engine->FlushAfter()) break;
        if (!scan.engine) {
          scan.engine =
              std::make_unique<fpscan::LooseEngine>(std::move(scan.paths), SettingsOf(scan));
          scan.paths.clear();
        }
        scan.batch = scan.engine->Next();
        scan.batchNext = 0;
        if (scan.batch == nullptr) {
          if (scan.engine->OutOfMemory()) throw std::bad_alloc();
          break;
        }
        QueueReadAhead(scan, *scan.batch);
        continue;
      }
      const fpscan::Loose& loose = (*scan.batch)[scan.batchNext++];
      if (loose.kind == fpscan::Loose::kStream) {
        // A FIFO or device named as a path is read as a stream, once, in its turn.
        StartStream(scan, loose.path);
        continue;
      }
      FillLoose(scan, loose, record, strings);
      // A loose file the engine saw begin as none of the archive kinds is not opened again.
      if (ReadsAhead(loose)) {
        OpenArchive(scan, loose.path, record, strings, nullptr,
                    scan.readAhead ? scan.readAhead->Take() : nullptr);
      } else if (loose.Extras().archive) {
        OpenRemoteArchive(scan, loose, record, strings);
      }
      ++count;
    } catch (const std::bad_alloc&) {
      // Memory ran out: the archive being read ends here, with a record of its own saying so,
      // and the scan goes on with the next file. Anywhere else the scan ends, said the same way.
      const bool inArchive = scan.archive != nullptr;
      scan.archive.reset();
      scan.ahead.reset();
      scan.remoteSource.reset();
      scan.streamRecordDue = false;
      Clear(record);
      record.path =
          inArchive && (scan.hasName || !scan.single) ? scan.archivePath.c_str() : nullptr;
      record.status = FORMATPROBE_UNREADABLE;
      record.error = inArchive ? "out of memory: the archive was read no further"
                               : "out of memory: the scan ends here";
      record.error_number = ENOMEM;
      ++count;
      if (!inArchive) {
        scan.engine.reset();
        scan.paths.clear();
        scan.batch = nullptr;
        scan.batchNext = 0;
        scan.singleDone = true;
        break;
      }
    }
  }
  return count;
}

}  // namespace

extern "C" {

FORMATPROBE_SCAN_API size_t formatprobe_scan_next(formatprobe_scan* handle,
                                                  formatprobe_scan_record* records,
                                                  size_t capacity) {
  if (handle == nullptr || records == nullptr) return 0;
  Scan& scan = handle->scan;
  if (scan.recordSize == sizeof(formatprobe_scan_record)) {
    return NextRecords(scan, records, capacity);
  }
  // A caller built with a smaller record: each record written here, then the part that fits
  // its record, at its records' spacing.
  const std::size_t step = std::min<std::size_t>(capacity, 256);
  try {
    if (scan.written.size() < step) scan.written.resize(step);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const std::size_t count = NextRecords(scan, scan.written.data(), step);
  unsigned char* out = reinterpret_cast<unsigned char*>(records);
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out + i * scan.recordSize, &scan.written[i], scan.recordSize);
  }
  return count;
}

FORMATPROBE_SCAN_API void formatprobe_scan_close(formatprobe_scan* handle) { delete handle; }

FORMATPROBE_SCAN_API void formatprobe_scan_basis(const char* name, const formatprobe_result* result,
                                                 const char** pass, const char** extension,
                                                 bool* extension_mismatch) {
  formatprobe_result none{};
  none.status = FORMATPROBE_UNKNOWN;
  none.row = -1;
  const fpcommon::Basis basis =
      fpcommon::BasisOf(name != nullptr ? name : "", result != nullptr ? *result : none);
  if (pass != nullptr) *pass = basis.pass;
  if (extension != nullptr) {
    *extension = basis.hasExtension && name != nullptr
                     ? name + (std::char_traits<char>::length(name) - basis.extension.size())
                     : nullptr;
  }
  if (extension_mismatch != nullptr) *extension_mismatch = basis.extensionMismatch;
}

FORMATPROBE_SCAN_API const char* formatprobe_scan_hash_name(unsigned index) {
  return HashName(index);
}

struct formatprobe_scan_digests {
  explicit formatprobe_scan_digests(unsigned hashes) : digests(hashes) {}
  fpscan::Digests digests;
  fpscan::HashTexts texts;
};

FORMATPROBE_SCAN_API formatprobe_scan_digests* formatprobe_scan_digests_new(unsigned hashes) {
  hashes &= (1u << FORMATPROBE_SCAN_HASH_COUNT) - 1;
  if (hashes == 0) return nullptr;
  try {
    return new formatprobe_scan_digests(hashes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

FORMATPROBE_SCAN_API void formatprobe_scan_digests_update(formatprobe_scan_digests* digests,
                                                          const void* data, size_t count) {
  if (digests == nullptr || (data == nullptr && count > 0)) return;
  digests->digests.Update(data, count);
}

FORMATPROBE_SCAN_API bool formatprobe_scan_digests_finish(
    formatprobe_scan_digests* digests, const char* texts[FORMATPROBE_SCAN_HASH_COUNT]) {
  if (digests == nullptr || texts == nullptr) return false;
  bool done = false;
  try {
    done = digests->digests.Finish(digests->texts);
  } catch (const std::bad_alloc&) {
    done = false;
  }
  for (std::size_t i = 0; i < digests->texts.size(); ++i) {
    texts[i] = done && !digests->texts[i].empty() ? digests->texts[i].c_str() : nullptr;
  }
  digests->digests.Reset();
  return done;
}

FORMATPROBE_SCAN_API void formatprobe_scan_digests_free(formatprobe_scan_digests* digests) {
  delete digests;
}

FORMATPROBE_SCAN_API const char* const* formatprobe_scan_mime_aliases(const char* mime_type) {
  return fpscan::MimeAliases(mime_type);
}

FORMATPROBE_SCAN_API bool formatprobe_scan_archives_supported(const char** text) {
  if (text != nullptr) *text = fpscan::ArchiveSupportText().c_str();
  return fpscan::ArchivesSupported();
}

}  // extern "C"
