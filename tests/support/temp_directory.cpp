/*
 * Owns one scratch directory for a test's lifetime and reports trouble through ADD_FAILURE, which
 * lets the test run on. directory_ is set only after mkdtemp succeeds, so an empty string marks a
 * failed construction, and Write and the destructor check for it before touching the disk.
 * BindUnixSocket keeps no state and works on any path given to it.
 */
#include "temp_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

TempDirectory::TempDirectory(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary directory: " << error.message();
    return;
  }
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string; it then
  // holds the real path.
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << pattern << ": " << std::strerror(errno);
    return;
  }
  directory_ = pattern;
}

TempDirectory::~TempDirectory() {
  if (directory_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
  if (error) ADD_FAILURE() << "cannot remove " << directory_ << ": " << error.message();
}

std::string TempDirectory::Write(const std::string& name, const fixtures::Bytes& bytes) const {
  const std::string path = Path(name);
  if (!Made()) {
    ADD_FAILURE() << "no temporary directory to write " << name << " into";
    return path;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so an error that shows only then is still caught by the
  // test below.
  out.close();
  if (out.fail()) ADD_FAILURE() << "cannot write " << path;
  return path;
}

int BindUnixSocket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The terminating NUL has to fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "a socket's path holds at most " << sizeof address.sun_path - 1
                  << " bytes: " << path;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    ADD_FAILURE() << "cannot make the socket " << path << ": " << std::strerror(errno);
    // close can change errno, so it runs after the message has read it.
    if (listener >= 0) close(listener);
    return -1;
  }
  return listener;
}
