// The service's counters, shared by every worker thread (relaxed atomics), and their text in
// the Prometheus exposition format. The counters each request moves are kept in shards, one
// cache line apart, that a thread keeps to (so that threads do not pass one line between
// their cores at every request); the text sums them.
#ifndef FORMATPROBE_SERVICE_METRICS_H
#define FORMATPROBE_SERVICE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "formatprobe.h"

namespace formatprobe_service {

// The endpoints requests are counted by; kOther is every path the service does not serve.
enum class Endpoint : unsigned char {
  kIdentify,
  kFormats,
  kHealthz,
  kMetrics,
  kPage,
  kOther,
  kCount
};
const char* EndpointPath(Endpoint endpoint);

// The statuses the service answers with, in the order they are counted.
constexpr std::array<int, 11> kStatuses = {200, 400, 404, 405, 411, 413, 415, 431, 500, 501, 503};

// The upper bounds of the latency histogram's buckets, in seconds.
constexpr std::array<double, 14> kLatencyBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

// Answers by the format's index (formatprobe_format_at), then unknown, empty and error.
constexpr int kAnswerSlots = 64;

struct alignas(64) MetricsShard {
  std::atomic<std::uint64_t> requests[static_cast<int>(Endpoint::kCount)][kStatuses.size()] = {};
  std::atomic<std::uint64_t> bodyBytes{0};
  std::atomic<std::uint64_t> answers[kAnswerSlots + 3] = {};
  std::atomic<std::uint64_t> latency[kLatencyBuckets.size() + 1] = {};
  std::atomic<std::uint64_t> latencyNanoseconds{0};
};

struct Metrics {
  static constexpr int kAnswerSlots = formatprobe_service::kAnswerSlots;
  static constexpr std::size_t kShards = 16;
  MetricsShard shards[kShards];
  // The calling thread's shard.
  MetricsShard& Mine();
  std::atomic<std::int64_t> connectionsOpen{0};
  std::atomic<std::uint64_t> connectionsAccepted{0};
  std::atomic<std::uint64_t> connectionsRejected{0};
};

// Counts one answered request.
void CountRequest(Metrics& metrics, Endpoint endpoint, int status, std::uint64_t nanoseconds);

// Counts one probe's answer.
void CountAnswer(Metrics& metrics, const formatprobe_result& result);

// The metrics as text/plain; version=0.0.4.
std::string MetricsText(const Metrics& metrics);

}  // namespace formatprobe_service

#endif
