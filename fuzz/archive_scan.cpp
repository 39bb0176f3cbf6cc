// Fuzzes an archive scan from memory through the scan library's C interface: each input is
// served by a reader that answers in pieces of several sizes, and scanned with archives opened
// (nested ones to the default depth, under a limit on the bytes read). Every piece size must
// give the same records, every record must be whole (a status the probe answers, a reason on
// one line for each unreadable one), and a member's name must keep its bytes. With digests asked
// for the records are the same, and an unreadable one carries none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formatprobe_scan.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

struct Memory {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t piece;
};

long long ReadAt(void* context, long long offset, void* destination, size_t count) {
  const Memory& memory = *static_cast<Memory*>(context);
  Check(offset >= 0 && static_cast<std::size_t>(offset) <= memory.size);
  const std::size_t length =
      std::min({count, memory.size - static_cast<std::size_t>(offset), memory.piece});
  std::memcpy(destination, memory.data + offset, length);
  return static_cast<long long>(length);
}

std::vector<std::string> Scan(const std::uint8_t* data, std::size_t size, std::size_t piece,
                              unsigned hashes = 0) {
  Memory memory{data, size, piece};
  const formatprobe_reader reader = {static_cast<long long>(size), &memory, ReadAt};
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES;
  options.archive_byte_limit = 64 << 20;
  options.hashes = hashes;
  formatprobe_scan* scan = formatprobe_scan_open_reader(&reader, "input", &options);
  Check(scan != nullptr);
  std::vector<std::string> records;
  formatprobe_scan_record batch[16];
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, batch, 16)) > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      const formatprobe_scan_record& record = batch[i];
      Check(record.status == FORMATPROBE_NAMED || record.status == FORMATPROBE_UNKNOWN ||
            record.status == FORMATPROBE_EMPTY || record.status == FORMATPROBE_UNREADABLE);
      Check((record.status == FORMATPROBE_NAMED) == (record.format != nullptr));
      Check((record.status == FORMATPROBE_UNREADABLE) == (record.error != nullptr));
      if (record.error != nullptr) Check(std::strchr(record.error, '\n') == nullptr);
      Check((record.depth == 0) == (record.member == nullptr));
      for (const char* digest : record.hashes) {
        Check(digest == nullptr || (hashes != 0 && record.status != FORMATPROBE_UNREADABLE));
      }
      std::string line = std::to_string(record.depth) + "|" + std::to_string(record.status) + "|" +
                         std::to_string(record.row) + "|" + std::to_string(record.size) + "|" +
                         (record.error ? record.error : "") + "|" +
                         (record.container ? record.container : "") + "|";
      if (record.member != nullptr) line.append(record.member, record.member_length);
      records.push_back(line);
    }
  }
  formatprobe_scan_close(scan);
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> whole = Scan(data, size, size + 1);
  Check(!whole.empty());
  Check(Scan(data, size, 4093) == whole);
  Check(Scan(data, size, 511) == whole);
  Check(Scan(data, size, 4093, FORMATPROBE_SCAN_HASH_SHA256 | FORMATPROBE_SCAN_HASH_CRC32) ==
        whole);
  return 0;
}
