/*
 * Reads a regular file once from start to end and feeds each block both to the probe's store of
 * bytes and to the digests asked for. ProbeAndHashAt opens and checks the file, then
 * ProbeAndHashFd runs the read loop; the digests are finished and the probe run only when the
 * bytes read add up to the expected size. A Digests object takes bytes between a Reset and a
 * Finish, and a failure in it sticks until the next Reset. Buffer and contexts belong to the
 * thread, so calls on different threads share none of them.
 */
#include "hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "basis.h"
#include "member.h"

namespace fpscan {

namespace {

// The one index without a libcrypto context: contexts_ stops at index 3, so Update and Finish
// handle the CRC after their loops.
constexpr unsigned kCrc32Index = 4;

const EVP_MD* Algorithm(unsigned index) {
  switch (index) {
    case 0:
      return EVP_md5();
    case 1:
      return EVP_sha1();
    case 2:
      return EVP_sha256();
    case 3:
      return EVP_sha512();
  }
  return nullptr;
}

// Appends two digits a byte, high half first, and keeps what out already holds: 0xAF splits into
// 10 and 15 and adds "af".
void AppendHex(std::string& out, const unsigned char* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

// Reads large enough to keep a disk streaming, small enough to stay in the caches.
constexpr std::size_t kReadSize = 1 << 20;

constexpr char kChangedWhileRead[] = "the file changed size while it was read: no digest";

}  // namespace

const char* HashName(unsigned index) { return fpcommon::HashName(index); }

Digests::Digests(unsigned algorithms)
    : algorithms_(algorithms & ((1u << FORMATPROBE_SCAN_HASH_COUNT) - 1)) {
  for (unsigned i = 0; i < contexts_.size(); ++i) {
    if ((algorithms_ & (1u << i)) == 0) continue;
    contexts_[i] = EVP_MD_CTX_new();
    if (contexts_[i] == nullptr) failed_ = true;
  }
  // Works out failed_ afresh from the contexts, so one that could not be allocated above still
  // counts as a failure.
  Reset();
}

Digests::~Digests() {
  for (EVP_MD_CTX* context : contexts_) EVP_MD_CTX_free(context);
}

// A finished context takes no more data until it is initialised again, so this must run before
// each new stream. A null context fails here every time, as nothing allocates it later.
void Digests::Reset() {
  failed_ = false;
  for (unsigned i = 0; i < contexts_.size(); ++i) {
    if ((algorithms_ & (1u << i)) == 0) continue;
    if (contexts_[i] == nullptr || EVP_DigestInit_ex(contexts_[i], Algorithm(i), nullptr) != 1) {
      failed_ = true;
    }
  }
  crc_ = crc32(0L, Z_NULL, 0);
}

void Digests::Update(const void* data, std::size_t count) {
  if (count == 0 || failed_) return;
  for (unsigned i = 0; i < contexts_.size(); ++i) {
    if ((algorithms_ & (1u << i)) == 0) continue;
    if (EVP_DigestUpdate(contexts_[i], data, count) != 1) failed_ = true;
  }
  if ((algorithms_ & (1u << kCrc32Index)) != 0) {
    // zlib takes at most UINT_MAX bytes a call.
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (count > 0) {
      const std::size_t part = count < UINT_MAX ? count : UINT_MAX;
      crc_ = crc32(crc_, bytes, static_cast<uInt>(part));
      bytes += part;
      count -= part;
    }
  }
}

// All or nothing: either each text asked for is filled or all are empty. It uses up the contexts,
// so Reset must come before the next Update.
bool Digests::Finish(HashTexts& texts) {
  for (std::string& text : texts) text.clear();
  if (failed_) return false;
  for (unsigned i = 0; i < contexts_.size(); ++i) {
    if ((algorithms_ & (1u << i)) == 0) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(contexts_[i], digest, &length) != 1) {
      // Digests of lower indexes may already be written, and must not pass for a complete set.
      for (std::string& text : texts) text.clear();
      failed_ = true;
      return false;
    }
    AppendHex(texts[i], digest, length);
  }
  if ((algorithms_ & (1u << kCrc32Index)) != 0) {
    // Shifts put the most significant byte first whatever the machine's byte order: 0xCBF43926 is
    // written as "cbf43926".
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
        static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
    AppendHex(texts[kCrc32Index], bytes, 4);
  }
  return true;
}

namespace {

formatprobe_result Unreadable(int error) {
  formatprobe_result result{};
  result.status = FORMATPROBE_UNREADABLE;
  result.row = -1;
  result.error = error;
  result.size = -1;
  return result;
}

// One thread's buffer and digests, kept from file to file.
struct HashScratch {
  std::unique_ptr<unsigned char[]> buffer;
  std::unique_ptr<Digests> digests;
  StreamedBytes kept;
};

}  // namespace

const char* ProbeAndHashFd(int fd, long long size, const char* probeName, unsigned algorithms,
                           formatprobe_result& result, HashTexts& texts) {
  for (std::string& text : texts) text.clear();
  thread_local HashScratch scratch;
  if (!scratch.buffer) scratch.buffer.reset(new unsigned char[kReadSize]);
  if (!scratch.digests || scratch.digests->Algorithms() != algorithms) {
    scratch.digests = std::make_unique<Digests>(algorithms);
  }
  Digests& digests = *scratch.digests;
  // The last file on this thread may have ended in an early return with its digests half fed.
  digests.Reset();
  StreamedBytes& kept = scratch.kept;
  kept.Reset();
  // The kernel's read-ahead is widened for the whole file: it is read once, start to end.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t offset = 0;
  for (;;) {
    // A read may give fewer bytes than asked, so only 0 means the end; an interrupted read is
    // repeated at the same offset.
    const ssize_t got = pread(fd, scratch.buffer.get(), kReadSize, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      result = Unreadable(errno);
      return nullptr;
    }
    if (got == 0) break;
    offset += got;
    kept.Append(scratch.buffer.get(), static_cast<std::size_t>(got));
    digests.Update(scratch.buffer.get(), static_cast<std::size_t>(got));
  }
  // A file that grew or shrank while it was read has no digest that means anything.
  if (kept.Size() != size) {
    // Finish has not run yet, so the texts are still empty as cleared on entry.
    result = Unreadable(EIO);
    return kChangedWhileRead;
  }
  if (!digests.Finish(texts)) {
    result = Unreadable(ENOMEM);
    return nullptr;
  }
  kept.Probe(probeName, &result);
  return nullptr;
}

const char* ProbeAndHashAt(int directory, const char* name, const char* probeName,
                           unsigned algorithms, formatprobe_result& result, HashTexts& texts) {
  for (std::string& text : texts) text.clear();
  // Without blocking, so that a FIFO in a list is refused at once rather than waited for.
  const int fd = openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd >= 0) close(fd);
    // The probe by path opens the name itself and fills result, for a missing file as for a
    // directory or FIFO; the texts stay empty.
    formatprobe_identify_paths_at(&directory, &name, 1, &result, 0);
    return nullptr;
  }
  const char* reason = ProbeAndHashFd(fd, status.st_size, probeName, algorithms, result, texts);
  close(fd);
  return reason;
}

}  // namespace fpscan
