// The format table: which tests are asked, in which order, and the names they answer.
#ifndef FORMATPROBE_PROBE_FORMAT_TABLE_H
#define FORMATPROBE_PROBE_FORMAT_TABLE_H

#include "probe_context.h"

namespace formatprobe {

// A detector's answers.
enum : int { kMatch = 0, kNoMatch = 1, kStopSearch = 2 };

// A test for one format: the context (for reading more of the file), its header buffer, the
// header length at the time of the call, the open file and the file's size.
using FormatDetector = int (*)(ProbeContext* context, const unsigned char* header, int headerLength,
                               BFileHandle* file, long long fileSize);

struct FormatEntry {
  const char* name;       // answered on a match
  const char* extension;  // in capitals, without the dot; may be empty
  FormatDetector detector;
};

constexpr int kFormatTableRows = 55;
extern const FormatEntry FormatTable[kFormatTableRows];

}  // namespace formatprobe

#endif  // FORMATPROBE_PROBE_FORMAT_TABLE_H
