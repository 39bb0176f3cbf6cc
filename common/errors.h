// The system's words for an error number.
#ifndef FORMATPROBE_COMMON_ERRORS_H
#define FORMATPROBE_COMMON_ERRORS_H

#include <string>

namespace fpcommon {

// strerror for `error`, safe on any thread.
std::string DescribeError(int error);

}  // namespace fpcommon

#endif
