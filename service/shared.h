// What every session of one service shares: its options and counters, each session's stop,
// the connections open by client address, and the archive scans whose threads still run.
#ifndef FORMATPROBE_SERVICE_SHARED_H
#define FORMATPROBE_SERVICE_SHARED_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "metrics.h"
#include "service_options.h"

namespace formatprobe_service {

struct Shared {
  ServiceOptions options;
  Metrics metrics;
  std::atomic<bool> stopping{false};
  std::atomic<int> rejecting{0};
  std::mutex mutex;
  // Each session's stop, posted to it: false lets a busy session finish its request, true
  // (once the drain time is over) closes it whatever it does.
  std::unordered_map<const void*, std::function<void(bool force)>> stoppers;
  std::string constantRecord;
  std::string page;  // GET /, unless the page is off
  // Archive scans whose threads have not ended, under `mutex`.
  int scans = 0;
  // Connections open by client address (its 16 bytes, IPv4 mapped), under `clientsMutex`.
  std::mutex clientsMutex;
  std::unordered_map<std::string, std::size_t> clients;
  std::condition_variable scansEnded;
};

// The service's shared state for `options`: the header limit raised to the least the service
// takes, the constant record and the page made once.
std::shared_ptr<Shared> MakeShared(const ServiceOptions& options);

// A connection of this client address has closed.
void ReleaseClient(Shared& shared, const std::string& client);

}  // namespace formatprobe_service

#endif
