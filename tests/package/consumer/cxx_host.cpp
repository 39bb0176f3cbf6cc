// A C++ host of the installed shared library: cxx_host FILE EXPECTED names FILE through both
// entry points, and through the path object, and succeeds when both answer EXPECTED.
#include <formatprobe.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cxx_host FILE EXPECTED\n");
    return 2;
  }
  const std::string expected = std::string(argv[2]) + "\n";
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  if (!VORN_L_UniversalLoader(argv[1], format, message) || format != expected) {
    std::printf("by path text: %s%s\n", format, message);
    return 1;
  }
  XPPath path;
  char again[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  if (!path.SetPath(argv[1]) || !VORN_L_UniversalLoaderXPPath(&path, again, nullptr) ||
      again != expected) {
    std::printf("by path object: %s\n", again);
    return 1;
  }
  std::printf("%s: %s", argv[1], format);
  return 0;
}
