// Calls of the shared library's two exported functions, as the system tests make them.
#ifndef FORMATPROBE_TESTS_PROBE_CALLS_H
#define FORMATPROBE_TESTS_PROBE_CALLS_H

#include <string>

// Which exported function a call goes through: the one taking a path string, or the one taking
// a path object.
enum class Via { kString, kObject };

// Calls the exported function `via` with the caller's own buffers and returns its result. The
// object function gets a path object set to `path`; a path the object refuses is a failure of
// the running test, and the call is made all the same.
bool CallEntryPoint(Via via, const char* path, char* formatOut, char* messageOut);

// What one call answered: its result, and formatOut on success ("TIFF\n"), messageOut on failure.
struct Answer {
  bool named;
  std::string text;
  bool operator==(const Answer& other) const { return named == other.named && text == other.text; }
};

// Probes `path` through `via` with zero-filled buffers of the sizes the library documents.
Answer ProbeAnswer(const std::string& path, Via via = Via::kString);

#endif  // FORMATPROBE_TESTS_PROBE_CALLS_H
