#include "curl_functions.h"

#include "shared_object.h"

namespace formatprobe::remote {

const CurlFunctions& Curl() {
  static const CurlFunctions functions = [] {
    CurlFunctions taken = fpscan::TakeFunctions<CurlFunctions>(
        FORMATPROBE_LIBCURL_SONAME, [](fpscan::SharedObject& library, CurlFunctions& table) {
          bool found = true;
#define FORMATPROBE_CURL_TAKE(name) found = library.Take(#name, table.name) && found;
          FORMATPROBE_CURL_FUNCTIONS(FORMATPROBE_CURL_TAKE)
#undef FORMATPROBE_CURL_TAKE
          return found;
        });
    if (taken.why.empty()) taken.curl_global_init(CURL_GLOBAL_DEFAULT);
    return taken;
  }();
  return functions;
}

}  // namespace formatprobe::remote
