// Fuzzes the CDXJ line writer with a record's URL and date from the input: the SURT key must
// hold no byte that would split or reorder a line under a bytewise sort (no space, no control,
// nothing past ASCII), the timestamp must be 14 digits, and the line one line, ending in LF.
#include "cdxj.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The URL, then after the first LF the date.
  const std::size_t feed = input.find('\n');
  const std::string url = input.substr(0, feed);
  const std::string date = feed == std::string::npos ? std::string() : input.substr(feed + 1);

  const std::string key = cli::SurtKey(url);
  Check(!key.empty());
  for (const char c : key) {
    const unsigned char byte = static_cast<unsigned char>(c);
    Check(byte > 0x20 && byte < 0x7f);
  }
  const std::string timestamp = cli::CdxjTimestamp(date);
  Check(timestamp.size() == 14);
  Check(timestamp.find_first_not_of("0123456789") == std::string::npos);

  cli::Record record;
  record.path = "crawl.warc.gz";
  record.isMember = true;
  record.member = url;
  record.depth = 1;
  record.hasWarcDate = true;
  record.warcDate = date;
  record.warcType = "response";
  record.hasDeclaredType = true;
  record.declaredType = date;
  record.payloadDigest = url;
  record.offset = 0;
  record.length = static_cast<long long>(size);
  std::string line;
  Check(cli::AppendCdxjLine(line, record));
  Check(line.rfind(key + " " + timestamp + " {", 0) == 0);
  Check(line.find('\n') == line.size() - 1);
  return 0;
}
