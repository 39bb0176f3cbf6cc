/*
 * Parses the pieces of a request that need more than Beast's own parsing. The functions share no
 * state: each takes text and answers through its return value and output arguments. ParseTarget
 * splits a target and decodes its pieces with Decode. For a multipart part, the disposition read
 * by ParsePartHeaders goes to PartFilename, which relies on DispositionFilename and, through it,
 * on ParseMediaType, FindParameter and DecodeExtendedValue.
 */
#include "request.h"

#include <boost/beast/http.hpp>
#include <cctype>

#include "decimal.h"
#include "hash_list.h"

namespace formatprobe_service {

namespace http = boost::beast::http;

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; in a query, '+' stands for a space.
bool Decode(std::string_view text, bool query, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text gives -1 here, so "%4" at the end is refused like
      // "%zz".
      const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. The loop's own step covers the '%', the line
      // below the two digits.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // Checked after decoding, so a raw NUL and "%00" are both refused. `out` may already be filled
  // when the answer is false.
  return out.find('\0') == std::string::npos;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ParseTarget(std::string_view target, Target& parsed, std::string& problem) {
  // Clears what an earlier target left, since the query sets only the fields it names.
  parsed = Target();
  if (target.empty() || target.front() != '/') {
    problem = "the request target is not a path";
    return false;
  }
  const std::size_t question = target.find('?');
  // The target is split at '?' before decoding, so "%3F" stays part of the path. Without a '?' the
  // count is npos and the whole target is the path.
  if (!Decode(target.substr(0, question), false, parsed.path)) {
    problem = "the request path has a bad percent escape or a NUL byte";
    return false;
  }
  if (question == std::string_view::npos) return true;
  std::string_view query = target.substr(question + 1);
  std::string key;
  std::string value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Pairs are split before they are decoded, so "name=a%26b" gives the name "a&b". A key without
    // '=' has an empty value.
    if (!Decode(pair.substr(0, equals), true, key) ||
        !Decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                true, value)) {
      problem = "the query has a bad percent escape or a NUL byte";
      return false;
    }
    // When name or size is repeated, the last one stands.
    if (key == "name") {
      parsed.hasName = true;
      parsed.name = value;
    } else if (key == "size") {
      unsigned long long size = 0;
      if (!fpcommon::ParseDecimal(value, size) || size > static_cast<std::uint64_t>(INT64_MAX)) {
        problem = "size must be a decimal number of bytes below 2^63";
        return false;
      }
      parsed.hasSize = true;
      parsed.size = size;
    } else if (key == "archives") {
      // Only "0" and "false" turn it off: a bare "archives" or "archives=" turns it on.
      parsed.archives = value != "0" && value != "false";
    } else if (key == "hash") {
      if (!cli::ParseHashList(value, "hash=", parsed.hashes, problem)) return false;
    }
  }
  return true;
}

bool WantsPlainText(std::string_view accept) {
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::string_view item = accept.substr(0, comma);
    const std::string_view range = Trim(item.substr(0, item.find(';')));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (boost::beast::iequals(range, "text/plain") || boost::beast::iequals(range, "text/*"))
      return true;
    if (boost::beast::iequals(range, "application/json")) return false;
  }
  return false;
}

MediaType ParseMediaType(std::string_view value) {
  MediaType media;
  const std::size_t semicolon = value.find(';');
  for (const char c : Trim(value.substr(0, semicolon))) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can have.
    media.type += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A view into `value`, not a copy: the caller's text must outlive it. It starts at the ';', as
  // param_list expects.
  if (semicolon != std::string_view::npos) media.parameters = value.substr(semicolon);
  return media;
}

bool FindParameter(std::string_view parameters, std::string_view name, std::string& value) {
  for (const auto& parameter : http::param_list(parameters)) {
    if (boost::beast::iequals(parameter.first, name)) {
      // Copied, because Beast may unquote a value into storage of the iterator, which does not
      // outlast the loop. The first match wins, and `value` is untouched when there is none.
      value.assign(parameter.second.data(), parameter.second.size());
      return true;
    }
  }
  return false;
}

int CheckTransferCodings(std::string_view codings, std::string& problem) {
  int chunked = 0;
  bool last = false;  // the last coding seen is chunked
  bool other = false;
  for (const auto token : http::token_list(codings)) {
    if (boost::beast::iequals(token, "chunked")) {
      ++chunked;
      last = true;
    } else {
      other = true;
      last = false;
    }
  }
  // "chunked" alone passes. "gzip, chunked" has a known end but a coding to undo: 501 below.
  // "chunked, gzip", "chunked, chunked" and an empty list fail the next test: 400.
  if (chunked == 1 && last && !other) return 0;
  if (!last || chunked != 1) {
    problem = "the Transfer-Encoding does not end in chunked, once: the body's end is unknown";
    return 400;
  }
  problem = "transfer codings other than chunked are not undone: send the file's bytes as they are";
  return 501;
}

namespace {

// An extended parameter value, CHARSET'LANGUAGE'PERCENT-ENCODED (RFC 8187), as UTF-8: false for
// a charset other than UTF-8 and ISO-8859-1, or a value that is not one.
bool DecodeExtendedValue(std::string_view value, std::string& out) {
  const std::size_t first = value.find('\'');
  // With no first quote `second` is npos too, so the one test below covers both. The language
  // between the quotes is skipped.
  const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view charset = value.substr(0, first);
  const bool latin1 = boost::beast::iequals(charset, "ISO-8859-1");
  if (!latin1 && !boost::beast::iequals(charset, "UTF-8")) return false;
  // Decoded apart from `out`, so a failure leaves the caller's string as it was.
  std::string bytes;
  if (!Decode(value.substr(second + 1), false, bytes)) return false;
  if (!latin1) {
    out = std::move(bytes);
    return true;
  }
  out.clear();
  for (const char c : bytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 |
      // 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return true;
}

}  // namespace

bool DispositionFilename(std::string_view disposition, std::string& filename) {
  // A disposition has the same "value; parameters" shape as a media type. The MediaType is a
  // temporary, but the view points into `disposition` and so stays valid.
  const std::string_view parameters = ParseMediaType(disposition).parameters;
  std::string extended;
  if (FindParameter(parameters, "filename*", extended) && DecodeExtendedValue(extended, filename)) {
    return true;
  }
  return FindParameter(parameters, "filename", filename);
}

bool PartFilename(std::string_view disposition, std::string& filename) {
  if (!DispositionFilename(disposition, filename)) return false;
  // What browsers (and curl) write for these three in a form's file name, undone.
  std::string out;
  // A single pass that does not read its own output again. Other escapes stay as written, as do
  // "%0d" and "%0a" in lower case: "a%22b%20c" becomes a"b%20c.
  for (std::size_t i = 0; i < filename.size(); ++i) {
    if (filename[i] == '%' && i + 2 < filename.size() && filename[i + 1] == '2' &&
        filename[i + 2] == '2') {
      out += '"';
      i += 2;
    } else if (filename[i] == '%' && i + 2 < filename.size() && filename[i + 1] == '0' &&
               (filename[i + 2] == 'D' || filename[i + 2] == 'A')) {
      out += filename[i + 2] == 'D' ? '\r' : '\n';
      i += 2;
    } else {
      out += filename[i];
    }
  }
  filename = std::move(out);
  return true;
}

bool ParsePartHeaders(std::string_view headers, PartHeaders& parsed) {
  // The part's header section has the syntax of an HTTP one: Beast reads it after a request
  // line of its own.
  std::string message = "PUT / HTTP/1.1\r\n";
  message += headers;
  // Each header line brings its own CRLF, so this adds the empty line that ends the section; the
  // parser would otherwise wait for more.
  message += "\r\n";
  http::request_parser<http::empty_body> parser;
  parser.eager(false);
  // Sized to the message, so the parser's default limit cannot refuse a section that the caller
  // let through.
  parser.header_limit(static_cast<std::uint32_t>(message.size()) + 1);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(message), error);
  if (error || !parser.is_header_done()) return false;
  const auto& fields = parser.get();
  // Copied out, since the fields belong to the local parser. An absent field reads as empty and is
  // not an error.
  parsed.disposition = std::string(fields[http::field::content_disposition]);
  parsed.contentType = std::string(fields[http::field::content_type]);
  return true;
}

}  // namespace formatprobe_service
