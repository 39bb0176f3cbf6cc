#include "curl_functions.h"

#include "shared_object.h"

namespace formatprobe::remote {

const CurlFunctions& Curl() {
  static const CurlFunctions functions = [] {
    static fpscan::SharedObject library(FORMATPROBE_LIBCURL_SONAME);
    CurlFunctions taken;
    bool found = true;
#define FORMATPROBE_CURL_TAKE(name) found = library.Take(#name, taken.name) && found;
    FORMATPROBE_CURL_FUNCTIONS(FORMATPROBE_CURL_TAKE)
#undef FORMATPROBE_CURL_TAKE
    if (!found) {
      taken = CurlFunctions();
      taken.why = library.Why();
    } else {
      taken.curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    return taken;
  }();
  return functions;
}

}  // namespace formatprobe::remote
