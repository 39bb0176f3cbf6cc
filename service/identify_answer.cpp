/*
 * Creates the digest handle for a file when hashes are asked for, and at the file's end probes its
 * kept bytes, counts the result and appends one line.
 */
#include "identify_answer.h"

#include "metrics.h"
#include "record_json.h"

namespace formatprobe_service {

bool StartDigests(const AnswerForm& form, Digests& digests) {
  digests.reset();
  if (form.hashes == 0) return true;
  digests.reset(formatprobe_scan_digests_new(form.hashes));
  return digests != nullptr;
}

BodyFault DigestsFault() { return {500, "out of memory: the digests could not be started"}; }

void AppendAnswer(Shared& shared, const AnswerForm& form, const KeptBytes& kept, bool hasName,
                  const std::string& name, formatprobe_scan_digests* digests, std::string& out) {
  // Returns before the probe, the metrics and the digests, so none of them sees this request.
  if (shared.options.constantAnswer) {
    out += shared.constantRecord;
    return;
  }
  formatprobe_result result;
  Probe(kept, hasName ? name.c_str() : nullptr, result);
  CountAnswer(shared.metrics, result);
  // The entries stay null when there are no digests to finish.
  const char* texts[FORMATPROBE_SCAN_HASH_COUNT] = {};
  if (digests != nullptr) formatprobe_scan_digests_finish(digests, texts);
  if (form.plain) {
    RecordPlain(out, result);
  } else {
    RecordJson(out, hasName, name, result, form.hashes, texts);
  }
}

}  // namespace formatprobe_service
