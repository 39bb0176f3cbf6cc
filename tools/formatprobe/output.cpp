#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "escape.h"
#include "formatprobe.h"

namespace cli {

namespace {

// Why the library could not read a file it did not name: the open error, or a directory. Empty
// when the file opens (it was read and not recognised, or it is empty).
//
// `error` is errno as the library left it, cleared before the call. The library reaches the
// file through system calls alone, and each that fails sets errno: zero means the file opened,
// and was read unless it is a directory (which the library closes unread). A file known not to
// be a directory then needs no further look, another needs a stat. When some call failed the
// file is opened again, to tell a failed open (reported) from a failed read (not reported).
std::string ExplainUnnamed(const Item& item, int error, bool recursive) {
  struct stat status;
  if (error == 0) {
    if (item.notDirectory) return std::string();
    if (stat(item.path.c_str(), &status) != 0) return DescribeError(errno);
  } else {
    const int descriptor = open(item.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return DescribeError(errno);
    const bool statusKnown = fstat(descriptor, &status) == 0;
    close(descriptor);
    if (!statusKnown) return std::string();
  }
  if (!S_ISDIR(status.st_mode)) return std::string();
  return recursive ? "Is a directory" : "Is a directory (-r descends into directories)";
}

}  // namespace

void ProbeAndFormat(Item& item, const Options& options) {
  std::string reason;  // why the file could not be read, for the note
  switch (item.action) {
    case Item::kProbe: {
      char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
      char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
      errno = 0;
      item.named = VORN_L_UniversalLoader(item.path.c_str(), format, message);
      if (item.named) {
        item.answer.assign(format, std::strcspn(format, "\n"));
      } else {
        const int error = errno;
        item.answer = message;
        reason = ExplainUnnamed(item, error, options.recursive);
      }
      break;
    }
    case Item::kDirectoryLink:
      item.answer = "unknown file type";
      reason = "symbolic link to a directory, not followed";
      break;
    case Item::kNotRegular:
      item.answer = "unknown file type";
      reason = "not a regular file, not opened";
      break;
    case Item::kUnreadableFolder:
      item.answer = "unknown file type";
      reason = "cannot list the directory: " + DescribeError(item.error);
      break;
  }

  std::string& out = item.line;
  // Room for the path, the answer and the text around them; escapes may take more.
  out.reserve(item.path.size() + item.answer.size() + (options.json ? 60 : 3));
  if (options.json) {
    out += "{\"path\": ";
    AppendJsonString(out, item.path);
    if (item.named) {
      out += ", \"format\": ";
      AppendJsonString(out, item.answer);
    } else {
      out += ", \"format\": null, \"message\": ";
      AppendJsonString(out, item.answer);
    }
    out += "}\n";
  } else {
    if (!options.brief) {
      AppendPlainPath(out, item.path);
      out += ": ";
    }
    out += item.answer;
    out += '\n';
  }
  if (!reason.empty()) {
    item.note += kProgram;
    item.note += ": ";
    AppendPlainPath(item.note, item.path);
    item.note += ": ";
    item.note += reason;
    item.note += '\n';
  }
}

}  // namespace cli
