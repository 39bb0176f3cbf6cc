// Hostile compressed data built byte by byte, where the archivers would take seconds to make it
// or refuse to: a deflate stream of one repeated byte (the most a deflate stream inflates), a
// gzip member of it, and zip files whose entries share bytes.
#ifndef FORMATPROBE_TESTS_SCAN_HOSTILE_ZIPS_H
#define FORMATPROBE_TESTS_SCAN_HOSTILE_ZIPS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

using Bytes = std::vector<unsigned char>;

// Writes the bits of a deflate stream, the first in each byte's lowest bit.
class BitWriter {
 public:
  void Bits(std::uint32_t value, int count) {  // a value's bits, its lowest first
    for (int i = 0; i < count; ++i) Bit((value >> i) & 1u);
  }
  void Code(std::uint32_t code, int length) {  // a Huffman code, its highest bit first
    for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1u);
  }
  Bytes Done() { return bytes_; }

 private:
  void Bit(unsigned bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<unsigned char>(bit << used_);
    used_ = (used_ + 1) & 7;
  }
  Bytes bytes_;
  int used_ = 0;
};

// A final deflate block with the fixed codes that inflates to `count` (at least 258) bytes
// `byte` (below 144): 258 literals, then copies of the 258 bytes before (a copy at a distance
// of its own length or more inflates several times faster than one at distance 1).
inline Bytes DeflatedRun(unsigned long long count, unsigned char byte) {
  BitWriter out;
  out.Bits(1, 1);  // the last block
  out.Bits(1, 2);  // fixed codes
  for (int i = 0; i < 258; ++i) out.Code(0x30 + byte, 8);
  unsigned long long left = count - 258;
  for (; left >= 258; left -= 258) {
    out.Code(0xC5, 8);  // length 258 (code 285)
    out.Code(16, 5);    // distances 257 to 384 (code 16), then 7 bits: 1 more than 257
    out.Bits(1, 7);
  }
  for (; left > 0; --left) out.Code(0x30 + byte, 8);
  out.Code(0, 7);  // end of block
  return out.Done();
}

inline void Le16(Bytes& out, std::uint32_t value) {
  out.push_back(value & 0xFF);
  out.push_back((value >> 8) & 0xFF);
}
inline void Le32(Bytes& out, std::uint32_t value) {
  Le16(out, value & 0xFFFF);
  Le16(out, value >> 16);
}

// A gzip member of `deflated`, whose CRC is left 0 (a reader past a limit stops before it).
inline Bytes Gzip(const Bytes& deflated, std::uint32_t length) {
  Bytes out;
  out.reserve(deflated.size() + 18);
  for (const unsigned char byte : {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}) out.push_back(byte);
  out.insert(out.end(), deflated.begin(), deflated.end());
  Le32(out, 0);
  Le32(out, length);
  return out;
}

struct ZipEntry {
  std::string name;
  std::uint32_t offset;        // of its local header
  std::uint32_t compressed;    // bytes
  std::uint32_t uncompressed;  // bytes
};

inline Bytes LocalHeader(const std::string& name, std::uint32_t compressed,
                         std::uint32_t uncompressed) {
  Bytes out;
  Le32(out, 0x04034B50);
  Le16(out, 20);
  Le16(out, 0);
  Le16(out, 8);  // deflated
  Le32(out, 0);  // time and date
  Le32(out, 0);  // CRC, left 0
  Le32(out, compressed);
  Le32(out, uncompressed);
  Le16(out, static_cast<std::uint32_t>(name.size()));
  Le16(out, 0);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// `body` (the local entries) followed by a central directory of `entries` and its end record.
inline Bytes WithDirectory(Bytes body, const std::vector<ZipEntry>& entries) {
  const std::uint32_t directoryOffset = static_cast<std::uint32_t>(body.size());
  for (const ZipEntry& entry : entries) {
    Le32(body, 0x02014B50);
    Le16(body, 20);
    Le16(body, 20);
    Le16(body, 0);
    Le16(body, 8);
    Le32(body, 0);
    Le32(body, 0);
    Le32(body, entry.compressed);
    Le32(body, entry.uncompressed);
    Le16(body, static_cast<std::uint32_t>(entry.name.size()));
    Le16(body, 0);
    Le16(body, 0);
    Le16(body, 0);
    Le16(body, 0);
    Le32(body, 0);
    Le32(body, entry.offset);
    body.insert(body.end(), entry.name.begin(), entry.name.end());
  }
  const std::uint32_t directoryLength = static_cast<std::uint32_t>(body.size()) - directoryOffset;
  Le32(body, 0x06054B50);
  Le32(body, 0);
  Le16(body, static_cast<std::uint32_t>(entries.size()));
  Le16(body, static_cast<std::uint32_t>(entries.size()));
  Le32(body, directoryLength);
  Le32(body, directoryOffset);
  Le16(body, 0);
  return body;
}

// CRC-32 (ISO 3309) of `data`.
inline std::uint32_t Crc32(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// A zip of stored entries whose general-purpose flags are `flags` (bit 11: named in UTF-8),
// named by whatever bytes they are given.
inline Bytes StoredZip(const std::vector<std::pair<std::string, Bytes>>& files,
                       std::uint32_t flags) {
  Bytes body;
  Bytes directory;
  for (const auto& [name, data] : files) {
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    Le32(body, 0x04034B50);
    Le16(body, 20);
    Le16(body, flags);
    Le16(body, 0);  // stored
    Le32(body, 0);
    Le32(body, Crc32(data));
    Le32(body, size);
    Le32(body, size);
    Le16(body, static_cast<std::uint32_t>(name.size()));
    Le16(body, 0);
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), data.begin(), data.end());
    Le32(directory, 0x02014B50);
    Le16(directory, 20);
    Le16(directory, 20);
    Le16(directory, flags);
    Le16(directory, 0);
    Le32(directory, 0);
    Le32(directory, Crc32(data));
    Le32(directory, size);
    Le32(directory, size);
    Le16(directory, static_cast<std::uint32_t>(name.size()));
    for (int i = 0; i < 4; ++i) Le16(directory, 0);
    Le32(directory, 0);
    Le32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const std::uint32_t directoryOffset = static_cast<std::uint32_t>(body.size());
  body.insert(body.end(), directory.begin(), directory.end());
  Le32(body, 0x06054B50);
  Le32(body, 0);
  Le16(body, static_cast<std::uint32_t>(files.size()));
  Le16(body, static_cast<std::uint32_t>(files.size()));
  Le32(body, static_cast<std::uint32_t>(directory.size()));
  Le32(body, directoryOffset);
  Le16(body, 0);
  return body;
}

// `count` directory entries that all name the one local entry, which inflates to `run` bytes.
inline Bytes SharedEntryZip(int count, unsigned long long run) {
  const Bytes kernel = DeflatedRun(run, 'A');
  const std::uint32_t compressed = static_cast<std::uint32_t>(kernel.size());
  Bytes body = LocalHeader("run.bin", compressed, static_cast<std::uint32_t>(run));
  body.insert(body.end(), kernel.begin(), kernel.end());
  std::vector<ZipEntry> entries;
  for (int i = 0; i < count; ++i) {
    entries.push_back(
        {"run" + std::to_string(i) + ".bin", 0, compressed, static_cast<std::uint32_t>(run)});
  }
  return WithDirectory(body, entries);
}

// The overlapping construction: each entry's compressed data quotes the next entry's local
// header in a stored block and goes on into that entry's data, so that every entry inflates the
// one run at the end, and `count` entries inflate it `count` times.
inline Bytes QuotedOverlapZip(int count, unsigned long long run) {
  const Bytes kernel = DeflatedRun(run, 'A');
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("q" + std::to_string(i) + ".bin");
  // From the last entry back: the bytes from each entry's data to the end, and what they give.
  std::vector<std::uint32_t> compressed(count), uncompressed(count);
  std::vector<Bytes> headers(count);
  std::uint32_t tail = static_cast<std::uint32_t>(kernel.size());
  unsigned long long given = run;
  for (int i = count - 1; i >= 0; --i) {
    compressed[i] = tail;
    uncompressed[i] = static_cast<std::uint32_t>(given);
    headers[i] = LocalHeader(names[i], compressed[i], uncompressed[i]);
    // The entry before quotes this header: 5 bytes of stored-block header, then the header.
    tail += 5 + static_cast<std::uint32_t>(headers[i].size());
    given += headers[i].size();
  }
  Bytes body;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      const std::uint32_t length = static_cast<std::uint32_t>(headers[i].size());
      body.push_back(0);  // a stored block, not the last
      Le16(body, length);
      Le16(body, ~length & 0xFFFF);
    }
    entries.push_back(
        {names[i], static_cast<std::uint32_t>(body.size()), compressed[i], uncompressed[i]});
    body.insert(body.end(), headers[i].begin(), headers[i].end());
  }
  body.insert(body.end(), kernel.begin(), kernel.end());
  return WithDirectory(body, entries);
}

}  // namespace hostile

#endif
