#include "platform_version.h"

namespace formatprobe {
namespace platform {

// POSIX systems keep no such value. They answer one with bit 31 clear, the mark of a current
// system, so AVI files are recognised here.
unsigned int GetVersion() { return 0x00000000u; }

}  // namespace platform
}  // namespace formatprobe
