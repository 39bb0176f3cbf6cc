// One file to report, and how its answer is found and written: the line for standard output
// and the note for standard error.
#ifndef FORMATPROBE_CLI_OUTPUT_H
#define FORMATPROBE_CLI_OUTPUT_H

#include <memory>
#include <string>
#include <vector>

#include "formatprobe.h"
#include "options.h"

namespace cli {

// What became of a file: the four statuses a line can have.
enum class Status : unsigned char {
  kNamed,    // a format was named
  kUnknown,  // bytes were read and no format matched
  kEmpty,    // the file holds no bytes
  kError,    // the path could not be read; the item's reason says why
};

// The status as JSON writes it: "named", "unknown", "empty", "error".
const char* StatusName(Status status);

// The answer a plain line gives for a file that was not named, and the MIME types given to
// files without one of their own.
constexpr char kUnknownAnswer[] = "unknown file type";
constexpr char kEmptyAnswer[] = "empty";
constexpr char kErrorAnswer[] = "error";
constexpr char kUnknownMimeType[] = "application/octet-stream";
constexpr char kEmptyMimeType[] = "inode/x-empty";

struct Item;

// What -z adds to an item: an archive's members, or the member an item stands for.
struct Archived {
  // A member of the archive at the item's path, named `member` as the archive stores it (a web
  // archive's record by its target URI).
  bool isMember = false;
  std::string member;
  bool nestedArchive = false;  // a member that is itself an archive: reported, not opened
  bool hidden = false;         // --members-only: an archive whose own line is not written
  std::vector<Item> members;   // an archive's members, written after it in order
};

// One file to report. The walk decides what to do with it; ProbeAndFormat fills in the answer
// and the text printed for it.
struct Item {
  enum Action : unsigned char {
    kProbe,             // ask the library
    kStandardInput,     // the path '-': the bytes of the standard input
    kDirectoryLink,     // a symbolic link to a directory met in a walk: not followed
    kLinkNotFollowed,   // a symbolic link under -h: not followed
    kNotRegular,        // a FIFO, socket or device met in a walk: not opened
    kUnreadableFolder,  // a directory of a walk that could not be listed
  };

  std::string path;
  Action action = kProbe;
  int error = 0;               // for kUnreadableFolder, the error of listing it
  unsigned char fileType = 0;  // for kNotRegular, the directory entry's type (DT_FIFO, ...)
  bool done = false;
  Status status = Status::kUnknown;
  bool byExtension = false;        // it matched in the extension pass
  int row = -1;                    // the row of the format table that matched, or -1
  const char* name = nullptr;      // the format's name (the library's static storage)
  const char* mimeType = nullptr;  // its MIME type, when it has one
  std::string reason;              // for kError: why the path could not be read
  long long size = -1;             // the bytes the probe saw, or -1 when nothing was opened
  // With -z, for an archive or a member; null for every other file, so that a long list of
  // files holds no more than it needs.
  std::unique_ptr<Archived> archived;
  std::string line;  // the line for standard output, with its line feed
  std::string note;  // the line for standard error; empty when there is nothing to say
};

inline bool IsMember(const Item& item) { return item.archived && item.archived->isMember; }
inline bool IsHidden(const Item& item) { return item.archived && item.archived->hidden; }

// What the summary counts the item under: its format's name, or the answer of its status.
std::string SummaryLabel(const Item& item);

// Probes one item and formats what is printed for it: its line of output and its note for
// standard error. Run by the workers, or by the main thread when it probes alone; either way
// the text depends on the item and the options only.
void ProbeAndFormat(Item& item, const Options& options);

// Takes what the library found of a kProbe item's file, which the caller probed: its status,
// and its name and MIME type or the reason it could not be read; with -z, its members. What
// ProbeAndFormat does after its own probe; FormatItem comes next.
void TakeProbeResult(Item& item, const formatprobe_result& result, const Options& options);

// Formats the line and note of an item whose status and answer are known.
void FormatItem(Item& item, const Options& options);

}  // namespace cli

#endif
