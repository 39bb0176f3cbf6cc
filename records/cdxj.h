// The CDXJ index line of a web-archive record, as replay indexes write them, one per capture:
// the capture's URL as a SURT key, its 14-digit timestamp, then a JSON object of the capture's
// fields, named as those indexes name them (url, mime, status, digest, length, offset,
// filename), with the type the probe named beside the declared one (mime-detected). Sorted
// bytewise (LC_ALL=C sort), the lines of a capture's URL come together, oldest first.
#ifndef FORMATPROBE_RECORDS_CDXJ_H
#define FORMATPROBE_RECORDS_CDXJ_H

#include <string>
#include <string_view>

#include "fields.h"

namespace cli {

// The SURT key of `url`, as replay indexes sort captures by: the scheme and any user
// information left out; the host lower-cased, a leading "www." (or "www2." ...) and a
// default port (80 for http, 443 for https) dropped, its labels reversed and joined by commas
// ("org,example"), then ")" and the path and query: percent escapes undone as far as they go
// and the bytes that cannot stand in a key (spaces, controls, bytes past ASCII, "#", "%")
// escaped again, "." and ".." segments and repeated slashes resolved, a trailing slash dropped,
// lower-cased, the query's arguments sorted, the fragment dropped. A URL without a host is its
// scheme, ":" and its path ("file:/notes/x.txt"); one without "//" after its scheme
// ("dns:example.org", "urn:...") its lower-cased self; an empty one "-". Session ids are not
// stripped from paths and queries, and a host is not converted to IDNA: its bytes past ASCII
// are escaped.
std::string SurtKey(std::string_view url);

// The 14-digit timestamp (YYYYMMDDhhmmss) of a WARC-Date ("2026-01-02T03:04:05Z", fractions of
// a second dropped): its first 14 digits, "0"s where it has fewer.
std::string CdxjTimestamp(std::string_view warcDate);

// Whether the record gets an index line: a response, revisit or resource record of a WARC
// file, or an ARC record, read straight from a web archive (depth 1), as indexers list them
// (a resource of type application/warc-fields is a writer's own note, and gets none; nor does
// a record cut short, which has no place to read it back from).
bool GetsCdxjLine(const Record& record);

// Appends the record's line and its LF when it gets one (GetsCdxjLine); answers whether it
// did. `digest` is the declared WARC-Payload-Digest, else the one computed, without the
// algorithm's name (as indexes write it); `filename` the name of the web archive's file,
// without its directories (none for the standard input, "-").
bool AppendCdxjLine(std::string& out, const Record& record);

}  // namespace cli

#endif
