/*
 * Reads a single-answer body in one of two modes. A raw body may be of any length and feeds the
 * digests as it passes; a head-and-tail body must match the length its route gives, checked for
 * excess in Consume and for shortfall in Finish.
 */
#include "kept_body.h"

namespace formatprobe_service {

BodyFault KeptBody::Start(const Route& route, const AnswerForm& form) {
  mode_ = route.mode;
  form_ = form;
  Clear(kept_);
  digests_.reset();
  if (form.hashes != 0 && mode_ == BodyMode::kHeadAndTail) {
    return {400, "hash= needs the whole body: not with size="};
  }
  // The body's digests, fed as it streams past; nothing of it is kept for them.
  if (!StartDigests(form, digests_)) return DigestsFault();
  // The stated size must be set before the first piece, since the split between head and tail is
  // worked out from it.
  if (mode_ == BodyMode::kHeadAndTail) {
    fileSize_ = route.target.size;
    kept_.size = fileSize_;
    expected_ = route.headAndTailLength;
    received_ = 0;
  }
  return {};
}

bool KeptBody::Consume(const char* data, std::size_t count) {
  if (mode_ == BodyMode::kHeadAndTail) return AppendHeadAndTail(kept_, received_, data, count);
  Append(kept_, data, count);
  formatprobe_scan_digests_update(digests_.get(), data, count);
  return true;
}

BodyFault KeptBody::Finish(Shared& shared, bool hasName, const std::string& name,
                           std::string& out) {
  if (mode_ == BodyMode::kHeadAndTail && received_ != expected_) return Fault();
  AppendAnswer(shared, form_, kept_, hasName, name, digests_.get(), out);
  return {};
}

BodyFault KeptBody::Fault() const { return {400, HeadAndTailRule(fileSize_)}; }

}  // namespace formatprobe_service
