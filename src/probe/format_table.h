// The format table: which tests are asked, in which order, and the names they answer.
#ifndef FORMATPROBE_PROBE_FORMAT_TABLE_H
#define FORMATPROBE_PROBE_FORMAT_TABLE_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "formatprobe.h"
#include "probe_context.h"

namespace formatprobe {

// A detector's answers.
enum : int { kMatch = 0, kNoMatch = 1, kStopSearch = 2 };

// FormatEntry::fixedBytes of a test that accepts no file, and of a row that does not say.
constexpr int kNeverMatches = -1;
constexpr int kFixedBytesNotCounted = -2;

// A test for one format: the context (for reading more of the file), its header buffer, the
// header length at the time of the call, the open file and the file's size.
using FormatDetector = int (*)(ProbeContext* context, const unsigned char* header, int headerLength,
                               BFileHandle* file, long long fileSize);

struct FormatEntry {
  const char* name;       // answered on a match
  const char* extension;  // in capitals, without the dot; may be empty
  FormatDetector detector;
  // How many bytes of the file the test requires to hold one value each, in the least
  // demanding way it accepts a file (JPEG's 18 ?? 9C: 2). A byte allowed several values, a
  // range, a size or a length counts for none; kNeverMatches when the test accepts nothing.
  // Every row of FormatTable says; a table of a test's own may leave it out.
  int fixedBytes = kFixedBytesNotCounted;
};
// A row that fixes fewer bytes than this decides on so little that unrelated files, text among
// them, match it by coincidence: the reference marks such rows as weak.
constexpr int kWeakRowFixedBytes = 4;
constexpr bool IsWeakRow(const FormatEntry& row) {
  return row.fixedBytes != kNeverMatches && row.fixedBytes < kWeakRowFixedBytes;
}

constexpr int kFormatTableRows = 55;
extern const FormatEntry FormatTable[kFormatTableRows];

// --- The extension pass's index over FormatTable ----------------------------------------------

// An extension of up to kMaxKeyedExtension bytes as one number: its bytes, ASCII letters in
// capitals, packed from the lowest byte up and padded with zero bytes. Two extensions of that
// length have equal keys exactly when they match without regard to the case of ASCII letters.
// A longer extension gets kLongExtensionKey, which no row's key equals: no row's extension is
// that long.
constexpr int kMaxKeyedExtension = 7;
constexpr std::uint64_t kLongExtensionKey = ~std::uint64_t{0};

constexpr std::uint64_t ExtensionKey(const char* text) {
  std::uint64_t key = 0;
  for (int i = 0; text[i] != '\0'; ++i) {
    if (i == kMaxKeyedExtension) return kLongExtensionKey;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    key |= std::uint64_t{c} << (8 * i);
  }
  return key;
}

// The rows ordered by the key of their extension, rows of one key in table order.
struct ExtensionIndex {
  struct Entry {
    std::uint64_t key;
    int row;
  };
  Entry entries[kFormatTableRows];
};
extern const ExtensionIndex FormatTableExtensionIndex;

// --- The names the table answers --------------------------------------------------------------

// How many distinct names the rows answer, and their records (extensions, MIME type,
// description) in the order of their first row.
constexpr int kFormatNames = 34;
struct FormatNames {
  formatprobe_format formats[kFormatNames];
};
extern const FormatNames kFormatNameList;

// The record of the name that `row` (0 to kFormatTableRows - 1) answers.
const formatprobe_format& NameOfRow(int row);

}  // namespace formatprobe

#endif  // FORMATPROBE_PROBE_FORMAT_TABLE_H
