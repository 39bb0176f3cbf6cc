/* The floor of a call from Python through ctypes: a function with the memory way in's
 * arguments that does nothing. */
#include <stddef.h>

__attribute__((visibility("default"))) int formatprobe_bench_noop(const void* data, size_t size,
                                                                  const char* name, void* result) {
  (void)data;
  (void)size;
  (void)name;
  (void)result;
  return 0;
}
