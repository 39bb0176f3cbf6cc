// Fuzzes the ranged reader's block cache against a plain buffer: random reads at random offsets
// of random sizes, with fetches that fail now and then, must give the buffer's bytes, as many as
// it holds from there; and every range asked for must be of whole blocks (or end at the object's
// end), past the first bytes the cache was given, at most as many blocks as it holds.
//
//   byte 0     block size, 1 to 64
//   byte 1     blocks held, 1 to 8
//   bytes 2-3  the object's size, 0 to 4,095 (its bytes are made from their offsets)
//   byte 4     how many of its first bytes are given, as a share of 255
//   byte 5     every how many fetches one fails (0: none)
//   then       reads of 4 bytes each: offset (2 bytes, up to past the end) and count (2 bytes)
#include "block_cache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const long long block = 1 + data[0] % 64;
  const std::size_t blocks = 1 + data[1] % 8;
  const long long length = (data[2] | (data[3] << 8)) % 4096;
  const long long given = length * data[4] / 255;
  const int failEvery = data[5];
  std::string object(static_cast<std::size_t>(length), '\0');
  for (long long i = 0; i < length; ++i)
    object[static_cast<std::size_t>(i)] = static_cast<char>((i * 167) ^ (i >> 8));
  int fetches = 0;
  bool failed = false;
  formatprobe::remote::BlockCache cache(
      length, object.substr(0, static_cast<std::size_t>(given)),
      [&](long long first, long long last, std::string& bytes) {
        Check(first >= given && first <= last && last < length);
        Check(first % block == 0 || first == given);
        Check((last + 1) % block == 0 || last + 1 == length);
        Check(last / block - first / block + 1 <= static_cast<long long>(blocks));
        ++fetches;
        if (failEvery > 0 && fetches % failEvery == 0) {
          failed = true;
          return false;
        }
        bytes.append(object, static_cast<std::size_t>(first),
                     static_cast<std::size_t>(last - first + 1));
        return true;
      },
      block, blocks);
  std::string out;
  for (std::size_t at = 6; at + 4 <= size; at += 4) {
    const long long offset = (data[at] | (data[at + 1] << 8)) % (length + 64);
    const std::size_t count = (data[at + 2] | (data[at + 3] << 8)) % 2048;
    out.assign(count, '\xA5');
    failed = false;
    const long long got = cache.Read(offset, &out[0], count);
    const long long expected =
        offset >= length ? 0 : std::min(static_cast<long long>(count), length - offset);
    if (got < 0) {
      Check(failed);
      continue;
    }
    Check(got == expected);
    Check(got == 0 ||
          out.compare(0, static_cast<std::size_t>(got), object, static_cast<std::size_t>(offset),
                      static_cast<std::size_t>(got)) == 0);
    Check(std::all_of(out.begin() + got, out.end(), [](char c) { return c == '\xA5'; }));
  }
  Check(cache.FetchedBytes() <=
        static_cast<long long>(fetches) * block * static_cast<long long>(blocks));
  return 0;
}
