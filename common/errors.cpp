#include "errors.h"

#include <cstring>

namespace fpcommon {

namespace {

// strerror_r in either of its two forms.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) { return result; }

}  // namespace

std::string DescribeError(int error) {
  char buffer[128] = {};
  return ErrorText(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace fpcommon
