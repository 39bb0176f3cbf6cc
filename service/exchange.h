// The request in hand on a connection: what its header said, how its body is read, and what
// its answer and its access-log line need. A session starts a fresh one for each request.
#ifndef FORMATPROBE_SERVICE_EXCHANGE_H
#define FORMATPROBE_SERVICE_EXCHANGE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "router.h"

namespace formatprobe_service {

struct Exchange {
  Endpoint endpoint = Endpoint::kOther;
  Target target;
  unsigned version = 11;
  bool head = false;
  bool plain = false;
  bool hasName = false;
  std::string name;
  bool closeAfter = false;
  bool unread = false;  // the request's body was not read in whole
  std::string allow;    // the Allow header of a 405, else empty
  bool policy = false;  // the answer is the page: with its Content-Security-Policy
  int status = 0;       // the answer's status, once it is known
  std::string requestLine;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point bodyDeadline;
  std::uint64_t received = 0;     // of the body, so far
  std::uint64_t headerBytes = 0;  // of the header section, received so far
  std::uint64_t progress = 0;     // of the body since its deadline last moved on
};

}  // namespace formatprobe_service

#endif
