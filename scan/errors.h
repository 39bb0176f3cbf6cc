// The system's words for an error number, as the scan library takes them.
#ifndef FORMATPROBE_SCAN_ERRORS_H
#define FORMATPROBE_SCAN_ERRORS_H

#include "../common/errors.h"

namespace fpscan {

using fpcommon::DescribeError;

}  // namespace fpscan

#endif
