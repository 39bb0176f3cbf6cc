/*
 * Fills the table of libcurl pointers on the first call, inside one static initialiser.
 */
#include "curl_functions.h"

#include "shared_object.h"

namespace formatprobe::remote {

const CurlFunctions& Curl() {
  static const CurlFunctions functions = [] {
    CurlFunctions taken = fpscan::TakeFunctions<CurlFunctions>(
        FORMATPROBE_LIBCURL_SONAME, [](fpscan::SharedObject& library, CurlFunctions& table) {
          bool found = true;
          FORMATPROBE_CURL_FUNCTIONS(FORMATPROBE_TAKE_FUNCTION)
          return found;
        });
    // Runs before the static is complete, so no caller can use the table ahead of it.
    if (taken.why.empty()) taken.curl_global_init(CURL_GLOBAL_DEFAULT);
    return taken;
  }();
  return functions;
}

}  // namespace formatprobe::remote
