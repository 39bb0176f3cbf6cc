// A run over paths: the command line's options as the scan library's, one scan of the paths in
// command-line order (the standard input, named '-', a scan of its own in its place), and each
// record handed to the report as the printers write it.
#ifndef FORMATPROBE_CLI_SCAN_RUN_H
#define FORMATPROBE_CLI_SCAN_RUN_H

#include "formatprobe_scan.h"
#include "options.h"
#include "report.h"

namespace cli {

struct RunOutcome {
  bool listsRead = true;     // no path list failed to be read
  bool outOfMemory = false;  // the scan ended for want of memory
};

// The scan options of a run over paths: ScanOptionsOf's, and -h, -L, and no walk without -r.
formatprobe_scan_options RunScanOptions(const Options& options);

// Scans every source of `options` and writes what it finds to `report`, in order.
RunOutcome ScanPaths(const Options& options, Report& report);

}  // namespace cli

#endif
