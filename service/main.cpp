// formatprobe_serve: the identification service as a program of its own, until the command
// serves it too.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service.h"

namespace {

// Printed on standard output for --help and on standard error after a bad command line. The
// defaults and limits in it are plain text, so they have to be changed by hand together with the
// options.
const char kUsage[] =
    "usage: formatprobe_serve [OPTION]... [ADDRESS:]PORT\n"
    "Answers HTTP requests naming the format of the files they carry (127.0.0.1 unless an\n"
    "address is given; port 0 takes a free one).\n"
    "  --threads N            worker threads (default: one per processor, at most 8)\n"
    "  --max-connections N    connections served at once; past them 503 (default 1024)\n"
    "  --max-header-bytes N   a request's header section (default 8192)\n"
    "  --max-body-bytes N     a request's body (default 68719476736)\n"
    "  --idle-timeout MS      wait for a request's first byte (default 15000)\n"
    "  --read-timeout MS      for the header section, and each 64 KiB of a body (default 30000)\n"
    "  --no-access-log        no line per request on standard error\n"
    "  --port-file PATH       write the bound port to PATH once listening\n"
    "  --constant-answer      benchmarks only: answer a constant record without probing\n";

// Accepts plain decimal digits only. Testing the first character keeps out what strtoull would
// take: leading white space and a sign, with which "-1" would wrap to a huge value. The end test
// turns away "12x". A null text, from an option that is the last argument, answers false.
bool Number(const char* text, unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  formatprobe_service::ServiceOptions options;
  bool haveAddress = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // The next argument is looked at before it is known whether this option takes one; only the
    // ++i at the end of the loop consumes it.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long number = 0;
    const bool numeric = Number(value, number);
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--no-access-log") {
      options.accessLog = false;
      // Options without a value skip that ++i, or the argument after them would be lost.
      continue;
    } else if (option == "--constant-answer") {
      options.constantAnswer = true;
      continue;
    } else if (option == "--port-file" && value != nullptr) {
      options.portFile = value;
    } else if (option == "--threads" && numeric && number <= 256) {
      // A value out of range does not stop here: "--threads 300" fails this test and every later
      // one, and since it starts with "--" it is not tried as an address either, so it ends as a
      // bad argument.
      options.threads = static_cast<unsigned>(number);
    } else if (option == "--max-connections" && numeric && number > 0) {
      options.maxConnections = static_cast<std::size_t>(number);
    } else if (option == "--max-header-bytes" && numeric && number <= (1u << 20)) {
      options.maxHeaderBytes = static_cast<std::size_t>(number);
    } else if (option == "--max-body-bytes" && numeric) {
      options.maxBodyBytes = number;
    } else if (option == "--idle-timeout" && numeric && number > 0) {
      options.idleTimeout = std::chrono::milliseconds(number);
    } else if (option == "--read-timeout" && numeric && number > 0) {
      options.readTimeout = std::chrono::milliseconds(number);
    } else if (option.compare(0, 2, "--") != 0 && !haveAddress &&
               formatprobe_service::ParseListenAddress(option, options)) {
      // Only one address is taken; a second one falls through to the error below.
      haveAddress = true;
      continue;
    } else {
      std::fprintf(stderr, "formatprobe_serve: bad argument: %s\n%s", argv[i], kUsage);
      return 2;
    }
    // Steps over the value: in "--threads 4 8080", i goes from 1 to 2 here and to 3 in the loop
    // header, which is the port.
    ++i;
  }
  if (!haveAddress) {
    std::fprintf(stderr, "formatprobe_serve: no port given\n%s", kUsage);
    return 2;
  }
  return formatprobe_service::RunService(options);
}
