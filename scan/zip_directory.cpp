#include "zip_directory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fpscan {

namespace {

constexpr std::size_t kEndRecord = 22;                 // the end of central directory record
constexpr std::size_t kMaxComment = 65535;             // its comment's most bytes
constexpr std::size_t kLocator = 20;                   // the zip64 end of directory locator
constexpr std::size_t kEnd64Record = 56;               // the zip64 end of central directory record
constexpr std::size_t kCentralHeader = 46;             // a central entry's fixed bytes
constexpr long long kLocalHeader = 30;                 // a local entry's fixed bytes
constexpr std::size_t kWindow = std::size_t{1} << 20;  // the directory is read in such steps

std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char* p) {
  return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

// Reads exactly `count` bytes at `offset`; answers false when the file does not hold them.
bool ReadExactly(const ZipReadAt& read, long long offset, unsigned char* data, std::size_t count) {
  while (count > 0) {
    const long long got = read(offset, data, count);
    if (got <= 0 || static_cast<unsigned long long>(got) > count) return false;
    offset += got;
    data += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Directory {
  long long offset = 0;   // where the central directory begins, in the file
  long long length = 0;   // its bytes
  long long entries = 0;  // the entries it says it holds
  long long shift = 0;    // added to every offset it gives (bytes put before the archive)
};

// Finds the end of central directory record (and the zip64 one it points to) in the file's
// last bytes; answers false when there is none, or the archive spans several disks.
bool FindDirectory(const ZipReadAt& read, long long size, Directory& directory) {
  if (size < static_cast<long long>(kEndRecord)) return false;
  const std::size_t tailLength =
      static_cast<std::size_t>(std::min<long long>(size, kEndRecord + kMaxComment));
  std::vector<unsigned char> tail(tailLength);
  const long long tailStart = size - static_cast<long long>(tailLength);
  if (!ReadExactly(read, tailStart, tail.data(), tailLength)) return false;
  std::size_t at = tailLength - kEndRecord + 1;
  const unsigned char* end = nullptr;
  while (at-- > 0) {
    if (std::memcmp(tail.data() + at, "PK\5\6", 4) == 0) {
      end = tail.data() + at;
      break;
    }
  }
  if (end == nullptr) return false;
  const long long endOffset = tailStart + static_cast<long long>(at);
  if (Le16(end + 4) != 0 || Le16(end + 6) != 0) return false;  // several disks
  unsigned long long entries = Le16(end + 10);
  unsigned long long length = Le32(end + 12);
  unsigned long long offset = Le32(end + 16);
  long long directoryEnd = endOffset;
  // A zip64 archive keeps the true values in a record the locator before this one points to.
  unsigned char locator[kLocator];
  if (endOffset >= static_cast<long long>(kLocator) &&
      ReadExactly(read, endOffset - static_cast<long long>(kLocator), locator, kLocator) &&
      std::memcmp(locator, "PK\6\7", 4) == 0) {
    const unsigned long long recordOffset = Le64(locator + 8);
    unsigned char record[kEnd64Record];
    if (Le32(locator + 4) != 0 || Le32(locator + 16) > 1) return false;  // several disks
    if (recordOffset > static_cast<unsigned long long>(endOffset) ||
        !ReadExactly(read, static_cast<long long>(recordOffset), record, kEnd64Record) ||
        std::memcmp(record, "PK\6\6", 4) != 0) {
      return false;
    }
    if (Le32(record + 16) != 0 || Le32(record + 20) != 0) return false;  // several disks
    entries = Le64(record + 32);
    length = Le64(record + 40);
    offset = Le64(record + 48);
    directoryEnd = static_cast<long long>(recordOffset);
  }
  if (length > static_cast<unsigned long long>(directoryEnd)) return false;
  directory.length = static_cast<long long>(length);
  directory.offset = directoryEnd - directory.length;
  directory.entries = static_cast<long long>(std::min<unsigned long long>(entries, 1ull << 62));
  // An archive with bytes put before it (a self-extracting program) gives its offsets from its
  // own start: the directory is where the end record says it ends.
  if (offset > static_cast<unsigned long long>(directory.offset)) return false;
  directory.shift = directory.offset - static_cast<long long>(offset);
  return true;
}

struct Span {
  long long start;
  long long end;       // past its last byte known
  long long index;     // its place in the directory
  long long headerAt;  // where its central header is, for its name
  std::uint32_t nameLength;
};

std::string NameAt(const ZipReadAt& read, const Span& span) {
  std::string name(span.nameLength, '\0');
  if (!ReadExactly(read, span.headerAt + static_cast<long long>(kCentralHeader),
                   reinterpret_cast<unsigned char*>(&name[0]), name.size())) {
    return std::string();
  }
  return name;
}

// The sizes and offset of a central entry, the zip64 extra field giving those stored as
// 0xFFFFFFFF; answers false when the field that should hold them does not.
bool EntryPlace(const unsigned char* header, const unsigned char* extra, std::size_t extraLength,
                unsigned long long& compressed, unsigned long long& offset) {
  compressed = Le32(header + 20);
  const unsigned long long uncompressed = Le32(header + 24);
  offset = Le32(header + 42);
  if (compressed != 0xFFFFFFFFu && offset != 0xFFFFFFFFu) return true;
  for (std::size_t at = 0; at + 4 <= extraLength;) {
    const std::uint32_t id = Le16(extra + at);
    const std::size_t length = Le16(extra + at + 2);
    if (at + 4 + length > extraLength) break;
    if (id == 0x0001) {
      const unsigned char* field = extra + at + 4;
      std::size_t used = 0;
      const auto next = [&](unsigned long long& value) {
        if (used + 8 > length) return false;
        value = Le64(field + used);
        used += 8;
        return true;
      };
      unsigned long long ignored = 0;
      if (uncompressed == 0xFFFFFFFFu && !next(ignored)) return false;
      if (compressed == 0xFFFFFFFFu && !next(compressed)) return false;
      if (offset == 0xFFFFFFFFu && !next(offset)) return false;
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Printable ASCII of a stored name, for a sentence on one line.
std::string Shown(const std::string& name) {
  std::string shown;
  for (const char c : name.substr(0, 200)) {
    const unsigned char byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7F ? c : '?';
  }
  if (name.size() > 200) shown += "...";
  return shown;
}

}  // namespace

ZipOverlap FindZipOverlap(const ZipReadAt& read, long long size) {
  ZipOverlap overlap;
  Directory directory;
  if (!FindDirectory(read, size, directory)) return overlap;
  std::vector<Span> spans;
  spans.reserve(static_cast<std::size_t>(
      std::min<long long>(directory.entries, static_cast<long long>(kZipEntriesChecked))));
  // The directory is read a window at a time; an entry cut at a window's end is read again at
  // the start of the next.
  std::vector<unsigned char> window;
  long long windowStart = directory.offset;
  std::size_t at = 0;
  const long long directoryEnd = directory.offset + directory.length;
  for (long long index = 0; index < directory.entries && spans.size() < kZipEntriesChecked;
       ++index) {
    const auto have = [&](std::size_t count) {
      if (at + count <= window.size()) return true;
      windowStart += static_cast<long long>(at);
      at = 0;
      const long long left = directoryEnd - windowStart;
      if (left < static_cast<long long>(count)) return false;
      window.resize(static_cast<std::size_t>(
          std::min<long long>(left, static_cast<long long>(std::max(kWindow, count)))));
      return ReadExactly(read, windowStart, window.data(), window.size());
    };
    if (!have(kCentralHeader) || std::memcmp(window.data() + at, "PK\1\2", 4) != 0) break;
    const std::size_t nameLength = Le16(window.data() + at + 28);
    const std::size_t extraLength = Le16(window.data() + at + 30);
    const std::size_t commentLength = Le16(window.data() + at + 32);
    const std::size_t entryLength = kCentralHeader + nameLength + extraLength + commentLength;
    if (!have(entryLength)) break;
    const unsigned char* header = window.data() + at;
    unsigned long long compressed = 0;
    unsigned long long offset = 0;
    if (!EntryPlace(header, header + kCentralHeader + nameLength, extraLength, compressed,
                    offset)) {
      break;
    }
    // Offsets and sizes past the file are the archive library's to report.
    const unsigned long long start = offset + static_cast<unsigned long long>(directory.shift);
    if (offset > static_cast<unsigned long long>(size) ||
        start > static_cast<unsigned long long>(size) ||
        compressed > static_cast<unsigned long long>(size)) {
      break;
    }
    Span span;
    span.start = static_cast<long long>(start);
    span.end = span.start + kLocalHeader + static_cast<long long>(compressed);
    span.index = index;
    span.headerAt = windowStart + static_cast<long long>(at);
    span.nameLength = static_cast<std::uint32_t>(nameLength);
    spans.push_back(span);
    at += entryLength;
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  // The entry reaching furthest so far, against each next one.
  const Span* furthest = nullptr;
  for (const Span& span : spans) {
    if (furthest != nullptr && span.start < furthest->end) {
      const bool inOrder = furthest->index < span.index;
      const Span& first = inOrder ? *furthest : span;
      const Span& second = inOrder ? span : *furthest;
      overlap.found = true;
      overlap.firstIndex = first.index;
      overlap.secondIndex = second.index;
      overlap.firstName = NameAt(read, first);
      overlap.secondName = NameAt(read, second);
      return overlap;
    }
    if (furthest == nullptr || span.end > furthest->end) furthest = &span;
  }
  return overlap;
}

std::string DescribeZipOverlap(const ZipOverlap& overlap) {
  return "entries " + std::to_string(overlap.firstIndex + 1) + " (" + Shown(overlap.firstName) +
         ") and " + std::to_string(overlap.secondIndex + 1) + " (" + Shown(overlap.secondName) +
         ") overlap: no zip writer shares bytes between entries (a likely decompression bomb): "
         "not read";
}

}  // namespace fpscan
