#include "record_json.h"

#include <strings.h>

#include "formatprobe_path.h"

namespace formatprobe_service {

namespace {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  const auto continuation = [&](std::size_t k, unsigned low, unsigned high) {
    return byte(k) >= low && byte(k) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(group >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return;
  unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
  if (left == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out += kDigits[(group >> 18) & 63];
  out += kDigits[(group >> 12) & 63];
  out += left == 2 ? kDigits[(group >> 6) & 63] : '=';
  out += '=';
}

void AppendJsonStringOrNull(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "null";
  } else {
    AppendJsonString(out, text);
  }
}

bool Lists(const formatprobe_format& format, const char* extension) {
  for (const char* const* listed = format.extensions; *listed != nullptr; ++listed) {
    if (strcasecmp(*listed, extension) == 0) return true;
  }
  return false;
}

// The extension is one of the table's, and the answer's name does not list it.
bool ExtensionMismatch(const char* extension, const formatprobe_result& result) {
  if (result.status != FORMATPROBE_NAMED || result.name == nullptr || extension == nullptr ||
      *extension == '\0') {
    return false;
  }
  const formatprobe_format* answer = formatprobe_format_info(result.name);
  if (answer == nullptr || Lists(*answer, extension)) return false;
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    if (Lists(*formatprobe_format_at(i), extension)) return true;
  }
  return false;
}

const char* StatusWord(formatprobe_status status) {
  switch (status) {
    case FORMATPROBE_NAMED:
      return "named";
    case FORMATPROBE_UNKNOWN:
      return "unknown";
    case FORMATPROBE_EMPTY:
      return "empty";
    default:
      return "error";
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length != 0) {
        out.append(text, i, length);
        i += length;
        continue;
      }
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void RecordJson(std::string& out, bool hasName, std::string_view name,
                const formatprobe_result& result) {
  // The library's own rule for the extension, through the path object of its public header.
  const std::string nameText(name);
  XPPath path;
  const char* extension = hasName && path.SetPath(nameText.c_str()) ? path.GetExtension() : nullptr;
  out += "{\"path\": ";
  if (hasName) {
    AppendJsonString(out, name);
    if (!IsValidUtf8(name)) {
      out += ", \"path_bytes\": \"";
      AppendBase64(out, name);
      out += '"';
    }
  } else {
    out += "null";
  }
  out += ", \"status\": \"";
  out += StatusWord(result.status);
  out += "\", \"format\": ";
  AppendJsonStringOrNull(out, result.status == FORMATPROBE_NAMED ? result.name : nullptr);
  out += ", \"mime_type\": ";
  AppendJsonStringOrNull(out, result.status == FORMATPROBE_NAMED ? result.mime_type : nullptr);
  out += ", \"row\": ";
  out += result.status == FORMATPROBE_NAMED && result.row >= 0 ? std::to_string(result.row)
                                                               : std::string("null");
  out += ", \"pass\": ";
  if (result.status == FORMATPROBE_NAMED) {
    out += result.by_extension ? "\"extension\"" : "\"content\"";
  } else {
    out += "null";
  }
  out += ", \"extension\": ";
  AppendJsonStringOrNull(out, extension);
  out += ", \"extension_mismatch\": ";
  out += ExtensionMismatch(extension, result) ? "true" : "false";
  out += ", \"size\": ";
  out += result.size >= 0 ? std::to_string(result.size) : std::string("null");
  if (result.status != FORMATPROBE_NAMED && result.status != FORMATPROBE_UNKNOWN &&
      result.status != FORMATPROBE_EMPTY) {
    out += ", \"error\": \"the body could not be read\"";
  }
  out += "}\n";
}

void RecordPlain(std::string& out, const formatprobe_result& result) {
  const bool named = result.status == FORMATPROBE_NAMED && result.mime_type != nullptr;
  out += named ? result.mime_type : kNoMimeType;
  out += '\n';
}

std::string ErrorJson(int status, std::string_view message) {
  std::string out = "{\"error\": ";
  AppendJsonString(out, message);
  out += ", \"status\": ";
  out += std::to_string(status);
  out += "}\n";
  return out;
}

std::string FormatsJson() {
  std::string out = "[";
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format& format = *formatprobe_format_at(i);
    out += i == 0 ? "\n" : ",\n";
    out += "{\"name\": ";
    AppendJsonString(out, format.name);
    out += ", \"extensions\": [";
    for (const char* const* e = format.extensions; *e != nullptr; ++e) {
      if (e != format.extensions) out += ", ";
      AppendJsonString(out, *e);
    }
    out += "], \"mime_type\": ";
    AppendJsonStringOrNull(out, format.mime_type);
    out += ", \"description\": ";
    AppendJsonStringOrNull(out, format.description);
    out += '}';
  }
  out += "\n]\n";
  return out;
}

}  // namespace formatprobe_service
