// One file to report, and how its answer is found and written: the line for standard output
// and the note for standard error.
#ifndef FORMATPROBE_CLI_OUTPUT_H
#define FORMATPROBE_CLI_OUTPUT_H

#include <string>

#include "options.h"

namespace cli {

// One file to report. The walk decides what to do with it; ProbeAndFormat fills in the answer
// and the text printed for it.
struct Item {
  enum Action : unsigned char {
    kProbe,             // ask the library
    kDirectoryLink,     // a symbolic link to a directory met in a walk: not followed
    kNotRegular,        // a FIFO, socket or device met in a walk: not opened
    kUnreadableFolder,  // a directory of a walk that could not be listed
  };

  std::string path;
  Action action = kProbe;
  int error = 0;              // for kUnreadableFolder
  bool notDirectory = false;  // for kProbe: the walk or a stat saw that it is no directory
  bool done = false;
  bool named = false;
  std::string answer;  // the format name, or the library's message
  std::string line;    // the line for standard output, with its line feed
  std::string note;    // the line for standard error; empty when there is nothing to say
};

// Probes one item and formats what is printed for it: its line of output and its note for
// standard error. Run by the workers, or by the main thread when it probes alone; either way
// the text depends on the item and the options only.
void ProbeAndFormat(Item& item, const Options& options);

}  // namespace cli

#endif
