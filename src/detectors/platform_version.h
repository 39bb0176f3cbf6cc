// The platform's 32-bit version value, in the form the AVI row's gate tests.
#ifndef FORMATPROBE_DETECTORS_PLATFORM_VERSION_H
#define FORMATPROBE_DETECTORS_PLATFORM_VERSION_H

namespace formatprobe {
namespace platform {

// Bit 31 set marks a legacy system; bit 30 set with it marks one that still plays AVI files.
// This is the one place a port to another platform changes.
unsigned int GetVersion();

}  // namespace platform
}  // namespace formatprobe

#endif  // FORMATPROBE_DETECTORS_PLATFORM_VERSION_H
