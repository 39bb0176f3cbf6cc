// The bytes of an object read at any offset through a few fixed-size blocks, each fetched with
// one ranged request: what the archive kinds that seek (zip by its central directory, 7z,
// ISO 9660) read an object at a URL through. The object's first bytes, which the probe already
// has, are given at the start and never fetched again. Plain code without the network: the
// fetch is the caller's, so that the cache can be checked against a buffer.
#ifndef FORMATPROBE_REMOTE_BLOCK_CACHE_H
#define FORMATPROBE_REMOTE_BLOCK_CACHE_H

#include <cstddef>
#include <functional>
#include <list>
#include <string>

namespace formatprobe::remote {

// The object's bytes are cut into blocks of this many bytes from offset 0; a read that misses
// fetches the blocks it needs that are not held, each run of consecutive ones with one request.
// Misses in order (each at the block after the last one fetched) fetch ahead, twice as many
// blocks each time up to all the cache holds; any other miss fetches only what it needs.
constexpr long long kCacheBlockBytes = 256 * 1024;
// Blocks held at once, the least recently used one let go first: at most 2 MiB of an object
// (a run of missing blocks is fetched at most this many blocks at a time). Besides them the
// object's last block, where zip and 7z keep their directories and which their readers come
// back to after reading the entries, is held for the whole read once fetched, as the first
// bytes are.
constexpr std::size_t kCacheBlocks = 8;

class BlockCache {
 public:
  // Appends bytes FIRST..LAST (inclusive) of the object to `bytes`, all of them, and answers
  // true; or answers false (the fetcher keeps why).
  using Fetch = std::function<bool(long long first, long long last, std::string& bytes)>;

  // An object of `size` bytes whose first `head.size()` bytes are `head`.
  BlockCache(long long size, std::string head, Fetch fetch,
             long long block_bytes = kCacheBlockBytes, std::size_t blocks = kCacheBlocks);

  // Copies up to `count` bytes at `offset` into `data`: as many as the object holds from
  // there (0 at or past its end), or -1 when a fetch failed. A failed fetch leaves the cache
  // as it was, so a later read may try again.
  long long Read(long long offset, void* data, std::size_t count);

  long long Size() const { return size_; }
  // Ranges fetched and their bytes, over the cache's life.
  long long Fetches() const { return fetches_; }
  long long FetchedBytes() const { return fetched_bytes_; }

 private:
  struct Block {
    long long index;
    std::string bytes;  // all of the block's bytes within the object
  };
  const Block* Find(long long index);
  // Fetches blocks first..last, none of them held, and holds them.
  bool Load(long long first, long long last);

  long long size_;
  std::string head_;
  Fetch fetch_;
  long long block_bytes_;
  std::size_t capacity_;
  std::list<Block> blocks_;        // the most recently used first
  Block last_{-1, std::string()};  // the object's last block, once fetched
  long long fetches_ = 0, fetched_bytes_ = 0;
  long long next_ = -1;    // the block after the last run fetched
  std::size_t ahead_ = 1;  // blocks the next miss in order fetches
};

}  // namespace formatprobe::remote

#endif  // FORMATPROBE_REMOTE_BLOCK_CACHE_H
