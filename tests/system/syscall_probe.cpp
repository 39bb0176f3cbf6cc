// formatprobe_syscall_probe [--way=WAY] PATH...: probes each path through the shared library,
// each probe between two marker system calls, so that a tracer's log shows which calls each
// probe made. The markers are writes to the invalid descriptor -1, which do nothing. The answers
// follow on standard output, one line per path: the format name, or "unknown".
//
// WAY is how the probe is asked: `loader` (the default: VORN_L_UniversalLoader), `path`, `fd`,
// `memory` or `reader` (the formatprobe_ functions), or `batch`: every path in one call of
// formatprobe_identify_paths, between one pair of markers (`batch-threads`: the same with
// FORMATPROBE_BATCH_MANY_THREADS). For the last three the file is opened,
// or read whole into memory, before the first marker and closed after the second, so that the log
// between the markers holds only what the probe itself does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formatprobe.h"

namespace {

void Marker(const char* text) {
  if (write(-1, text, std::strlen(text)) < 0) {
    // Always so: the descriptor is invalid, and only the call itself matters.
  }
}

long long ReadFromBuffer(void* context, long long offset, void* destination, size_t count) {
  const std::vector<char>& bytes = *static_cast<const std::vector<char>*>(context);
  std::memcpy(destination, bytes.data() + offset, count);
  return static_cast<long long>(count);
}

// One probe of `path` the way `way` says, between the markers; the name, or "unknown".
std::string Probe(const std::string& way, const char* path, bool marked) {
  std::vector<char> bytes;
  int fd = -1;
  if (way == "memory" || way == "reader") {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (way == "fd") {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  if (marked) Marker("formatprobe-begin");
  std::string answer;
  if (way == "loader") {
    char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
    char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
    answer = VORN_L_UniversalLoader(path, format, message)
                 ? std::string(format, std::strlen(format) - 1)
                 : std::string("unknown");
  } else {
    formatprobe_result result;
    if (way == "path") {
      formatprobe_identify_path(path, &result);
    } else if (way == "fd") {
      formatprobe_identify_fd(fd, path, &result);
    } else if (way == "memory") {
      formatprobe_identify_memory(bytes.data(), bytes.size(), path, &result);
    } else {
      const formatprobe_reader reader = {static_cast<long long>(bytes.size()), &bytes,
                                         ReadFromBuffer};
      formatprobe_identify_reader(&reader, path, &result);
    }
    answer = result.name != nullptr ? result.name : "unknown";
  }
  if (marked) Marker("formatprobe-end");
  if (fd >= 0) close(fd);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string way = "loader";
  int first = 1;
  if (argc > 1 && std::strncmp(argv[1], "--way=", 6) == 0) {
    way = argv[1] + 6;
    first = 2;
  }
  if (way == "batch" || way == "batch-threads") {
    std::vector<const char*> paths(argv + first, argv + argc);
    std::vector<formatprobe_result> results(paths.size());
    Marker("formatprobe-begin");
    formatprobe_identify_paths(paths.data(), paths.size(), results.data(),
                               way == "batch" ? 0 : FORMATPROBE_BATCH_MANY_THREADS);
    Marker("formatprobe-end");
    for (const formatprobe_result& result : results)
      std::printf("%s\n", result.name != nullptr ? result.name : "unknown");
    return 0;
  }
  if (way != "loader" && way != "path" && way != "fd" && way != "memory" && way != "reader") {
    std::fprintf(stderr, "unknown way '%s'\n", way.c_str());
    return 2;
  }
  // A first call, not counted: it binds the library's symbols and lets the C library set up
  // what it sets up once per process, as in any host that has probed before.
  if (argc > first) Probe(way, argv[first], false);
  std::string answers;
  for (int i = first; i < argc; ++i) answers += Probe(way, argv[i], true) + "\n";
  std::fputs(answers.c_str(), stdout);
  return 0;
}
