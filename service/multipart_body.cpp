/*
 * Turns the events of a multipart splitter into one answer per file part. Start must come first:
 * it resets the state and gives the splitter this object as its context. Feed and Finish then
 * drive the splitter, which calls back PartBegins, PartData and PartEnds; these gather a part's
 * bytes and digests and append its answer to the caller's lines. After a false from either, Fault
 * gives the status and text.
 */
#include "multipart_body.h"

#include "request.h"

namespace formatprobe_service {

BodyFault MultipartBody::Start(const Route& route, const AnswerForm& form, Shared& shared,
                               std::string& lines) {
  form_ = form;
  shared_ = &shared;
  lines_ = &lines;
  Clear(kept_);
  if (!StartDigests(form, digests_)) return DigestsFault();
  MultipartEvents events;
  // The splitter keeps this raw pointer, so the object must stay at the same address until the
  // body is done.
  events.context = this;
  events.partBegins = &MultipartBody::PartBegins;
  events.partData = &MultipartBody::PartData;
  events.partEnds = &MultipartBody::PartEnds;
  partError_.clear();
  inFilePart_ = false;
  formatprobe_service::Start(splitter_, route.boundary, shared.options.maxHeaderBytes, events);
  return {};
}

bool MultipartBody::Feed(const char* data, std::size_t count) {
  return formatprobe_service::Feed(splitter_, data, count);
}

bool MultipartBody::Finish() { return formatprobe_service::Finish(splitter_); }

BodyFault MultipartBody::Fault() const {
  const bool header = splitter_.error == MultipartError::kHeaderTooLarge;
  // partError_ is set only by PartBegins and names the cause; without it the splitter's own
  // description is used.
  return {header ? 431 : 400,
          !partError_.empty() ? partError_ : std::string(Describe(splitter_.error))};
}

bool MultipartBody::PartBegins(void* context, std::string_view headers) {
  MultipartBody& self = *static_cast<MultipartBody*>(context);
  PartHeaders parsed;
  if (!ParsePartHeaders(headers, parsed)) {
    self.partError_ = "a part's header section is not one of MIME header fields";
    return false;
  }
  // Parts without a file name are form fields: skipped.
  self.partHasName_ = PartFilename(parsed.disposition, self.partName_);
  // PartData and PartEnds go by this flag, so a form field's bytes are neither kept nor digested
  // and it gets no line.
  self.inFilePart_ = self.partHasName_;
  Clear(self.kept_);
  if (self.digests_) {
    // Each file part's digests are its own.
    const char* unused[FORMATPROBE_SCAN_HASH_COUNT];
    // The texts are dropped; the call is made for its effect on the digests, before the part's
    // first byte arrives.
    formatprobe_scan_digests_finish(self.digests_.get(), unused);
  }
  return true;
}

void MultipartBody::PartData(void* context, const char* data, std::size_t count) {
  MultipartBody& self = *static_cast<MultipartBody*>(context);
  if (self.inFilePart_) {
    Append(self.kept_, data, count);
    formatprobe_scan_digests_update(self.digests_.get(), data, count);
  }
}

bool MultipartBody::PartEnds(void* context) {
  MultipartBody& self = *static_cast<MultipartBody*>(context);
  if (self.inFilePart_) {
    // Must happen here: the next PartBegins clears the kept bytes and overwrites the name.
    AppendAnswer(*self.shared_, self.form_, self.kept_, self.partHasName_, self.partName_,
                 self.digests_.get(), *self.lines_);
    self.inFilePart_ = false;
  }
  return true;
}

}  // namespace formatprobe_service
