// Fuzzes the whole probe: the input is a file's bytes behind a two-byte prefix that chooses the
// file's name and, rarely, pads the file to a size that a size-only test looks for (fuzz_name.h
// says how).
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

#include "formatprobe.h"
#include "fuzz_name.h"
#include "memory_file_service.h"
#include "probe/format_table.h"

namespace {

using formatprobe::FormatTable;
using formatprobe::kFormatTableRows;
using formatprobe::kHeaderCapacity;
using formatprobe::ProbeContext;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzinput::Input input(data, size);
  const unsigned char* file = input.file;
  const std::size_t fileSize = input.fileSize;
  memory::Serve(file, fileSize);

  XPPath path;
  Check(path.SetPath(input.name));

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
