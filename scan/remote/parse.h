// The pieces of a server's answers that the remote reader reads itself: a Content-Range value
// and a page of an object listing. Plain functions over text, with no network and no state;
// everything else of HTTP is libcurl's.
#ifndef FORMATPROBE_REMOTE_PARSE_H
#define FORMATPROBE_REMOTE_PARSE_H

#include <string>
#include <string_view>
#include <vector>

namespace formatprobe::remote {

// A Content-Range value: "bytes FIRST-LAST/SIZE", "bytes FIRST-LAST/*" or "bytes */SIZE".
struct ContentRange {
  bool valid = false;      // the value has one of the three forms, FIRST <= LAST < SIZE
  bool satisfied = false;  // FIRST-LAST is given (false for "bytes */SIZE")
  long long first = -1;
  long long last = -1;
  long long size = -1;  // -1 for "*"
  // "bytes 0-0/0": no range of an object of no bytes, but what some stores answer for an
  // empty one (with one byte of body, or none). Not valid, and first, last and size are -1.
  bool empty_object = false;
};

ContentRange ParseContentRange(std::string_view value);

// One key of a listing page.
struct ListedObject {
  std::string key;
  long long size = -1;
};

// A page of a ListObjectsV2 answer.
struct ListingPage {
  bool valid = false;  // a ListBucketResult element was found
  std::vector<ListedObject> objects;
  bool truncated = false;
  std::string next_token;  // NextContinuationToken, decoded
  std::string error_code;  // an Error answer's Code, when the body is one
  std::string error_message;
};

// Reads the page's <Contents> (each <Key> and <Size>), <IsTruncated> and
// <NextContinuationToken>, or an <Error>'s <Code> and <Message>. Character and entity references
// are decoded; CDATA sections are taken as they are. Anything else is skipped. A Contents element
// without a Key is dropped.
ListingPage ParseListingPage(std::string_view xml);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~"), and "/" too
// unless `keep_slash`: how S3 wants a key in a path (keep_slash) and a value in a query.
std::string PercentEncode(std::string_view text, bool keep_slash);

// The URL without its user information: "http://user:password@host/a" is "http://host/a". Text
// that is not a URL comes back as it is.
std::string WithoutUserInfo(std::string_view url);

// `text` with every occurrence of `url`'s user information as written in it ("user:password@")
// cut out, for reasons that might quote the URL.
std::string WithoutUserInfoOf(std::string_view url, std::string text);

}  // namespace formatprobe::remote

#endif  // FORMATPROBE_REMOTE_PARSE_H
