/*
 * Splits a listen string at its port separator, checks both parts, and writes to the options only
 * once everything has passed, so a rejected string leaves them unchanged.
 */
#include "service_options.h"

#include <arpa/inet.h>

namespace formatprobe_service {

namespace {

bool IsAddress(const std::string& address) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, address.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ServiceOptions& options) {
  std::string address;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    // For "[::1]:8080" the match is at index 4, giving "::1" and "8080".
    if (close == std::string::npos) return false;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (address.find(':') == std::string::npos) return false;  // brackets are for IPv6
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.find(':') != std::string::npos) return false;  // IPv6 goes in brackets
    if (address.empty()) return false;
  }
  // The five-digit cap and the digits test run before std::stoul, which would otherwise throw on
  // overflow or accept a sign; "65536" passes both and fails the range test.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return false;
  }
  if (!address.empty()) {
    if (!IsAddress(address)) return false;
    options.address = address;
  }
  options.port = static_cast<std::uint16_t>(std::stoul(port));
  return true;
}

}  // namespace formatprobe_service
