// The service: its loops and their threads, the listener that hands each connection to a loop
// (or answers it 503), the stop and its drain; and the in-process form that serves bytes given
// in memory. Each connection is a Session (session.h).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "metrics.h"
#include "service.h"
#include "session.h"
#include "shared.h"

namespace formatprobe_service {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Connections answered 503 at once, past which more are closed without an answer.
constexpr int kMaxRejecting = 64;

// Lets the process hold the connections it is allowed, when the soft limit on descriptors is
// lower than that and the hard one allows it.
void RaiseDescriptorLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections + kMaxRejecting + 64);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A connection's client address as the per-client count knows it; empty when it has none.
std::string ClientKey(const tcp::socket& socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::string();
  const net::ip::address address = peer.address();
  const auto bytes = address.is_v4()
                         ? net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes()
                         : address.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Connections are handed to the `loops` in turn: each loop is run by one thread, so that a
  // connection's handlers run on one thread, without a strand or a lock between them.
  Listener(std::vector<net::io_context*> loops, tcp::acceptor acceptor,
           std::shared_ptr<Shared> shared)
      : loops_(std::move(loops)),
        acceptor_(std::move(acceptor)),
        retry_(acceptor_.get_executor()),
        shared_(std::move(shared)) {}

  // A loop that has no thread to run it: no more connections go to it. Before Accept only.
  void DropLoop(net::io_context* loop) {
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
  }

  void Accept() {
    net::io_context& loop = *loops_[next_++ % loops_.size()];
    acceptor_.async_accept(loop,
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }

 private:
  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code waited) {
        if (!waited) self->Accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    shared_->metrics.connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
    const auto open = shared_->metrics.connectionsOpen.load();
    // Counted against its address first: a connection past either limit is answered 503 (it
    // still counts, until it closes, as any connection of that address does).
    std::string client = ClientKey(socket);
    bool overClient = false;
    if (!client.empty()) {
      std::lock_guard<std::mutex> lock(shared_->clientsMutex);
      std::size_t& count = shared_->clients[client];
      overClient = count >= shared_->options.maxClientConnections;
      ++count;
    }
    if (overClient || open >= static_cast<std::int64_t>(shared_->options.maxConnections)) {
      if (shared_->rejecting.load() < kMaxRejecting) {
        StartOnItsLoop(std::make_shared<Session<tcp>>(std::move(socket), shared_, true,
                                                      std::move(client), overClient));
      } else {
        // Closed here, unanswered.
        ReleaseClient(*shared_, client);
      }
    } else {
      StartOnItsLoop(
          std::make_shared<Session<tcp>>(std::move(socket), shared_, false, std::move(client)));
    }
    Accept();
  }

  static void StartOnItsLoop(std::shared_ptr<Session<tcp>> session) {
    auto executor = session->Executor();
    net::post(executor, [session = std::move(session)] { session->Start(); });
  }

  std::vector<net::io_context*> loops_;
  std::size_t next_ = 0;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::shared_ptr<Shared> shared_;
};

// Asks every session to stop; `force` closes the busy ones too. Answers how many there were.
std::size_t StopSessions(Shared& shared, bool force) {
  shared.stopping.store(true);
  std::vector<std::function<void(bool)>> stoppers;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (auto& entry : shared.stoppers) stoppers.push_back(entry.second);
  }
  for (auto& stop : stoppers) stop(force);
  return stoppers.size();
}

// After a stop, the requests in flight have the read timeout to end (as each phase of a request
// has): past it the connections still open are closed, whatever they do, their scans cancelled.
void WatchDrain(std::shared_ptr<net::steady_timer> timer, std::shared_ptr<Shared> shared,
                Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->stoppers.empty()) return;
  }
  if (Clock::now() >= deadline) {
    StopSessions(*shared, true);
    return;
  }
  timer->expires_after(std::chrono::milliseconds(50));
  timer->async_wait([timer, shared, deadline](beast::error_code ec) {
    if (!ec) WatchDrain(timer, shared, deadline);
  });
}

// The longest a stopped service waits for its archive scans' threads to end once every
// connection is closed: each was cancelled, and stops at its next block.
constexpr auto kScanEndWait = std::chrono::seconds(5);

}  // namespace

int RunService(const ServiceOptions& options) {
  const std::shared_ptr<Shared> shared = MakeShared(options);
  unsigned threads = options.threads;
  if (threads == 0)
    threads = std::clamp(std::thread::hardware_concurrency(), 1u, kDefaultMaxThreads);
  // One loop per thread; the first also accepts, and takes the signals.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::io_context*> targets;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<net::io_context>(1));
    targets.push_back(loops.back().get());
  }
  net::io_context& io = *loops.front();

  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(options.address, ec);
  if (ec) {
    std::fprintf(stderr, "formatprobe: cannot listen on %s: not an IP address\n",
                 options.address.c_str());
    return 1;
  }
  const tcp::endpoint where(address, options.port);
  const std::string shown = (address.is_v6() ? "[" + options.address + "]" : options.address) +
                            ":" + std::to_string(options.port);
  tcp::acceptor acceptor(io);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "formatprobe: cannot listen on %s: %s\n", shown.c_str(),
                 ec.message().c_str());
    return 1;
  }
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  RaiseDescriptorLimit(options.maxConnections);

  auto listener = std::make_shared<Listener>(targets, std::move(acceptor), shared);
  net::signal_set signals(io, SIGINT, SIGTERM);
  // The stop function handed to the host may be called from any thread, and after the
  // service has ended: it posts only while the io_context lives, under the control's lock.
  struct StopControl {
    std::mutex mutex;
    bool running = true;
    bool stopped = false;
  };
  const auto control = std::make_shared<StopControl>();
  const auto stopNow = [&] {
    if (control->stopped) return;
    control->stopped = true;
    net::post(io, [&] {
      listener->Stop();
      signals.cancel();
      StopSessions(*shared, false);
      WatchDrain(std::make_shared<net::steady_timer>(io), shared,
                 Clock::now() + shared->options.readTimeout);
    });
  };
  signals.async_wait([&](beast::error_code waited, int) {
    if (waited) return;
    std::lock_guard<std::mutex> lock(control->mutex);
    stopNow();
  });
  const std::function<void()> stop = [control, &stopNow] {
    std::lock_guard<std::mutex> lock(control->mutex);
    if (control->running) stopNow();
  };

  if (!options.portFile.empty()) {
    const std::string temporary = options.portFile + ".tmp";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
      std::fprintf(file, "%u\n", static_cast<unsigned>(port));
      std::fclose(file);
      std::rename(temporary.c_str(), options.portFile.c_str());
    }
  }
  if (options.accessLog) {
    const std::string bound = (address.is_v6() ? "[" + options.address + "]" : options.address) +
                              ":" + std::to_string(port);
    WriteLine("formatprobe: listening on " + bound + "\n");
  }
  if (options.onListening) {
    net::post(io, [&] { options.onListening(port, stop); });
  }

  // The other loops run until the first has ended (the service stopped and drained), and then
  // until their own connections have.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> held;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    held.push_back(net::make_work_guard(*loops[i]));
    try {
      workers.emplace_back([loop = loops[i].get()] { loop->run(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked: the connections go to the loops that have one.
      held.pop_back();
      listener->DropLoop(loops[i].get());
    }
  }
  listener->Accept();
  io.run();
  held.clear();
  for (auto& worker : workers) worker.join();
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->scansEnded.wait_for(lock, kScanEndWait, [&] { return shared->scans == 0; });
  }
  std::lock_guard<std::mutex> lock(control->mutex);
  control->running = false;
  return 0;
}

std::string ServeBytesInProcess(const ServiceOptions& options, const char* input,
                                std::size_t size) {
  using local = net::local::stream_protocol;
  net::io_context io(1);
  local::socket server(io);
  local::socket client(io);
  net::local::connect_pair(server, client);
  const std::shared_ptr<Shared> shared = MakeShared(options);
  std::make_shared<Session<local>>(std::move(server), shared, false)->Start();
  // The client sends everything, closes its side and reads the answers until the end.
  std::string answer;
  char piece[4096];
  std::function<void()> read = [&] {
    client.async_read_some(net::buffer(piece), [&](beast::error_code ec, std::size_t bytes) {
      answer.append(piece, bytes);
      if (!ec) read();
    });
  };
  net::async_write(client, net::buffer(input, size), [&](beast::error_code, std::size_t) {
    beast::error_code ec;
    client.shutdown(net::socket_base::shutdown_send, ec);
  });
  read();
  io.run();
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->scansEnded.wait_for(lock, kScanEndWait, [&] { return shared->scans == 0; });
  return answer;
}

}  // namespace formatprobe_service
