// Hard links in an archive: the answers of the members read, kept for the tar links that name
// them later, and cpio's links stored without data, held until the one that carries it. In a
// build with libarchive.
#ifndef FORMATPROBE_SCAN_ARCHIVE_LINKS_H
#define FORMATPROBE_SCAN_ARCHIVE_LINKS_H

#include <cstddef>
#include <string>

#include "archive_level.h"
#include "member.h"

namespace fpscan {

// How many answers, and how many bytes of names and answers, are kept for hard links: those of
// the last members read, where the links of a tree's files mostly point.
constexpr std::size_t kRememberedLinks = 1024;

constexpr std::size_t kRememberedLinkBytes = 256 << 10;

std::size_t CostOf(const std::string& name, const ArchiveLevel::Answer& answer);

// Keeps the answer of a member just read for the hard links that may name it later, forgetting
// the oldest past the bounds.
void Remember(ArchiveLevel& level, const std::string& name, const ArchiveMember& member);

// The member `member` read, and the names that wait for its data (cpio's earlier links to it),
// queued in the archive's order: those names first, each with its answer, then itself.
void QueueWithWaitingLinks(ArchiveLevel& level, const std::string& key,
                           const ArchiveMember& member);

// Links stored without data whose data never came: each is the empty file it was stored as.
void QueueLinksWithoutData(ArchiveLevel& level, int depth);

}  // namespace fpscan

#endif
