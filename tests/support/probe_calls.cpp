/*
 * ProbeAnswer hands zeroed stack buffers to CallEntryPoint, which branches on the entry point, and
 * copies one of them into the answer's string before they go out of scope.
 */
#include "probe_calls.h"

#include <gtest/gtest.h>

#include "formatprobe.h"

bool CallEntryPoint(Via via, const char* path, char* formatOut, char* messageOut) {
  if (via == Via::kString) return VORN_L_UniversalLoader(path, formatOut, messageOut);
  XPPath object;
  EXPECT_TRUE(object.SetPath(path)) << path;
  return VORN_L_UniversalLoaderXPPath(&object, formatOut, messageOut);
}

Answer ProbeAnswer(const std::string& path, Via via) {
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  const bool named = CallEntryPoint(via, path.c_str(), format, message);
  return {named, named ? format : message};
}
