// Fuzzes the web-archive reader: each input is read as a WARC stream in blocks of several sizes,
// plain, compressed with gzip and compressed with zstd, and every way must hand out the same
// records (name, size, answer, error, payload digests) and end with the same reason. The compressed
// forms are decompressed by the archive reader, as a .warc.gz or .warc.zst file is.
#include "warc.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive_scan.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

// The bytes in blocks of `chunk`.
class Chunks : public fpscan::BlockSource {
 public:
  Chunks(const unsigned char* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  long long Next(const unsigned char** data) override {
    const std::size_t length = std::min(chunk_, size_ - at_);
    *data = data_ + at_;
    at_ += length;
    return static_cast<long long>(length);
  }
  std::string Error() const override { return "no error"; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

std::string Describe(const fpscan::ArchiveMember& member) {
  return member.name + "|" + member.probedName + "|" + std::to_string(member.size) + "|" +
         std::to_string(member.result.status) + "|" + std::to_string(member.result.row) + "|" +
         member.error + "|" + (member.nestedArchive ? "nested" : "") + "|" +
         (member.truncated ? "truncated" : "") + "|" + member.note + "|" +
         (member.revisit
              ? "revisit " + member.refersTo + " " + member.refersToUri + " " + member.refersToDate
              : "") +
         "|" + member.warcType + "|" + member.recordContentType + "|" + member.payloadDigest + "|" +
         member.payloadDigestComputed + "|" + (member.payloadDigestMismatch ? "mismatch" : "");
}

// What the payloads of one input may decode to: enough for any real payload the input can
// hold, and a bound on the time a stack of codings (a decompression bomb) can take.
constexpr long long kDecodedBytes = 64 << 20;

std::vector<std::string> Plain(const unsigned char* data, std::size_t size, std::size_t chunk,
                               std::string& error) {
  Chunks source(data, size, chunk);
  fpscan::ArchiveBudget budget;
  // As the archive reader counts it for the compressed forms: the input's own bytes too.
  budget.limit = kDecodedBytes + static_cast<long long>(size);
  fpscan::WarcReader reader(source, &budget);
  reader.SetPayloadDigests(true);
  std::vector<std::string> records;
  fpscan::ArchiveMember member;
  while (reader.Next(member)) records.push_back(Describe(member));
  error = reader.Error();
  return records;
}

std::vector<unsigned char> Gzip(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  Check(deflateInit2(&stream, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::vector<unsigned char> out(deflateBound(&stream, size) + 64);
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  Check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::vector<unsigned char> Zstd(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> out(ZSTD_compressBound(size));
  const std::size_t length = ZSTD_compress(out.data(), out.size(), data, size, 1);
  Check(!ZSTD_isError(length));
  out.resize(length);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const std::vector<std::string> whole = Plain(data, size, size + 1, error);
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{512}}) {
    std::string chunkError;
    Check(Plain(data, size, chunk, chunkError) == whole);
    Check(chunkError == error);
  }
  // The compressed forms are opened as web archives only when they hold one: from "WARC/" on.
  if (size < 5 || std::string(reinterpret_cast<const char*>(data), 5) != "WARC/") return 0;
  if (!fpscan::ArchivesSupported()) return 0;
  for (const std::vector<unsigned char>& packed : {Gzip(data, size), Zstd(data, size)}) {
    Chunks source(packed.data(), packed.size(), 4096);
    std::vector<std::string> records;
    fpscan::ArchiveLimits limits;
    limits.maxBytes = kDecodedBytes + static_cast<long long>(size);
    limits.payloadDigests = true;
    const fpscan::ArchiveScan scan = fpscan::ScanArchiveStream(
        source, [&](const fpscan::ArchiveMember& member) { records.push_back(Describe(member)); },
        limits);
    Check(scan.format == "warc");
    Check(records == whole);
    Check(scan.error == error);
  }
  return 0;
}
