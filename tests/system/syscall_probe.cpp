// formatprobe_syscall_probe PATH...: probes each path through the shared library, each probe
// between two marker system calls, so that a tracer's log shows which calls each probe made.
// The markers are writes to the invalid descriptor -1, which do nothing. The answers follow on
// standard output, one line per path: the format name, or "unknown".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "formatprobe.h"

namespace {

void Marker(const char* text) {
  if (write(-1, text, std::strlen(text)) < 0) {
    // Always so: the descriptor is invalid, and only the call itself matters.
  }
}

}  // namespace

int main(int argc, char** argv) {
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
  // A first call, not counted: it binds the library's symbols and lets the C library set up
  // what it sets up once per process, as in any host that has probed before.
  if (argc > 1) VORN_L_UniversalLoader(argv[1], format, message);
  std::string answers;
  for (int i = 1; i < argc; ++i) {
    Marker("formatprobe-begin");
    const bool named = VORN_L_UniversalLoader(argv[i], format, message);
    Marker("formatprobe-end");
    answers += named ? std::string(format) : std::string("unknown\n");
  }
  std::fputs(answers.c_str(), stdout);
  return 0;
}
