// Payload digests as WARC writers compute them: base 32 as RFC 4648 writes it, declared digests
// read in either form, and the digest of each record's payload (an HTTP message's entity body,
// its chunked framing undone and its content coding kept) against the declared one.
#include "payload_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "formatprobe_scan.h"
#include "temp_directory.h"
#ifdef FORMATPROBE_SCAN_HAVE_WEB
#include "gzipped.h"
#endif

namespace {

// Takes the length from the string instead of stopping at a zero byte, so the raw digests made by
// Digest below can be passed through it as well as plain text.
std::string Base32Of(const std::string& text) {
  return fpscan::Base32(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(PayloadDigestText, IsBase32AsRfc4648WritesIt) {
  // The standard's own vectors.
  EXPECT_EQ(Base32Of(""), "");
  // 'f' is 0x66, bits 01100110: the first five, 01100, are 12 or M; the other three filled with
  // zeros, 11000, are 24 or Y. Six '=' then fill the group of eight.
  EXPECT_EQ(Base32Of("f"), "MY======");
  EXPECT_EQ(Base32Of("fo"), "MZXQ====");
  EXPECT_EQ(Base32Of("foo"), "MZXW6===");
  EXPECT_EQ(Base32Of("foob"), "MZXW6YQ=");
  // Five bytes are 40 bits, exactly eight characters, so this is the one non-empty length here
  // without padding; the sixth byte below opens a second group.
  EXPECT_EQ(Base32Of("fooba"), "MZXW6YTB");
  EXPECT_EQ(Base32Of("foobar"), "MZXW6YTBOI======");
}

TEST(PayloadDigestText, DeclaredDigestsAreReadInEitherForm) {
  std::string algorithm;
  std::vector<unsigned char> digest;
  // Mixed case on both sides of the colon: the algorithm must come back in lower case and the
  // lower-case base 32 must still decode. Six bytes are no SHA-1 length, so this form has to be
  // accepted without a length check.
  ASSERT_TRUE(fpscan::ParseDeclaredDigest("SHA1:mzxw6ytboi======", algorithm, digest));
  EXPECT_EQ(algorithm, "sha1");
  EXPECT_EQ(std::string(digest.begin(), digest.end()), "foobar");
  // A sha1 of 40 hexadecimal digits (some writers' form).
  ASSERT_TRUE(fpscan::ParseDeclaredDigest("sha1:a9993e364706816aba3e25717850c26c9cd0d89d",
                                          algorithm, digest));
  // Two hexadecimal digits make a byte, so 40 digits give 20. Read as base 32, 40 characters would
  // stand for 25 bytes, so the size tells the two readings apart.
  ASSERT_EQ(digest.size(), 20u);
  EXPECT_EQ(digest[0], 0xa9);
  EXPECT_EQ(digest[19], 0x9d);
  // In order: nothing at all, no colon, no algorithm before the colon, characters outside the
  // alphabet, and no digest after the colon.
  for (const char* bad : {"", "sha1", ":AAAA", "sha1:!!!!", "sha1:"}) {
    EXPECT_FALSE(fpscan::ParseDeclaredDigest(bad, algorithm, digest)) << bad;
  }
}

// Returns the raw digest bytes, 20 for SHA-1 and 32 for SHA-256, not text. The string is built
// with the length EVP_Digest reports because a digest may hold zero bytes.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The form the tests expect of a computed digest. SHA-1's 160 bits fill 32 base 32 characters
// exactly, so no padding appears.
std::string Sha1Text(const std::string& bytes) {
  return "sha1:" + Base32Of(Digest(EVP_sha1(), bytes));
}

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15: 0xa9 becomes
// "a9". With a signed char the shift would yield a negative index.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Builds one uncompressed record. Content-Length counts the block alone, not the two line ends
// that close the record, and an empty `declared` leaves the digest header out altogether.
std::string Warc(const std::string& type, const std::string& uri, const std::string& block,
                 const std::string& contentType, const std::string& declared) {
  std::string record = "WARC/1.1\r\nWARC-Type: " + type + "\r\nWARC-Target-URI: " + uri +
                       "\r\nWARC-Record-ID: <urn:uuid:" + uri + ">\r\n" +
                       "WARC-Date: 2026-01-02T03:04:05Z\r\n";
  if (!declared.empty()) record += "WARC-Payload-Digest: " + declared + "\r\n";
  record += "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(block.size()) +
            "\r\n\r\n";
  return record + block + "\r\n\r\n";
}

// What the tests keep of a scan record, copied into strings of its own. A null digest pointer
// becomes an empty string, so "" in an expectation means that the scan gave none.
struct Digested {
  std::string member;
  std::string declared;
  std::string computed;
  bool mismatch;
  bool framingNoted;
};

// Writes the bytes under `name` in a temporary directory and scans that file one record at a time.
// With `asked` false the archive is still opened, but payload digests are not requested.
std::vector<Digested> Scan(const std::string& bytes, const char* name, bool asked = true) {
  TempDirectory directory("formatprobe-payload-digest");
  EXPECT_TRUE(directory.Made());
  directory.Write(name, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.flags = FORMATPROBE_SCAN_ARCHIVES | (asked ? FORMATPROBE_SCAN_PAYLOAD_DIGESTS : 0);
  formatprobe_scan* scan = formatprobe_scan_open_path(directory.Path(name).c_str(), &options);
  std::vector<Digested> seen;
  formatprobe_scan_record record;
  while (formatprobe_scan_next(scan, &record, 1) == 1) {
    // The record of the archive file itself has no member. Dropping it makes seen[0] the first
    // record stored in the archive, which the tests' indexes rely on.
    if (record.member == nullptr) continue;
    seen.push_back(
        {std::string(record.member, record.member_length),
         record.payload_digest != nullptr ? record.payload_digest : "",
         record.payload_digest_computed != nullptr ? record.payload_digest_computed : "",
         record.payload_digest_mismatch,
         record.note != nullptr &&
             std::string(record.note).find("chunked framing kept") != std::string::npos});
  }
  formatprobe_scan_close(scan);
  return seen;
}

// Five records store the same block and differ only in what they declare, so differing results
// come from the declaration; the sixth, a revisit, has an empty block.
TEST(PayloadDigests, OfBlocksAreCheckedAgainstTheDeclaredOnesInTheirAlgorithm) {
  const std::string block = "some notes\n";
  const std::string sha1 = Digest(EVP_sha1(), block);
  const std::string sha256 = "sha256:" + Base32Of(Digest(EVP_sha256(), block));
  const std::string file =
      Warc("resource", "file:///a.txt", block, "text/plain", Sha1Text(block)) +
      Warc("resource", "file:///hex.txt", block, "text/plain", "sha1:" + Hex(sha1)) +
      Warc("resource", "file:///256.txt", block, "text/plain", sha256) +
      Warc("resource", "file:///wrong.txt", block, "text/plain", Sha1Text("other notes\n")) +
      Warc("resource", "file:///none.txt", block, "text/plain", "") +
      Warc("revisit", "file:///a.txt", "", "text/plain", Sha1Text(block));
  const std::vector<Digested> seen = Scan(file, "notes.warc");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].computed, Sha1Text(block));
  EXPECT_FALSE(seen[0].mismatch);
  EXPECT_EQ(seen[1].computed, Sha1Text(block)) << "written in base 32 whatever the declared form";
  EXPECT_FALSE(seen[1].mismatch);
  // The declared algorithm picks the one computed. SHA-256's 32 bytes take 52 characters and four
  // '=', and the padding is expected in the result.
  EXPECT_EQ(seen[2].computed, sha256);
  EXPECT_FALSE(seen[2].mismatch);
  // The digest is still that of the stored block, not the declared one; the difference between
  // them is what sets the mismatch.
  EXPECT_EQ(seen[3].computed, Sha1Text(block));
  EXPECT_TRUE(seen[3].mismatch);
  // With nothing declared SHA-1 is the algorithm used, and a missing declaration does not count as
  // a mismatch.
  EXPECT_EQ(seen[4].declared, "");
  EXPECT_EQ(seen[4].computed, Sha1Text(block));
  EXPECT_FALSE(seen[4].mismatch);
  // A revisit stores no payload: its declared digest is its capture's, and none is computed.
  EXPECT_EQ(seen[5].declared, Sha1Text(block));
  EXPECT_EQ(seen[5].computed, "");
  EXPECT_FALSE(seen[5].mismatch);

  // Not asked for: the declared ones alone.
  for (const Digested& record : Scan(file, "notes.warc", false)) {
    // This holds for the wrong.txt record too: without a computed digest there is nothing to
    // compare, so no mismatch may be reported.
    EXPECT_EQ(record.computed, "") << record.member;
    EXPECT_FALSE(record.mismatch);
  }
}

#ifdef FORMATPROBE_SCAN_HAVE_WEB
using scan_tests::Gzipped;

// Frames a body as HTTP chunks: the size in hexadecimal, the bytes, a line end, then a zero-sized
// chunk to finish. Ten bytes by 4 give chunks of 4, 4 and 2, and a full chunk of 700 is headed
// "2bc". `size` must not be zero, or the loop would not advance.
std::string InChunks(const std::string& body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string chunk = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", chunk.size());
    out += line + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// An HTTP response's payload is its entity body: the chunks put together, the gzip coding kept.
// Its digest with the framing kept is taken as declared too, and the record says so.
TEST(PayloadDigests, OfHttpResponsesAreOfTheirEntityBodies) {
  const std::string entity = Gzipped(std::string(5000, 'p') + "payload");
  const std::string body = InChunks(entity, 700);
  const std::string message =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      body;
  const std::string type = "application/http; msgtype=response";
  // One message under four declarations: the digest of the entity, of the chunked body, of the
  // whole message with its HTTP headers, and none.
  const std::string file =
      Warc("response", "http://a.example/entity", message, type, Sha1Text(entity)) +
      Warc("response", "http://a.example/framed", message, type, Sha1Text(body)) +
      Warc("response", "http://a.example/wrong", message, type, Sha1Text(message)) +
      Warc("response", "http://a.example/none", message, type, "");
  for (const char* name : {"crawl.warc", "crawl.warc.gz"}) {
    SCOPED_TRACE(name);
    // The second pass compresses the whole file as one gzip stream, and the same digests must come
    // out of it.
    const std::string bytes = std::string(name) == "crawl.warc" ? file : Gzipped(file);
    const std::vector<Digested> seen = Scan(bytes, name);
    ASSERT_EQ(seen.size(), 4u);
    for (const Digested& record : seen) {
      // Even where the framed digest was accepted, the computed one stays that of the gzip bytes
      // with the chunks joined.
      EXPECT_EQ(record.computed, Sha1Text(entity)) << record.member;
    }
    EXPECT_FALSE(seen[0].mismatch);
    EXPECT_FALSE(seen[0].framingNoted);
    EXPECT_FALSE(seen[1].mismatch);
    EXPECT_TRUE(seen[1].framingNoted);
    // A digest that covers the HTTP headers as well matches neither accepted form.
    EXPECT_TRUE(seen[2].mismatch);
    EXPECT_FALSE(seen[3].mismatch);
  }
}

// An ARC record declares no digest: its payload's is computed, an HTTP response's over its
// entity body, any other over its document.
TEST(PayloadDigests, OfArcRecordsAreComputed) {
  // An ARC record is a line of five fields separated by spaces, then the body. The length in that
  // line counts the body alone, not the newline added after it.
  const auto record = [](const std::string& url, const std::string& type, const std::string& body) {
    return url + " 192.0.2.7 20260102030405 " + type + " " + std::to_string(body.size()) + "\n" +
           body + "\n";
  };
  const std::string block =
      "1 1 Test crawler\nURL IP-address Archive-date Content-type "
      "Archive-length\n";
  const std::string entity = "some text\n";
  const std::string file =
      record("filedesc://crawl.arc", "text/plain", block) +
      record("http://a.example/x.txt", "text/plain",
             "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 InChunks(entity, 4)) +
      record("ftp://a.example/y.txt", "text/plain", "ftp text");
  const std::vector<Digested> seen = Scan(file, "crawl.arc");
  // Three records are stored but two come back: the filedesc one holding the version block is not
  // reported as a member.
  ASSERT_EQ(seen.size(), 2u);
  // The ten-byte text was sent in chunks of 4, 4 and 2; the digest must be of the text with those
  // chunks joined.
  EXPECT_EQ(seen[0].computed, Sha1Text(entity));
  EXPECT_EQ(seen[1].computed, Sha1Text("ftp text"));
  EXPECT_EQ(seen[0].declared, "");
  EXPECT_FALSE(seen[0].mismatch);
}
#endif

}  // namespace
