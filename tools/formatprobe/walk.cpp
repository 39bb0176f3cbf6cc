#include "walk.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "escape.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// The type of directory entry of a file type.
unsigned char EntryType(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return DT_DIR;
    case fs::file_type::regular:
      return DT_REG;
    case fs::file_type::symlink:
      return DT_LNK;
    case fs::file_type::socket:
      return DT_SOCK;
    case fs::file_type::character:
      return DT_CHR;
    case fs::file_type::block:
      return DT_BLK;
    case fs::file_type::fifo:
      return DT_FIFO;
    default:
      return DT_UNKNOWN;
  }
}

// Pushes the files under `directory`, depth first, entries in byte order of their names. Only
// real directories are entered; a symbolic link is followed to a file (unless -h), never to a
// directory. The type of each entry comes from the directory itself where the file system
// gives it there (a stat only where it does not), and a link is looked through once.
void Walk(const std::string& directory, const Options& options, Pipeline& pipeline) {
  std::error_code error;
  fs::directory_iterator listing(directory, error);
  if (error) {
    pipeline.Push(directory, Item::kUnreadableFolder, 0, error.value());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
    entries.push_back(*listing);
  }
  // All share the directory's prefix: the order of the paths is that of the names' bytes.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().native() < b.path().native(); });

  for (const fs::directory_entry& entry : entries) {
    if (pipeline.Stopped()) return;
    const std::string& path = entry.path().native();
    Item::Action action = Item::kProbe;
    unsigned char fileType = 0;
    std::error_code ignored;
    if (entry.is_symlink(ignored)) {
      if (!options.dereference) {
        action = Item::kLinkNotFollowed;
      } else {
        // A dangling link is probed like any missing file and reported so.
        const fs::file_type target = entry.status(ignored).type();
        if (target == fs::file_type::directory) {
          action = Item::kDirectoryLink;
        } else if (target != fs::file_type::regular && target != fs::file_type::not_found &&
                   target != fs::file_type::none) {
          action = Item::kNotRegular;
          fileType = EntryType(target);
        }
      }
    } else if (entry.is_directory(ignored)) {
      Walk(path, options, pipeline);
      continue;
    } else if (!entry.is_regular_file(ignored) && entry.exists(ignored)) {
      // What the directory said it is; asked one kind at a time, each from the same record.
      action = Item::kNotRegular;
      fileType = entry.is_fifo(ignored)             ? DT_FIFO
                 : entry.is_socket(ignored)         ? DT_SOCK
                 : entry.is_character_file(ignored) ? DT_CHR
                 : entry.is_block_file(ignored)     ? DT_BLK
                                                    : DT_UNKNOWN;
    }
    pipeline.Push(path, action, fileType);
  }
}

}  // namespace

void AddPath(std::string_view path, bool operand, const Options& options, Pipeline& pipeline) {
  if (pipeline.Stopped()) return;
  if (operand && path == "-") {
    pipeline.Push(path, Item::kStandardInput);
    return;
  }
  Item::Action action = Item::kProbe;
  struct stat status;
  if (!options.dereference && lstat(path.data(), &status) == 0 && S_ISLNK(status.st_mode)) {
    action = Item::kLinkNotFollowed;
  } else if (options.recursive && stat(path.data(), &status) == 0 && S_ISDIR(status.st_mode)) {
    Walk(std::string(path), options, pipeline);
    return;
  }
  pipeline.Push(path, action);
}

// Reads a path list to its end; answers false on a read error or a line that holds a NUL. The
// list is read in large blocks; unless it is a regular file, what a block completes is handed
// to the workers before the next read, which may wait for a writer.
bool ReadPathList(const Source& source, const Options& options, Pipeline& pipeline) {
  const char delimiter = options.nulSeparated ? '\0' : '\n';
  std::string pending;
  std::vector<char> block(1 << 16);
  std::size_t line = 0;  // the lines before pending
  bool ok = true;
  bool ended = false;
  // Pushes one entry of the list; a NUL in a line-feed list means the list was written for -0,
  // and no part of it is probed under a name cut short.
  const auto take = [&](std::size_t start, std::size_t end) {
    ++line;
    if (!options.nulSeparated &&
        std::memchr(pending.data() + start, '\0', end - start) != nullptr) {
      std::fprintf(stderr,
                   "%s: path list '%s', line %zu: holds a NUL byte; a list written by "
                   "find -print0 needs -0 (--null)\n",
                   kProgram, Escaped(source.text).c_str(), line);
      ok = false;
      return false;
    }
    if (end > start) {
      // The delimiter's place ends the path for the system calls that take it.
      pending[end] = '\0';
      AddPath(std::string_view(pending.data() + start, end - start), false, options, pipeline);
    }
    return true;
  };
  // A regular file is read without waiting: what a block completes need not be handed on
  // before the next read, and batches stay whole.
  struct stat status;
  const bool mayWait = fstat(source.descriptor, &status) != 0 || !S_ISREG(status.st_mode);
  while (!ended && !pipeline.Stopped()) {
    // With a progress line, a list that keeps the run waiting does not stop the line's
    // updates: the wait is cut into quarter seconds.
    if (options.progress) {
      pollfd ready = {source.descriptor, POLLIN, 0};
      if (poll(&ready, 1, 250) == 0) {
        pipeline.Flush();
        continue;
      }
    }
    const ssize_t got = read(source.descriptor, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "%s: cannot read the path list '%s': %s\n", kProgram,
                   Escaped(source.text).c_str(), DescribeError(errno).c_str());
      ok = false;
      break;
    }
    if (got == 0) {
      if (!pending.empty()) take(0, pending.size());
      break;
    }
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(delimiter, start)) != std::string::npos;
         start = end + 1) {
      if (!take(start, end)) {
        ended = true;
        break;
      }
    }
    pending.erase(0, start);
    if (mayWait) pipeline.Flush();
  }
  if (source.descriptor != STDIN_FILENO) close(source.descriptor);
  return ok;
}

}  // namespace cli
