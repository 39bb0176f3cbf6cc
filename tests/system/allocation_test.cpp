// Heap allocations per call: this test binary replaces the C library's allocation functions
// with counting ones (they hand every request on to the C library), and counts what each call
// of VORN_L_UniversalLoader allocates.
//
// A path shorter than 4096 bytes is kept inside the path object, so the only allocation a
// call makes is the file handle, one per file opened, freed by the close. The handle cannot
// live in the call's frame: the service opens it in BOpenFile and the probe reads through it
// until BClose, and its interface gives it no storage of the caller's. It holds the file's
// first bytes, fetched by the first read, which is what keeps a probe at four system calls; a
// handle kept in static or per-thread storage instead would be state kept between calls. A
// call that opens nothing allocates nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

// Counted on the calling thread only, and only while `counting` is set.
thread_local bool counting = false;
thread_local int allocations = 0;
thread_local int releases = 0;
int* volatile kept = nullptr;

}  // namespace

// Sanitizers bring allocators of their own, which a second set of allocation functions would
// clash with.
#if !FORMATPROBE_TESTS_SANITIZED
namespace {

void CountAllocation() {
  if (counting) ++allocations;
}

}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);

// The C++ library's operator new allocates through malloc, so these count it too.
void* malloc(std::size_t size) {
  CountAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  CountAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  CountAllocation();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  CountAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  CountAllocation();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}
void* valloc(std::size_t size) {
  CountAllocation();
  return __libc_memalign(4096, size);
}
void free(void* pointer) {
  if (counting && pointer != nullptr) ++releases;
  __libc_free(pointer);
}
}  // extern "C"
#endif

namespace {

struct Counts {
  int allocations;
  int releases;
  bool named;
  std::string answer;
};

Counts CountedProbe(const std::string& path) {
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  allocations = 0;
  releases = 0;
  counting = true;
  const bool named = VORN_L_UniversalLoader(path.c_str(), format, message);
  counting = false;
  return {allocations, releases, named, named ? std::string(format) : std::string(message)};
}

class Allocation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer owns the allocation functions";
    ASSERT_TRUE(dir_.Made());
  }
  std::string Write(const std::string& name, const fixtures::Bytes& bytes) {
    return dir_.Write(name, bytes);
  }
  TempDirectory dir_{"formatprobe-alloc"};
};

// The hook sees what the library allocates: a path too long for the path object's own buffer
// is copied to the heap inside the library (the open then fails: it is longer than a path may
// be), and operator new is counted like malloc.
TEST_F(Allocation, HookCountsTheLibrarysAllocations) {
  const std::string longPath = dir_.Path(std::string(5000, 'a') + ".jpg");
  const Counts counts = CountedProbe(longPath);
  EXPECT_FALSE(counts.named);
  EXPECT_EQ(counts.allocations, 1);
  EXPECT_EQ(counts.releases, 1);

  allocations = 0;
  counting = true;
  kept = new int(7);  // kept in a volatile, so the compiler cannot leave the allocation out
  counting = false;
  delete kept;
  EXPECT_EQ(allocations, 1);
}

TEST_F(Allocation, OneHandlePerOpenedFileAndNothingElse) {
  std::vector<std::string> opened;
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    opened.push_back(Write(sample.fileName, sample.bytes));
  }
  fixtures::Bytes noise(3 << 20);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 131);
  noise[0] = 0xC3;
  noise[128] = 0;
  opened.push_back(Write("large.dat", noise));
  opened.push_back(Write("large.omf", noise));
  opened.push_back(Write("large.pict", noise));
  opened.push_back(Write("middle.dat", fixtures::Bytes(noise.begin(), noise.begin() + 1500)));
  opened.push_back(Write("empty.dat", {}));
  // Just under the path object's 4096-byte buffer, made long by repeated slashes: still kept
  // inside it, and still a path the system opens.
  Write("photo.jpg", fixtures::Jpeg());
  const std::string& dir = dir_.Directory();
  const std::string longest =
      dir + std::string(4095 - dir.size() - std::strlen("photo.jpg"), '/') + "photo.jpg";
  ASSERT_EQ(longest.size(), 4095u);
  opened.push_back(longest);

  for (const std::string& path : opened) {
    SCOPED_TRACE(path.substr(dir.size()).substr(0, 40) + " (" + std::to_string(path.size()) +
                 " bytes of path)");
    const Counts counts = CountedProbe(path);
    EXPECT_EQ(counts.allocations, 1) << counts.answer;
    EXPECT_EQ(counts.releases, 1);
  }
  EXPECT_EQ(CountedProbe(longest).answer, "JPEG\n");

  // Nothing opened, nothing allocated: a missing file, a directory.
  for (const std::string& path : {dir_.Path("missing.jpg"), dir, std::string()}) {
    SCOPED_TRACE(path);
    const Counts counts = CountedProbe(path);
    EXPECT_FALSE(counts.named);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.releases, 0);
  }
}

// The other ways in build their handle in the call's frame: a descriptor, a buffer or a reader
// probe takes no heap memory at all, whatever the file, and so does every refused call.
long long ReadFromBuffer(void* context, long long offset, void* destination, size_t count) {
  const fixtures::Bytes& bytes = *static_cast<const fixtures::Bytes*>(context);
  std::memcpy(destination, bytes.data() + offset, count);
  return static_cast<long long>(count);
}

TEST_F(Allocation, DescriptorMemoryAndReaderProbesTakeNoHeapMemory) {
  std::vector<fixtures::Sample> samples = fixtures::Samples();
  fixtures::Bytes noise(3 << 20);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 131);
  noise[0] = 0xC3;
  noise[128] = 0;
  samples.push_back({"large.omf", noise, ""});
  samples.push_back({"large.pict", noise, ""});
  samples.push_back({"empty.dat", {}, ""});
  for (const fixtures::Sample& sample : samples) {
    SCOPED_TRACE(sample.fileName);
    const std::string path = Write(sample.fileName, sample.bytes);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const formatprobe_reader reader = {static_cast<long long>(sample.bytes.size()),
                                       const_cast<fixtures::Bytes*>(&sample.bytes), ReadFromBuffer};
    formatprobe_result byFd, byMemory, byReader;
    allocations = 0;
    releases = 0;
    counting = true;
    formatprobe_identify_fd(fd, sample.fileName.c_str(), &byFd);
    formatprobe_identify_memory(sample.bytes.data(), sample.bytes.size(), sample.fileName.c_str(),
                                &byMemory);
    formatprobe_identify_reader(&reader, sample.fileName.c_str(), &byReader);
    counting = false;
    close(fd);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(releases, 0);
    const std::string expected = sample.format.empty() ? "(none)" : sample.format;
    for (const formatprobe_result* result : {&byFd, &byMemory, &byReader}) {
      EXPECT_EQ(result->name != nullptr ? result->name : "(none)", expected);
    }
  }

  // Refused calls and a descriptor that cannot be probed.
  formatprobe_result result;
  const int directory = open(dir_.Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  allocations = 0;
  counting = true;
  formatprobe_identify_fd(directory, nullptr, &result);
  formatprobe_identify_fd(-1, nullptr, &result);
  formatprobe_identify_memory(nullptr, 5, nullptr, &result);
  formatprobe_identify_reader(nullptr, nullptr, &result);
  counting = false;
  close(directory);
  EXPECT_EQ(allocations, 0);
}

// The formatprobe_ path probe builds its handle in the call's frame too, whatever the length
// of the path, and so does the batch probe one path after another: no heap memory for any
// file, a path longer than the system takes included.
TEST_F(Allocation, PathProbeAndSequentialBatchTakeNoHeapMemory) {
  std::vector<std::string> paths;
  for (const fixtures::Sample& sample : fixtures::Samples())
    paths.push_back(Write(sample.fileName, sample.bytes));
  fixtures::Bytes noise(3 << 20, 0x5A);
  paths.push_back(Write("large.omf", noise));
  paths.push_back(Write("empty.dat", {}));
  paths.push_back(dir_.Directory());
  paths.push_back(dir_.Path("missing.tif"));
  paths.push_back(std::string(5000, '/') + paths.front());
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  std::vector<formatprobe_result> single(paths.size());
  std::vector<formatprobe_result> batch(paths.size());
  allocations = 0;
  releases = 0;
  counting = true;
  for (std::size_t i = 0; i < paths.size(); ++i) formatprobe_identify_path(pointers[i], &single[i]);
  const formatprobe_batch_mode mode = formatprobe_identify_paths(
      pointers.data(), pointers.size(), batch.data(), FORMATPROBE_BATCH_NO_URING);
  counting = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(releases, 0);
  EXPECT_EQ(mode, FORMATPROBE_BATCH_SEQUENTIAL);
  EXPECT_STREQ(single.front().name, fixtures::Samples().front().format.c_str());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(batch[i].status, single[i].status) << paths[i];
    EXPECT_EQ(batch[i].name, single[i].name) << paths[i];
  }
}

}  // namespace
