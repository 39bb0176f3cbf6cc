/*
 * Builds one line of text from a request's summary and writes it to standard error. The escaping
 * happens in RequestLineOf alone: AccessLogLine puts the request line between quotes as it is
 * given.
 */
#include "access_log.h"

#include <unistd.h>

#include <cstdio>

namespace formatprobe_service {

namespace {

void AppendLogged(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // A quote or backslash left alone could end the quoted field early or pass for an escape: '"',
    // 0x22, becomes \x22. Bytes from 0x80 up stay as they are.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string RequestLineOf(std::string_view method, std::string_view target, unsigned version) {
  std::string line;
  AppendLogged(line, method);
  line += ' ';
  AppendLogged(line, target);
  line += version == 10 ? " HTTP/1.0" : " HTTP/1.1";
  return line;
}

std::string AccessLogLine(const AccessSummary& summary) {
  std::string line(summary.peer);
  line += " \"";
  line += summary.requestLine.empty() ? std::string_view("-") : summary.requestLine;
  line += "\" ";
  line += std::to_string(summary.status);
  line += ' ';
  line += std::to_string(summary.bodyBytes);
  char duration[32];
  std::snprintf(duration, sizeof duration, " %.6f\n",
                static_cast<double>(summary.nanoseconds) / 1e9);
  line += duration;
  return line;
}

void WriteLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write goes on from where it stopped; on an error the rest is dropped.
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace formatprobe_service
