// Web archives (WARC 1.0 and 1.1): the payload of each `response` record (the HTTP body after
// its header block, as stored, with no transfer or content coding undone) and the block of
// each `resource` record, probed as members named by the record's WARC-Target-URI. Records of
// other types are skipped. The stream is read once, in blocks, and nothing of a record is held
// beyond the bytes a probe reads.
#ifndef FORMATPROBE_CLI_WARC_H
#define FORMATPROBE_CLI_WARC_H

#include <cstddef>
#include <string>

#include "member.h"

namespace cli {

// Reads the records of `source` to its end, calling `visit` for each response and resource
// record. Answers empty when the stream ended cleanly after a whole record (or held none);
// otherwise why reading stopped (a record that is not WARC, a truncated record, a failed read).
// A record cut short is still visited, with its own error.
std::string ScanWarc(BlockSource& source, const MemberVisitor& visit);

// The name whose extension the probe of a record takes: the path of its target URI, without
// the scheme, authority, query or fragment ("http://h/a/b.png?x=1" gives "/a/b.png").
std::string PathOfUri(const std::string& uri);

}  // namespace cli

#endif
