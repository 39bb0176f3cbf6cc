// The page the service answers GET / with: one self-contained HTML document (its style and
// script inline, nothing fetched from elsewhere) where a person drops or picks files and sees
// each one's record, sent through the head-and-tail form of /identify.
#ifndef FORMATPROBE_SERVICE_PAGE_H
#define FORMATPROBE_SERVICE_PAGE_H

#include <string>

namespace formatprobe_service {

// The page, its figures (the bytes the probe reads, the CSV columns) filled in from the code.
std::string PageHtml();

// What the page's answer says of where it may fetch from: itself only, inline script and style.
extern const char* const kPagePolicy;

}  // namespace formatprobe_service

#endif
