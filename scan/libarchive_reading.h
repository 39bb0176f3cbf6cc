// The archive library's side of reading an archive: a reader for the kinds the scan opens, the
// callbacks it reads a file or a BlockSource through, and what it says of an archive and its
// entries (the format's family, the compressions, an entry's name, an error) in the scan's words.
#ifndef FORMATPROBE_SCAN_LIBARCHIVE_READING_H
#define FORMATPROBE_SCAN_LIBARCHIVE_READING_H

#include <locale.h>

#include <cstddef>
#include <string>

#include "libarchive_functions.h"

namespace fpscan {

struct FileInput;  // archive_sources.h

// Large reads: a member of several GiB is read in few system calls.
constexpr std::size_t kBlockSize = 1 << 20;

// A name stored in an archive (a link's target), for a reason on one line: any bytes but its
// control characters, each a '?'.
std::string OnOneLine(const char* text);

std::string ErrorOf(struct archive* reader);

// The same, but where reading the archive's file failed, why that failed: the archive library
// says only what it was reading ("Truncated ZIP file body").
std::string ErrorOf(struct archive* reader, const FileInput* file);

// A reader for the formats and filters of the kinds' table, and raw data for anything else
// (where a WARC or ARC file under a compression is found).
struct archive* NewReader();

const char* FamilyOf(int format);

std::string CompressionOf(struct archive* reader);

// UTF-8 for wide characters (code points; a value that is none becomes U+FFFD).
std::string Utf8Of(const wchar_t* text);

// The entry's name as stored: its bytes, where the format stores bytes (tar, cpio, ar, zip),
// else its UTF-8 form (7z and ISO 9660's Joliet names are stored as UTF-16).
std::string NameOf(struct archive_entry* entry);

// For the scan on this thread, characters are UTF-8: libarchive converts the names it stores as
// UTF-16 (7z, Joliet) to the thread's character set, which in the C locale holds ASCII alone.
// Names stored as bytes are given as they are, whatever the locale.
class Utf8Names {
 public:
  Utf8Names() {
    static const locale_t utf8 = [] {
      locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      if (made == static_cast<locale_t>(0)) {
        made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
      }
      return made;
    }();
    if (utf8 != static_cast<locale_t>(0)) previous_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

la_ssize_t ReadFile(struct archive* reader, void* context, const void** block);

la_int64_t SkipFile(struct archive*, void* context, la_int64_t request);

la_int64_t SeekFile(struct archive*, void* context, la_int64_t offset, int whence);

// Callbacks over a BlockSource.
la_ssize_t ReadSource(struct archive* reader, void* context, const void** block);

}  // namespace fpscan

#endif
