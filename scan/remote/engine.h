// The remote reader's engine: one loop on libcurl's multi interface over a window of objects in
// input order. Its parts, each in a file of its own:
//   engine.cpp     the window and its scheduling, and handing the records out in order;
//   sources.cpp    what each source is: an object, a prefix's listing, or an error record;
//   objects.cpp    an object's requests (its first bytes, then its last) and their answers;
//   listing.cpp    a prefix's listing, page after page;
//   handles.h      the easy handles on the multi handle, set up for each request and kept;
//   retries.cpp    tries again after a delay, a signed request's redirects, refusal hints.
// How an answer's body is taken is answer.cpp's; where requests go, addresses.cpp's.
#ifndef FORMATPROBE_REMOTE_ENGINE_H
#define FORMATPROBE_REMOTE_ENGINE_H

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addresses.h"
#include "curl_functions.h"
#include "handles.h"
#include "remote.h"
#include "transfer.h"

namespace formatprobe::remote {

class Engine {
 public:
  Engine(const Options& options, const std::function<bool(std::string&)>& next,
         const std::function<void(Record&&)>& on_record);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Run();

 private:
  struct Ready {
    Object* object;
    bool tail;
  };
  struct Waiting {
    Clock::time_point at;
    Object* object;  // or nullptr for the listing's page
    bool tail;
  };

  // The window and its scheduling (engine.cpp).
  Clock::time_point Deadline() const;
  void Fill();
  void Emit();
  void StartReady();

  // Sources (sources.cpp).
  Object& NewObject(const std::string& source);
  void AddS3Object(std::string source, const std::string& bucket, const std::string& key);
  void AddSource(std::string source);

  // Objects (objects.cpp).
  void StartObjectRequest(Object& o, bool tail);
  static void KeepHead(const Transfer& t, Object& o);
  void CompleteObject(Transfer& t, CURLcode code);

  // A prefix's listing (listing.cpp).
  void StartListingPage();
  void StartListingRequest();
  void CompleteListing(Transfer& t, CURLcode code);

  // A finished request given to its object or listing, then its handle kept (engine.cpp).
  void Complete(CURL* easy, CURLcode code);

  // Retries and redirects (retries.cpp).
  bool Signed() const { return !s3_.access_key.empty(); }
  std::string FollowSigned(const Transfer& t, int redirects, int& error, std::string& reason);
  bool Retry(int& attempts, Clock::time_point deadline, Object* object, bool tail);
  std::string AnonymousHint(const Transfer& t) const;

  const Options& options_;
  const std::function<bool(std::string&)>& next_;
  const std::function<void(Record&&)>& on_record_;
  int connections_ = 1;
  int in_flight_ = 1;
  std::size_t window_size_ = 64;
  S3Setup s3_;
  std::string user_agent_;
  Handles handles_;  // after s3_ and user_agent_, which it refers to
  bool inputs_done_ = false;
  std::deque<std::unique_ptr<Object>> window_;
  std::unique_ptr<Listing> listing_;
  std::deque<Ready> ready_;
  std::deque<Waiting> waiting_;
};

}  // namespace formatprobe::remote

#endif
