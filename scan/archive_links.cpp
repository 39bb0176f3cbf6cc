/*
 * Keeps two bounded stores for hard links on the level. Remember files a read member's answer
 * under its name, dropping the oldest entries to make room. The other two functions empty the
 * waiting names into the level's queue, either with the answer of the member that brought the data
 * or, when none came, with the answer for empty data.
 */
#ifdef FORMATPROBE_HAVE_LIBARCHIVE

#include "archive_links.h"

#include <algorithm>

namespace fpscan {

std::size_t CostOf(const std::string& name, const ArchiveLevel::Answer& answer) {
  return name.size() + answer.error.size() + sizeof(ArchiveLevel::Answer) + 64;
}

void Remember(ArchiveLevel& level, const std::string& name, const ArchiveMember& member) {
  ArchiveLevel::Answer fresh;
  fresh.result = member.result;
  fresh.size = member.size;
  fresh.error = member.error;
  const std::size_t cost = CostOf(name, fresh);
  // Leaving here spares the loop below from emptying the whole store for an answer that could
  // never fit.
  if (cost > kRememberedLinkBytes) return;
  const auto known = level.answers.find(name);
  if (known != level.answers.end()) {
    // The old cost is taken off before the answer is replaced, since it depends on the old error
    // text. The entry keeps its place in the age order.
    level.answerBytes -= CostOf(known->first, known->second);
    known->second = std::move(fresh);
    level.answerBytes += CostOf(known->first, known->second);
    return;
  }
  while (!level.answerOrder.empty() && (level.answers.size() >= kRememberedLinks ||
                                        level.answerBytes + cost > kRememberedLinkBytes)) {
    const auto oldest = level.answers.find(*level.answerOrder.front());
    // The pointer leaves the queue before the erase below destroys the key it points to.
    level.answerOrder.pop_front();
    if (oldest == level.answers.end()) continue;
    level.answerBytes -= std::min(level.answerBytes, CostOf(oldest->first, oldest->second));
    level.answers.erase(oldest);
  }
  const auto placed = level.answers.emplace(name, std::move(fresh)).first;
  // Rehashing an unordered_map does not move its keys, so this pointer holds until the entry is
  // erased.
  level.answerOrder.push_back(&placed->first);
  level.answerBytes += cost;
}

void QueueWithWaitingLinks(ArchiveLevel& level, const std::string& key,
                           const ArchiveMember& member) {
  auto found = level.waiting.find(key);
  if (found == level.waiting.end()) return;
  // If a and b wait under key a and c brings the data, the queue receives a, b, c.
  for (const std::string& name : found->second) {
    ArchiveMember link = member;
    link.name = name;
    link.probedName = name;
    level.queued.push_back(std::move(link));
    // Gives back the same name length plus 32 that Advance charged when it held the name.
    level.waitingBytes -= std::min(level.waitingBytes, name.size() + 32);
  }
  level.waiting.erase(found);
  level.queued.push_back(member);
}

void QueueLinksWithoutData(ArchiveLevel& level, int depth) {
  for (auto& [key, names] : level.waiting) {
    for (const std::string& name : names) {
      ArchiveMember link;
      link.name = name;
      link.probedName = name;
      link.depth = depth;
      StreamedBytes none;
      // Probing with no bytes added yields the answer for an empty file of that name.
      none.Reset();
      none.Probe(name.c_str(), &link.result);
      level.queued.push_back(std::move(link));
    }
  }
  level.waiting.clear();
  level.waitingBytes = 0;
}

}  // namespace fpscan

#endif
