// What a session hands an /identify body to, whatever its mode: the raw and head-and-tail
// reader (kept_body.h) and the multipart one (multipart_body.h) behind one interface, and the
// choice between them as a function of the route. An archive body is read on a thread of its
// own and answered as its scan gives lines (archive_body.h): it has no handler here.
#ifndef FORMATPROBE_SERVICE_BODY_HANDLER_H
#define FORMATPROBE_SERVICE_BODY_HANDLER_H

#include <cstddef>
#include <string>

#include "fixed_answers.h"
#include "identify_answer.h"
#include "kept_body.h"
#include "multipart_body.h"
#include "router.h"
#include "shared.h"

namespace formatprobe_service {

class BodyHandler {
 public:
  virtual ~BodyHandler() = default;

  // Starts the body of `route` answered in `form`: the answer's lines are appended to `lines`
  // (both outlive the body), as the body goes or at its end. Else the fault that answers.
  virtual BodyFault Start(const Route& route, const AnswerForm& form, Shared& shared,
                          std::string& lines) = 0;

  // A piece of the body; false once the body has failed (Fault()).
  virtual bool Feed(const char* data, std::size_t count) = 0;

  // The body has ended: its last lines are appended, or the fault answers instead.
  virtual BodyFault Finish(Shared& shared, bool hasName, const std::string& name) = 0;

  // What answers a body that has failed.
  virtual BodyFault Fault() const = 0;

  // The type of the answer when it is given whole.
  virtual const char* Type(bool plain) const = 0;
};

// Raw and head-and-tail bodies: one answer, at the body's end.
class KeptHandler final : public BodyHandler {
 public:
  BodyFault Start(const Route& route, const AnswerForm& form, Shared& shared,
                  std::string& lines) override;
  bool Feed(const char* data, std::size_t count) override;
  BodyFault Finish(Shared& shared, bool hasName, const std::string& name) override;
  BodyFault Fault() const override;
  const char* Type(bool plain) const override;

 private:
  KeptBody body_;
  std::string* lines_ = nullptr;
};

// Multipart bodies: a line as each file part ends.
class MultipartHandler final : public BodyHandler {
 public:
  BodyFault Start(const Route& route, const AnswerForm& form, Shared& shared,
                  std::string& lines) override;
  bool Feed(const char* data, std::size_t count) override;
  BodyFault Finish(Shared& shared, bool hasName, const std::string& name) override;
  BodyFault Fault() const override;
  const char* Type(bool plain) const override;

 private:
  MultipartBody body_;
};

// The handlers a connection keeps, one of each, reused from request to request.
struct BodyHandlers {
  KeptHandler kept;
  MultipartHandler multipart;
};

// The handler of a routed /identify's body in `handlers`; null for an archive body.
BodyHandler* BodyHandlerFor(const Route& route, BodyHandlers& handlers);

}  // namespace formatprobe_service

#endif
