// formatprobe PATH...: names each file's format, one line per path.
#include "formatprobe.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: formatprobe PATH...\n");
    return 2;
  }
  int unnamed = 0;
  for (int i = 1; i < argc; ++i) {
    char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
    char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
    if (VORN_L_UniversalLoader(argv[i], format, message)) {
      std::printf("%s: %s", argv[i], format);  // the name ends with its line feed
    } else {
      std::printf("%s: %s\n", argv[i], message);
      ++unnamed;
    }
  }
  return unnamed == 0 ? 0 : 1;
}
