// Replaces operator new for the test program whose one file includes this header: while a rule
// is set, an allocation that the rule answers true for throws std::bad_alloc, as running out of
// memory there would. Not under a sanitizer, which owns the allocator (the rule is then never
// asked, and a test of it skips).
#ifndef FORMATPROBE_TESTS_FAILING_ALLOCATIONS_H
#define FORMATPROBE_TESTS_FAILING_ALLOCATIONS_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "process_checks.h"

namespace failing_allocations {

// Whether the allocation of `size` bytes fails; null: none does.
using Rule = bool (*)(std::size_t size);
inline std::atomic<Rule> rule{nullptr};

// Sets `chosen` for as long as it lives.
class Failing {
 public:
  explicit Failing(Rule chosen) { rule.store(chosen, std::memory_order_relaxed); }
  ~Failing() { rule.store(nullptr, std::memory_order_relaxed); }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

}  // namespace failing_allocations

#if !FORMATPROBE_TESTS_SANITIZED
void* operator new(std::size_t size) {
  const failing_allocations::Rule rule = failing_allocations::rule.load(std::memory_order_relaxed);
  if (rule != nullptr && rule(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop
#endif

#endif
