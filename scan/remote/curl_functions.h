// The functions of libcurl that the remote reader calls, taken from the library the first time
// a URL is read rather than when the program starts (the scan library's shared_object.h says
// why). Their arguments are not checked by curl.h's macros, which would stand in for the calls.
#ifndef FORMATPROBE_REMOTE_CURL_FUNCTIONS_H
#define FORMATPROBE_REMOTE_CURL_FUNCTIONS_H

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string>

#include "shared_object.h"

#define FORMATPROBE_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)                \
  X(curl_easy_getinfo)                \
  X(curl_easy_header)                 \
  X(curl_easy_init)                   \
  X(curl_easy_perform)                \
  X(curl_easy_pause)                  \
  X(curl_easy_reset)                  \
  X(curl_easy_setopt)                 \
  X(curl_easy_strerror)               \
  X(curl_free)                        \
  X(curl_global_init)                 \
  X(curl_multi_add_handle)            \
  X(curl_multi_cleanup)               \
  X(curl_multi_info_read)             \
  X(curl_multi_init)                  \
  X(curl_multi_perform)               \
  X(curl_multi_poll)                  \
  X(curl_multi_remove_handle)         \
  X(curl_multi_setopt)                \
  X(curl_slist_append)                \
  X(curl_slist_free_all)              \
  X(curl_url)                         \
  X(curl_url_cleanup)                 \
  X(curl_url_get)                     \
  X(curl_url_set)                     \
  X(curl_url_strerror)

namespace formatprobe::remote {

struct CurlFunctions {
  FORMATPROBE_CURL_FUNCTIONS(FORMATPROBE_FUNCTION_POINTER)
  std::string why;  // "" when every function was found
};

// The functions, opened once for the whole process (safe from any thread), libcurl's global
// set-up done; when the library could not be opened, every pointer is null and `why` says why.
const CurlFunctions& Curl();

}  // namespace formatprobe::remote

#endif
