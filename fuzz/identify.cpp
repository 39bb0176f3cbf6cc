// Fuzzes the whole probe: the input is a file's bytes behind a two-byte prefix that chooses the
// file's name and, rarely, pads the file to a size that a size-only test looks for.
//
//   byte 0  extension:  0..109    row (byte % 55)'s extension, in capitals below 55, else in
//                                 small letters
//                       110..239  1 to 5 bytes taken from the input after the prefix
//                       240..247  no extension
//                       248..255  the empty extension (a name ending in ".")
//   byte 1  size:       0xFC / 0xFD  the file is padded with zeros to 720 x 486 x 2 /
//                                    720 x 576 x 2 bytes; any other value leaves it as it is
//   rest    the file's bytes
//
// The file is served from the fuzzer's own buffer, whose end is the file's end, so a read past
// it is caught. Each run checks what a host relies on: the answer is a name of the table or
// none, the header beyond headerLength reads as zero, the header never outgrows its buffer,
// the file is closed, and both the plain walk over the table and the exported function answer
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formatprobe.h"
#include "memory_file_service.h"
#include "probe/format_table.h"

namespace {

using formatprobe::FormatTable;
using formatprobe::kFormatTableRows;
using formatprobe::kHeaderCapacity;
using formatprobe::ProbeContext;

constexpr std::size_t kYuvSizes[] = {720 * 486 * 2, 720 * 576 * 2};

void Check(bool holds) {
  if (!holds) std::abort();
}

// Whether `length` bytes at `bytes` are all zero. Kept out of the coverage instrumentation: its
// loop over the header would otherwise cost more than the probe it checks.
__attribute__((noinline, no_sanitize("coverage"))) bool AllZero(const unsigned char* bytes,
                                                                std::size_t length) {
  unsigned char any = 0;
  for (std::size_t i = 0; i < length; ++i) any |= bytes[i];
  return any == 0;
}

bool IsTableName(const char* name) {
  for (const formatprobe::FormatEntry& row : FormatTable) {
    if (row.name == name) return true;
  }
  return false;
}

// Builds the probed path from the prefix; answers how many input bytes it took.
std::size_t BuildPath(const std::uint8_t* data, std::size_t size, char (&path)[16]) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char pathText[16];
  std::size_t skip = BuildPath(data, size, pathText);
  const int sizeMode = size > 1 ? data[1] : 0;
  if (size > 1) ++skip;
  if (skip > size) skip = size;
  const unsigned char* file = data + skip;
  std::size_t fileSize = size - skip;

  // A padded file lives in a heap block of exactly its size, allocated once: the input is
  // copied to its start and wiped again after the run, so the rest stays zero.
  std::vector<unsigned char>* padded = nullptr;
  std::size_t copied = 0;
  if (sizeMode == 0xFC || sizeMode == 0xFD) {
    static std::vector<unsigned char> frames[] = {std::vector<unsigned char>(kYuvSizes[0]),
                                                  std::vector<unsigned char>(kYuvSizes[1])};
    padded = &frames[sizeMode - 0xFC];
    copied = fileSize < padded->size() ? fileSize : padded->size();
    std::memcpy(padded->data(), file, copied);
    file = padded->data();
    fileSize = padded->size();
  }
  struct Wipe {
    std::vector<unsigned char>* bytes;
    std::size_t length;
    ~Wipe() {
      if (bytes != nullptr) std::memset(bytes->data(), 0, length);
    }
  } wipe{padded, copied};
  memory::Serve(file, fileSize);

  XPPath path;
  Check(path.SetPath(pathText));

  // Stale bytes everywhere, so a probe that fails to clear the header shows it.
  ProbeContext context;
  std::memset(static_cast<void*>(&context), 0xA5, sizeof context);
  context.Clear();
  const char* name = context.Identify(path);
  Check(name == nullptr || IsTableName(name));
  Check(context.file != nullptr);  // the in-memory service always opens
  Check(context.headerLength >= 0 && context.headerLength <= kHeaderCapacity);
  Check(static_cast<std::size_t>(context.headerLength) <= fileSize);
  Check(AllZero(context.header + context.headerLength,
                static_cast<std::size_t>(kHeaderCapacity - context.headerLength)));
  Check(std::memcmp(context.header, file, static_cast<std::size_t>(context.headerLength)) == 0);
  context.CloseFile();
  Check(context.file == nullptr);
  Check(memory::OpenHandles() == 0);

  // The plain walk over the table, comparing every row's extension, gives the same answer.
  ProbeContext plain;
  plain.Clear();
  const char* plainName = plain.Identify(path, FormatTable, kFormatTableRows);
  plain.CloseFile();
  Check(plainName == name);
  Check(plain.headerLength == context.headerLength);

  // The exported function gives the same answer and writes only what it promises.
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE + 1];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE + 1];
  std::memset(format, 0x5A, sizeof format);
  std::memset(message, 0x5A, sizeof message);
  const bool named = VORN_L_UniversalLoaderXPPath(&path, format, message);
  Check(memory::OpenHandles() == 0);
  Check(named == (name != nullptr));
  if (named) {
    const std::size_t length = std::strlen(name);
    Check(std::memcmp(format, name, length) == 0 && format[length] == '\n' &&
          format[length + 1] == '\0');
    Check(static_cast<unsigned char>(message[0]) == 0x5A);
  } else {
    Check(std::strcmp(message, "unknown file type") == 0);
    Check(static_cast<unsigned char>(format[0]) == 0x5A);
  }
  Check(static_cast<unsigned char>(format[FORMATPROBE_FORMAT_BUFFER_SIZE]) == 0x5A);
  Check(static_cast<unsigned char>(message[FORMATPROBE_MESSAGE_BUFFER_SIZE]) == 0x5A);
  return 0;
}
