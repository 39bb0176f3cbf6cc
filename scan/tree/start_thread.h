// Starting a thread where the system may refuse one: under a limit on the address space or on
// the number of processes, std::thread throws instead of starting. Callers do with the threads
// they got (the calling thread alone at worst) rather than end the process.
#ifndef FORMATPROBE_TREE_START_THREAD_H
#define FORMATPROBE_TREE_START_THREAD_H

#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace formatprobe {

// Appends a thread running `work` to `threads`; false, and `threads` as it was, when the
// system would not start one (no memory for its stack, no process slot).
template <class Work>
bool TryStartThread(std::vector<std::thread>& threads, Work&& work) noexcept {
  try {
    threads.emplace_back(std::forward<Work>(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The same for a single thread.
template <class Work>
bool TryStartThread(std::thread& thread, Work&& work) noexcept {
  try {
    thread = std::thread(std::forward<Work>(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace formatprobe

#endif
