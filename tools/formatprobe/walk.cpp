#include "walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "escape.h"

namespace cli {

namespace {

std::string Join(const std::string& directory, const std::string& name) {
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The type of directory entry a stat's mode gives.
unsigned char EntryType(mode_t mode) {
  return S_ISDIR(mode)    ? DT_DIR
         : S_ISREG(mode)  ? DT_REG
         : S_ISLNK(mode)  ? DT_LNK
         : S_ISSOCK(mode) ? DT_SOCK
         : S_ISCHR(mode)  ? DT_CHR
         : S_ISBLK(mode)  ? DT_BLK
                          : DT_FIFO;
}

// Pushes the files under `directory`, depth first, entries in byte order of their names. Only
// real directories are entered; a symbolic link is followed to a file (unless -h), never to a
// directory.
void Walk(const std::string& directory, const Options& options, Pipeline& pipeline) {
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    Item item;
    item.path = directory;
    item.action = Item::kUnreadableFolder;
    item.error = errno;
    pipeline.Push(std::move(item));
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (const dirent* entry = readdir(stream)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    entries.emplace_back(name, entry->d_type);
  }
  closedir(stream);
  std::sort(entries.begin(), entries.end());

  for (const auto& [name, type] : entries) {
    if (pipeline.Stopped()) return;
    Item item;
    item.path = Join(directory, name);
    unsigned char kind = type;
    if (kind == DT_UNKNOWN) {
      struct stat status;
      if (lstat(item.path.c_str(), &status) == 0) kind = EntryType(status.st_mode);
    }
    if (kind == DT_DIR) {
      Walk(item.path, options, pipeline);
      continue;
    }
    if (kind == DT_LNK && !options.dereference) {
      item.action = Item::kLinkNotFollowed;
    } else if (kind == DT_LNK) {
      struct stat status;
      // A dangling link is probed like any missing file and reported so.
      if (stat(item.path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
          item.action = Item::kDirectoryLink;
        } else if (!S_ISREG(status.st_mode)) {
          item.action = Item::kNotRegular;
          item.fileType = EntryType(status.st_mode);
        }
      }
    } else if (kind != DT_REG && kind != DT_UNKNOWN) {
      item.action = Item::kNotRegular;
      item.fileType = kind;
    }
    pipeline.Push(std::move(item));
  }
}

}  // namespace

void AddPath(const std::string& path, bool operand, const Options& options, Pipeline& pipeline) {
  if (pipeline.Stopped()) return;
  Item item;
  item.path = path;
  if (operand && path == "-") {
    item.action = Item::kStandardInput;
    pipeline.Push(std::move(item));
    return;
  }
  struct stat status;
  if (!options.dereference && lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    item.action = Item::kLinkNotFollowed;
  } else if (options.recursive && stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    Walk(path, options, pipeline);
    return;
  }
  pipeline.Push(std::move(item));
}

// Reads a path list to its end; answers false on a read error or a line that holds a NUL. The
// list is read in large blocks, and what a block completes is handed to the workers before
// the next read, which may wait for a writer.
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
    if (end > start) AddPath(pending.substr(start, end - start), false, options, pipeline);
    return true;
  };
  while (!ended && !pipeline.Stopped()) {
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
    pipeline.Flush();
  }
  if (source.descriptor != STDIN_FILENO) close(source.descriptor);
  return ok;
}

}  // namespace cli
