// Fuzzes the reader of a zip file's central directory, which finds entries that share bytes:
// each input is a whole file, read through a reader that answers in pieces of several sizes.
// Every piece size must give the same answer; an overlap found names two distinct entries of
// the directory, and its sentence is one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zip_directory.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

std::string Answer(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  const fpscan::ZipOverlap overlap = fpscan::FindZipOverlap(
      [&](long long offset, void* destination, std::size_t count) -> long long {
        Check(offset >= 0 && static_cast<std::size_t>(offset) <= size);
        const std::size_t length =
            std::min({count, size - static_cast<std::size_t>(offset), piece});
        std::memcpy(destination, data + offset, length);
        return static_cast<long long>(length);
      },
      static_cast<long long>(size));
  if (!overlap.found) return "none";
  Check(overlap.firstIndex >= 0 && overlap.firstIndex < overlap.secondIndex);
  const std::string sentence = fpscan::DescribeZipOverlap(overlap);
  Check(sentence.find('\n') == std::string::npos);
  return sentence + "|" + overlap.firstName + "|" + overlap.secondName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string whole = Answer(data, size, size + 1);
  Check(Answer(data, size, 4093) == whole);
  Check(Answer(data, size, 7) == whole);
  return 0;
}
