// The digests a user asks for by name ("sha256,md5"), as the command's --hash and the service's
// ?hash= take them: the scan library's names, separated by commas.
#ifndef FORMATPROBE_RECORDS_HASH_LIST_H
#define FORMATPROBE_RECORDS_HASH_LIST_H

#include <string>
#include <string_view>

namespace cli {

// The FORMATPROBE_SCAN_HASH_* bits of `text`; false with `error` set ("WHAT takes digests
// among md5, sha1, ..., not 'x'") for an empty name or an unknown one.
bool ParseHashList(std::string_view text, const char* what, unsigned& hashes, std::string& error);

// The names the scan library knows, as "md5, sha1, sha256, sha512, crc32".
std::string HashNames();

}  // namespace cli

#endif
