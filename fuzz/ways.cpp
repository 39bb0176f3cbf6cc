// Fuzzes the ways in against one another: each input (fuzz_name.h says how it becomes a name
// and a file) is written to a file in a scratch directory and probed by the two entry points
// and by the path, descriptor, memory, reader and batch functions. All of them must give the
// same answer, their result records must be the same record, and the reader must be asked for
// nothing outside the file's first FORMATPROBE_MAX_HEAD_BYTES bytes and its last
// FORMATPROBE_TAIL_BYTES. The memory and reader calls are given the input's own bytes, whose
// end is the end of the fuzzer's buffer, so a read past the file is caught.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "formatprobe.h"
#include "fuzz_name.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// The scratch directory, made once per process and removed at its end.
struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "formatprobe-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) Unusable("making a scratch directory", pattern);
    directory = pattern;
  }
  ~Scratch() { Remove(); }
  void Remove() {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  // A call on the scratch directory failed (a full disk, most often): that is the machine's
  // fault, not the probe's, so it is said as such, and the directory is removed before the
  // process ends, as a run restarted after each such end would otherwise leave one per run.
  [[noreturn]] void Unusable(const char* what, const std::string& path) {
    std::fprintf(stderr, "fuzz_ways: %s (%s) failed: %s; not a fault of the probe\n", what,
                 path.c_str(), std::strerror(errno));
    Remove();
    std::abort();
  }
  std::string directory;
};

struct Source {
  const unsigned char* bytes;
  long long size;
};

long long ReadAt(void* context, long long offset, void* destination, size_t count) {
  const Source& source = *static_cast<const Source*>(context);
  const long long end = offset + static_cast<long long>(count);
  Check(count > 0 && offset >= 0 && end <= source.size);
  const bool inHead = end <= FORMATPROBE_MAX_HEAD_BYTES;
  const bool inTail = offset >= source.size - FORMATPROBE_TAIL_BYTES;
  Check(inHead || inTail);
  std::memcpy(destination, source.bytes + offset, count);
  return static_cast<long long>(count);
}

bool Same(const formatprobe_result& a, const formatprobe_result& b) {
  return a.status == b.status && a.name == b.name && a.mime_type == b.mime_type && a.row == b.row &&
         a.by_extension == b.by_extension && a.error == b.error && a.size == b.size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  fuzzinput::Input input(data, size);
  // A name holding a "/" would name a directory that does not exist; every way gets the same
  // name, so it is changed the same for all.
  for (char* c = input.name; *c != '\0'; ++c) {
    if (*c == '/') *c = '_';
  }
  const std::string path = scratch.directory + "/" + input.name;
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) scratch.Unusable("creating the input's file", path);
    std::size_t written = 0;
    while (written < input.fileSize) {
      const ssize_t n = write(fd, input.file + written, input.fileSize - written);
      if (n <= 0) scratch.Unusable("writing the input's file", path);
      written += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) scratch.Unusable("writing the input's file", path);
  }

  char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
  const bool named = VORN_L_UniversalLoader(path.c_str(), format, message);

  formatprobe_result byPath, byFd, byMemory, byReader;
  formatprobe_identify_path(path.c_str(), &byPath);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Check(fd >= 0);
  formatprobe_identify_fd(fd, input.name, &byFd);
  Check(lseek(fd, 0, SEEK_CUR) == 0);
  close(fd);
  formatprobe_identify_memory(input.file, input.fileSize, input.name, &byMemory);
  Source source{input.file, static_cast<long long>(input.fileSize)};
  const formatprobe_reader reader = {source.size, &source, ReadAt};
  formatprobe_identify_reader(&reader, input.name, &byReader);
  // The batch probe, given the path twice so that it takes its many-in-flight way where the
  // kernel allows it, gives the path probe's record for both: by default (the file is cached,
  // so it is probed at once), and with many threads (through the ring).
  const char* const twice[] = {path.c_str(), path.c_str()};
  formatprobe_result byBatch[2];
  formatprobe_result byRing[2];
  Check(formatprobe_identify_paths(twice, 2, byBatch, 0) != FORMATPROBE_BATCH_INVALID);
  Check(formatprobe_identify_paths(twice, 2, byRing, FORMATPROBE_BATCH_MANY_THREADS) !=
        FORMATPROBE_BATCH_INVALID);
  // The batch that hands back the first bytes it read: the same records, and the input's own
  // first bytes (at least its first 512, or all of a shorter one).
  const int here[] = {AT_FDCWD, AT_FDCWD};
  formatprobe_result byHeads[2];
  static unsigned char heads[2 * FORMATPROBE_MAX_HEAD_BYTES];
  std::size_t headLengths[2];
  for (const unsigned flags : {0u, unsigned{FORMATPROBE_BATCH_MANY_THREADS}}) {
    Check(formatprobe_identify_paths_at_heads(here, twice, 2, byHeads, heads,
                                              FORMATPROBE_MAX_HEAD_BYTES, headLengths,
                                              flags) != FORMATPROBE_BATCH_INVALID);
    for (int i = 0; i < 2; ++i) {
      Check(Same(byPath, byHeads[i]));
      const std::size_t length = headLengths[i];
      Check(length <= FORMATPROBE_MAX_HEAD_BYTES && length <= input.fileSize &&
            length >= std::min<std::size_t>(input.fileSize, 512));
      Check(std::memcmp(heads + i * FORMATPROBE_MAX_HEAD_BYTES, input.file, length) == 0);
    }
  }
  unlink(path.c_str());

  Check(Same(byPath, byFd) && Same(byPath, byMemory) && Same(byPath, byReader));
  Check(Same(byPath, byBatch[0]) && Same(byPath, byBatch[1]));
  Check(Same(byPath, byRing[0]) && Same(byPath, byRing[1]));
  Check(named == (byPath.status == FORMATPROBE_NAMED));
  if (named) {
    Check(byPath.name != nullptr && std::strlen(format) == std::strlen(byPath.name) + 1 &&
          std::strncmp(format, byPath.name, std::strlen(byPath.name)) == 0);
    Check(byPath.row >= 0 && byPath.row < 55);
  } else {
    Check(byPath.name == nullptr && byPath.row == -1);
    Check(byPath.status == (input.fileSize == 0 ? FORMATPROBE_EMPTY : FORMATPROBE_UNKNOWN));
  }
  Check(byPath.size == static_cast<long long>(input.fileSize) && byPath.error == 0);
  return 0;
}
