#include "walk.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "escape.h"
#include "remote.h"
#include "tree_walk.h"

namespace cli {

namespace {

// Hands each entry of the walk to the pipeline, with what the directory says it is, to be
// probed by its name from its directory: a handle of the directory is taken once for each
// visit of it, and shared by its files. Only real directories are entered; a symbolic link is
// followed to a file (unless -h), into a directory with -L only (the walk itself enters it,
// each directory once), and is looked through once, from its directory's descriptor.
class PipelineVisitor : public formatprobe::tree::Visitor {
 public:
  PipelineVisitor(const Options& options, Pipeline& pipeline)
      : options_(options), pipeline_(pipeline) {}

  void Visit(const formatprobe::tree::Entry& entry) override {
    Item::Action action = Item::kProbe;
    unsigned char fileType = 0;
    if (entry.walkedAlready) {
      action = Item::kWalkedAlready;
      fileType = entry.type;
    } else if (entry.type == DT_LNK) {
      if (!options_.dereference) {
        action = Item::kLinkNotFollowed;
      } else {
        // A dangling link is probed like any missing file and reported so.
        struct stat target;
        const std::string name(entry.name);
        if (fstatat(entry.directory, name.c_str(), &target, 0) == 0) {
          if (S_ISDIR(target.st_mode)) {
            action = Item::kDirectoryLink;
          } else if (!S_ISREG(target.st_mode)) {
            action = Item::kNotRegular;
            fileType = static_cast<unsigned char>(IFTODT(target.st_mode));
          }
        }
      }
    } else if (entry.type != DT_REG && entry.type != DT_UNKNOWN) {
      // DT_UNKNOWN here: gone between the listing and its stat; probed, and reported missing.
      action = Item::kNotRegular;
      fileType = entry.type;
    }
    if (entry.listing != listing_) {
      listing_ = entry.listing;
      directory_ = pipeline_.OpenDirectory(entry.directory);
    }
    // Without a descriptor to spare, the file is probed by its whole path.
    if (directory_ != nullptr) {
      pipeline_.PushAt(entry.path, entry.name.size(), directory_, action, fileType);
    } else {
      pipeline_.Push(entry.path, action, fileType);
    }
  }

  void Unreadable(std::string_view path, int error) override {
    pipeline_.Push(path, Item::kUnreadableFolder, 0, error);
  }

  bool Stopped() override { return pipeline_.Stopped(); }

 private:
  const Options& options_;
  Pipeline& pipeline_;
  unsigned long listing_ = 0;  // the listing directory_ is of; 0 for none
  std::shared_ptr<const Pipeline::Directory> directory_;
};

// Pushes the files under `directory`, depth first, entries in byte order of their names.
// Directories below the one being walked are listed ahead by up to four threads of their own
// (as many as the jobs), which keeps a cold disk busy; the order is the same.
void Walk(const std::string& directory, const Options& options, Pipeline& pipeline) {
  // The walk holds a descriptor for each directory on its way down: a deep tree may need more
  // than the default soft limit allows, so it is raised to the hard one, once.
  static const bool raised = [] {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }();
  (void)raised;
  formatprobe::tree::Options walk;
  walk.readAheadThreads = std::clamp(options.jobs, 1u, 4u);
  walk.followLinks = options.followLinks;
  PipelineVisitor visitor(options, pipeline);
  formatprobe::tree::Walk(directory, walk, visitor);
}

}  // namespace

void AddPath(std::string_view path, bool operand, const Options& options, Pipeline& pipeline) {
  if (pipeline.Stopped()) return;
  if (formatprobe::remote::IsUrl(path)) {
    pipeline.PushUrl(path);
    return;
  }
  if (operand && path == "-") {
    pipeline.Push(path, Item::kStandardInput);
    return;
  }
  Item::Action action = Item::kProbe;
  struct stat status;
  if (!options.dereference && lstat(path.data(), &status) == 0 && S_ISLNK(status.st_mode)) {
    action = Item::kLinkNotFollowed;
  } else if ((options.recursive || operand) && stat(path.data(), &status) == 0) {
    if (options.recursive && S_ISDIR(status.st_mode)) {
      Walk(std::string(path), options, pipeline);
      return;
    }
    // A FIFO or device named as an operand (/dev/stdin) is read as '-' reads the standard
    // input; one met in a walk or a list is reported, not opened.
    if (operand && (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) action = Item::kStream;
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
