// S3 requests as a store that checks signatures would see them, from a scripted server: the
// path-style URL of an encoded key, the payload hash and session token headers, and a
// Signature Version 4 that this test computes again from the request itself; a listing's
// continuation token sent back encoded; anonymous requests unsigned.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "remote.h"
#include "servers.h"

namespace {

using formatprobe::remote::Options;
using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using remote_servers::Reply;
using remote_servers::RequestHeader;
using remote_servers::ScriptedServer;

// SetUp puts these into the environment and ExpectSignedRightly signs with them again, so both
// sides work from the same values.
constexpr char kKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kToken[] = "session/token+value=";
constexpr char kRegion[] = "eu-west-3";
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// High half first, in lower case: 0xAF gives "af". The case matters, as the digests are compared
// as text and hashed again.
std::string Hex(const unsigned char* bytes, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

// Returns the raw 32 bytes, not hex, because each result is the key of the next step; they may
// include zero bytes, so the length goes along.
std::string Hmac(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// From "SignedHeaders=host;x-amz-date, Signature=ab" the name SignedHeaders gives host;x-amz-date,
// ending at the comma. A last field without a comma runs to the end of the text.
std::string Field(const std::string& authorization, const std::string& name) {
  const std::size_t at = authorization.find(name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 1;
  return authorization.substr(start, authorization.find_first_of(", ", start) - start);
}

// Checks the request's Signature Version 4 as AWS computes it, with the payload hash the
// request's x-amz-content-sha256 header states.
void ExpectSignedRightly(const std::string& request) {
  const std::string authorization = RequestHeader(request, "Authorization");
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(authorization.rfind("AWS4-HMAC-SHA256 ", 0), 0u) << authorization;
  const std::string date = RequestHeader(request, "x-amz-date");
  // The form is 20240102T030405Z, 16 characters; the first eight are the day used in the scope and
  // in the key.
  ASSERT_EQ(date.size(), 16u) << date;
  const std::string scope = date.substr(0, 8) + "/" + kRegion + "/s3/aws4_request";
  EXPECT_EQ(Field(authorization, "Credential"), std::string(kKey) + "/" + scope);
  const std::string signed_headers = Field(authorization, "SignedHeaders");
  // Semicolons around both the list and the name make only whole names match.
  for (const char* needed : {"host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token"})
    EXPECT_NE((";" + signed_headers + ";").find(std::string(";") + needed + ";"), std::string::npos)
        << signed_headers;
  EXPECT_EQ(RequestHeader(request, "x-amz-content-sha256"), kEmptySha256);
  EXPECT_EQ(RequestHeader(request, "x-amz-security-token"), kToken);

  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  // The path stays percent-encoded as sent, since S3 signs it without encoding it a second time.
  // Without a question mark, substr to npos takes the whole target.
  const std::size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  std::vector<std::string> parameters;
  if (question != std::string::npos) {
    std::istringstream query(target.substr(question + 1));
    // A parameter without a value is signed with an equals sign, so b=2&acl becomes acl=&b=2 after
    // the sort.
    for (std::string p; std::getline(query, p, '&');)
      parameters.push_back(p.find('=') == std::string::npos ? p + "=" : p);
  }
  std::sort(parameters.begin(), parameters.end());
  std::string canonical_query;
  for (const std::string& p : parameters)
    canonical_query += (canonical_query.empty() ? "" : "&") + p;
  std::string canonical_headers;
  // Headers follow the order of SignedHeaders. Each ends in a newline, and the extra one in the
  // canonical text puts a blank line before the name list.
  std::istringstream names(signed_headers);
  for (std::string name; std::getline(names, name, ';');)
    canonical_headers += name + ":" + RequestHeader(request, name) + "\n";
  const std::string canonical = method + "\n" + path + "\n" + canonical_query + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" +
                                RequestHeader(request, "x-amz-content-sha256");
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // The key is derived in steps, each HMAC keyed with the one before: day, region, service, then
  // the fixed ending. The nested calls run from the inside out, and another order gives another
  // signature.
  std::string key = Hmac(std::string("AWS4") + kSecret, date.substr(0, 8));
  key = Hmac(Hmac(Hmac(key, kRegion), "s3"), "aws4_request");
  const std::string signature = Hmac(key, to_sign);
  EXPECT_EQ(Field(authorization, "Signature"),
            Hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()))
      << canonical;
}

// The body must hold at least one byte, as size() - 1 would wrap on an empty one. Fourteen bytes
// of a 14-byte object give "bytes 0-13/14".
std::string Partial(const std::string& body, long long size) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
         std::to_string(body.size() - 1) + "/" + std::to_string(size) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// An empty token makes this the last page. Contents and token go into the XML as they are, so the
// caller escapes them.
std::string Listing(const std::string& contents, const std::string& token) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>" + contents +
      "<IsTruncated>" + (token.empty() ? "false" : "true") + "</IsTruncated>" +
      (token.empty() ? "" : "<NextContinuationToken>" + token + "</NextContinuationToken>") +
      "</ListBucketResult>";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class RemoteS3SigningTest : public ::testing::Test {
 protected:
  // The last argument overwrites values already in the environment, so a developer's own
  // credentials do not change the result.
  void SetUp() override {
    setenv("AWS_ACCESS_KEY_ID", kKey, 1);
    setenv("AWS_SECRET_ACCESS_KEY", kSecret, 1);
    setenv("AWS_SESSION_TOKEN", kToken, 1);
    setenv("AWS_REGION", kRegion, 1);
  }
  void TearDown() override {
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION"})
      unsetenv(name);
  }
  const std::string tiff_ = [] {
    const fixtures::Bytes b = fixtures::Tiff();
    return std::string(b.begin(), b.end());
  }();
};

TEST_F(RemoteS3SigningTest, ObjectRequestIsSignedAsS3ChecksIt) {
  ScriptedServer server([&](const std::string&, int) {
    return Reply{Partial(tiff_, static_cast<long long>(tiff_.size()))};
  });
  ASSERT_TRUE(server.Started());
  Options options;
  options.s3_endpoint = server.Url("");
  // The space must become %20 and the plus %2B, while the slash stays as it is.
  const std::vector<Record> records = Probe({"s3://bucket/dir/a b+c.tif"}, options);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].result.name, "TIFF") << records[0].reason;
  // The first reply carries the whole object, so no second read is expected.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(request.rfind("GET /bucket/dir/a%20b%2Bc.tif HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(RequestHeader(request, "Range"), "bytes=0-2047");
  ExpectSignedRightly(request);
}

// Two pages: the second asked with the first's token, encoded; every listed key then probed.
TEST_F(RemoteS3SigningTest, ListingPagesAreSignedAndFollowTheToken) {
  // Replies are chosen by the request's text, not its index, so the script holds in whatever order
  // the later requests arrive.
  ScriptedServer server([&](const std::string& request, int) {
    if (request.find("list-type=2") == std::string::npos)
      return Reply{Partial(tiff_, static_cast<long long>(tiff_.size()))};
    if (request.find("continuation-token=") == std::string::npos)
      return Reply{
          // The key ending in a slash has no bytes and is expected to give no record. The token
          // reads a+b/c=& once the XML is decoded, and goes back as a%2Bb%2Fc%3D%26.
          Listing("<Contents><Key>dir/1.tif</Key><Size>14</Size></Contents>"
                  "<Contents><Key>dir/sub/</Key><Size>0</Size></Contents>",
                  "a+b/c=&amp;")};
    return Reply{Listing("<Contents><Key>dir/2 &amp; 3.tif</Key><Size>14</Size></Contents>", "")};
  });
  ASSERT_TRUE(server.Started());
  Options options;
  options.s3_endpoint = server.Url("/");
  const std::vector<Record> records = Probe({"s3://bucket/dir/"}, options);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].source, "s3://bucket/dir/1.tif");
  EXPECT_EQ(records[1].source, "s3://bucket/dir/2 & 3.tif");
  for (const Record& r : records) EXPECT_STREQ(r.result.name, "TIFF") << r.reason;
  const std::vector<std::string> requests = server.Requests();
  // Two listing pages and two objects; dir/sub/ is not asked for.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].rfind("GET /bucket/?list-type=2&prefix=dir%2F HTTP/1.1\r\n", 0), 0u)
      << requests[0];
  // The second page's place among the requests is left open, so each one is compared.
  bool second_page = false;
  for (const std::string& request : requests) {
    ExpectSignedRightly(request);
    second_page = second_page || request.rfind(
                                     "GET /bucket/?continuation-token=a%2Bb%2Fc%3D%26&list-type=2&"
                                     "prefix=dir%2F HTTP/1.1\r\n",
                                     0) == 0;
  }
  EXPECT_TRUE(second_page);
}

// Without credentials, and with the endpoint from the environment.
TEST_F(RemoteS3SigningTest, WithoutCredentialsRequestsAreAnonymous) {
  // Only the key id is removed; the secret and token remain set, and still neither the
  // Authorization nor the token header may be sent.
  unsetenv("AWS_ACCESS_KEY_ID");
  ScriptedServer server([&](const std::string&, int) {
    return Reply{Partial(tiff_, static_cast<long long>(tiff_.size()))};
  });
  ASSERT_TRUE(server.Started());
  setenv("AWS_ENDPOINT_URL", server.Url("").c_str(), 1);
  const std::vector<Record> records = Probe({"s3://bucket/a.tif"});
  // Removed before the assertions, since a failing ASSERT would leave the test early and TearDown
  // does not clear this variable.
  unsetenv("AWS_ENDPOINT_URL");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].result.name, "TIFF") << records[0].reason;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /bucket/a.tif HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(RequestHeader(server.Requests()[0], "Authorization"), "");
  EXPECT_EQ(RequestHeader(server.Requests()[0], "x-amz-security-token"), "");
}

}  // namespace
