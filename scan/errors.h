// The system's words for an error number.
#ifndef FORMATPROBE_SCAN_ERRORS_H
#define FORMATPROBE_SCAN_ERRORS_H

#include <string>

namespace fpscan {

// strerror for `error`, safe on any thread.
std::string DescribeError(int error);

}  // namespace fpscan

#endif
