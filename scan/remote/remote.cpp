// The remote reader's entry point: the engine (engine.h) run over the sources, or every source
// refused with the reason where libcurl could not be opened.
#include "remote.h"

#include "curl_functions.h"
#include "engine.h"

namespace formatprobe::remote {

// Blocks until the inputs are used up and their records handed on. When libcurl could not be
// opened, no engine is made and Refuse is given both callbacks with the reason.
void Probe(const std::function<bool(std::string&)>& next,
           const std::function<void(Record&&)>& on_record, const Options& options) {
  if (!Curl().why.empty()) {
    Refuse(next, on_record, "libcurl could not be opened (" + Curl().why + "): URLs are not read");
    return;
  }
  Engine engine(options, next, on_record);
  engine.Run();
}

}  // namespace formatprobe::remote
