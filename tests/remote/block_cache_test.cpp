// The block cache of the ranged reader against a buffer: every read gives the buffer's bytes,
// and the ranges it asks for are the ones its rules say: the first bytes never asked for, one
// request per run of missing blocks, read-ahead only for reads in order, the object's last block
// kept, a failed fetch changing nothing.
#include "block_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using formatprobe::remote::BlockCache;
using Range = std::pair<long long, long long>;

struct Fixture {
  std::string object;
  std::vector<Range> asked;
  bool fail = false;
  bool short_answer = false;
  BlockCache cache;
  Fixture(std::size_t size, std::size_t head, long long block, std::size_t blocks)
      : object(Make(size)),
        cache(
            static_cast<long long>(size), object.substr(0, head),
            [this](long long first, long long last, std::string& bytes) {
              asked.emplace_back(first, last);
              if (fail) return false;
              bytes.append(object, static_cast<std::size_t>(first),
                           static_cast<std::size_t>(last - first + 1 - (short_answer ? 1 : 0)));
              return true;
            },
            block, blocks) {}
  static std::string Make(std::size_t size) {
    std::string made(size, '\0');
    for (std::size_t i = 0; i < size; ++i) made[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return made;
  }
  // Reads and checks the bytes against the buffer; answers the count.
  long long Read(long long offset, std::size_t count) {
    std::string out(count, '\x55');
    const long long got = cache.Read(offset, &out[0], count);
    if (got > 0) {
      EXPECT_EQ(out.substr(0, static_cast<std::size_t>(got)),
                object.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(got)))
          << "at " << offset;
    }
    return got;
  }
  std::vector<Range> Asked() { return std::exchange(asked, {}); }
};

TEST(BlockCacheTest, TheFirstBytesAreNeverAskedForAndARunIsOneRequest) {
  // 100 bytes, the first 15 given, blocks of 10, 4 held.
  Fixture f(100, 15, 10, 4);
  EXPECT_EQ(f.Read(0, 15), 15);
  EXPECT_TRUE(f.Asked().empty());
  // Bytes 5..34: the head's, then blocks 1..3 in one request from byte 15.
  EXPECT_EQ(f.Read(5, 30), 30);
  EXPECT_EQ(f.Asked(), (std::vector<Range>{{15, 39}}));
  // Held now: nothing asked.
  EXPECT_EQ(f.Read(12, 20), 20);
  EXPECT_TRUE(f.Asked().empty());
  EXPECT_EQ(f.cache.Fetches(), 1);
  EXPECT_EQ(f.cache.FetchedBytes(), 25);
}

TEST(BlockCacheTest, ReadsInOrderFetchAheadAndOthersFetchWhatTheyNeed) {
  Fixture f(400, 0, 10, 8);
  // Block after block: 1, then 2, 4, 8 blocks at a time (the cache's size).
  std::vector<Range> expected = {{0, 9}, {10, 29}, {30, 69}, {70, 149}, {150, 229}};
  for (long long at = 0; at < 230; at += 10) EXPECT_EQ(f.Read(at, 10), 10);
  EXPECT_EQ(f.Asked(), expected);
  // A read elsewhere: its own block only, and the read-ahead starts over.
  EXPECT_EQ(f.Read(305, 3), 3);
  EXPECT_EQ(f.Read(310, 3), 3);
  EXPECT_EQ(f.Asked(), (std::vector<Range>{{300, 309}, {310, 329}}));
}

TEST(BlockCacheTest, TheLeastRecentlyUsedBlockGoesAndTheLastBlockStays) {
  // 95 bytes: blocks 0..9, the last one 5 bytes; 2 held besides it.
  Fixture f(95, 0, 10, 2);
  EXPECT_EQ(f.Read(92, 10), 3);  // past the end: what there is
  EXPECT_EQ(f.Read(0, 1), 1);
  EXPECT_EQ(f.Read(40, 1), 1);
  EXPECT_EQ(f.Read(0, 1), 1);   // held, and now the most recent
  EXPECT_EQ(f.Read(60, 1), 1);  // block 4 goes
  EXPECT_EQ(f.Read(40, 1), 1);  // asked again
  EXPECT_EQ(f.Read(90, 5), 5);  // the last block, held throughout
  EXPECT_EQ(f.Asked(), (std::vector<Range>{{90, 94}, {0, 9}, {40, 49}, {60, 69}, {40, 49}}));
  EXPECT_EQ(f.Read(95, 10), 0);
  EXPECT_EQ(f.Read(1000, 10), 0);
  EXPECT_EQ(f.Read(-1, 10), -1);
  EXPECT_EQ(f.Read(3, 0), 0);
  EXPECT_TRUE(f.Asked().empty());
}

TEST(BlockCacheTest, AFailedOrShortFetchIsAFailureThatChangesNothing) {
  Fixture f(50, 4, 10, 3);
  EXPECT_EQ(f.Read(0, 12), 12);
  f.fail = true;
  EXPECT_EQ(f.Read(20, 5), -1);
  f.fail = false;
  f.short_answer = true;
  EXPECT_EQ(f.Read(20, 5), -1);
  f.short_answer = false;
  // What was held still is; the missing block is asked for again.
  f.Asked();
  EXPECT_EQ(f.Read(0, 12), 12);
  EXPECT_TRUE(f.Asked().empty());
  EXPECT_EQ(f.Read(20, 5), 5);
  EXPECT_EQ(f.Asked(), (std::vector<Range>{{20, 29}}));
}

TEST(BlockCacheTest, AnObjectWithinItsFirstBytesIsNeverFetched) {
  Fixture f(8, 8, 10, 2);
  EXPECT_EQ(f.Read(0, 100), 8);
  EXPECT_EQ(f.Read(7, 1), 1);
  EXPECT_TRUE(f.Asked().empty());
}

}  // namespace
