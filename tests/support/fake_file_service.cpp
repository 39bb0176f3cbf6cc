/*
 * Answers the buffered-file functions from process-wide state: a registry of scripted files, a
 * call log and a count of open handles. BOpenFile looks its path up in the registry and returns a
 * heap handle that points at the registered file, through which the other functions work until
 * BClose deletes it. Each operation goes through Record before it changes a handle or the count,
 * so a scripted exception leaves both as they were. Reset destroys the files that handles point
 * at, so close them first.
 */
#include "fake_file_service.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "io/file_service.h"

namespace fake {
namespace {

// A map keeps its elements in place while others are added, so the pointers that open handles hold
// stay valid.
std::map<std::string, File>& Files() {
  static std::map<std::string, File> files;
  return files;
}
std::vector<std::string>& Log() {
  static std::vector<std::string> log;
  return log;
}
int& OpenCount() {
  static int count = 0;
  return count;
}

}  // namespace

File Scripted(std::vector<unsigned char> bytes, std::map<int, int> readAnswers,
              std::map<int, bool> failingSeeks) {
  File file;
  file.bytes = std::move(bytes);
  file.readAnswers = std::move(readAnswers);
  file.failingSeeks = std::move(failingSeeks);
  return file;
}

void AddFile(const std::string& path, File file) { Files()[path] = std::move(file); }
void AddFile(const std::string& path, std::vector<unsigned char> bytes) {
  File file;
  file.bytes = std::move(bytes);
  AddFile(path, std::move(file));
}
void Reset() {
  Files().clear();
  Log().clear();
  OpenCount() = 0;
}
const std::vector<std::string>& Calls() { return Log(); }
int OpenHandles() { return OpenCount(); }

}  // namespace fake

struct BFileHandle {
  fake::File* file;
  long long position;
  int reads;
  int seeks;
};

namespace {

void Record(fake::File* file, const std::string& call) {
  // Taken before the push, so the first call after Reset is 0 and the call that throws is logged
  // too. The index runs over the calls on all files together.
  const int index = static_cast<int>(fake::Log().size());
  fake::Log().push_back(call);
  if (file != nullptr && file->throwOnCall == index) throw std::runtime_error("fake: " + call);
}

}  // namespace

BFileHandle* BOpenFile(const XPPath& path, long mode) {
  auto found = fake::Files().find(path.GetPath());
  fake::File* file = found == fake::Files().end() ? nullptr : &found->second;
  Record(file, std::string("open ") + path.GetPath());
  if (file == nullptr || mode != kOpenForReading) return nullptr;
  ++fake::OpenCount();
  return new BFileHandle{file, 0, 0, 0};
}

long long BFileSize64(BFileHandle* handle) {
  Record(handle->file, "size");
  const fake::File& file = *handle->file;
  return file.reportedSize >= 0 ? file.reportedSize : static_cast<long long>(file.bytes.size());
}

int BRead(BFileHandle* handle, void* destination, int count) {
  Record(handle->file, "read " + std::to_string(count));
  const fake::File& file = *handle->file;
  const int index = handle->reads++;
  auto forced = file.readAnswers.find(index);
  if (forced != file.readAnswers.end() && forced->second < 0) return -1;
  // The bytes really held, not reportedSize, so a file can claim more than its reads deliver.
  const long long size = static_cast<long long>(file.bytes.size());
  long long available = std::max(0LL, size - handle->position);
  long long got = std::min<long long>(std::max(count, 0), available);
  // A cap can only shorten a read: with 10 bytes left and a count of 8, a cap of 3 gives 3 and a
  // cap of 100 still gives 8.
  if (forced != file.readAnswers.end()) got = std::min<long long>(got, forced->second);
  if (got > 0)
    std::memcpy(destination, file.bytes.data() + handle->position, static_cast<size_t>(got));
  handle->position += got;
  return static_cast<int>(got);
}

long long BSeek64(BFileHandle* handle, long long offset, int whence) {
  Record(handle->file, "seek " + std::to_string(offset) + " " + std::to_string(whence));
  const fake::File& file = *handle->file;
  // Counted before the outcome is known, so failed seeks use up an index too.
  const int index = handle->seeks++;
  if (file.failingSeeks.count(index) != 0) return -1;
  const long long size =
      file.reportedSize >= 0 ? file.reportedSize : static_cast<long long>(file.bytes.size());
  const long long origin = whence == 0 ? 0 : whence == 1 ? handle->position : size;
  if (whence < 0 || whence > 2 || origin + offset < 0) return -1;
  handle->position = origin + offset;
  return handle->position;
}

int BClose(BFileHandle* handle) {
  Record(handle->file, "close");
  --fake::OpenCount();
  delete handle;
  return 0;
}
