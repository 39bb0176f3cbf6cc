// A prefix's listing: its pages asked one after another, each read for its keys, and the bounds
// that stop it (a repeated continuation token, too many pages, too long).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "addresses.h"
#include "answer.h"
#include "curl_functions.h"
#include "engine.h"
#include "failures.h"
#include "parse.h"
#include "request.h"
#include "transfer.h"

namespace formatprobe::remote {

// Attempts and redirects are counted afresh for each page, while the listing's overall end is set
// once, before its first page.
void Engine::StartListingPage() {
  Listing& l = *listing_;
  l.busy = true;
  l.attempts = 0;
  l.redirected.clear();
  l.redirects = 0;
  if (l.pages == 0)
    l.ends = Clock::now() + std::chrono::milliseconds(std::max(1L, options_.listing_timeout_ms));
  // No page may outlast the listing: if Deadline() were 30 s ahead and the listing's end 5 s, the
  // page would get 5 s.
  l.deadline = std::min(Deadline(), l.ends);
  StartListingRequest();
}

// Sends the current page's request, and sends it again to the new address after a redirect.
// Slashes are encoded too: prefix "a/b" without a token gives "list-type=2&prefix=a%2Fb".
void Engine::StartListingRequest() {
  Listing& l = *listing_;
  // The query's parameters in the order that signing sorts them into.
  std::string query;
  if (!l.token.empty()) query += "continuation-token=" + PercentEncode(l.token, false) + "&";
  query += "list-type=2";
  if (!l.prefix.empty()) query += "&prefix=" + PercentEncode(l.prefix, false);
  Transfer& t = handles_.New(l.redirected.empty() ? S3Url(s3_, l.bucket, "", query) : l.redirected,
                             l.deadline, true);
  t.listing = &l;
  t.mode = Mode::listing;
  handles_.Start(t);
}

// Each way out leaves the listing failed, still busy with another try or redirect of the same
// page, or ready for its next page.
void Engine::CompleteListing(Transfer& t, CURLcode code) {
  Listing& l = *t.listing;
  // Ends the listing for good, but leaves the keys already in `pending` where they are.
  const auto fail = [&](int error, std::string reason) {
    l.failed = true;
    l.busy = false;
    l.more = false;
    l.failure.source = WithoutUserInfo(l.source);
    l.failure.result =
        formatprobe_result{FORMATPROBE_UNREADABLE, nullptr, nullptr, -1, false, error, -1};
    l.failure.reason = WithoutUserInfoOf(l.source, "listing: " + std::move(reason));
    l.failure.http_status = t.status;
  };
  if (code == CURLE_OK) Curl().curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.status);
  // A failure recorded on the transfer itself outranks libcurl's code and is not tried again.
  if (!t.failure.empty()) return fail(t.failure_errno, t.failure);
  if (code != CURLE_OK) {
    if (RetryableCurl(code) && Retry(l.attempts, l.deadline, nullptr, false)) return;
    if (code == CURLE_PARTIAL_FILE)
      return fail(EIO,
                  "page " + std::to_string(l.pages + 1) + " was cut off: " + CurlReason(t, code));
    return fail(ErrnoOfCurl(code), FailureReason(t, code));
  }
  // When Retry declines, a 429 or 503 falls through to the check for 200 below and fails as EIO.
  if (RetryableStatus(t.status) && Retry(l.attempts, l.deadline, nullptr, false)) return;
  if (Signed() && IsRedirect(t.status)) {
    int error = 0;
    std::string reason;
    const std::string to = FollowSigned(t, l.redirects, error, reason);
    if (to.empty()) return fail(error, std::move(reason));
    ++l.redirects;
    // The page stays busy and its attempts and deadline carry over, so a chain of redirects gains
    // no extra time.
    l.redirected = to;
    return StartListingRequest();
  }
  if (t.status != 200) return fail(ErrnoOfStatus(t.status), StatusReason(t) + AnonymousHint(t));
  ListingPage page = ParseListingPage(t.body);
  if (!page.valid) return fail(EPROTO, "the answer is not a listing");
  if (page.truncated && page.next_token.empty())
    return fail(EPROTO, "a truncated listing without a continuation token");
  for (ListedObject& listed : page.objects) {
    // Keys that end in "/" are the folders some tools make: nothing to probe.
    if (!listed.key.empty() && listed.key.back() != '/') l.pending.push_back(std::move(listed));
  }
  // Counted once the keys are queued, so a page that trips a bound below still contributes its
  // objects.
  ++l.pages;
  if (page.truncated) {
    // With next tokens A, B, A, the third insert finds A already there and the listing fails at
    // page 3 instead of going round forever.
    if (!l.tokens.insert(page.next_token).second)
      return fail(EPROTO, "page " + std::to_string(l.pages) +
                              " gave a continuation token that an earlier page gave; the "
                              "listing stops there");
    // Checked only for a truncated page: with a limit of 2, a listing that ends on page 2
    // succeeds, and one that would need a third page fails.
    if (l.pages >= options_.max_listing_pages)
      return fail(E2BIG, "more than " + std::to_string(options_.max_listing_pages) +
                             " pages; the listing stops there");
    if (Clock::now() >= l.ends)
      return fail(ETIMEDOUT, "not done after " + std::to_string(options_.listing_timeout_ms) +
                                 " ms; the listing stops there");
  }
  l.more = page.truncated;
  l.token = std::move(page.next_token);
  l.busy = false;
}

}  // namespace formatprobe::remote
