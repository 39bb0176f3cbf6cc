// How the body of an answer is taken, from libcurl's write callback: a range into the object's
// head or tail, a whole answer (a server that ignored Range) read only as far as the probe
// needs, an answer under a Content-Encoding decoded first, a listing page, or the start of an
// error answer; and the reasons of an answer that failed.
#ifndef FORMATPROBE_REMOTE_ANSWER_H
#define FORMATPROBE_REMOTE_ANSWER_H

#include <cstddef>
#include <string>

#include "transfer.h"

namespace formatprobe::remote {

// Decides, once the final answer's head is in, what its body is.
void Begin(Transfer& t);

// libcurl's write callback; `context` is the Transfer.
size_t OnBody(char* data, size_t one, size_t count, void* context);

// The coded answer ended: what the decodings still hold. False when a coded stream was cut
// short (the reason in `why`).
bool FinishDecoding(Transfer& t, std::string& why);

// What came of the object is all the probe gets, and its size is not known: the record is
// written, with `note` when the probe asked for more.
void StopHeadOnly(Transfer& t, const std::string& note);

// "HTTP 404", with an S3 error answer's code: "HTTP 404 (NoSuchKey)".
std::string StatusReason(const Transfer& t);
// libcurl's reason for the transfer's failure.
std::string CurlReason(const Transfer& t, CURLcode code);
// The same, or where a redirect went that was not followed for its scheme.
std::string FailureReason(const Transfer& t, CURLcode code);

}  // namespace formatprobe::remote

#endif
