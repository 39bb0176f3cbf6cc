// The HTTP identification service: one function that serves until SIGTERM or SIGINT, and the
// record of its options.
//
//   PUT|POST /identify[?name=FILE]     the body is the file; the answer is its JSON record
//   POST /identify?size=N[&name=FILE]  the body is the file's head and tail (kept_bytes.h)
//   POST /identify  multipart/form-data   one JSON line per file part, streamed in order
//   GET /formats, GET /healthz, GET /metrics
//
// Only the first FORMATPROBE_MAX_HEAD_BYTES and the last FORMATPROBE_TAIL_BYTES bytes of a
// body are kept, whatever its size.
#ifndef FORMATPROBE_SERVICE_SERVICE_H
#define FORMATPROBE_SERVICE_SERVICE_H

#include <cstddef>
#include <string>

#include "service_options.h"

namespace formatprobe_service {

// Serves until SIGTERM or SIGINT (or the stop function): then stops accepting, finishes the
// requests in flight, closes idle connections and answers 0. Answers 1 at once, with a message
// on standard error, when the address cannot be listened on (a port in use, a bad address).
int RunService(const ServiceOptions& options);

// The bytes of one connection handed to the request handling in-process, over a socket pair
// rather than the network: `input` is what the client sends before it closes its side; answers
// what the service wrote back until it closed the connection. For the fuzzer.
std::string ServeBytesInProcess(const ServiceOptions& options, const char* input, std::size_t size);

}  // namespace formatprobe_service

#endif
