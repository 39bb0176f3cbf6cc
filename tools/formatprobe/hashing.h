// --hash: the digests the scan library computes beside each answer (it reads each file whole
// once and feeds every digest and the probe from the same reads), as the printers take them.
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

}  // namespace cli

#endif
