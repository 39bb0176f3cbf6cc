// Digests of a file's or member's bytes, fed from the reads the scan makes anyway: md5, sha1,
// sha256 and sha512 through libcrypto, crc32 through zlib. Which are computed is a set of bits
// (FORMATPROBE_SCAN_HASH_*); each is written as lowercase hexadecimal.
#ifndef FORMATPROBE_SCAN_HASH_H
#define FORMATPROBE_SCAN_HASH_H

#include <array>
#include <cstddef>
#include <string>

#include "formatprobe_scan.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace fpscan {

// One hexadecimal digest per algorithm, in the order of FORMATPROBE_SCAN_HASH_*'s bits; empty
// when it was not asked for, or the bytes could not all be read.
using HashTexts = std::array<std::string, FORMATPROBE_SCAN_HASH_COUNT>;

// The algorithm of a bit's index ("md5", "sha1", "sha256", "sha512", "crc32"), or NULL.
const char* HashName(unsigned index);

// The digests of one stream of bytes, all fed from the same calls of Update.
class Digests {
 public:
  // `algorithms`: FORMATPROBE_SCAN_HASH_* bits; unknown bits are ignored.
  explicit Digests(unsigned algorithms);
  ~Digests();
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;

  unsigned Algorithms() const { return algorithms_; }
  // Starts again: the digests of no bytes.
  void Reset();
  void Update(const void* data, std::size_t count);
  // The digests of the bytes given since the last Reset, into `texts` (the others emptied).
  // False when libcrypto failed, and then every text is empty.
  bool Finish(HashTexts& texts);

 private:
  unsigned algorithms_;
  std::array<EVP_MD_CTX*, 4> contexts_{};  // md5, sha1, sha256, sha512
  unsigned long crc_ = 0;
  bool failed_ = false;
};

// A whole regular file read once, in large reads, with its digests: the probe takes its bytes
// from the same reads (the first of them and the last), so its answer is the one a probe of
// the file gives. Opened by `name` from the directory `directory` (AT_FDCWD: the current one);
// `probeName` gives the extension (may be NULL). A file that is not a regular file is probed as
// formatprobe_identify_paths_at probes it and gets no digests; a read that fails, or a file whose
// size changes while it is read, gives an unreadable answer and no digests. Answers the reason
// for an unreadable answer that no error number says (a size that changed), or NULL.
const char* ProbeAndHashAt(int directory, const char* name, const char* probeName,
                           unsigned algorithms, formatprobe_result& result, HashTexts& texts);

// The same for the regular file open as `fd`, read from its offset 0 with positioned reads, of
// `size` bytes when it was opened (fstat).
const char* ProbeAndHashFd(int fd, long long size, const char* probeName, unsigned algorithms,
                           formatprobe_result& result, HashTexts& texts);

}  // namespace fpscan

#endif
