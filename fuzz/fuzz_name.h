// How a fuzzer's input becomes a file: a two-byte prefix chooses the file's name and, rarely,
// pads the file to a size that a size-only test looks for; the rest is the file's bytes.
//
//   byte 0  extension:  0..109    row (byte % 55)'s extension, in capitals below 55, else in
//                                 small letters
//                       110..239  1 to 5 bytes taken from the input after the prefix
//                       240..247  no extension
//                       248..255  the empty extension (a name ending in ".")
//   byte 1  size:       0xFC / 0xFD  the file is padded with zeros to 720 x 486 x 2 /
//                                    720 x 576 x 2 bytes; any other value leaves it as it is
//   rest    the file's bytes
#ifndef FORMATPROBE_FUZZ_FUZZ_NAME_H
#define FORMATPROBE_FUZZ_FUZZ_NAME_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "probe/format_table.h"

namespace fuzzinput {

constexpr std::size_t kYuvSizes[] = {720 * 486 * 2, 720 * 576 * 2};

// Builds the probed name from the prefix; answers how many input bytes it took.
inline std::size_t BuildPath(const std::uint8_t* data, std::size_t size, char (&path)[16]) {
  using formatprobe::FormatTable;
  using formatprobe::kFormatTableRows;
  std::memcpy(path, "fuzz", 5);
  if (size == 0) return 0;
  const unsigned selector = data[0];
  std::size_t taken = 1;
  if (selector < 2 * kFormatTableRows) {
    const char* extension = FormatTable[selector % kFormatTableRows].extension;
    char* out = path + 4;
    *out++ = '.';
    for (; *extension != '\0'; ++extension) {
      const char c = *extension;
      *out++ = selector >= kFormatTableRows && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    *out = '\0';
  } else if (selector < 240) {
    std::size_t length = 1 + (selector - 2 * kFormatTableRows) % 5;
    const std::size_t available = size > 2 ? size - 2 : 0;
    if (length > available) length = available;
    path[4] = '.';
    std::memcpy(path + 5, data + 2, length);
    path[5 + length] = '\0';
    taken += length;
  } else if (selector >= 248) {
    std::memcpy(path, "fuzz.", 6);
  }
  return taken;
}

// One input as a name and a file. A padded file lives in a heap block of exactly its size,
// allocated once: the input is copied to its start and wiped again when the input is done
// with, so the rest stays zero. Otherwise the file is the input's own tail, whose end is the
// input's end, so a read past it is caught.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) {
    std::size_t skip = BuildPath(data, size, name);
    const int sizeMode = size > 1 ? data[1] : 0;
    if (size > 1) ++skip;
    if (skip > size) skip = size;
    file = data + skip;
    fileSize = size - skip;
    if (sizeMode == 0xFC || sizeMode == 0xFD) {
      static std::vector<unsigned char> frames[] = {std::vector<unsigned char>(kYuvSizes[0]),
                                                    std::vector<unsigned char>(kYuvSizes[1])};
      padded_ = &frames[sizeMode - 0xFC];
      copied_ = fileSize < padded_->size() ? fileSize : padded_->size();
      std::memcpy(padded_->data(), file, copied_);
      file = padded_->data();
      fileSize = padded_->size();
    }
  }
  ~Input() {
    if (padded_ != nullptr) std::memset(padded_->data(), 0, copied_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  char name[16];
  const unsigned char* file;
  std::size_t fileSize;

 private:
  std::vector<unsigned char>* padded_ = nullptr;
  std::size_t copied_ = 0;
};

}  // namespace fuzzinput

#endif  // FORMATPROBE_FUZZ_FUZZ_NAME_H
