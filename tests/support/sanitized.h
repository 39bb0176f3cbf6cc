// Whether the test program was built with a sanitizer: then a process's system calls, threads
// and memory are partly the sanitizer's, and the tests that count them skip.
#ifndef FORMATPROBE_TEST_SANITIZED_H
#define FORMATPROBE_TEST_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FORMATPROBE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define FORMATPROBE_TEST_SANITIZED 1
#endif
#endif

namespace test_build {
#ifdef FORMATPROBE_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
}  // namespace test_build

#endif
