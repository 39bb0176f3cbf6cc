// Checks on the test process itself: a watchdog that ends a test which blocks, the descriptors
// the process holds, and whether a sanitizer runs it.
#ifndef FORMATPROBE_TESTS_PROCESS_CHECKS_H
#define FORMATPROBE_TESTS_PROCESS_CHECKS_H

#include <set>

// FORMATPROBE_TESTS_ASAN is 1 under the address sanitizer; FORMATPROBE_TESTS_SANITIZED is 1 under
// the address, thread or memory sanitizer. Both are 0 otherwise. Code that must not be compiled
// at all under a sanitizer (replacement allocation functions) tests the macros; everything else
// tests the constants below.
#if defined(__SANITIZE_ADDRESS__)
#define FORMATPROBE_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FORMATPROBE_TESTS_ASAN 1
#endif
#endif
#ifndef FORMATPROBE_TESTS_ASAN
#define FORMATPROBE_TESTS_ASAN 0
#endif

#if FORMATPROBE_TESTS_ASAN || defined(__SANITIZE_THREAD__)
#define FORMATPROBE_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FORMATPROBE_TESTS_SANITIZED 1
#endif
#endif
#ifndef FORMATPROBE_TESTS_SANITIZED
#define FORMATPROBE_TESTS_SANITIZED 0
#endif

// A sanitizer brings its own allocator and system calls, and refuses a tracer.
constexpr bool kUnderSanitizer = FORMATPROBE_TESTS_SANITIZED;
// The address sanitizer in particular: it owns the heap and counts the bytes in use itself.
constexpr bool kUnderAddressSanitizer = FORMATPROBE_TESTS_ASAN;

// Ends the process with `message` on standard error and status 1 if it is still alive after
// `seconds`, so that a test which blocks fails instead of hanging. The destructor calls the
// alarm off. One at a time; `message` must outlive the watchdog (a string literal does).
class Watchdog {
 public:
  Watchdog(unsigned seconds, const char* message);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

// The descriptors this process holds, without the one that lists them; empty when the list
// cannot be read.
std::set<int> OpenDescriptors();
// How many descriptors this process holds, without the one that counts them; -1 when the list
// cannot be read.
int OpenDescriptorCount();

#endif  // FORMATPROBE_TESTS_PROCESS_CHECKS_H
