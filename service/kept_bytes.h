// What the service keeps of a body that streams past: the first FORMATPROBE_MAX_HEAD_BYTES
// bytes, the last FORMATPROBE_TAIL_BYTES and the count of all of them; and the probe over
// those, through formatprobe_identify_reader.
#ifndef FORMATPROBE_SERVICE_KEPT_BYTES_H
#define FORMATPROBE_SERVICE_KEPT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "formatprobe.h"
#include "head_and_tail.h"

namespace formatprobe_service {

// The head, the tail and the size of a file. Bytes are appended as they arrive; everything
// between the head and the tail is counted and dropped.
struct KeptBytes {
  fpcommon::HeadAndTail bytes;  // what was appended, or the head and tail a client sent
  std::uint64_t size = 0;       // the file's size: the bytes appended, or the size a client stated
};

void Clear(KeptBytes& kept);

// Appends bytes of a whole file as they stream past.
void Append(KeptBytes& kept, const char* data, std::size_t count);

// The head-and-tail form: a client sends, of a file of `fileSize` bytes, its first
// min(fileSize, 2048) bytes and then its last min(24, max(0, fileSize - 2048)): the whole file
// when it is at most 2072 bytes long, and 2072 bytes of any larger one.
std::uint64_t HeadAndTailBodyLength(std::uint64_t fileSize);

// Appends bytes of a head-and-tail body for a file of kept.size bytes (set before the first
// call). Answers false, keeping nothing more, when the body runs past the length above.
bool AppendHeadAndTail(KeptBytes& kept, std::uint64_t& received, const char* data,
                       std::size_t count);

// Probes the kept bytes as the file `name` (NULL for none).
formatprobe_status Probe(const KeptBytes& kept, const char* name, formatprobe_result& result);

}  // namespace formatprobe_service

#endif
