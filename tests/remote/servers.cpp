/*
 * Runs the servers the remote tests talk to, on loopback, and reads back what was asked of them.
 * Nginx writes its configuration into a directory the caller gives, starts through Process on
 * freshly picked ports and is used once a connection succeeds; its access log is then parsed into
 * fields. ScriptedServer instead listens in this process and lets a callback choose the raw bytes
 * of each answer on its own thread, sharing the request list with the test under a mutex.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace remote_servers {

namespace {

// Port 0 leaves the choice of port to the kernel when the address is bound.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Binds to port 0 and asks the kernel which port it gave, or returns -1. The socket is closed
// before returning, so another process can take the port before the caller does; Nginx::Start
// picks new ports and tries again for that reason.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// Tries a fresh connection about every 10 ms until one is accepted or the time is up. The steady
// clock keeps the deadline right when the system time is changed.
bool WaitForPort(int port, double seconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(port);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    if (up) return true;
    usleep(10000);
  }
  return false;
}

// True says that the fork succeeded, not that the program ran: a program that cannot be executed
// shows up as exit code 127 from Wait.
bool Process::Start(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the call to execvp. The array is built
  // before the fork so that the child need not allocate.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Appending lets several runs share one log, as the openssl steps of MakeTestCertificates do.
  // Close-on-exec drops these descriptors in the program, while the copies dup2 makes on 0, 1 and
  // 2 stay open.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // A server outlives no test: it is ended when the test process goes, however it goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect would send no signal, so the child checks that
    // its parent is still the one recorded before the fork.
    if (getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
  close(out);
  close(in);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

// Gives the exit code, or -1 when there is no process or a signal ended it. The pid is forgotten
// once reaped, so a later Stop cannot signal an unrelated process that got the same number.
int Process::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool exited = waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks with SIGTERM and polls 300 times at 10 ms, about 3 seconds, before SIGKILL. Either way the
// child is reaped, and a second call does nothing.
void Process::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A name with a slash is checked as a path; otherwise the directories of PATH are searched,
// skipping empty entries.
bool HaveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool Run(const std::vector<std::string>& argv, const std::string& log) {
  Process process;
  return process.Start(argv, log) && process.Wait() == 0;
}

bool Nginx::Start(const std::string& directory, const std::string& servers) {
  directory_ = directory;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    tls_port_ = FreePort();
    // The first port is already released when the second is picked, so both can be the same
    // number; such a pair costs one attempt.
    if (port_ < 0 || tls_port_ < 0 || port_ == tls_port_) continue;
    std::ofstream conf(directory + "/nginx.conf", std::ios::trunc);
    // With no daemon and no master process, the pid Process holds is that of the serving nginx,
    // which Stop can then end and reap. In the servers text, replacing @PORT@ leaves @TLS_PORT@
    // alone, because an underscore and not an @ stands before its PORT.
    conf << "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid "
         << directory
         << "/nginx.pid;\n"
            "error_log "
         << directory
         << "/error.log warn;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  log_format probe '$status \"$request\" $body_bytes_sent \"$http_range\" $connection "
            "$server_protocol';\n"
            "  access_log "
         << directory
         << "/access.log probe;\n"
            "  client_body_temp_path "
         << directory
         << "/client_body;\n"
            "  proxy_temp_path "
         << directory
         << "/proxy;\n"
            "  fastcgi_temp_path "
         << directory
         << "/fastcgi;\n"
            "  uwsgi_temp_path "
         << directory
         << "/uwsgi;\n"
            "  scgi_temp_path "
         << directory
         << "/scgi;\n"
            "  default_type application/octet-stream;\n"
            "  keepalive_requests 100000;\n"
         << ReplaceAll(ReplaceAll(ReplaceAll(servers, "@PORT@", std::to_string(port_)),
                                  "@TLS_PORT@", std::to_string(tls_port_)),
                       "@DIR@", directory)
         << "}\n";
    // Closing flushes the configuration to disk before nginx reads it.
    conf.close();
    if (!process_.Start({kProgram, "-e", directory + "/error.log", "-p", directory, "-c",
                         directory + "/nginx.conf"},
                        directory + "/nginx.out"))
      return false;
    // Readiness is judged by the plain port alone, so the servers text has to listen on @PORT@
    // even for a test that uses TLS.
    if (WaitForPort(port_, 10)) return true;
    process_.Stop();
  }
  return false;
}

std::vector<std::string> Nginx::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream log(directory_ + "/access.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

// Reads the "probe" log format written by Nginx::Start. From 206 "GET /a.png HTTP/1.1" 2048
// "bytes=0-2047" 7 HTTP/1.1 come status 206, method GET, target /a.png, 2048 body bytes, the
// range, connection 7 and the protocol.
std::vector<LogLine> ParseAccessLog(const std::vector<std::string>& lines) {
  std::vector<LogLine> parsed;
  for (const std::string& line : lines) {
    LogLine l;
    std::istringstream in(line);
    in >> l.status;
    const std::size_t q1 = line.find('"');
    const std::size_t q2 = line.find('"', q1 + 1);
    std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1));
    request >> l.method >> l.target;
    std::istringstream rest(line.substr(q2 + 1));
    rest >> l.body_bytes;
    const std::size_t r1 = line.find('"', q2 + 1);
    const std::size_t r2 = line.rfind('"');
    if (r1 != std::string::npos && r2 > r1) l.range = line.substr(r1 + 1, r2 - r1 - 1);
    // nginx logs a dash for a request without a Range header.
    if (l.range == "-") l.range.clear();
    std::istringstream after(line.substr(r2 + 1));
    after >> l.connection >> l.protocol;
    parsed.push_back(l);
  }
  return parsed;
}

bool MakeTestCertificates(const std::string& d) {
  const std::string log = d + "/openssl.log";
  std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=critical,CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n";
  return Run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              d + "/ca.key",
              "-out",
              d + "/ca.pem",
              "-days",
              "2",
              "-subj",
              "/CN=formatprobe test CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign"},
             log) &&
         Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
              "/CN=localhost"},
             log) &&
         Run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile",
              d + "/server.ext"},
             log);
}

// A failed setup leaves listener_ at -1 and starts no thread. The thread comes last, when the
// socket is listening and the stop pipe exists, since Serve polls both.
ScriptedServer::ScriptedServer(Answer answer, const std::string& bind_address)
    : answer_(std::move(answer)), address_(bind_address) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  // Only loopback: anything else is refused here rather than listened on.
  if (inet_pton(AF_INET, bind_address.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      listen(listener_, 64) ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) ||
      pipe2(stop_, O_CLOEXEC)) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) {
    // The byte wakes whichever poll Serve is waiting in. The descriptors are closed after the join
    // because the thread uses them until then.
    const char byte = 0;
    (void)!write(stop_[1], &byte, 1);
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  for (int fd : stop_)
    if (fd >= 0) close(fd);
}

std::vector<std::string> ScriptedServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Handles one connection at a time, so calls of answer_ do not overlap and their indexes follow
// the order of requests_.
void ScriptedServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buffer[4096];
    // The head may arrive in several reads. Five seconds of silence, a closed connection or the
    // stop byte ends the wait.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd in[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(in, 2, 5000) <= 0 || in[1].revents) break;
      const ssize_t n = read(c, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // A connection without a complete head is dropped unrecorded and uses up no index.
    if (request.find("\r\n\r\n") == std::string::npos) {
      close(c);
      continue;
    }
    int index;
    {
      // The lock is released before answer_ runs, so the callback may itself call Requests.
      std::lock_guard<std::mutex> lock(mutex_);
      index = static_cast<int>(requests_.size());
      requests_.push_back(request);
    }
    const Reply reply = answer_(request, index);
    std::size_t sent = 0;
    while (sent < reply.bytes.size()) {
      // send may take just part of the bytes. MSG_NOSIGNAL turns a client that has hung up into an
      // error here instead of a SIGPIPE that would end the test process.
      const ssize_t n = send(c, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (reply.reset) {
      // Lingering for zero seconds makes close send a reset; the other branch ends the stream in
      // the normal way.
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      shutdown(c, SHUT_WR);
    }
    close(c);
  }
}

// Skips the request line and returns the first header whose name matches in any letter case,
// without its leading spaces. A missing header and an empty one both give "".
std::string RequestHeader(const std::string& request, const std::string& name) {
  std::istringstream lines(request);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    // Comparing lengths first keeps the loop below within both strings, and also passes over lines
    // that have no colon.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return "";
}

}  // namespace remote_servers
