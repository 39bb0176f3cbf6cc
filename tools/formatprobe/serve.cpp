#include "serve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef FORMATPROBE_HAVE_SERVICE
#include "service.h"
#endif

namespace cli {

// The benchmarks' floor: the service answers a constant record without probing when this is
// set to 1 in the environment. Not an option, as it is of no use to anyone else.
constexpr char kConstantAnswerVariable[] = "FORMATPROBE_SERVE_CONSTANT_ANSWER";

int Serve(const Options& options) {
#ifdef FORMATPROBE_HAVE_SERVICE
  formatprobe_service::ServiceOptions service = options.service;
  const char* constant = std::getenv(kConstantAnswerVariable);
  service.constantAnswer = constant != nullptr && std::strcmp(constant, "1") == 0;
  return formatprobe_service::RunService(service);
#else
  (void)options;
  (void)kConstantAnswerVariable;
  std::fprintf(stderr,
               "%s: --serve: built without the HTTP service (Boost's headers were not found "
               "when it was built)\n",
               kProgram);
  return kExitUsage;
#endif
}

}  // namespace cli
