// The batch over names relative to directory descriptors: formatprobe_identify_paths_at gives
// each name the record formatprobe_identify_path gives it with that directory as the current
// one, in every way of the batch, over samples, names that are missing, directories, links,
// FIFOs, sockets, empty or null, names with a directory part, names from several directories
// in turn, and a file below a directory deeper than a path can be long; it leaves the
// caller's descriptors open and opens none of its own for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_cases.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;
using probe_cases::Describe;

enum class Mode { kCachedFirst, kManyThreads, kSequential };

struct ModeCase {
  Mode mode;
  const char* name;
  unsigned flags;
};

const ModeCase kModes[] = {
    {Mode::kCachedFirst, "CachedFirst", 0},
    {Mode::kManyThreads, "ManyThreads", FORMATPROBE_BATCH_MANY_THREADS},
    {Mode::kSequential, "Sequential", FORMATPROBE_BATCH_NO_URING},
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }
std::string ModeName(const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; }

// One name of a batch, the directory it is looked up from, and what the test calls it.
struct Name {
  int directory;
  std::string name;
  bool null = false;
};

// The record formatprobe_identify_path gives `name` with `directory` as the current directory.
formatprobe_result SinglePathFrom(int directory, const char* name, int home) {
  if (directory != AT_FDCWD) {
    EXPECT_EQ(fchdir(directory), 0);
  }
  formatprobe_result single;
  formatprobe_identify_path(name, &single);
  EXPECT_EQ(fchdir(home), 0);
  return single;
}

class BatchAt : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    home_ = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    if (GetParam().mode == Mode::kSequential) return;
    const std::string a = dir_.Write("ring-probe-a.tif", fixtures::Tiff());
    const std::string b = dir_.Write("ring-probe-b.png", fixtures::Png());
    const char* pair[] = {a.c_str(), b.c_str()};
    formatprobe_result results[2];
    if (formatprobe_identify_paths(pair, 2, results, FORMATPROBE_BATCH_MANY_THREADS) !=
        FORMATPROBE_BATCH_URING) {
      GTEST_SKIP() << "io_uring is not available to this process (library built without "
                      "liburing, or the kernel refuses it): only the sequential batch is tested";
    }
  }
  void TearDown() override {
    if (home_ >= 0) {
      EXPECT_EQ(fchdir(home_), 0);
      close(home_);
    }
    for (int fd : opened_) close(fd);
  }

  int OpenDirectory(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) opened_.push_back(fd);
    return fd;
  }

  // The batch's records in chunks of `chunk` names (the whole batch for 0), each against the
  // single-path probe's from the name's directory.
  void ExpectSameAsSinglePath(const std::vector<Name>& batch, std::size_t chunk) {
    if (chunk == 0) chunk = batch.size();
    for (std::size_t first = 0; first < batch.size(); first += chunk) {
      const std::size_t end = std::min(batch.size(), first + chunk);
      std::vector<int> directories;
      std::vector<const char*> names;
      for (std::size_t i = first; i < end; ++i) {
        directories.push_back(batch[i].directory);
        names.push_back(batch[i].null ? nullptr : batch[i].name.c_str());
      }
      std::vector<formatprobe_result> results(names.size());
      std::memset(results.data(), 0x5A, results.size() * sizeof(formatprobe_result));
      const formatprobe_batch_mode used = formatprobe_identify_paths_at(
          directories.data(), names.data(), names.size(), results.data(), GetParam().flags);
      if (GetParam().mode == Mode::kSequential || names.size() == 1) {
        EXPECT_EQ(used, FORMATPROBE_BATCH_SEQUENTIAL);
      } else if (GetParam().mode == Mode::kManyThreads) {
        EXPECT_EQ(used, FORMATPROBE_BATCH_URING);
      } else {
        EXPECT_NE(used, FORMATPROBE_BATCH_INVALID);
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const formatprobe_result single = SinglePathFrom(directories[i], names[i], home_);
        const std::string label =
            (batch[first + i].null ? std::string("(null)") : batch[first + i].name.substr(0, 60)) +
            " from descriptor " + std::to_string(directories[i]);
        EXPECT_EQ(Describe(results[i]), Describe(single)) << label;
        EXPECT_EQ(results[i].name, single.name) << label;
        EXPECT_EQ(results[i].mime_type, single.mime_type) << label;
      }
      ExpectHeads(directories, names, results, chunk == 1 ? 512 : chunk == 7 ? 100 : 2048);
    }
  }

  // The same batch through formatprobe_identify_paths_at_heads: the same records, and each
  // file's first bytes as the file holds them (at least its first 512, or all of a shorter
  // one, up to `headSize`); none for an unreadable one or a null name, nothing for an empty
  // one.
  void ExpectHeads(const std::vector<int>& directories, const std::vector<const char*>& names,
                   const std::vector<formatprobe_result>& want, std::size_t headSize) {
    const std::size_t count = names.size();
    std::vector<formatprobe_result> results(count);
    std::vector<unsigned char> heads(count * headSize, 0xA5);
    std::vector<std::size_t> lengths(count, 12345);
    EXPECT_NE(formatprobe_identify_paths_at_heads(directories.data(), names.data(), count,
                                                  results.data(), heads.data(), headSize,
                                                  lengths.data(), GetParam().flags),
              FORMATPROBE_BATCH_INVALID);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string label =
          names[i] != nullptr ? std::string(names[i]).substr(0, 60) : "(null)";
      EXPECT_EQ(Describe(results[i]), Describe(want[i])) << label;
      if (results[i].status == FORMATPROBE_UNREADABLE ||
          results[i].status == FORMATPROBE_INVALID_ARGUMENT) {
        EXPECT_EQ(lengths[i], static_cast<std::size_t>(-1)) << label;
        continue;
      }
      if (results[i].status == FORMATPROBE_EMPTY) {
        EXPECT_EQ(lengths[i], 0u) << label;
        continue;
      }
      const std::size_t size = static_cast<std::size_t>(results[i].size);
      ASSERT_LE(lengths[i], headSize) << label;
      EXPECT_GE(lengths[i], std::min({size, headSize, std::size_t{512}})) << label;
      const int fd = openat(directories[i], names[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << label;
      std::vector<unsigned char> bytes(lengths[i]);
      EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()))
          << label;
      close(fd);
      EXPECT_EQ(0, std::memcmp(bytes.data(), heads.data() + i * headSize, bytes.size())) << label;
    }
  }

  TempDirectory dir_{"formatprobe-batch-at"};
  int home_ = -1;
  std::vector<int> opened_;
};

TEST_P(BatchAt, NamesAsTheSinglePathProbeFromTheirDirectory) {
  ASSERT_EQ(mkdir(dir_.Path("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.Path("b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.Path("a/sub").c_str(), 0755), 0);
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  for (const fixtures::Sample& sample : samples) {
    dir_.Write("a/" + sample.fileName, sample.bytes);
    // Under the other directory, the same name holds other bytes.
    dir_.Write("b/" + sample.fileName, fixtures::Png());
  }
  dir_.Write("a/sub/inner.tif", fixtures::Tiff());
  dir_.Write("a/empty.png", {});
  ASSERT_EQ(symlink("sub/inner.tif", dir_.Path("a/link.tif").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir_.Path("a/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.Path("a/quiet.png").c_str(), 0600), 0);
  const int listener = BindUnixSocket(dir_.Path("a/s"));
  ASSERT_GE(listener, 0);
  // Both kinds of descriptor a caller may hold: one that lists, and one that only looks up.
  const int a = OpenDirectory(dir_.Path("a"), O_RDONLY);
  const int b = OpenDirectory(dir_.Path("b"), O_PATH);
  ASSERT_TRUE(a >= 0 && b >= 0);

  std::vector<Name> batch;
  for (const fixtures::Sample& sample : samples) batch.push_back({a, sample.fileName});
  // From one directory and the other in turn: the same names, other files.
  for (const fixtures::Sample& sample : samples) {
    batch.push_back({b, sample.fileName});
    batch.push_back({a, sample.fileName});
  }
  const std::vector<Name> awkward = {
      {a, "missing.tif"},
      {a, "sub"},  // a directory
      {a, "sub/inner.tif"},
      {a, "sub/"},
      {a, "sub/inner.tif/x"},
      {a, "../b/" + samples[0].fileName},
      {a, "link.tif"},
      {a, "dangling"},
      {a, "quiet.png"},  // a FIFO without a writer
      {a, "s"},          // a socket
      {a, "empty.png"},
      {a, ""},
      {a, "", true},  // a null name
      {a, "."},
      {a, std::string(300, 'n') + ".tif"},  // longer than a name may be
      {b, dir_.Path("a/sub/inner.tif")},    // absolute: the directory is not asked
      {AT_FDCWD, dir_.Path("a/sub/inner.tif")},
      {AT_FDCWD, "formatprobe-no-such-file.tif"},
      {b, samples[1].fileName},
  };
  batch.insert(batch.end(), awkward.begin(), awkward.end());
  ExpectSameAsSinglePath(batch, 0);
  ExpectSameAsSinglePath(batch, 1);
  ExpectSameAsSinglePath(batch, 7);
  close(listener);
}

// Below a directory whose own path passes the longest a path can be, a file is probed by its
// name from that directory, where its whole path cannot be opened.
TEST_P(BatchAt, AFileBelowADirectoryDeeperThanThePathLimit) {
  int fd = OpenDirectory(dir_.Directory(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string path = dir_.Directory();
  const std::string level(200, 'd');
  while (path.size() < 6000) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    // Each level opened from the one above it: the whole path passes the limit soon.
    fd = openat(fd, level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    opened_.push_back(fd);
    path += "/" + level;
  }
  const int deep = opened_.back();
  const Bytes tiff = fixtures::Tiff();
  for (const char* name : {"deep.tif", "deep.png"}) {
    const int file = openat(deep, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, tiff.data(), tiff.size()), static_cast<ssize_t>(tiff.size()));
    close(file);
  }
  ASSERT_EQ(mkdirat(deep, "folder", 0755), 0);
  std::vector<Name> batch = {{deep, "deep.tif"},
                             {deep, "missing"},
                             {deep, "folder"},
                             {deep, "deep.png"},
                             {deep, "deep.tif"}};
  ExpectSameAsSinglePath(batch, 0);

  const int directories[] = {deep, deep};
  const char* names[] = {"deep.tif", "deep.png"};
  formatprobe_result results[2];
  formatprobe_identify_paths_at(directories, names, 2, results, GetParam().flags);
  EXPECT_STREQ(results[0].name, "TIFF");
  EXPECT_EQ(results[1].status, FORMATPROBE_NAMED) << Describe(results[1]);
  // The whole path cannot be opened at all.
  const std::string whole = path + "/deep.tif";
  const char* wholePath = whole.c_str();
  formatprobe_result byPath;
  formatprobe_identify_paths(&wholePath, 1, &byPath, GetParam().flags);
  EXPECT_EQ(byPath.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(byPath.error, ENAMETOOLONG);
}

// Many files of several directories, more than the files kept in flight: the caller's
// descriptors stay open and usable, and the call keeps none of its own.
TEST_P(BatchAt, ManyFilesLeaveTheCallersDescriptorsAndNoneOfTheirOwn) {
  std::vector<int> directories;
  std::vector<std::string> names;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "f" + std::to_string(d);
    ASSERT_EQ(mkdir(dir_.Path(folder).c_str(), 0755), 0);
    const int fd = OpenDirectory(dir_.Path(folder), d == 1 ? O_PATH : O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 150; ++i) {
      const std::string name = "n" + std::to_string(i) + (i % 2 ? ".tif" : ".bin");
      dir_.Write(folder + "/" + name, i % 3 == 0 ? fixtures::Png() : fixtures::Tiff());
      directories.push_back(fd);
      names.push_back(name);
      directories.push_back(fd);
      names.push_back("missing" + std::to_string(i));
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& name : names) pointers.push_back(name.c_str());
  std::vector<formatprobe_result> results(names.size());
  const int before = OpenDescriptorCount();
  ASSERT_GE(before, 0);
  formatprobe_identify_paths_at(directories.data(), pointers.data(), pointers.size(),
                                results.data(), GetParam().flags);
  EXPECT_EQ(OpenDescriptorCount(), before);
  for (std::size_t i = 0; i < names.size(); i += 2) {
    const int n = std::stoi(names[i].substr(1));
    EXPECT_STREQ(results[i].name, n % 3 == 0 ? "PNG" : "TIFF") << names[i];
    EXPECT_EQ(results[i + 1].status, FORMATPROBE_UNREADABLE) << names[i + 1];
    EXPECT_EQ(results[i + 1].error, ENOENT) << names[i + 1];
  }
  for (int fd : opened_) EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the call closed the caller's " << fd;
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchAt, ::testing::ValuesIn(kModes), ModeName);

TEST(BatchAtCall, BadArgumentsProbeNothing) {
  const int directories[] = {AT_FDCWD};
  const char* names[] = {"x"};
  formatprobe_result result;
  result.status = FORMATPROBE_NAMED;
  EXPECT_EQ(formatprobe_identify_paths_at(nullptr, names, 1, &result, 0),
            FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(formatprobe_identify_paths_at(directories, nullptr, 1, &result, 0),
            FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(formatprobe_identify_paths_at(directories, names, 1, nullptr, 0),
            FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(formatprobe_identify_paths_at(directories, names, 1, &result, 1u << 7),
            FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(result.status, FORMATPROBE_NAMED) << "a record was written";
  EXPECT_EQ(formatprobe_identify_paths_at(nullptr, nullptr, 0, nullptr, 0),
            FORMATPROBE_BATCH_SEQUENTIAL);
  // A descriptor that is no open directory gives each name the single-path probe's error.
  const int closed[] = {-5};
  formatprobe_identify_paths_at(closed, names, 1, &result, 0);
  EXPECT_EQ(result.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(result.error, EBADF);
}

}  // namespace
