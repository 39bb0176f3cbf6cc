// What is a URL, the probe of a list, and the records of sources that cannot be read: the same
// with and without the remote reader.
#include <cerrno>
#include <utility>

#include "parse.h"
#include "remote.h"

namespace formatprobe::remote {

bool IsUrl(std::string_view source) {
  const std::size_t colon = source.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = source[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return false;
  }
  return true;
}

void Refuse(const std::function<bool(std::string&)>& next,
            const std::function<void(Record&&)>& on_record, const std::string& reason) {
  std::string source;
  while (next(source)) {
    Record record;
    record.source = WithoutUserInfo(source);
    record.result.error = ENOSYS;
    record.reason = reason;
    on_record(std::move(record));
    source.clear();
  }
}

std::vector<Record> Probe(const std::vector<std::string>& sources, const Options& options) {
  std::vector<Record> records;
  std::size_t at = 0;
  Probe(
      [&](std::string& source) {
        if (at == sources.size()) return false;
        source = sources[at++];
        return true;
      },
      [&](Record&& record) { records.push_back(std::move(record)); }, options);
  return records;
}

}  // namespace formatprobe::remote
