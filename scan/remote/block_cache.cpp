/*
 * Serves reads at any offset from three places: the head given at the start, a list of recently
 * used blocks and the separately held last block. Read copies what the head covers, then goes
 * block by block, asking Find first and calling Load for a run of blocks on a miss. Load makes at
 * most one fetch per run. A block pointer from Find is good only until the next Load, which may
 * evict or replace blocks.
 */
#include "block_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace formatprobe::remote {

BlockCache::BlockCache(long long size, std::string head, Fetch fetch, long long block_bytes,
                       std::size_t blocks)
    : size_(std::max(0LL, size)),
      head_(std::move(head)),
      fetch_(std::move(fetch)),
      block_bytes_(std::max(1LL, block_bytes)),
      capacity_(std::max<std::size_t>(1, blocks)) {
  if (static_cast<long long>(head_.size()) > size_) head_.resize(static_cast<std::size_t>(size_));
}

const BlockCache::Block* BlockCache::Find(long long index) {
  if (last_.index == index) return &last_;
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    if (it->index != index) continue;
    // Splicing moves the node to the front without copying its bytes, which keeps the eviction end
    // at the back.
    if (it != blocks_.begin()) blocks_.splice(blocks_.begin(), blocks_, it);
    return &blocks_.front();
  }
  return nullptr;
}

bool BlockCache::Load(long long first, long long last) {
  const long long head = static_cast<long long>(head_.size());
  const long long begin = first * block_bytes_;
  const long long end = std::min(size_, (last + 1) * block_bytes_);
  // Bytes the probe already had are taken from its head, not asked for again.
  const long long from = std::max(begin, head);
  std::string fetched;
  // With blocks of 4 bytes, a size of 10 and a head of 6, loading blocks 1 to 2 fetches only bytes
  // 6 to 9; block 1 then joins head bytes 4 and 5 with two fetched ones.
  if (from < end) {
    ++fetches_;
    if (!fetch_(from, end - 1, fetched)) return false;
    // An answer of the wrong length is refused before anything is stored, as the offsets below
    // rely on its exact size.
    if (static_cast<long long>(fetched.size()) != end - from) return false;
    fetched_bytes_ += end - from;
  }
  for (long long index = first; index <= last; ++index) {
    const long long start = index * block_bytes_;
    const long long stop = std::min(size_, start + block_bytes_);
    Block block{index, std::string()};
    block.bytes.reserve(static_cast<std::size_t>(stop - start));
    if (start < head)
      block.bytes.append(head_, static_cast<std::size_t>(start),
                         static_cast<std::size_t>(std::min(stop, head) - start));
    if (stop > from) {
      const long long at = std::max(start, from);
      block.bytes.append(fetched, static_cast<std::size_t>(at - from),
                         static_cast<std::size_t>(stop - at));
    }
    // The last block bypasses the list, so it neither takes up capacity nor gets evicted.
    if (stop == size_) {
      last_ = std::move(block);
      continue;
    }
    blocks_.push_front(std::move(block));
    if (blocks_.size() > capacity_) blocks_.pop_back();
  }
  return true;
}

long long BlockCache::Read(long long offset, void* data, std::size_t count) {
  if (offset < 0) return -1;
  if (offset >= size_ || count == 0) return 0;
  const long long want = std::min(static_cast<long long>(count), size_ - offset);
  unsigned char* out = static_cast<unsigned char*>(data);
  long long done = 0;
  const long long head = static_cast<long long>(head_.size());
  if (offset < head) {
    done = std::min(want, head - offset);
    std::memcpy(out, head_.data() + offset, static_cast<std::size_t>(done));
  }
  while (done < want) {
    const long long at = offset + done;
    const long long index = at / block_bytes_;
    const Block* block = Find(index);
    if (block == nullptr) {
      // This block and those after it that the read needs and that are not held, or, reading
      // on in order, as many more as the read-ahead has grown to: at most as many as the cache
      // holds, in one request.
      ahead_ = index == next_ ? std::min(capacity_, ahead_ * 2) : 1;
      const long long needed = (offset + want - 1) / block_bytes_;
      const long long blocks = (size_ + block_bytes_ - 1) / block_bytes_;
      // With a capacity of 8, misses in order ask for 1, 2, 4, then 8 blocks; a read that needs
      // more raises the figure.
      const long long wanted = std::max(needed, index + static_cast<long long>(ahead_) - 1);
      long long last = index;
      while (last < wanted && last + 1 < blocks &&
             last - index + 1 < static_cast<long long>(capacity_)) {
        // Looks without calling Find, which would reorder the list.
        bool held = last_.index == last + 1;
        for (const Block& b : blocks_) held = held || b.index == last + 1;
        if (held) break;
        ++last;
      }
      if (!Load(index, last)) {
        // A failure starts the read-ahead over: the next read asks only for what it needs.
        next_ = -1;
        ahead_ = 1;
        // The whole read fails, even when earlier bytes were already copied to `data`.
        return -1;
      }
      next_ = last + 1;
      // A run is no longer than the capacity, so its first block is still held here.
      block = Find(index);
    }
    const long long within = at - index * block_bytes_;
    const long long take =
        std::min(want - done, static_cast<long long>(block->bytes.size()) - within);
    std::memcpy(out + done, block->bytes.data() + within, static_cast<std::size_t>(take));
    done += take;
  }
  return done;
}

}  // namespace formatprobe::remote
