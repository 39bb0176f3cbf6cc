#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "archive_members.h"

#include <string>
#include <utility>

#include "archive_checks.h"
#include "archive_links.h"
#include "libarchive_functions.h"
#include "libarchive_reading.h"
#include "record_pipe.h"
#include "web_level.h"

namespace fpscan {

bool Finish(ArchiveLevel& level, ArchiveMember& member, bool markNested) {
  const int read = level.entry->Drain();
  member.size = level.bytes.Size();
  if (read != ARCHIVE_EOF) member.error = level.entry->Error();
  if (member.error.empty()) {
    level.bytes.Probe(member.probedName.c_str(), &member.result);
    level.bytes.TakeDigests(member.hashes);
    member.nestedArchive =
        markNested && LooksLikeArchive(level.bytes.Head(), level.bytes.HeadLength());
  }
  level.entry.reset();
  return read != ARCHIVE_FATAL;
}

bool FinishOpened(ArchiveLevel& level, ArchiveMember& member) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
  if (level.web.pipe) {
    RecordPipe& pipe = *level.web.pipe;
    if (pipe.FinishRecord() == RecordPipe::Step::kRecord) {
      member = std::move(pipe.Record());
    } else {
      member.error = "the record ended before its payload";
    }
    member.depth = level.depth;
    member.nestedArchive = false;
    // A record cut short ended the web archive: its reader says so at its next record.
    return true;
  }
#endif
  return Finish(level, member, false);
}

void StopInMember(ArchiveLevel& level, const ArchiveMember& member, const ArchiveBudget& budget) {
  level.stopped = true;
  if (budget.Over() && !budget.Cancelled()) {
    const long long listed = level.scan.members + 1;
    level.scan.error = "listing stopped after " + std::to_string(listed) +
                       (listed == 1 ? " member" : " members") +
                       ", the rest not read: " + budget.Reason();
    level.scan.stoppedInMember = false;
    return;
  }
  level.scan.error = member.error;
  level.scan.stoppedInMember = true;
}

Step Advance(ArchiveLevel& level, ArchiveMember& member, int maxDepth, ArchiveBudget& budget) {
  ArchiveScan& scan = level.scan;
  if (level.web.Open()) {
#ifdef FORMATPROBE_SCAN_HAVE_WEB
    // Records whose payloads may be opened as archives are read through a pipe, which hands
    // out a payload that begins as one before its record (a run without the archive library
    // opens none).
    if (level.depth < maxDepth && ArchivesSupported() &&
        OpenRecordPipe(level.web, level.bytes, scan)) {
      RecordPipe& pipe = *level.web.pipe;
      const RecordPipe::Step step = pipe.Advance();
      if (step == RecordPipe::Step::kEnd) return Step::kEnd;
      if (step == RecordPipe::Step::kArchive) {
        level.member = ArchiveMember();
        level.member.name = pipe.Name();
        level.member.probedName = PathOfUri(pipe.Name());
        level.member.depth = level.depth;
        level.memberKind = &pipe.Kind();
        return Step::kNested;
      }
      member = std::move(pipe.Record());
      member.depth = level.depth;
      return Step::kMember;
    }
#endif
    if (!NextWebRecord(level.web, level.bytes, member, scan)) return Step::kEnd;
    member.depth = level.depth;
    return Step::kMember;
  }
  if (!level.queued.empty()) {
    member = std::move(level.queued.front());
    level.queued.pop_front();
    return Step::kMember;
  }
  if (level.stopped) return Step::kEnd;
  if (budget.Over()) {
    scan.error = budget.Reason();
    return Step::kEnd;
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status;
    if (level.hasPending) {
      level.hasPending = false;
      status = level.pendingStatus;
      entry = level.pendingEntry;
    } else {
      status = Libarchive().archive_read_next_header(level.reader, &entry);
    }
    if (status == ARCHIVE_EOF) {
      if (!level.waiting.empty()) {
        QueueLinksWithoutData(level, level.depth);
        member = std::move(level.queued.front());
        level.queued.pop_front();
        return Step::kMember;
      }
      // The tar reader takes a block of zeros for the end of an archive, so any file that
      // begins with 512 zeros reads as an empty tar archive: it is none.
      if (scan.format == "tar" && scan.members == 0 && scan.error.empty()) {
        scan = ArchiveScan();
        return Step::kEnd;
      }
#ifdef FORMATPROBE_SCAN_HAVE_WEB
      if (level.gunzipped && scan.error.empty()) scan.error = level.gunzipped->ReadToEnd(budget);
#endif
      return Step::kEnd;
    }
    if (status == ARCHIVE_FATAL) {
      scan.error = ErrorOf(level.reader, level.file.get());
      // Skipping the encrypted member just handed out failed the same way: it says so already.
      scan.stoppedInMember =
          level.skippedEncrypted &&
          scan.error == "The file content is encrypted, but currently not supported";
      return Step::kEnd;
    }
    level.skippedEncrypted = false;
    if (scan.format == "archive") scan.format = FamilyOf(Libarchive().archive_format(level.reader));
    const char* linkTarget = Libarchive().archive_entry_hardlink(entry);
    const bool hasData =
        Libarchive().archive_entry_size_is_set(entry) && Libarchive().archive_entry_size(entry) > 0;
    const bool readable = status == ARCHIVE_OK || status == ARCHIVE_WARN;
    // An ar member made in deterministic mode has no file type: it is a file.
    const unsigned type = Libarchive().archive_entry_filetype(entry);
    if (readable && type == AE_IFLNK && linkTarget == nullptr) {
      // A symbolic link is said, not followed.
      member.name = NameOf(entry);
      member.probedName = member.name;
      member.depth = level.depth;
      member.ClearAnswer();
      const char* target = Libarchive().archive_entry_symlink(entry);
      member.error = "symbolic link" + (target != nullptr ? " to " + OnOneLine(target) : "") +
                     ", not followed";
      member.size = -1;
      return Step::kMember;
    }
    if (readable && type != AE_IFREG && type != 0 && linkTarget == nullptr) continue;
    member.name = level.single ? level.singleName : NameOf(entry);
    if (member.name.empty() && !level.single) member.name = StoredZipName(level);
    member.probedName = member.name;
    member.depth = level.depth;
    member.ClearAnswer();
    if (status == ARCHIVE_FAILED) {
      // This entry cannot be read; the next may.
      member.error = ErrorOf(level.reader, level.file.get());
      return Step::kMember;
    }
    const int family = Libarchive().archive_format(level.reader);
    if ((family & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP && hasData &&
        Libarchive().archive_entry_is_data_encrypted(entry) == 1) {
      // Reading an encrypted 7z member's data fails for the whole archive; not reading it
      // leaves the members after it to be read, as the archive library lists them.
      member.error = "The file content is encrypted, but currently not supported";
      level.skippedEncrypted = true;
      return Step::kMember;
    }
    const bool dataWithLastLink =
        family == ARCHIVE_FORMAT_CPIO_SVR4_NOCRC || family == ARCHIVE_FORMAT_CPIO_SVR4_CRC;
    if (!hasData && dataWithLastLink &&
        (linkTarget != nullptr || Libarchive().archive_entry_nlink(entry) > 1) &&
        level.waitingBytes + member.name.size() + 32 <= kRememberedLinkBytes) {
      // A cpio link stored without its data, which comes with a later name: held until then.
      level.waiting[linkTarget != nullptr ? linkTarget : member.name].push_back(member.name);
      level.waitingBytes += member.name.size() + 32;
      continue;
    }
    if (linkTarget != nullptr && !hasData) {
      // A hard link to a member read before: that member's answer, under its own name.
      const auto found = level.answers.find(linkTarget);
      if (found == level.answers.end()) {
        member.error = "hard link to " + OnOneLine(linkTarget) + ", not among the last " +
                       std::to_string(kRememberedLinks) + " members read";
        return Step::kMember;
      }
      member.result = found->second.result;
      member.size = found->second.size;
      member.error = found->second.error;
      return Step::kMember;
    }
    level.entry =
        std::make_unique<EntryStream>(level.reader, entry, level.bytes, budget, level.file.get());
    std::uint32_t sum = 0;
    if (family == ARCHIVE_FORMAT_CPIO_SVR4_CRC && StoredCpioSum(level, sum)) {
      level.entry->ExpectSum(sum);
    }
    if (level.single && level.singleFirst != nullptr) {
      level.entry->Hold(level.singleFirst, level.singleFirstLength);
      level.singleFirst = nullptr;
    }
    const bool deeper = level.depth < maxDepth;
    if (deeper) {
      std::size_t length = 0;
      const unsigned char* head = level.entry->Peek(kKindHeadBytes, length);
      level.memberKind = KindOf(head, length);
      if (level.memberKind != nullptr) {
        level.member = member;
        return Step::kNested;
      }
    }
    if (!Finish(level, member, !deeper)) StopInMember(level, member, budget);
    // Only tar's links point back to a member read before without data of their own.
    if ((family & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
      Remember(level, member.name, member);
    }
    const std::string key = linkTarget != nullptr ? linkTarget : member.name;
    if (!level.waiting.empty() && level.waiting.count(key) > 0) {
      QueueWithWaitingLinks(level, key, member);
      member = std::move(level.queued.front());
      level.queued.pop_front();
    }
    return Step::kMember;
  }
}

}  // namespace fpscan

#endif
