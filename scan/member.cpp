/*
 * Feeds each byte of a stream both to a kept part, which the probe reads, and to the digests when
 * enabled, so one pass serves both. Digests cover only what is appended after EnableDigests, so
 * that call comes before the first byte; Reset starts both sides over and leaves the digests
 * enabled.
 */
#include "member.h"

#include <algorithm>
#include <cstring>

#include "archive_kinds.h"

namespace fpscan {

void StreamedBytes::Reset() {
  kept_.Reset();
  if (digests_) digests_->Reset();
}

void StreamedBytes::EnableDigests(unsigned algorithms) {
  if (algorithms == 0) {
    digests_.reset();
  } else {
    digests_ = std::make_unique<Digests>(algorithms);
  }
}

// Without digests the texts are emptied, so a reused array carries no earlier values.
void StreamedBytes::TakeDigests(HashTexts& texts) {
  if (!digests_) {
    for (std::string& text : texts) text.clear();
    return;
  }
  digests_->Finish(texts);
}

void StreamedBytes::Append(const void* data, std::size_t count) {
  // Returns before `data` is touched, so it may be null when the count is 0.
  if (count == 0) return;
  kept_.Append(data, count);
  if (digests_) digests_->Update(static_cast<const unsigned char*>(data), count);
}

void StreamedBytes::AppendZeros(unsigned long long count) {
  static const unsigned char kZeros[FORMATPROBE_MAX_HEAD_BYTES] = {};
  // The head and the tail take at most their own length of the zeros; the rest is counted.
  const unsigned long long front = std::min<unsigned long long>(count, sizeof kZeros);
  Append(kZeros, static_cast<std::size_t>(front));
  unsigned long long rest = count - front;
  if (rest == 0) return;
  const std::size_t tailPart =
      static_cast<std::size_t>(std::min<unsigned long long>(rest, FORMATPROBE_TAIL_BYTES));
  // With a rest five bytes longer than the tail, 5 are skipped here and the tail's length is
  // appended below; a shorter rest skips 0.
  kept_.Skip(rest - tailPart);
  // The digests take every zero, those only counted too.
  for (unsigned long long left = rest - tailPart; digests_ && left > 0;) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<unsigned long long>(left, sizeof kZeros));
    digests_->Update(kZeros, part);
    left -= part;
  }
  Append(kZeros, tailPart);
}

formatprobe_status StreamedBytes::Probe(const char* name, formatprobe_result* result) const {
  const formatprobe_reader reader = kept_.Reader();
  return formatprobe_identify_reader(&reader, name, result);
}

bool LooksLikeArchive(const unsigned char* head, std::size_t length) {
  return KindOf(head, length) != nullptr;
}

}  // namespace fpscan
