// The probe of what an object's requests brought: its head, and its tail once fetched.
#include <algorithm>
#include <cstring>

#include "transfer.h"

namespace formatprobe::remote {

namespace {

// Serves the probe the bytes an object's requests brought: the head from offset 0 and, once
// fetched, the tail at the end. A read of anything else notes that the tail is wanted.
struct HeldBytes {
  const Object* object;
  bool tail_wanted = false;
};

long long ReadHeld(void* context, long long offset, void* destination, size_t count) {
  HeldBytes& held = *static_cast<HeldBytes*>(context);
  const Object& o = *held.object;
  const long long head = static_cast<long long>(o.head.size());
  if (offset < head) {
    const long long n = std::min<long long>(static_cast<long long>(count), head - offset);
    std::memcpy(destination, o.head.data() + offset, static_cast<size_t>(n));
    return n;
  }
  const long long tail_first = o.size - static_cast<long long>(o.tail.size());
  if (!o.tail.empty() && offset >= tail_first && offset < o.size) {
    const long long n = std::min<long long>(static_cast<long long>(count), o.size - offset);
    std::memcpy(destination, o.tail.data() + (offset - tail_first), static_cast<size_t>(n));
    return n;
  }
  held.tail_wanted = true;
  return -1;
}

}  // namespace

bool ProbeHeld(Object& o, const std::string* head_only) {
  HeldBytes held{&o};
  const formatprobe_reader reader{o.size, &held, ReadHeld};
  formatprobe_result result;
  formatprobe_identify_reader(&reader, o.name.c_str(), &result);
  const bool tail_missing =
      held.tail_wanted && o.tail.empty() && o.size > static_cast<long long>(o.head.size());
  if (tail_missing && !head_only) return false;
  if (tail_missing) o.record.note = *head_only;
  o.record.result = result;
  o.done = true;
  return true;
}

std::string HeadOnlyNote(const std::string& before) {
  return "probed from its first " + std::to_string(kHeadBytes) +
         " bytes alone: the server ignores Range and would send its last " +
         std::to_string(kTailBytes) + " bytes only after " + before;
}

void Fail(Object& o, int error, std::string reason) {
  o.record.result =
      formatprobe_result{FORMATPROBE_UNREADABLE, nullptr, nullptr, -1, false, error, o.size};
  o.record.reason = WithoutUserInfoOf(o.given, std::move(reason));
  o.done = true;
}

std::string DescribeRange(long long first, long long last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace formatprobe::remote
