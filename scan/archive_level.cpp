/*
 * Names the compression around a level's bytes, joining what was undone beforehand with the
 * library's own filters.
 */
#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "archive_level.h"

#include "libarchive_reading.h"

namespace fpscan {

std::string CompressionOf(const ArchiveLevel& level) {
  const std::string inner = CompressionOf(level.reader);
  if (level.outerCompression.empty()) return inner;
  return inner.empty() ? level.outerCompression : level.outerCompression + "+" + inner;
}

bool Compressed(const ArchiveLevel& level) {
  // libarchive counts its closing pass-through filter too, so plain data gives 1.
  return !level.outerCompression.empty() || Libarchive().archive_filter_count(level.reader) > 1;
}

}  // namespace fpscan

#endif
