// The members of one archive being read, one at a time: the next entry's header taken and
// what it is (a file, a link, a member to open as an archive of its own, one that cannot be
// read), its bytes read through and probed, and the listing ended where a member's failure or a
// limit ends it. In a build with libarchive.
#ifndef FORMATPROBE_SCAN_ARCHIVE_MEMBERS_H
#define FORMATPROBE_SCAN_ARCHIVE_MEMBERS_H

#include "archive_level.h"
#include "archive_limits.h"
#include "member.h"

namespace fpscan {

// What Advance found: a member, a member to open as an archive, or the archive's end.
enum class Step { kMember, kNested, kEnd };

// Reads the rest of the level's entry and fills in its member's size and answer, or its error.
// Answers false when the failure ends the archive.
bool Finish(ArchiveLevel& level, ArchiveMember& member, bool markNested);

// Reads the rest of the member the level opened as an archive and fills in its record: an
// entry's as Finish does, a web-archive record's from the record its reader made of it. Answers
// false when the failure ends the archive.
bool FinishOpened(ArchiveLevel& level, ArchiveMember& member);

// Ends the level's listing in `member`, whose failure ended it. Where a limit ended it, the
// archive's own error says so too, with how many members were listed: the members after it
// were not read, and are not listed anywhere else.
void StopInMember(ArchiveLevel& level, const ArchiveMember& member, const ArchiveBudget& budget);

// The next member of one level, or a member to open as an archive (kNested, its record in
// level.member), or the end.
Step Advance(ArchiveLevel& level, ArchiveMember& member, int maxDepth, ArchiveBudget& budget);

}  // namespace fpscan

#endif
