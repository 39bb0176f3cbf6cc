// A lean in-memory file service for fuzzing and benchmarks: every path opens the bytes last
// served on the calling thread. No logging and no allocation per call.
#ifndef FORMATPROBE_TESTS_MEMORY_FILE_SERVICE_H
#define FORMATPROBE_TESTS_MEMORY_FILE_SERVICE_H

#include <cstddef>

namespace memory {

// The bytes that BOpenFile opens on this thread from now on, whatever the path; they must
// outlive the probes that read them. A null `bytes` makes every open fail.
void Serve(const unsigned char* bytes, std::size_t size);

// Handles opened on this thread and not yet closed.
int OpenHandles();

}  // namespace memory

#endif  // FORMATPROBE_TESTS_MEMORY_FILE_SERVICE_H
