#include "scan_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "escape.h"
#include "formatprobe_scan.h"
#include "output.h"
#include "path_lists.h"

namespace cli {

namespace {

// An archive's line and its members held until the archive ends (so that a reason found at its
// end goes on its line, and --members-only knows whether it had any), up to this many members;
// past them they are written as they come.
constexpr std::size_t kHeldMembers = 4096;
constexpr std::size_t kRecords = 256;

// The records of a scan, turned into the items the report writes, in order.
class Writer {
 public:
  Writer(const Options& options, Report& report, std::mutex& reportMutex, PathFeed& feed)
      : options_(options), report_(report), reportMutex_(reportMutex), feed_(feed) {}

  // Takes the records of one call of formatprobe_scan_next; `unnamed` is the path of a record
  // that has none (the standard input's).
  void Take(const formatprobe_scan_record* records, std::size_t count, const char* unnamed) {
    for (std::size_t i = 0; i < count; ++i) TakeOne(records[i], unnamed);
    Flush();
  }

  // The scan ended: what is held is written.
  void End() {
    EndGroup();
    Flush();
  }

  bool outOfMemory = false;

 private:
  enum class Group { kNone, kFile, kStream };

  // The item of a record, its path kept with it.
  Item ItemOf(const formatprobe_scan_record& record, const char* unnamed) {
    const char* path = record.path != nullptr ? record.path : unnamed;
    Item item;
    if (record.depth > 0 || record.container != nullptr || group_ != Group::kNone) {
      // It may be held past this call's records: its path is kept with it.
      paths_.emplace_back(path);
      item.path = paths_.back();  // a std::string: a NUL follows it
    } else {
      item.path = path;  // the scan's until its next call, by when the item is written
    }
    switch (record.reason) {
      case FORMATPROBE_SCAN_REASON_DIRECTORY_LINK:
        item.status = Status::kSkipped;
        item.reason = "symbolic link to a directory, not followed (-L follows it)";
        return item;
      case FORMATPROBE_SCAN_REASON_WALKED_ALREADY: {
        struct stat status;
        const bool link = lstat(item.path.data(), &status) == 0 && S_ISLNK(status.st_mode);
        item.status = Status::kSkipped;
        item.reason = link ? "symbolic link to a directory walked already, not walked again"
                           : "directory walked already (through a symbolic link), not walked again";
        return item;
      }
      case FORMATPROBE_SCAN_REASON_LINK_NOT_FOLLOWED:
        item.status = Status::kError;
        item.reason = "symbolic link, not followed (-L follows it)";
        return item;
      case FORMATPROBE_SCAN_REASON_DIRECTORY:
        // A directory that is not walked (no -r) is what file(1) calls it, and no fault.
        item.status = Status::kDirectory;
        return item;
      default:
        break;
    }
    TakeRecord(item, record);
    return item;
  }

  // Formats an item and queues it to be written.
  void Emit(Item&& item, const char* note = nullptr) {
    FormatItem(item, options_, text_);
    if (note != nullptr && !IsHidden(item)) {
      // What the answer does not say of itself: that it was probed from its first bytes alone.
      text_.notes += kProgram;
      text_.notes += ": ";
      AppendPlainPath(text_.notes, item.path);
      text_.notes += ": ";
      text_.notes += note;
      text_.notes += '\n';
      item.noteEnd = text_.notes.size();
    }
    items_.push_back(std::move(item));
  }

  // --members-only: an archive's line gives way to its members, when it has any.
  void HideIfMembersOnly(Item& own, bool hasMembers) {
    if (options_.membersOnly && hasMembers && own.status != Status::kError && own.archived &&
        !own.archived->container.empty()) {
      own.archived->hidden = true;
    }
  }

  void EndGroup() {
    if (group_ == Group::kFile && !written_) {
      HideIfMembersOnly(own_, !members_.empty());
      Emit(std::move(own_));
    }
    for (Item& member : members_) Emit(std::move(member));
    members_.clear();
    group_ = Group::kNone;
    written_ = false;
  }

  void TakeOne(const formatprobe_scan_record& record, const char* unnamed) {
    if (record.path == nullptr && record.error_number == ENOMEM && record.depth == 0 &&
        record.status == FORMATPROBE_UNREADABLE && unnamed == nullptr) {
      outOfMemory = true;
      return;
    }
    if (record.depth > 0) {
      // A member: of the archive held, or of a stream whose own record comes after them.
      if (group_ == Group::kNone) group_ = Group::kStream;
      Item member = ItemOf(record, unnamed);
      if (written_) {
        Emit(std::move(member));
        return;
      }
      members_.push_back(std::move(member));
      if (members_.size() >= kHeldMembers) {
        // Too many to hold: the archive's line and its members so far are written now.
        if (group_ == Group::kFile) {
          HideIfMembersOnly(own_, true);
          Emit(std::move(own_));
          // Its path is still what a reason at the archive's end is told by, after the kept
          // path of the line just written goes: a copy of its own.
          ownPath_.assign(own_.path.data(), own_.path.size());
          own_.path = ownPath_;
        }
        for (Item& held : members_) Emit(std::move(held));
        members_.clear();
        written_ = true;
      }
      return;
    }
    const std::string_view path = record.path != nullptr ? record.path : unnamed;
    if (group_ == Group::kFile && record.status == FORMATPROBE_UNREADABLE &&
        record.container == nullptr && path == own_.path) {
      // The archive stopped outside a member: the reason goes on its line while that is held,
      // and on a line of its own once it was written.
      const std::string reason = record.error != nullptr ? record.error : "";
      if (!written_) {
        own_.status = Status::kError;
        own_.name = nullptr;
        own_.mimeType = nullptr;
        own_.row = -1;
        own_.reason = reason;
      } else {
        Item line = ItemOf(record, unnamed);
        Emit(std::move(line));
      }
      EndGroup();
      return;
    }
    if (group_ == Group::kStream) {
      // A stream's own record, after its members: its line comes first while they are held.
      Item own = ItemOf(record, unnamed);
      if (!written_) {
        HideIfMembersOnly(own, !members_.empty());
        Emit(std::move(own));
      } else if (!(options_.membersOnly && own.archived && !own.archived->container.empty())) {
        Emit(std::move(own));
      }
      EndGroup();
      return;
    }
    EndGroup();
    Item item = ItemOf(record, unnamed);
    if (record.container != nullptr && record.status != FORMATPROBE_UNREADABLE) {
      // An archive whose members follow: held with them.
      group_ = Group::kFile;
      own_ = std::move(item);
      return;
    }
    Emit(std::move(item), record.note);
  }

  // Writes the items queued.
  void Flush() {
    std::unique_lock<std::mutex> lock(reportMutex_);
    if (!items_.empty()) report_.Write(items_.data(), items_.size(), text_);
    // Before the feed waits for a list, what was written reaches its reader.
    if (feed_.TakeWait()) report_.Idle();
    lock.unlock();
    items_.clear();
    text_.Clear();
    // The paths of the items held stay; those of the written ones go.
    std::size_t keep = members_.size() + (group_ == Group::kFile && !written_ ? 1 : 0);
    while (paths_.size() > keep && !Held(paths_.front())) paths_.pop_front();
  }

  // Whether a kept path is one a held item points to.
  bool Held(const std::string& path) const {
    if (group_ == Group::kFile && !written_ && own_.path.data() == path.data()) return true;
    for (const Item& member : members_) {
      if (member.path.data() == path.data()) return true;
    }
    return false;
  }

  const Options& options_;
  Report& report_;
  std::mutex& reportMutex_;
  PathFeed& feed_;
  std::deque<std::string> paths_;
  std::vector<Item> items_;
  Text text_;
  Group group_ = Group::kNone;
  bool written_ = false;  // the group's line and first members were written already
  Item own_;
  std::string ownPath_;  // own_'s path once its line was written
  std::vector<Item> members_;
};

// Reads every record of `scan` into the writer and closes it; stops early when the report
// stops the run (-E).
void Drain(formatprobe_scan* scan, Writer& writer, Report& report, const char* unnamed) {
  std::vector<formatprobe_scan_record> records(kRecords);
  for (std::size_t count; (count = formatprobe_scan_next(scan, records.data(), kRecords)) > 0;) {
    writer.Take(records.data(), count, unnamed);
    if (report.Stopped() || writer.outOfMemory) break;
  }
  writer.End();
  formatprobe_scan_close(scan);
}

}  // namespace

formatprobe_scan_options RunScanOptions(const Options& options) {
  formatprobe_scan_options scanOptions = ScanOptionsOf(options);
  if (!options.dereference) scanOptions.flags |= FORMATPROBE_SCAN_NO_DEREFERENCE;
  if (options.followLinks) scanOptions.flags |= FORMATPROBE_SCAN_FOLLOW_LINKS;
  if (!options.recursive) scanOptions.flags |= FORMATPROBE_SCAN_NO_RECURSION;
  return scanOptions;
}

RunOutcome ScanPaths(const Options& options, Report& report) {
  RunOutcome outcome;
  const formatprobe_scan_options scanOptions = RunScanOptions(options);
  std::mutex reportMutex;
  PathFeed feed(options, report, reportMutex);
  Writer writer(options, report, reportMutex, feed);
  while (!report.Stopped() && !writer.outOfMemory) {
    if (feed.AtStandardInput()) {
      feed.PassStandardInput();
      formatprobe_scan* scan = formatprobe_scan_open_fd(STDIN_FILENO, nullptr, &scanOptions);
      if (scan == nullptr) {
        outcome.outOfMemory = true;
        break;
      }
      Drain(scan, writer, report, "-");
      continue;
    }
    if (feed.Done()) break;
    formatprobe_scan* scan = formatprobe_scan_open_feed(&PathFeed::Feed, &feed, &scanOptions);
    if (scan == nullptr) {
      outcome.outOfMemory = true;
      break;
    }
    Drain(scan, writer, report, nullptr);
  }
  outcome.listsRead = feed.ListsRead();
  outcome.outOfMemory = outcome.outOfMemory || writer.outOfMemory;
  return outcome;
}

}  // namespace cli
