// The payload digest of a web-archive record as WARC writers record it in WARC-Payload-Digest:
// a digest of the record's payload (for an HTTP message, its entity body: the transfer coding
// undone, the content codings kept; for any other block, the block), written as the
// algorithm's name, ":", and the digest in base 32 ("sha1:B2LTWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A").
// Many writers digest an HTTP body with its chunked framing kept; a declared digest of that
// form is taken as the record's too, and said.
#ifndef FORMATPROBE_SCAN_PAYLOAD_DIGEST_H
#define FORMATPROBE_SCAN_PAYLOAD_DIGEST_H

#include <cstddef>
#include <string>
#include <vector>

#include "member.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace fpscan {

// `data` in base 32 as RFC 4648 writes it: upper-case letters and digits 2 to 7, "=" padding.
std::string Base32(const unsigned char* data, std::size_t count);

// The digest a WARC-Payload-Digest value holds, by its algorithm's name (lower case) and its
// bytes, from base 32 (any case, padding or none) or, where its length says so, hexadecimal.
// False for a value that is neither.
bool ParseDeclaredDigest(const std::string& text, std::string& algorithm,
                         std::vector<unsigned char>& digest);

class PayloadDigest {
 public:
  // `declared`: the record's WARC-Payload-Digest (may be empty), whose algorithm is the one
  // computed (sha1, sha256, sha512 or md5; sha1 when none is declared, or another is).
  // `http`: the record's block is an HTTP message, whose payload is its entity body.
  PayloadDigest(const std::string& declared, bool http);
  ~PayloadDigest();
  PayloadDigest(const PayloadDigest&) = delete;
  PayloadDigest& operator=(const PayloadDigest&) = delete;

  // The record's block as stored, piece after piece.
  void Block(const unsigned char* data, std::size_t count);
  // The HTTP message's entity body, its transfer coding undone, piece after piece.
  void Entity(const unsigned char* data, std::size_t count);
  // Fills in `member`'s computed digest and whether the declared one differs, once the block
  // was read whole. `httpMessage`: the block held an HTTP message (else its payload is the
  // block); `entityWhole`: every byte of its entity body was given to Entity.
  void Finish(bool httpMessage, bool entityWhole, ArchiveMember& member);

 private:
  std::string Text(EVP_MD_CTX* context);

  std::string declared_;
  bool http_;
  EVP_MD_CTX* block_ = nullptr;   // the block, or for HTTP its body as stored
  EVP_MD_CTX* entity_ = nullptr;  // the entity body
  // The end of the HTTP header block, looked for in the block: the bytes of the line being
  // read and its last byte.
  bool headerDone_ = false;
  std::size_t lineLength_ = 0;
  unsigned char last_ = 0;
  // The start of the header line being read, to tell a Transfer-Encoding field: without one,
  // the body as stored is the entity body, and is digested once.
  std::string lineStart_;
  bool transferCoded_ = false;
  std::string algorithm_ = "sha1";
  bool failed_ = false;
};

}  // namespace fpscan

#endif
