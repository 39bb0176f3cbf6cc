/*
 * Counts requests and probe answers in relaxed atomics and writes them out as Prometheus text.
 * CountRequest and CountAnswer turn an event into slot numbers and add to the calling thread's
 * shard, which Metrics::Mine picks. MetricsText walks the same slots, adds each over the shards
 * with Sum and turns the slot number back into a label, so both sides must agree on the numbering.
 * No lock is taken: a text written while requests are being counted may hold some of a request's
 * increments and miss others.
 */
#include "metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace formatprobe_service {

namespace {

// Each counter stands alone and no other data is published through it, so atomicity is enough and
// no ordering is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

void AppendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// These two lines must come before the samples of their metric. The help text goes out unescaped,
// so it must hold no backslash or line feed.
void Header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A label value, escaped as the exposition format asks.
void AppendLabel(std::string& out, const char* value) {
  for (const char* c = value; *c != '\0'; ++c) {
    // A backslash or quote gets a backslash in front and is then written itself below: a"b becomes
    // a\"b. A line feed is replaced whole, which is why its branch skips that last step.
    if (*c == '\\' || *c == '"') out += '\\';
    if (*c == '\n') {
      out += "\\n";
      continue;
    }
    out += *c;
  }
}

std::string Seconds(double seconds) {
  char text[32];
  // %g drops trailing zeros and keeps at most six significant digits: the bounds come out as
  // 0.00025 or 5. Its longest result is far below 32 characters.
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Sums one counter over the shards.
template <class Pick>
std::uint64_t Sum(const Metrics& metrics, Pick pick) {
  std::uint64_t total = 0;
  // `pick` must return a reference to the atomic, since atomics cannot be copied; hence the
  // `auto&` return type of the lambdas passed in.
  for (const MetricsShard& shard : metrics.shards) total += pick(shard).load(kRelaxed);
  return total;
}

}  // namespace

MetricsShard& Metrics::Mine() {
  // Threads take the shards in turn, the first time each counts.
  static std::atomic<std::size_t> next{0};
  // Set once per thread and kept for its life. With 16 shards the 17th thread to count gets 16 %
  // 16 = 0, the first thread's shard, so the counters must stay atomic even though they are
  // sharded.
  thread_local const std::size_t index = next.fetch_add(1, kRelaxed) % kShards;
  return shards[index];
}

const char* EndpointPath(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::kIdentify:
      return "/identify";
    case Endpoint::kFormats:
      return "/formats";
    case Endpoint::kHealthz:
      return "/healthz";
    case Endpoint::kMetrics:
      return "/metrics";
    case Endpoint::kPage:
      return "/";
    default:
      return "other";
  }
}

void CountRequest(Metrics& metrics, Endpoint endpoint, int status, std::uint64_t nanoseconds) {
  // A status the service does not answer would be counted as a 500.
  std::size_t slot = 0;
  while (slot < kStatuses.size() && kStatuses[slot] != status) ++slot;
  if (slot == kStatuses.size()) {
    // This search has no bound of its own: it ends only because 500 is in kStatuses (index 8).
    // Taking 500 out of that list would run it past the array.
    slot = 0;
    while (kStatuses[slot] != 500) ++slot;
  }
  MetricsShard& shard = metrics.Mine();
  shard.requests[static_cast<int>(endpoint)][slot].fetch_add(1, kRelaxed);
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // Finds the first bound that is not below the time: 0.003 s passes 0.0025 and stops at 0.005,
  // index 5. A time equal to a bound belongs to that bound's bucket, as "le" means. Anything over
  // 5 s ends at index 14, the extra slot for +Inf.
  std::size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;
  shard.latency[bucket].fetch_add(1, kRelaxed);
  shard.latencyNanoseconds.fetch_add(nanoseconds, kRelaxed);
}

void CountAnswer(Metrics& metrics, const formatprobe_result& result) {
  // The error slot is the starting value and also means "not found yet" in the two loops below. A
  // result that matches no branch, or a name not among the first kAnswerSlots formats, stays
  // there.
  int slot = Metrics::kAnswerSlots + 2;
  if (result.status == FORMATPROBE_NAMED && result.name != nullptr) {
    // The name is the table's own string: found by its address, else by its text.
    const int count = std::min(formatprobe_format_count(), Metrics::kAnswerSlots);
    // Comparing addresses spares the string comparisons when the result points at the table's own
    // name.
    for (int i = 0; i < count && slot == Metrics::kAnswerSlots + 2; ++i) {
      if (formatprobe_format_at(i)->name == result.name) slot = i;
    }
    // Runs only when no address matched, since `slot` has otherwise left its starting value.
    for (int i = 0; i < count && slot == Metrics::kAnswerSlots + 2; ++i) {
      if (std::strcmp(formatprobe_format_at(i)->name, result.name) == 0) slot = i;
    }
  } else if (result.status == FORMATPROBE_UNKNOWN) {
    slot = Metrics::kAnswerSlots;
  } else if (result.status == FORMATPROBE_EMPTY) {
    slot = Metrics::kAnswerSlots + 1;
  }
  metrics.Mine().answers[slot].fetch_add(1, kRelaxed);
}

std::string MetricsText(const Metrics& metrics) {
  std::string out;
  Header(out, "formatprobe_http_requests_total", "counter",
         "Requests answered, by endpoint and status.");
  for (int e = 0; e < static_cast<int>(Endpoint::kCount); ++e) {
    for (std::size_t s = 0; s < kStatuses.size(); ++s) {
      const std::uint64_t count = Sum(
          metrics, [&](const MetricsShard& shard) -> auto& { return shard.requests[e][s]; });
      // Pairs that were never counted are left out, so a series first appears with its first
      // request.
      if (count == 0) continue;
      out += "formatprobe_http_requests_total{endpoint=\"";
      out += EndpointPath(static_cast<Endpoint>(e));
      out += "\",status=\"";
      out += std::to_string(kStatuses[s]);
      out += "\"} ";
      AppendNumber(out, count);
      out += '\n';
    }
  }
  Header(out, "formatprobe_http_received_body_bytes_total", "counter",
         "Bytes of request bodies received.");
  out += "formatprobe_http_received_body_bytes_total ";
  AppendNumber(out,
               Sum(
                   metrics, [](const MetricsShard& shard) -> auto& { return shard.bodyBytes; }));
  out += '\n';
  Header(out, "formatprobe_answers_total", "counter",
         "Files identified, by the answer: a format's name, unknown, empty or error.");
  for (int i = 0; i < Metrics::kAnswerSlots + 3; ++i) {
    const std::uint64_t count = Sum(
        metrics, [&](const MetricsShard& shard) -> auto& { return shard.answers[i]; });
    // Also keeps formatprobe_format_at from being asked for an index past the end of the table:
    // CountAnswer moves only slots below the format count, so the unused ones are zero and end
    // here.
    if (count == 0) continue;
    const char* answer = i == Metrics::kAnswerSlots       ? "unknown"
                         : i == Metrics::kAnswerSlots + 1 ? "empty"
                         : i == Metrics::kAnswerSlots + 2 ? "error"
                                                          : formatprobe_format_at(i)->name;
    out += "formatprobe_answers_total{answer=\"";
    AppendLabel(out, answer);
    out += "\"} ";
    AppendNumber(out, count);
    out += '\n';
  }
  Header(out, "formatprobe_http_request_duration_seconds", "histogram",
         "Time from a request's first byte to the end of its answer.");
  // The shards hold each request in one bucket only, while the format wants every bucket to
  // include the smaller ones. Counts of 2, 3 and 0 are written as 2, 5 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b <= kLatencyBuckets.size(); ++b) {
    cumulative += Sum(
        metrics, [&](const MetricsShard& shard) -> auto& { return shard.latency[b]; });
    out += "formatprobe_http_request_duration_seconds_bucket{le=\"";
    // The slot after the last bound has no number of its own and is written as +Inf.
    out += b < kLatencyBuckets.size() ? Seconds(kLatencyBuckets[b]) : std::string("+Inf");
    out += "\"} ";
    AppendNumber(out, cumulative);
    out += '\n';
  }
  out += "formatprobe_http_request_duration_seconds_sum ";
  // Time is added up in whole nanoseconds and divided once here, so no rounding builds up from
  // request to request.
  out += Seconds(
      static_cast<double>(Sum(
          metrics, [](const MetricsShard& shard) -> auto& { return shard.latencyNanoseconds; })) /
      1e9);
  out += "\nformatprobe_http_request_duration_seconds_count ";
  // Reuses the +Inf total instead of summing again, so the two figures agree even when requests
  // are counted meanwhile.
  AppendNumber(out, cumulative);
  out += '\n';
  Header(out, "formatprobe_http_connections_open", "gauge", "Connections open now.");
  out += "formatprobe_http_connections_open ";
  // The connection counters are single atomics outside the shards, so they are loaded directly.
  // This one is signed and can go down, hence a gauge.
  out += std::to_string(metrics.connectionsOpen.load(kRelaxed));
  out += '\n';
  Header(out, "formatprobe_http_connections_rejected_total", "counter",
         "Connections answered 503 because the connection limit was reached.");
  out += "formatprobe_http_connections_rejected_total ";
  AppendNumber(out, metrics.connectionsRejected.load(kRelaxed));
  out += '\n';
  return out;
}

}  // namespace formatprobe_service
