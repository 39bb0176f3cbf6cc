// Fuzzes what the remote reader reads of a server's answers itself: the Content-Range value
// and the listing page, the encoder of keys and query values, and what keeps a URL's user
// information out of records.
//
//   byte 0   0: the rest is a Content-Range value; 1: a listing page; 2: text to percent-encode;
//            3: a URL, and text after its first newline that might quote it
//   rest     the value, page, text or URL
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parse.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace formatprobe::remote;
  switch (data[0] % 4) {
    case 0: {
      const ContentRange range = ParseContentRange(text);
      if (range.empty_object) Check(!range.valid && range.first == -1 && range.size == -1);
      if (!range.valid) break;
      Check(range.satisfied || range.size >= 0);
      if (range.satisfied) {
        Check(range.first >= 0 && range.first <= range.last);
        Check(range.size < 0 || range.last < range.size);
      } else {
        Check(range.first == -1 && range.last == -1);
      }
      break;
    }
    case 1: {
      const ListingPage page = ParseListingPage(text);
      if (!page.valid) Check(page.objects.empty() && !page.truncated && page.next_token.empty());
      for (const ListedObject& object : page.objects) Check(object.size >= -1);
      break;
    }
    case 2:
      for (const bool keep_slash : {false, true}) {
        const std::string encoded = PercentEncode(text, keep_slash);
        // Only unreserved bytes, "/" where kept, and escapes, which give the text back.
        std::string decoded;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
          const char c = encoded[i];
          if (c == '%') {
            Check(i + 2 < encoded.size());
            const int high = HexValue(encoded[i + 1]), low = HexValue(encoded[i + 2]);
            Check(high >= 0 && low >= 0);
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
          }
          Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/'));
          decoded += c;
        }
        Check(decoded == text);
      }
      break;
    case 3: {
      const std::size_t newline = text.find('\n');
      const std::string_view url = text.substr(0, newline);
      const std::string shown = WithoutUserInfo(url);
      Check(shown.size() <= url.size());
      Check(WithoutUserInfo(shown) == shown);
      // What was cut is the user information with its "@", just after the scheme's "://".
      if (shown.size() < url.size()) {
        const std::size_t start = url.find("://") + 3;
        const std::string_view secret = url.substr(start, url.size() - shown.size());
        Check(secret.back() == '@');
        Check(shown ==
              std::string(url.substr(0, start)) + std::string(url.substr(start + secret.size())));
        const std::string rest(newline == std::string_view::npos ? "" : text.substr(newline + 1));
        Check(WithoutUserInfoOf(url, rest).find(secret) == std::string::npos);
      }
      break;
    }
  }
  return 0;
}
