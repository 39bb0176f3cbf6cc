// The walk: the paths named on the command line and in path lists, and the files under the
// directories among them, pushed into the pipeline in order.
#ifndef FORMATPROBE_CLI_WALK_H
#define FORMATPROBE_CLI_WALK_H

#include <string>
#include <string_view>

#include "options.h"
#include "pipeline.h"

namespace cli {

// A path named by the user, as an operand or in a list: probed as it is, or walked when it is
// a directory and -r is given. A symbolic link is followed unless -h is given. The operand '-'
// is the standard input; a line '-' of a list is a file of that name. A NUL byte follows the
// path in the storage it points into.
void AddPath(std::string_view path, bool operand, const Options& options, Pipeline& pipeline);

// Reads an opened path list to its end, pushing each path; answers false, after a note on
// standard error, on a read error or a line that holds a NUL byte (which ends the list).
bool ReadPathList(const Source& source, const Options& options, Pipeline& pipeline);

}  // namespace cli

#endif
