// A raw or head-and-tail /identify body: the head, the tail and the size it keeps as it
// streams past (and the digests of a raw one), probed at its end for its one answer.
#ifndef FORMATPROBE_SERVICE_KEPT_BODY_H
#define FORMATPROBE_SERVICE_KEPT_BODY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "identify_answer.h"
#include "kept_bytes.h"
#include "router.h"
#include "shared.h"

namespace formatprobe_service {

class KeptBody {
 public:
  // Starts the body of `route` (mode kRaw or kHeadAndTail) answered in `form`; else the fault
  // that answers the request.
  BodyFault Start(const Route& route, const AnswerForm& form);

  // A piece of the body; false once a head-and-tail body runs past its length (Fault()).
  bool Consume(const char* data, std::size_t count);

  // The body has ended: its answer's line is appended to `out`, or the fault of a
  // head-and-tail body cut short answers instead.
  BodyFault Finish(Shared& shared, bool hasName, const std::string& name, std::string& out);

  // What answers a head-and-tail body of the wrong length.
  BodyFault Fault() const;

 private:
  BodyMode mode_ = BodyMode::kRaw;
  AnswerForm form_;
  KeptBytes kept_;
  Digests digests_;
  std::uint64_t fileSize_ = 0;  // head-and-tail: the file's size, as the client stated it
  std::uint64_t expected_ = 0;  // head-and-tail: the body's length
  std::uint64_t received_ = 0;  // head-and-tail: of the body, so far
};

}  // namespace formatprobe_service

#endif
