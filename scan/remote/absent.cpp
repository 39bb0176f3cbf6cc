// The remote reader of a build without libcurl: every source is an error record that says so.
#include "remote.h"

namespace formatprobe::remote {

const char kNoRemoteReader[] =
    "this build has no remote reader for URLs (libcurl was not found when it was built)";

void Probe(const std::function<bool(std::string&)>& next,
           const std::function<void(Record&&)>& on_record, const Options&) {
  Refuse(next, on_record, kNoRemoteReader);
}

std::unique_ptr<ObjectStream> OpenObjectStream(const Record&, const Options&) { return nullptr; }

std::unique_ptr<ObjectReader> OpenObjectReader(const Record&, const Options&) { return nullptr; }

}  // namespace formatprobe::remote
