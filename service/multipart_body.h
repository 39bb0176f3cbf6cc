// A multipart/form-data /identify body: split into its parts as it streams past, each file
// part kept (with its own digests) and answered as it ends, the form fields skipped.
#ifndef FORMATPROBE_SERVICE_MULTIPART_BODY_H
#define FORMATPROBE_SERVICE_MULTIPART_BODY_H

#include <cstddef>
#include <string>
#include <string_view>

#include "identify_answer.h"
#include "kept_bytes.h"
#include "multipart.h"
#include "router.h"
#include "shared.h"

namespace formatprobe_service {

class MultipartBody {
 public:
  // Starts the body of `route` answered in `form`: each file part's line is appended to
  // `lines` as the part ends (both outlive the body). Else the fault that answers the request.
  BodyFault Start(const Route& route, const AnswerForm& form, Shared& shared, std::string& lines);

  // A piece of the body; false once the split has failed (Fault()).
  bool Feed(const char* data, std::size_t count);

  // The body has ended: false unless its closing delimiter was seen (Fault()).
  bool Finish();

  // What answers a body whose split failed.
  BodyFault Fault() const;

 private:
  static bool PartBegins(void* context, std::string_view headers);
  static void PartData(void* context, const char* data, std::size_t count);
  static bool PartEnds(void* context);

  MultipartSplitter splitter_;
  AnswerForm form_;
  Shared* shared_ = nullptr;
  std::string* lines_ = nullptr;
  KeptBytes kept_;
  Digests digests_;
  bool inFilePart_ = false;
  bool partHasName_ = false;
  std::string partName_;
  std::string partError_;
};

}  // namespace formatprobe_service

#endif
