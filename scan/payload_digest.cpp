/*
 * Computes a record's payload digest while the record is read, and checks it against the declared
 * one. The constructor picks the algorithm from the declared value. Block then takes the stored
 * bytes, skipping an HTTP header block, while Entity takes the decoded body. Finish closes the
 * digests, writes the result into the member and compares by parsed bytes rather than by text. A
 * failed OpenSSL call sets a flag that makes later calls do nothing.
 */
#include "payload_digest.h"

#include <openssl/evp.h>

#include <cctype>

namespace fpscan {

namespace {

const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const EVP_MD* AlgorithmNamed(const std::string& name) {
  if (name == "sha1") return EVP_sha1();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha512") return EVP_sha512();
  if (name == "md5") return EVP_md5();
  return nullptr;
}

// Parsing both sides makes hexadecimal equal to base 32, and ignores letter case and padding. A
// value that does not parse equals nothing.
bool SameDigest(const std::string& declared, const std::string& computed) {
  std::string a, b;
  std::vector<unsigned char> x, y;
  return ParseDeclaredDigest(declared, a, x) && ParseDeclaredDigest(computed, b, y) && a == b &&
         x == y;
}

}  // namespace

std::string Base32(const unsigned char* data, std::size_t count) {
  std::string text;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    // At most 4 bits wait from the byte before, so `bits` never passes 12, and older bits shifted
    // out of `buffer` are already written. The single byte 0x66 gives 01100, "M", and leaves 110.
    while (bits >= 5) {
      text += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last bits are filled with zeros on the right: 110 becomes 11000, "Y", and padding makes
  // "MY======".
  if (bits > 0) text += kBase32[(buffer << (5 - bits)) & 31];
  while (text.size() % 8 != 0) text += '=';
  return text;
}

bool ParseDeclaredDigest(const std::string& text, std::string& algorithm,
                         std::vector<unsigned char>& digest) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  algorithm = text.substr(0, colon);
  for (char& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = text.substr(colon + 1);
  while (!value.empty() && value.back() == '=') value.pop_back();
  digest.clear();
  const EVP_MD* md = AlgorithmNamed(algorithm);
  // Length tells the two forms apart: a sha1 digest is 40 hexadecimal digits but 32 base 32
  // characters. An unknown algorithm has no size to test, so its value is read as base 32.
  const bool hex = md != nullptr && value.size() == 2 * static_cast<std::size_t>(EVP_MD_size(md)) &&
                   value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (hex) {
    for (std::size_t i = 0; i < value.size(); i += 2) {
      digest.push_back(static_cast<unsigned char>(std::stoi(value.substr(i, 2), nullptr, 16)));
    }
    return true;
  }
  unsigned buffer = 0;
  int bits = 0;
  for (char c : value) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* at = upper == '\0' ? nullptr : std::char_traits<char>::find(kBase32, 32, upper);
    // `digest` may already hold some bytes here, so callers must not use it after false.
    if (at == nullptr) return false;
    buffer = (buffer << 5) | static_cast<unsigned>(at - kBase32);
    bits += 5;
    // Fewer than 8 bits left at the end are dropped: "MY" carries 10 bits and yields one byte.
    if (bits >= 8) {
      digest.push_back(static_cast<unsigned char>((buffer >> (bits - 8)) & 0xff));
      bits -= 8;
    }
  }
  return !digest.empty();
}

PayloadDigest::PayloadDigest(const std::string& declared, bool http)
    : declared_(declared), http_(http) {
  std::string algorithm;
  std::vector<unsigned char> digest;
  // An unusable declared value leaves `algorithm_` at its default, so the lookup below always
  // finds a digest.
  if (ParseDeclaredDigest(declared, algorithm, digest) && AlgorithmNamed(algorithm) != nullptr) {
    algorithm_ = algorithm;
  }
  const EVP_MD* md = AlgorithmNamed(algorithm_);
  block_ = EVP_MD_CTX_new();
  if (block_ == nullptr || EVP_DigestInit_ex(block_, md, nullptr) != 1) failed_ = true;
  if (http_) {
    entity_ = EVP_MD_CTX_new();
    if (entity_ == nullptr || EVP_DigestInit_ex(entity_, md, nullptr) != 1) failed_ = true;
  }
}

// EVP_MD_CTX_free accepts null, which `entity_` is for a block that is not HTTP.
PayloadDigest::~PayloadDigest() {
  EVP_MD_CTX_free(block_);
  EVP_MD_CTX_free(entity_);
}

void PayloadDigest::Block(const unsigned char* data, std::size_t count) {
  if (failed_) return;
  if (http_ && !headerDone_) {
    // The header block ends with an empty line (CR LF, or a bare LF).
    std::size_t at = 0;
    // Line state lives in the object, since a header line, or even its CR LF, may be split between
    // two calls.
    while (at < count && !headerDone_) {
      const unsigned char c = data[at++];
      if (c == '\n') {
        headerDone_ = lineLength_ == 0 || (lineLength_ == 1 && last_ == '\r');
        lineLength_ = 0;
        transferCoded_ = transferCoded_ || lineStart_ == "transfer-encoding:";
        lineStart_.clear();
      } else {
        ++lineLength_;
        last_ = c;
        // 18 is the length of "transfer-encoding:", so no more of a line is kept. Blanks are
        // dropped, and the field's value is not looked at.
        if (lineStart_.size() < 18 && c != ' ' && c != '\t') {
          lineStart_ += static_cast<char>(std::tolower(c));
        }
      }
    }
    // The piece that ends the header may also hold the start of the body, which is digested below.
    data += at;
    count -= at;
    if (!headerDone_) return;
  }
  if (count > 0 && EVP_DigestUpdate(block_, data, count) != 1) failed_ = true;
}

// Whether the body is transfer coded is known only once Block has seen the whole header; until
// then entity bytes are digested too.
void PayloadDigest::Entity(const unsigned char* data, std::size_t count) {
  // Without a transfer coding the entity body is the body as stored, digested in Block.
  if (failed_ || entity_ == nullptr || (headerDone_ && !transferCoded_)) return;
  if (count > 0 && EVP_DigestUpdate(entity_, data, count) != 1) failed_ = true;
}

// Finalizing ends the context, so Finish passes each one here at most once.
std::string PayloadDigest::Text(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
    failed_ = true;
    return std::string();
  }
  return algorithm_ + ":" + Base32(digest, length);
}

void PayloadDigest::Finish(bool httpMessage, bool entityWhole, ArchiveMember& member) {
  if (failed_) return;
  if (!http_ || !httpMessage) {
    // The payload is the block as it is. A block taken for HTTP that held no message was
    // given here whole only when its header block seemed to end: no digest of part of it.
    if (http_ && !httpMessage) return;
    member.payloadDigestComputed = Text(block_);
    member.payloadDigestMismatch =
        !declared_.empty() && !SameDigest(declared_, member.payloadDigestComputed);
    return;
  }
  // If the header never ended, no body was digested and there is no stored form to compare.
  const std::string stored = headerDone_ ? Text(block_) : std::string();
  if (!transferCoded_) {
    // The body as stored is the entity body.
    member.payloadDigestComputed = stored;
    member.payloadDigestMismatch =
        !declared_.empty() && !stored.empty() && !SameDigest(declared_, stored);
    return;
  }
  // A digest of part of the body would mislead, so it stays empty and only the stored form can
  // still match.
  if (entityWhole) member.payloadDigestComputed = Text(entity_);
  if (declared_.empty()) return;
  if (!member.payloadDigestComputed.empty() &&
      SameDigest(declared_, member.payloadDigestComputed)) {
    return;
  }
  if (!stored.empty() && SameDigest(declared_, stored)) {
    // If both digests agree, the declared one fits the decoded body too and no note is needed.
    if (stored != member.payloadDigestComputed) {
      const std::string what =
          "its WARC-Payload-Digest is of the HTTP body as it came, its chunked framing kept, as "
          "some writers compute it";
      member.note = member.note.empty() ? what : member.note + "; " + what;
    }
    return;
  }
  // With neither digest available nothing was compared, so no mismatch is reported.
  member.payloadDigestMismatch = !member.payloadDigestComputed.empty() || !stored.empty();
}

}  // namespace fpscan
