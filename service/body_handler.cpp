/*
 * Puts the two body readers behind one interface, picked by the route's mode, and forwards each
 * call to the reader. They differ in when lines appear: the kept body writes its one answer in
 * Finish, while the multipart body is given the output string at Start. Start must come first for
 * each request.
 */
#include "body_handler.h"

#include "fixed_answers.h"

namespace formatprobe_service {

BodyFault KeptHandler::Start(const Route& route, const AnswerForm& form, Shared&,
                             std::string& lines) {
  // Kept because Finish is not given the string; it is null until the first Start.
  lines_ = &lines;
  return body_.Start(route, form);
}

bool KeptHandler::Feed(const char* data, std::size_t count) { return body_.Consume(data, count); }

BodyFault KeptHandler::Finish(Shared& shared, bool hasName, const std::string& name) {
  return body_.Finish(shared, hasName, name, *lines_);
}

BodyFault KeptHandler::Fault() const { return body_.Fault(); }

const char* KeptHandler::Type(bool plain) const { return plain ? kPlainType : kJsonType; }

BodyFault MultipartHandler::Start(const Route& route, const AnswerForm& form, Shared& shared,
                                  std::string& lines) {
  return body_.Start(route, form, shared, lines);
}

bool MultipartHandler::Feed(const char* data, std::size_t count) { return body_.Feed(data, count); }

BodyFault MultipartHandler::Finish(Shared&, bool, const std::string&) {
  // Success is a fault of status 0; the name is ignored here.
  if (!body_.Finish()) return body_.Fault();
  return {};
}

BodyFault MultipartHandler::Fault() const { return body_.Fault(); }

const char* MultipartHandler::Type(bool plain) const { return plain ? kPlainType : kLinesType; }

BodyHandler* BodyHandlerFor(const Route& route, BodyHandlers& handlers) {
  switch (route.mode) {
    case BodyMode::kRaw:
    case BodyMode::kHeadAndTail:
      return &handlers.kept;
    case BodyMode::kMultipart:
      return &handlers.multipart;
    case BodyMode::kArchives:
      return nullptr;
  }
  // Reached only if the mode holds none of the values above.
  return nullptr;
}

}  // namespace formatprobe_service
