#include "process_checks.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// What the alarm handler writes. A lock-free atomic and strlen are safe in a signal handler.
std::atomic<const char*> alarmMessage{""};

void OnAlarm(int) {
  const char* message = alarmMessage.load();
  (void)!write(2, message, std::strlen(message));
  (void)!write(2, "\n", 1);
  _exit(1);
}

// Calls `visit` with each descriptor in /proc/self/fd but the directory's own; false when the
// directory cannot be opened.
template <typename Visit>
bool ForEachDescriptor(Visit visit) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) visit(fd);
  }
  closedir(dir);
  return true;
}

}  // namespace

Watchdog::Watchdog(unsigned seconds, const char* message) {
  alarmMessage.store(message);
  signal(SIGALRM, OnAlarm);
  alarm(seconds);
}

Watchdog::~Watchdog() { alarm(0); }

std::set<int> OpenDescriptors() {
  std::set<int> descriptors;
  ForEachDescriptor([&descriptors](int fd) { descriptors.insert(fd); });
  return descriptors;
}

int OpenDescriptorCount() {
  int count = 0;
  return ForEachDescriptor([&count](int) { ++count; }) ? count : -1;
}
