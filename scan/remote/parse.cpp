#include "parse.h"

#include <algorithm>
#include <cstdint>

#include "ascii.h"
#include "decimal.h"
#include "utf8.h"

namespace formatprobe::remote {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

void SkipSpaces(std::string_view& text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
}

// A decimal number of at most 18 digits (no sign), taken off the front of `text`.
bool TakeNumber(std::string_view& text, long long& number) {
  unsigned long long value = 0;
  if (!fpcommon::TakeDecimal(text, value, 18)) return false;
  number = static_cast<long long>(value);
  return true;
}

bool TakeChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// One reference after its "&", up to its ";": appended decoded, or false when it is none that
// XML defines (the "&" is then kept as it is).
bool DecodeReference(std::string_view name, std::string& out) {
  if (name == "amp") return out += '&', true;
  if (name == "lt") return out += '<', true;
  if (name == "gt") return out += '>', true;
  if (name == "quot") return out += '"', true;
  if (name == "apos") return out += '\'', true;
  if (name.size() < 2 || name[0] != '#') return false;
  std::uint32_t code = 0;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  for (const char c : digits) {
    std::uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      return false;
    code = code * (hex ? 16 : 10) + d;
  }
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  fpcommon::AppendUtf8(out, code);
  return true;
}

// An element's text content, with references decoded and CDATA taken as it is.
std::string DecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (text.substr(0, 9) == "<![CDATA[") {
      const std::size_t end = text.find("]]>", 9);
      // A CDATA section that is never closed runs to the end of the text.
      if (end == std::string_view::npos) {
        out.append(text.substr(9));
        break;
      }
      out.append(text.substr(9, end - 9));
      text.remove_prefix(end + 3);
      continue;
    }
    const char c = text.front();
    if (c == '&') {
      // The longest numeric reference accepted, "#x" and eight digits, ends well within this
      // limit, so a stray "&" far from any ";" is not tried as one. When decoding fails, the "&"
      // is copied below and the scan goes on with the character after it.
      const std::size_t semicolon = text.find(';');
      if (semicolon != std::string_view::npos && semicolon <= 12 &&
          DecodeReference(text.substr(1, semicolon - 1), out)) {
        // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
        text.remove_prefix(semicolon + 1);
        continue;
      }
    }
    out += c;
    text.remove_prefix(1);
  }
  return out;
}

// Finds the next element named `name` in `xml` from `from`: the text between its start tag
// (which may carry attributes) and its end tag. Answers false when there is none; `next` is
// then where the search stopped, and otherwise just past the end tag. A self-closing element
// has empty content.
bool NextElement(std::string_view xml, std::string_view name, std::size_t from,
                 std::string_view& content, std::size_t& next) {
  std::size_t at = from;
  while (true) {
    at = xml.find('<', at);
    // Leaves room for "<", the name and one more character, which makes the read of xml[after]
    // below stay in bounds: "Key" needs at least five characters.
    if (at == std::string_view::npos || xml.size() - at < name.size() + 2) {
      next = xml.size();
      return false;
    }
    const std::size_t after = at + 1 + name.size();
    // The character after the name must end it, or a search for "Key" would stop at "<KeyCount>".
    if (xml.compare(at + 1, name.size(), name) != 0 ||
        (xml[after] != '>' && xml[after] != '/' && xml[after] != ' ' && xml[after] != '\t' &&
         xml[after] != '\r' && xml[after] != '\n')) {
      ++at;
      continue;
    }
    const std::size_t close = xml.find('>', after);
    if (close == std::string_view::npos) {
      next = xml.size();
      return false;
    }
    if (xml[close - 1] == '/') {
      content = std::string_view();
      next = close + 1;
      return true;
    }
    const std::string end_tag = "</" + std::string(name);
    const std::size_t end = xml.find(end_tag, close + 1);
    if (end == std::string_view::npos) {
      next = xml.size();
      return false;
    }
    content = xml.substr(close + 1, end - close - 1);
    const std::size_t end_close = xml.find('>', end);
    next = end_close == std::string_view::npos ? xml.size() : end_close + 1;
    return true;
  }
}

// Takes the first match anywhere inside `xml`, at whatever depth; `text` keeps its old value when
// there is none.
bool ElementText(std::string_view xml, std::string_view name, std::string& text) {
  std::string_view content;
  std::size_t next = 0;
  if (!NextElement(xml, name, 0, content, next)) return false;
  text = DecodeText(content);
  return true;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (IsSpace(text.front()) || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (IsSpace(text.back()) || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

ContentRange ParseContentRange(std::string_view value) {
  ContentRange range;
  SkipSpaces(value);
  if (value.size() < 5 || !fpcommon::EqualsIgnoringCase(value.substr(0, 5), "bytes")) return range;
  value.remove_prefix(5);
  if (value.empty() || !IsSpace(value.front())) return range;
  SkipSpaces(value);
  if (TakeChar(value, '*')) {
    range.satisfied = false;
  } else {
    if (!TakeNumber(value, range.first) || !TakeChar(value, '-') ||
        !TakeNumber(value, range.last) || range.last < range.first)
      return ContentRange{};
    range.satisfied = true;
  }
  if (!TakeChar(value, '/')) return ContentRange{};
  if (TakeChar(value, '*')) {
    // "bytes */*" says nothing.
    if (!range.satisfied) return ContentRange{};
    range.size = -1;
  } else {
    if (!TakeNumber(value, range.size)) return ContentRange{};
    if (range.satisfied && range.last >= range.size) {
      ContentRange none;
      SkipSpaces(value);
      none.empty_object = value.empty() && range.first == 0 && range.last == 0 && range.size == 0;
      return none;
    }
  }
  SkipSpaces(value);
  if (!value.empty()) return ContentRange{};
  range.valid = true;
  return range;
}

// Without a ListBucketResult element the page is returned before `valid` is set, carrying the code
// and message of an Error element if there is one.
ListingPage ParseListingPage(std::string_view xml) {
  ListingPage page;
  std::string_view body;
  std::size_t next = 0;
  if (!NextElement(xml, "ListBucketResult", 0, body, next)) {
    std::string_view error;
    if (NextElement(xml, "Error", 0, error, next)) {
      ElementText(error, "Code", page.error_code);
      ElementText(error, "Message", page.error_message);
    }
    return page;
  }
  page.valid = true;
  std::size_t at = 0;
  std::string_view contents;
  // `at` serves as both start and result; the start is passed by value, so this is sound. It has
  // already moved past the element when the body runs, so the `continue` for an entry without a
  // key cannot loop forever.
  while (NextElement(body, "Contents", at, contents, at)) {
    ListedObject object;
    if (!ElementText(contents, "Key", object.key)) continue;
    std::string size;
    if (ElementText(contents, "Size", size)) {
      std::string_view digits = Trimmed(size);
      long long number = -1;
      // The size is stored only if the trimmed text is wholly a number; "12x" leaves the object's
      // default and still lists it.
      if (TakeNumber(digits, number) && digits.empty()) object.size = number;
    }
    page.objects.push_back(std::move(object));
  }
  // The page's own fields come after its Contents; a key that holds the text "<IsTruncated>" is
  // escaped, so the first one found is the page's.
  std::string truncated;
  if (ElementText(body, "IsTruncated", truncated)) page.truncated = Trimmed(truncated) == "true";
  ElementText(body, "NextContinuationToken", page.next_token);
  return page;
}

// Works byte by byte, so each byte of a UTF-8 sequence gets its own triplet. "a b/c" becomes
// "a%20b/c" with keep_slash and "a%20b%2Fc" without.
std::string PercentEncode(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside kHex.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~' || (keep_slash && u == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

namespace {

// Where the user information of `url` lies: [first, end) with the "@" at end; false for none.
bool FindUserInfo(std::string_view url, std::size_t& first, std::size_t& end) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  if (url.substr(0, colon).find_first_of("/?#@") != std::string_view::npos) return false;
  first = colon + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", first), url.size());
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < first) return false;
  end = at;
  return true;
}

}  // namespace

std::string WithoutUserInfo(std::string_view url) {
  std::size_t first = 0, end = 0;
  if (!FindUserInfo(url, first, end)) return std::string(url);
  std::string out(url.substr(0, first));
  out += url.substr(end + 1);
  return out;
}

std::string WithoutUserInfoOf(std::string_view url, std::string text) {
  std::size_t first = 0, end = 0;
  if (!FindUserInfo(url, first, end)) return text;
  const std::string_view secret = url.substr(first, end + 1 - first);  // with its "@"
  // Looked for again from just before each cut, where the cut may have joined another.
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at >= secret.size() ? at - secret.size() + 1 : 0))
    text.erase(at, secret.size());
  return text;
}

}  // namespace formatprobe::remote
