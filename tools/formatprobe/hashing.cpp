/*
 * Copies a scan record's digests onto an item, each at its own index, with no array allocated when
 * the record carries none.
 */
#include "hashing.h"

#include <memory>

namespace cli {

void TakeHashes(Item& item, const formatprobe_scan_record& record) {
  bool any = false;
  for (const char* digest : record.hashes) any = any || digest != nullptr;
  if (!any) {
    item.hashes.reset();
    return;
  }
  item.hashes = std::make_unique<Digests>();
  for (std::size_t i = 0; i < item.hashes->size(); ++i) {
    if (record.hashes[i] != nullptr) (*item.hashes)[i] = record.hashes[i];
  }
}

}  // namespace cli
