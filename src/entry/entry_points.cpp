// The two original entry points, VORN_L_UniversalLoader and VORN_L_UniversalLoaderXPPath: a path
// in, the format's name or a message out. The shared library exports them and the formatprobe_
// functions (the other ways in, the batch, the names' records and the version: api.cpp and
// batch.cpp), and nothing else, as exports.map says.
#include <cstring>

#include "../probe/probe_context.h"
#include "formatprobe.h"

namespace {

constexpr char kUnknownFileType[] = "unknown file type";
constexpr char kOutOfMemory[] = "Out of memory while detecting file format";
static_assert(sizeof kOutOfMemory <= FORMATPROBE_MESSAGE_BUFFER_SIZE, "message buffer");
static_assert(sizeof "FRAMESTORE\n" <= FORMATPROBE_FORMAT_BUFFER_SIZE, "format buffer");

void ReportFailure(char* messageOut, const char* message, std::size_t size) {
  if (messageOut != nullptr) std::memcpy(messageOut, message, size);
}

}  // namespace

extern "C" FORMATPROBE_API bool VORN_L_UniversalLoaderXPPath(XPPath* path, char* formatOut,
                                                             char* messageOut) {
  formatprobe::ProbeContext context;
  context.Clear();
  formatprobe::FileCloser closer{context};
  // A missing path object names no file that could be opened.
  const char* name = path != nullptr ? context.Identify(*path) : nullptr;
  if (name == nullptr) {
    ReportFailure(messageOut, kUnknownFileType, sizeof kUnknownFileType);
    return false;
  }
  // The name, a line feed and a NUL: what "%s\n" prints, without the cost of formatting.
  const std::size_t length = std::strlen(name);
  std::memcpy(formatOut, name, length);
  formatOut[length] = '\n';
  formatOut[length + 1] = '\0';
  return true;
}

extern "C" FORMATPROBE_API bool VORN_L_UniversalLoader(const char* path, char* formatOut,
                                                       char* messageOut) {
  XPPath object;
  if (!object.SetPath(path)) {
    ReportFailure(messageOut, kOutOfMemory, sizeof kOutOfMemory);
    return false;
  }
  return VORN_L_UniversalLoaderXPPath(&object, formatOut, messageOut);
}
