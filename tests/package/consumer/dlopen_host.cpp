// A plugin-style host: dlopen_host LIBRARY FILE EXPECTED loads LIBRARY at run time, finds the
// two entry points by their C names, and succeeds when both name FILE as EXPECTED and a missing
// file gets "unknown file type".
#include <dlfcn.h>
#include <formatprobe.h>

#include <cstdio>
#include <cstring>
#include <string>

using ByText = bool (*)(const char*, char*, char*);
using ByObject = bool (*)(XPPath*, char*, char*);

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dlopen_host LIBRARY FILE EXPECTED\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  const auto byText = reinterpret_cast<ByText>(dlsym(library, "VORN_L_UniversalLoader"));
  const auto byObject = reinterpret_cast<ByObject>(dlsym(library, "VORN_L_UniversalLoaderXPPath"));
  if (byText == nullptr || byObject == nullptr) {
    std::fprintf(stderr, "dlsym: an entry point is missing\n");
    return 1;
  }
  const std::string expected = std::string(argv[3]) + "\n";
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  const bool named = byText(argv[2], format, message);
  XPPath path;
  path.SetPath(argv[2]);
  char again[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  const bool namedAgain = byObject(&path, again, nullptr);
  const std::string missing = std::string(argv[2]) + ".does-not-exist";
  char unused[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char failure[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  const bool namedMissing = byText(missing.c_str(), unused, failure);
  dlclose(library);
  std::printf("%s: %s", argv[2], format);
  return named && format == expected && namedAgain && again == expected && !namedMissing &&
                 std::strcmp(failure, "unknown file type") == 0
             ? 0
             : 1;
}
