// Writes the sample files, one per format and a few unknown ones, into the directory given.
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: formatprobe_make_samples DIRECTORY\n");
    return 2;
  }
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    const std::string path = std::string(argv[1]) + "/" + sample.fileName;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sample.bytes.data()),
              static_cast<std::streamsize>(sample.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "formatprobe_make_samples: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
