#include "shared.h"

#include <algorithm>

#include "page.h"
#include "record_json.h"

namespace formatprobe_service {

namespace {

// The record every answer is when the options ask for a constant one (the benchmarks'
// floor): an unknown file's, made once.
std::string ConstantRecord() {
  formatprobe_result result{};
  result.status = FORMATPROBE_UNKNOWN;
  result.row = -1;
  result.size = FORMATPROBE_MAX_HEAD_BYTES;
  std::string out;
  RecordJson(out, false, {}, result);
  return out;
}

}  // namespace

std::shared_ptr<Shared> MakeShared(const ServiceOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->options.maxHeaderBytes = std::max(options.maxHeaderBytes, kMinHeaderBytes);
  shared->constantRecord = ConstantRecord();
  if (options.page) shared->page = PageHtml();
  return shared;
}

void ReleaseClient(Shared& shared, const std::string& client) {
  if (client.empty()) return;
  std::lock_guard<std::mutex> lock(shared.clientsMutex);
  const auto found = shared.clients.find(client);
  if (found != shared.clients.end() && --found->second == 0) shared.clients.erase(found);
}

}  // namespace formatprobe_service
