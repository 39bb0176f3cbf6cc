// Servers for the remote reader's tests, each on a free loopback port and stopped with its
// object: nginx with a configuration of the test's own, s3rver from the build tree, and a
// scripted server that answers each request with bytes the test chooses (for the answers no
// real server gives).
#ifndef FORMATPROBE_TESTS_REMOTE_SERVERS_H
#define FORMATPROBE_TESTS_REMOTE_SERVERS_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote_servers {

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();

// Waits until something accepts connections on 127.0.0.1:port; false after `seconds`.
bool WaitForPort(int port, double seconds);

// A process started with its output in `log`; ended with SIGTERM (then SIGKILL) when it goes.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Start(const std::vector<std::string>& argv, const std::string& log);
  void Stop();
  // Waits for the process to end: its exit status, or -1 when it did not exit.
  int Wait();
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Whether `program` is an executable file, or found on PATH when it has no slash.
bool HaveProgram(const std::string& program);

// Runs a command and waits; true when it exited 0.
bool Run(const std::vector<std::string>& argv, const std::string& log);

// nginx as the current user, in the foreground, with everything it writes in `directory`.
// `servers` is the text of the http block's server blocks, in which the test writes
// @PORT@, @TLS_PORT@ and @DIR@; the access log is DIR/access.log, one line per request:
//   STATUS "REQUEST LINE" BODY_BYTES_SENT "RANGE HEADER" CONNECTION PROTOCOL
class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  bool Start(const std::string& directory, const std::string& servers);
  void Stop() { process_.Stop(); }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const;

 private:
  Process process_;
  std::string directory_;
  int port_ = 0;
  int tls_port_ = 0;
};

// A line of the access log, split.
struct LogLine {
  int status = 0;
  std::string method, target;
  long long body_bytes = 0;
  std::string range;
  long long connection = 0;  // nginx's serial number of the connection
  std::string protocol;      // "HTTP/1.1", "HTTP/2.0"
};
std::vector<LogLine> ParseAccessLog(const std::vector<std::string>& lines);

// Makes a certificate authority and a certificate for 127.0.0.1 and localhost signed by it,
// with the openssl command: DIR/ca.pem, DIR/server.pem, DIR/server.key.
bool MakeTestCertificates(const std::string& directory);

// One accepted connection's request (its head, up to the blank line) and how it is answered.
struct Reply {
  std::string bytes;   // written as they are
  bool reset = false;  // then the connection is reset instead of closed
};

// Answers every connection's first request with what `answer` says for it (given the request's
// head and how many requests came before), then closes the connection. It listens on `address`,
// a loopback address: 127.0.0.2 stands for another host than 127.0.0.1.
class ScriptedServer {
 public:
  using Answer = std::function<Reply(const std::string& request, int index)>;
  explicit ScriptedServer(Answer answer, const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  bool Started() const { return listener_ >= 0; }
  std::string Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests();

 private:
  void Serve();
  Answer answer_;
  std::string address_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A request's header value ("" when absent), its name matched without regard to case.
std::string RequestHeader(const std::string& request, const std::string& name);

}  // namespace remote_servers

#endif  // FORMATPROBE_TESTS_REMOTE_SERVERS_H
