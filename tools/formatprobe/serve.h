// formatprobe --serve: the HTTP service, run with the options of the command line.
#ifndef FORMATPROBE_CLI_SERVE_H
#define FORMATPROBE_CLI_SERVE_H

#include "options.h"

namespace cli {

// Serves until SIGTERM or SIGINT; answers the exit status: 0 once stopped, 1 when the address
// cannot be listened on, kExitUsage in a build without the service.
int Serve(const Options& options);

}  // namespace cli

#endif
