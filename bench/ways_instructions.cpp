// formatprobe_ways_instructions DIRECTORY WAY: probes every file of the generated tree once
// the way WAY says (path, memory or reader), for counting instructions per probe under
// callgrind with --toggle-collect on the function of that way. The files are read into memory
// before any probe, so a memory or reader probe counts only the probe. Prints the number of
// probes made and of answers that differ from the manifest.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formatprobe.h"

namespace {

struct File {
  std::string path;
  std::string answer;  // empty for unknown
  std::vector<char> bytes;
};

long long ReadAt(void* context, long long offset, void* destination, size_t count) {
  const std::vector<char>& bytes = *static_cast<const std::vector<char>*>(context);
  std::memcpy(destination, bytes.data() + offset, count);
  return static_cast<long long>(count);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: formatprobe_ways_instructions DIRECTORY path|memory|reader\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string way = argv[2];
  if (way != "path" && way != "memory" && way != "reader") return 2;
  std::vector<File> files;
  std::ifstream manifest(root + "/manifest.tsv");
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    // path, kind, answer, size: tab-separated.
    const std::size_t a = line.find('\t');
    const std::size_t b = line.find('\t', a + 1);
    const std::size_t c = line.find('\t', b + 1);
    File file{root + "/" + line.substr(0, a), line.substr(b + 1, c - b - 1), {}};
    if (way != "path") {
      std::ifstream in(file.path, std::ios::binary);
      file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    files.push_back(std::move(file));
  }
  int wrong = 0;
  for (File& file : files) {
    formatprobe_result result;
    if (way == "path") {
      formatprobe_identify_path(file.path.c_str(), &result);
    } else if (way == "memory") {
      formatprobe_identify_memory(file.bytes.data(), file.bytes.size(), file.path.c_str(), &result);
    } else {
      const formatprobe_reader reader = {static_cast<long long>(file.bytes.size()), &file.bytes,
                                         ReadAt};
      formatprobe_identify_reader(&reader, file.path.c_str(), &result);
    }
    const std::string answer = result.name != nullptr ? result.name : "";
    wrong += answer != file.answer ? 1 : 0;
  }
  std::printf("probes %zu\nwrong_answers %d\n", files.size(), wrong);
  return wrong == 0 ? 0 : 1;
}
