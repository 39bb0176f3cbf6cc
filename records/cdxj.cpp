/*
 * Turns a web archive record into one CDXJ index line: a sortable key, a 14-digit timestamp and a
 * JSON object. AppendCdxjLine drives the work; it asks GetsCdxjLine first and leaves the output
 * alone when the answer is no. SurtKey cuts the URL into scheme, host, port, path and query, and
 * the helpers bring each part to one spelling, so that variants of an address share a key. The
 * helpers keep no state between calls, but their order matters: escapes are undone before a part
 * is normalised, and unsuitable bytes are escaped again afterwards.
 */
#include "cdxj.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "json.h"

namespace cli {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes past ASCII can be where char is signed.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes undone, again and again while any is left ("%2541" is "A").
std::string Unescaped(std::string text) {
  // "%2541" becomes "%41", then "A", and a third round finds nothing to change and stops. The
  // limit of 16 rounds bounds the work on deeply nested escapes.
  for (int round = 0; round < 16; ++round) {
    std::string out;
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A "%" without two hexadecimal digits after it, as in "5%" or "%zz", is copied as it
      // stands.
      if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
          HexValue(text[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
        changed = true;
      } else {
        out += text[i];
      }
    }
    text = std::move(out);
    if (!changed) break;
  }
  return text;
}

// The bytes that cannot stand in a key escaped: spaces and controls, bytes past ASCII, "#" and
// "%"; lower-case hexadecimal, as the key is lower-cased.
std::string Escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // "%" itself has to be escaped, since a bare one left by Unescaped could otherwise read as the
    // start of an escape: "5%" becomes "5%25".
    if (byte <= 0x20 || byte >= 0x7f || c == '#' || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// "." and ".." segments resolved and empty segments dropped, as a browser resolves a path; a
// trailing slash dropped unless the path is "/".
std::string NormalPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t at = 0;
  // "<=" lets the last segment through even when it is empty; the loop ends because at then
  // becomes size + 1. "/a//b/../c/" gives the segments a and c, so "/a/c".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(at, end - at);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

// The query's arguments in byte order, by name, then value (an argument without "=" first).
std::string SortedQuery(const std::string& query) {
  struct Argument {
    std::string name;
    bool hasValue;
    std::string value;
  };
  std::vector<Argument> arguments;
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string argument = query.substr(at, end - at);
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      arguments.push_back({argument, false, std::string()});
    } else {
      arguments.push_back({argument.substr(0, equals), true, argument.substr(equals + 1)});
    }
    at = end + 1;
  }
  // "b=1&a=2&a" becomes "a&a=2&b=1". hasValue keeps "a" and "a=" apart, as both have an empty
  // value.
  std::sort(arguments.begin(), arguments.end(), [](const Argument& a, const Argument& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.hasValue != b.hasValue) return !a.hasValue;
    return a.value < b.value;
  });
  std::string out;
  for (const Argument& argument : arguments) {
    // Empty arguments sort first and add nothing while out is still empty, so they vanish without
    // a stray "&": "a&&b" gives "a&b".
    if (!out.empty()) out += '&';
    out += argument.name;
    if (argument.hasValue) out += "=" + argument.value;
  }
  return out;
}

// The host's labels reversed and joined by commas, after a leading "www", "www2", ... label.
std::string SurtHost(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  while (!host.empty() && host.front() == '.') host.erase(0, 1);
  // The label goes only if a dot follows the digits: "www2.example.com" ends as "com,example",
  // while "wwwexample.com" keeps its first label whole.
  if (host.compare(0, 3, "www") == 0) {
    std::size_t digits = 3;
    while (digits < host.size() && std::isdigit(static_cast<unsigned char>(host[digits]))) {
      ++digits;
    }
    if (digits < host.size() && host[digits] == '.') host.erase(0, digits + 1);
  }
  if (!host.empty() && host.front() == '[') return host;  // an IPv6 address stays as it is
  std::vector<std::string> labels;
  std::size_t at = 0;
  while (at <= host.size()) {
    std::size_t end = host.find('.', at);
    if (end == std::string::npos) end = host.size();
    if (end > at) labels.push_back(host.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (auto label = labels.rbegin(); label != labels.rend(); ++label) {
    if (!out.empty()) out += ',';
    out += *label;
  }
  return out;
}

// The media type of a Content-Type: what comes before its parameters, spaces trimmed.
std::string_view MediaType(std::string_view type) {
  // With no separator, end is npos and substr keeps the whole text. The result is a view into the
  // caller's text, so it must not outlive it.
  const std::size_t end = type.find_first_of("; \t");
  type = type.substr(0, end);
  return type;
}

// A path that ends in "/" gives an empty name, which AppendCdxjLine checks for.
std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SurtKey(std::string_view url) {
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') text += c;
  }
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "-";
  text = text.substr(first, text.find_last_not_of(' ') - first + 1);
  if (text.compare(0, 8, "filedesc") == 0) return Escaped(text);

  // The scheme: a letter, then letters, digits, "+", "-" or "."; "http" when there is none.
  std::size_t colon = 0;
  if (std::isalpha(static_cast<unsigned char>(text[0]))) {
    colon = 1;
    while (colon < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[colon])) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
      ++colon;
    }
  }
  if (colon == 0 || colon >= text.size() || text[colon] != ':') {
    text = "http://" + text;
    colon = 4;
  }
  const std::string scheme = Lower(text.substr(0, colon));
  std::string rest = text.substr(colon + 1);
  const std::size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  if (rest.compare(0, 2, "//") != 0) return Escaped(Lower(scheme + ":" + rest));

  const std::size_t authorityEnd = rest.find_first_of("/?", 2);
  std::string authority =
      rest.substr(2, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 2);
  std::string after = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
  // The last "@" counts, so user information that itself contains an "@" is removed whole.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host = Lower(authority);
  std::string port;
  const std::size_t portColon = host.rfind(':');
  // A colon with "]" after it lies inside an IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // 8080.
  if (portColon != std::string::npos && host.find(']', portColon) == std::string::npos) {
    port = host.substr(portColon + 1);
    host.erase(portColon);
    // Leading zeros go before the default ports are compared, so "0080" counts as 80 for http. A
    // port with anything but digits is dropped.
    if (port.find_first_not_of("0123456789") != std::string::npos) port.clear();
    while (port.size() > 1 && port[0] == '0') port.erase(0, 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
  }

  std::string path = after;
  std::string query;
  bool hasQuery = false;
  const std::size_t question = after.find('?');
  if (question != std::string::npos) {
    path = after.substr(0, question);
    query = after.substr(question + 1);
    hasQuery = true;
  }
  // Unescaping comes first so that "%2e%2e" is resolved as ".." too.
  path = Lower(Escaped(NormalPath(Unescaped(path))));
  const std::string surtHost = Escaped(SurtHost(Unescaped(host)));
  // No host ("file:///notes/x.txt"): the scheme, then the path.
  std::string key = surtHost.empty() ? scheme + ":" : surtHost;
  // With a host the scheme is left out, so http and https addresses share a key. Any port left
  // stands before the bracket: "org,a:8080)/".
  if (!surtHost.empty()) {
    if (!port.empty()) key += ":" + port;
    key += ")";
  }
  key += path;
  if (hasQuery) {
    // Sorting comes last, on the final lower-case text, so the order does not depend on the case
    // or escaping of the input. An empty query adds no "?", so "/a?" and "/a" agree.
    query = SortedQuery(Lower(Escaped(Unescaped(query))));
    if (!query.empty()) key += "?" + query;
  }
  return key;
}

// "2024-01-02T03:04:05Z" gives "20240102030405". Digits past the 14th, such as fractions of a
// second, are cut; a shorter date is filled with zeros on the right, so "2024-01-02" gives
// "20240102000000".
std::string CdxjTimestamp(std::string_view warcDate) {
  std::string digits;
  for (char c : warcDate) {
    if (digits.size() == 14) break;
    if (c >= '0' && c <= '9') digits += c;
  }
  digits.resize(14, '0');
  return digits;
}

// Only members at depth 1 qualify. A resource record counts unless its content type is
// "application/warc-fields"; other named types, such as "request", get no line.
bool GetsCdxjLine(const Record& record) {
  if (!record.isMember || record.depth != 1) return false;
  // A record that could not be read through and has no place is no capture to replay.
  if (record.status == Status::kError && record.offset < 0) return false;
  if (record.warcType.empty()) return !record.warcDate.empty();  // an ARC record
  if (record.warcType == "response" || record.warcType == "revisit") return true;
  return record.warcType == "resource" &&
         MediaType(record.recordContentType) != "application/warc-fields";
}

// Returns whether a line was added. The JSON "url" keeps the member's name as given, since the key
// has lost its case, port and order details.
bool AppendCdxjLine(std::string& out, const Record& record) {
  if (!GetsCdxjLine(record)) return false;
  out += SurtKey(record.member);
  out += ' ';
  out += CdxjTimestamp(record.warcDate);
  out += ' ';
  JsonWriter json(out);
  json.BeginObject();
  json.Key("url");
  json.String(record.member);
  std::string_view mime;
  if (record.warcType == "revisit") {
    mime = "warc/revisit";
  } else if (record.hasDeclaredType) {
    // A declared type wins over the record's own content type. A response without a declared type
    // gets no "mime" at all.
    mime = MediaType(record.declaredType);
  } else if (record.warcType != "response") {
    mime = MediaType(record.recordContentType);
  }
  if (!mime.empty()) {
    json.Key("mime");
    json.String(mime);
  }
  // Stays null for the remaining statuses, such as kError, and the key is then left out.
  const char* detected = nullptr;
  if (record.status == Status::kNamed || (record.status == Status::kRevisit && record.format)) {
    detected = record.mimeType != nullptr ? record.mimeType : kUnknownMimeType;
  } else if (record.status == Status::kUnknown) {
    detected = kUnknownMimeType;
  } else if (record.status == Status::kEmpty) {
    detected = kEmptyMimeType;
  }
  if (detected != nullptr) {
    json.Key("mime-detected");
    json.String(detected);
  }
  if (record.httpStatus > 0) {
    json.Key("status");
    json.String(std::to_string(record.httpStatus));
  }
  // The digest the record states is preferred to the computed one. Its algorithm prefix is cut at
  // the last colon: "sha1:ABC" becomes "ABC".
  std::string_view digest =
      !record.payloadDigest.empty() ? record.payloadDigest : record.payloadDigestComputed;
  const std::size_t colon = digest.rfind(':');
  if (colon != std::string_view::npos) digest.remove_prefix(colon + 1);
  if (!digest.empty()) {
    json.Key("digest");
    json.String(digest);
  }
  // Length and offset are written together or not at all; a negative value marks either as
  // unknown.
  if (record.offset >= 0 && record.length >= 0) {
    json.Key("length");
    json.String(std::to_string(record.length));
    json.Key("offset");
    json.String(std::to_string(record.offset));
  }
  // The standard input ("-") is no file an index can name.
  if (record.hasPath && record.path != "-" && !BaseName(record.path).empty()) {
    json.Key("filename");
    json.String(BaseName(record.path));
  }
  json.EndObject();
  // The newline comes after the object is closed, because the writer works on the same string.
  out += '\n';
  return true;
}

}  // namespace cli
