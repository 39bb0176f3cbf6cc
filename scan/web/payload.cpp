/*
 * Walks a memory buffer block by block, without copying it.
 */
#include "payload.h"

#include <algorithm>
#include <cstring>

namespace web {

long long MemorySource::Next(const unsigned char** data) {
  const std::size_t count = std::min(block_, size_ - offset_);
  *data = data_ + offset_;
  offset_ += count;
  // 0 once every byte was handed out.
  return static_cast<long long>(count);
}

}  // namespace web
