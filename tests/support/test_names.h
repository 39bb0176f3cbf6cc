// Names for the cases of parameterised suites. gtest takes only letters, digits and '_' in a
// case's name; built from the case's own label, the name stays the same from build to build,
// so `ctest -R` and `--gtest_filter` find the same case every time.
#ifndef FORMATPROBE_TESTS_TEST_NAMES_H
#define FORMATPROBE_TESTS_TEST_NAMES_H

#include <string>
#include <string_view>

namespace test_names {

// The label's letters and digits, each run of other characters one '_', none at either end:
// "TIFF MM in 7 bytes" gives "TIFF_MM_in_7_bytes".
inline std::string FromLabel(std::string_view label) {
  std::string name;
  bool gap = false;
  for (const char c : label) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = true;
      continue;
    }
    if (gap && !name.empty()) name += '_';
    gap = false;
    name += c;
  }
  return name;
}

}  // namespace test_names

#endif
