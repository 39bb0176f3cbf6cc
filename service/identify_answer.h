// What every /identify body mode shares: the digests streaming past, and the answer of one
// file's kept bytes.
#ifndef FORMATPROBE_SERVICE_IDENTIFY_ANSWER_H
#define FORMATPROBE_SERVICE_IDENTIFY_ANSWER_H

#include <memory>
#include <string>

#include "fixed_answers.h"
#include "formatprobe_scan.h"
#include "kept_bytes.h"
#include "shared.h"

namespace formatprobe_service {

struct DigestsFree {
  void operator()(formatprobe_scan_digests* digests) const {
    formatprobe_scan_digests_free(digests);
  }
};
// ?hash=: the digests of a body, or of a multipart part, streaming past; null otherwise.
using Digests = std::unique_ptr<formatprobe_scan_digests, DigestsFree>;

// How an /identify's lines are written: MIME types alone (`plain`) or records, with the
// digests of `hashes` (FORMATPROBE_SCAN_HASH_* bits).
struct AnswerForm {
  bool plain = false;
  unsigned hashes = 0;
};

// Starts the digests `form` asks for in `digests` (none: null); false when they could not be.
bool StartDigests(const AnswerForm& form, Digests& digests);

// The fault of digests that could not be started.
BodyFault DigestsFault();

// Probes the kept bytes of the file `name` (hasName false: none given), counts the answer and
// appends its line to `out`; with `digests`, those of the bytes that went past, and the handle
// starts again for the next file. Under the options' constant answer, the constant record.
void AppendAnswer(Shared& shared, const AnswerForm& form, const KeptBytes& kept, bool hasName,
                  const std::string& name, formatprobe_scan_digests* digests, std::string& out);

}  // namespace formatprobe_service

#endif
