// --hash: the digests the command computes beside each answer, through the scan library, which
// reads each file whole once and feeds every digest and the probe from the same reads.
#ifndef FORMATPROBE_CLI_HASHING_H
#define FORMATPROBE_CLI_HASHING_H

#include <string>

#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "hash_list.h"
#include "output.h"

namespace cli {

// Keeps the digests a scan record carries on the item (none when it carries none).
void TakeHashes(Item& item, const formatprobe_scan_record& record);

// Probes the regular file `name` (from the directory `directory`, AT_FDCWD: the current one)
// with its digests, the file read whole once; its answer in `result`, its digests on the item,
// and the reason of a failed read on the item too. False when the name is not a regular file
// (a FIFO, a socket, a device) or cannot be opened: the caller probes it as it would without
// digests, and it gets none.
bool ProbeAndHashAt(int directory, const char* name, unsigned hashes, formatprobe_result& result,
                    Item& item);

// A descriptor by the scan library's rule (a regular file in place; anything else read to its
// end once), with the digests of its bytes. `name` gives the extension.
void ProbeAndHashDescriptor(int fd, const char* name, unsigned hashes, formatprobe_result& result,
                            Item& item);

}  // namespace cli

#endif
