// The walk: the paths named on the command line and in path lists, and the files under the
// directories among them, pushed into the pipeline in order.
#ifndef FORMATPROBE_CLI_WALK_H
#define FORMATPROBE_CLI_WALK_H

#include <string>

#include "options.h"
#include "pipeline.h"

namespace cli {

// A path named by the user: probed as it is, or walked when it is a directory and -r is given
// (a symbolic link named on the command line or in a list is followed).
void AddPath(const std::string& path, const Options& options, Pipeline& pipeline);

// Reads an opened path list to its end, pushing each path; answers false on a read error.
bool ReadPathList(const Source& source, const Options& options, Pipeline& pipeline);

}  // namespace cli

#endif
