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

// Pushes the files under `directory`, depth first, entries in byte order of their names. Only
// real directories are entered; a symbolic link is followed to a file, never to a directory.
void Walk(const std::string& directory, Pipeline& pipeline) {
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
    Item item;
    item.path = Join(directory, name);
    unsigned char kind = type;
    if (kind == DT_UNKNOWN) {
      struct stat status;
      if (lstat(item.path.c_str(), &status) == 0) {
        kind = S_ISDIR(status.st_mode)   ? DT_DIR
               : S_ISREG(status.st_mode) ? DT_REG
               : S_ISLNK(status.st_mode) ? DT_LNK
                                         : DT_FIFO;
      }
    }
    if (kind == DT_DIR) {
      Walk(item.path, pipeline);
      continue;
    }
    if (kind == DT_REG) {
      item.notDirectory = true;
    } else if (kind == DT_LNK) {
      struct stat status;
      // A dangling link is probed like any missing file and reported so.
      if (stat(item.path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
          item.action = Item::kDirectoryLink;
        } else if (!S_ISREG(status.st_mode)) {
          item.action = Item::kNotRegular;
        } else {
          item.notDirectory = true;
        }
      }
    } else if (kind != DT_UNKNOWN) {
      item.action = Item::kNotRegular;
    }
    pipeline.Push(std::move(item));
  }
}

}  // namespace

// A path named by the user: probed as it is, or walked when it is a directory and -r is given
// (a symbolic link named on the command line or in a list is followed).
void AddPath(const std::string& path, const Options& options, Pipeline& pipeline) {
  Item item;
  if (options.recursive) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) {
        Walk(path, pipeline);
        return;
      }
      item.notDirectory = true;
    }
  }
  item.path = path;
  pipeline.Push(std::move(item));
}

// Reads a path list to its end; answers false on a read error. The list is read in large
// blocks, and what a block completes is handed to the workers before the next read, which
// may wait for a writer.
bool ReadPathList(const Source& source, const Options& options, Pipeline& pipeline) {
  const char delimiter = options.nulSeparated ? '\0' : '\n';
  std::string pending;
  std::vector<char> block(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t got = read(source.descriptor, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::fprintf(stderr, "%s: cannot read the path list '%s': %s\n", kProgram,
                   source.text.c_str(), DescribeError(errno).c_str());
      ok = false;
      break;
    }
    if (got == 0) break;
    pending.append(block.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(delimiter, start)) != std::string::npos;
         start = end + 1) {
      if (end > start) AddPath(pending.substr(start, end - start), options, pipeline);
    }
    pending.erase(0, start);
    pipeline.Flush();
  }
  if (!pending.empty()) AddPath(pending, options, pipeline);
  if (source.descriptor != STDIN_FILENO) close(source.descriptor);
  return ok;
}

}  // namespace cli
