// The batch probe: formatprobe_identify_paths gives every path the record
// formatprobe_identify_path gives it, through io_uring and one path after another, over the
// samples, the edge cases, files that are no regular files or cannot be opened, and a
// generated tree; it holds no descriptor afterwards, and says which way it went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_cases.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;
using probe_cases::Describe;
using probe_cases::Noise;
using probe_cases::NoiseWith;

// The ways a batch can go: by default (cached files at once, the others through the ring), with
// many threads (every file through the ring), and one path after another. With many threads the
// call must say it used the ring, unless the kernel refuses io_uring to this process: then the
// test says so and the two ring modes are skipped.
enum class Mode { kCachedFirst, kManyThreads, kSequential };

const char* NameOf(Mode mode) {
  switch (mode) {
    case Mode::kCachedFirst:
      return "CachedFirst";
    case Mode::kManyThreads:
      return "ManyThreads";
    case Mode::kSequential:
      return "Sequential";
  }
  return "?";
}

unsigned FlagsOf(Mode mode) {
  switch (mode) {
    case Mode::kCachedFirst:
      return 0;
    case Mode::kManyThreads:
      return FORMATPROBE_BATCH_MANY_THREADS;
    case Mode::kSequential:
      return FORMATPROBE_BATCH_NO_URING;
  }
  return 0;
}
void PrintTo(Mode mode, std::ostream* out) { *out << NameOf(mode); }
std::string ModeName(const ::testing::TestParamInfo<Mode>& info) { return NameOf(info.param); }

// Probes `paths` in one call, in `mode`; the mode the call answered goes to `used`.
std::vector<formatprobe_result> Batch(const std::vector<std::string>& paths, Mode mode,
                                      formatprobe_batch_mode* used) {
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  std::vector<formatprobe_result> results(paths.size());
  // Fill the records with rubbish, so that a field the batch leaves unwritten shows.
  std::memset(results.data(), 0x5A, results.size() * sizeof(formatprobe_result));
  *used =
      formatprobe_identify_paths(pointers.data(), pointers.size(), results.data(), FlagsOf(mode));
  return results;
}

// Every path's batch record against the single-path record, in chunks of `chunk` paths (the
// whole list for 0), so that batches smaller and larger than the files in flight are met.
void ExpectSameAsSinglePath(const std::vector<std::string>& paths, Mode mode, std::size_t chunk) {
  if (chunk == 0) chunk = paths.size();
  for (std::size_t first = 0; first < paths.size(); first += chunk) {
    const std::vector<std::string> part(
        paths.begin() + static_cast<std::ptrdiff_t>(first),
        paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), first + chunk)));
    formatprobe_batch_mode used;
    const std::vector<formatprobe_result> batch = Batch(part, mode, &used);
    // By default, a batch whose files are all cached never needs the ring.
    if (mode == Mode::kSequential || part.size() == 1) {
      EXPECT_EQ(used, FORMATPROBE_BATCH_SEQUENTIAL);
    } else if (mode == Mode::kManyThreads) {
      EXPECT_EQ(used, FORMATPROBE_BATCH_URING);
    } else {
      EXPECT_NE(used, FORMATPROBE_BATCH_INVALID);
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      formatprobe_result single;
      formatprobe_identify_path(part[i].c_str(), &single);
      EXPECT_EQ(Describe(batch[i]), Describe(single)) << part[i];
      EXPECT_EQ(batch[i].name, single.name) << part[i];
      EXPECT_EQ(batch[i].mime_type, single.mime_type) << part[i];
    }
  }
}

// Whether a batch may go through the ring here: two files written into `dir`, asked with many
// threads, go through it unless the library was built without liburing or the kernel refuses
// io_uring to this process.
bool RingAvailable(TempDirectory& dir) {
  const std::string a = dir.Write("ring-probe-a.tif", fixtures::Tiff());
  const std::string b = dir.Write("ring-probe-b.png", fixtures::Png());
  const char* pair[] = {a.c_str(), b.c_str()};
  formatprobe_result results[2];
  return formatprobe_identify_paths(pair, 2, results, FORMATPROBE_BATCH_MANY_THREADS) ==
         FORMATPROBE_BATCH_URING;
}

// The whole of a file written by a test.
std::string TextOf(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BatchProbe : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    if (GetParam() == Mode::kSequential) return;
    if (!RingAvailable(dir_)) {
      GTEST_SKIP() << "io_uring is not available to this process (library built without "
                      "liburing, or the kernel refuses it): only the sequential batch is tested";
    }
  }

  // Writes the cases into the scratch directory, answering their paths.
  std::vector<std::string> WriteCases(const std::vector<probe_cases::Case>& cases) {
    std::vector<std::string> paths;
    for (const probe_cases::Case& c : cases) {
      const std::size_t slash = c.fileName.rfind('/');
      if (slash != std::string::npos) mkdir(dir_.Path(c.fileName.substr(0, slash)).c_str(), 0755);
      paths.push_back(dir_.Write(c.fileName, c.bytes));
    }
    return paths;
  }

  TempDirectory dir_{"formatprobe-batch"};
};

TEST_P(BatchProbe, SamplesAndEdgeCasesAsTheSinglePathProbe) {
  const std::vector<std::string> paths = WriteCases(probe_cases::Cases());
  ExpectSameAsSinglePath(paths, GetParam(), 0);
  // One at a time, in pairs, and in chunks that are not a multiple of the files in flight.
  ExpectSameAsSinglePath(paths, GetParam(), 1);
  ExpectSameAsSinglePath(paths, GetParam(), 2);
  ExpectSameAsSinglePath(paths, GetParam(), 7);
}

TEST_P(BatchProbe, PathsThatAreNoRegularFileOrCannotBeOpened) {
  const std::string tiff = dir_.Write("scan.tif", fixtures::Tiff());
  ASSERT_EQ(symlink(tiff.c_str(), dir_.Path("link.tif").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("nowhere").c_str(), dir_.Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir_.Path("loop").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.Path("folder.tif").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir_.Path("quiet.png").c_str(), 0600), 0);
  // A socket cannot be opened as a file.
  const std::string socketPath = dir_.Path("s");
  const int listener = BindUnixSocket(socketPath);
  ASSERT_GE(listener, 0);

  const std::vector<std::string> paths = {
      tiff,
      dir_.Path("link.tif"),
      dir_.Path("missing.tif"),
      dir_.Path("dangling"),
      dir_.Path("loop"),
      dir_.Path("folder.tif"),
      dir_.Directory(),
      tiff + "/inside",
      "",
      dir_.Path(std::string(5000, 'a')),
      dir_.Path("quiet.png"),  // a FIFO without a writer: read at once, empty
      socketPath,
      "/dev/null",
      dir_.Write("empty.png", {}),
      tiff,  // the same file twice
  };
  ExpectSameAsSinglePath(paths, GetParam(), 0);
  close(listener);
}

TEST_P(BatchProbe, FifosAreReadAsThePathProbeReadsThem) {
  // A FIFO whose writer has sent nothing: the path probe cannot read it without waiting.
  const std::string fifo = dir_.Path("pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string tiff = dir_.Write("scan.tif", fixtures::Tiff());
  ExpectSameAsSinglePath({fifo, tiff, fifo}, GetParam(), 0);

  // Once the writer has sent a PNG signature, the batch names it as the path probe does, and
  // consumes what it read as the path probe does.
  const Bytes png = fixtures::Png();
  ASSERT_EQ(write(writer, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  formatprobe_batch_mode used;
  const std::vector<formatprobe_result> batch = Batch({tiff, fifo}, GetParam(), &used);
  ASSERT_EQ(write(writer, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  formatprobe_result single;
  formatprobe_identify_path(fifo.c_str(), &single);
  EXPECT_STREQ(single.name, "PNG");
  EXPECT_EQ(Describe(batch[1]), Describe(single));
  formatprobe_identify_path(fifo.c_str(), &single);
  EXPECT_EQ(single.error, EAGAIN) << "both probes read what the writer sent: " << Describe(single);
  close(writer);
}

// Both ways look files up from their directory when several paths in a row share it: paths that
// share one, hop between several, come back, pass through a link or "..", lie in a directory
// that cannot be opened, or are too long to open though their directory is not, each as the
// single-path probe has it.
TEST_P(BatchProbe, PathsThatShareOrHopBetweenDirectories) {
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  ASSERT_GE(samples.size(), 15u);
  std::vector<std::string> grouped;
  std::vector<std::string> hopping;
  for (int d = 0; d < 3; ++d) {
    const std::string folder = "d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir_.Path(folder).c_str(), 0755), 0);
    for (int f = 0; f < 5; ++f) {
      const fixtures::Sample& sample = samples[static_cast<std::size_t>(d * 5 + f)];
      grouped.push_back(dir_.Write(folder + "/" + sample.fileName, sample.bytes));
    }
  }
  for (int f = 0; f < 5; ++f) {
    for (int d = 0; d < 3; ++d) hopping.push_back(grouped[static_cast<std::size_t>(d * 5 + f)]);
  }
  ASSERT_EQ(symlink("d1", dir_.Path("link").c_str()), 0);
  const std::string tiff = dir_.Write("scan.tif", fixtures::Tiff());
  const std::string inLink = dir_.Path("link/") + grouped[5].substr(grouped[5].rfind('/') + 1);
  std::vector<std::string> paths = grouped;
  paths.insert(paths.end(), hopping.begin(), hopping.end());
  for (int i = 0; i < 3; ++i) {
    paths.push_back(inLink);
    paths.push_back(dir_.Path("d0/../d2//") + "x.tif");
    paths.push_back(dir_.Path("missing/a.tif"));
    paths.push_back(tiff + "/below.tif");
    paths.push_back(dir_.Path("d0/"));
    paths.push_back(dir_.Path("d0/."));
    paths.push_back(dir_.Path("d0/.."));
  }
  paths.push_back("/");
  paths.push_back("/formatprobe-no-such-file.tif");
  paths.push_back(grouped[0]);
  // A directory whose path is a little shorter than the longest a path can be, holding files
  // whose paths are longer: the single-path probe cannot open them.
  std::string deep = dir_.Directory();
  while (deep.size() < 3900) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  const int deepDirectory = open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(deepDirectory, 0);
  const Bytes tiffBytes = fixtures::Tiff();
  for (const std::string& name : {std::string("short.tif"), std::string(240, 't') + ".tif"}) {
    const int fd = openat(deepDirectory, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, tiffBytes.data(), tiffBytes.size()),
              static_cast<ssize_t>(tiffBytes.size()));
    close(fd);
    paths.push_back(deep + "/" + name);
  }
  paths.push_back(paths.back());
  close(deepDirectory);
  ExpectSameAsSinglePath(paths, GetParam(), 0);
  ExpectSameAsSinglePath(paths, GetParam(), 4);

  // Paths relative to the current directory, with and without a directory of their own.
  char* previous = getcwd(nullptr, 0);
  ASSERT_NE(previous, nullptr);
  ASSERT_EQ(chdir(dir_.Directory().c_str()), 0);
  ExpectSameAsSinglePath(
      {"scan.tif", "scan.tif", "d0/" + grouped[0].substr(grouped[0].rfind('/') + 1),
       "d0/" + grouped[1].substr(grouped[1].rfind('/') + 1), "nothing", "d0"},
      GetParam(), 0);
  EXPECT_EQ(chdir(previous), 0);
  std::free(previous);
}

// A generated tree: every sample at many sizes, padded with noise, under its own name and a
// neutral one, files whose last 24 bytes decide, noise around the probe's reads, empty files.
TEST_P(BatchProbe, GeneratedTreeAsTheSinglePathProbe) {
  std::vector<probe_cases::Case> cases;
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  const std::size_t sizes[] = {0, 1, 100, 511, 512, 513, 900, 1000, 2047, 2048, 2049, 4096, 70000};
  const Bytes omf = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
  int n = 0;
  for (const std::size_t size : sizes) {
    for (const fixtures::Sample& sample : samples) {
      Bytes bytes = Noise(std::max(size, sample.bytes.size()));
      std::copy(sample.bytes.begin(), sample.bytes.end(), bytes.begin());
      if (size < sample.bytes.size()) bytes.resize(size);
      const std::string id = std::to_string(n++);
      cases.push_back({id, "t" + id + "-" + sample.fileName, bytes});
      cases.push_back({id + "n", "t" + id + ".bin", std::move(bytes)});
    }
    if (size >= omf.size()) {
      const std::string id = std::to_string(n++);
      cases.push_back({id, "t" + id + ".omf", NoiseWith(size, size - 24, omf)});
      cases.push_back({id + "n", "t" + id, NoiseWith(size, size - 24, omf)});
    }
  }
  const std::vector<std::string> paths = WriteCases(cases);
  ASSERT_GT(paths.size(), 500u);
  ExpectSameAsSinglePath(paths, GetParam(), 0);
  ExpectSameAsSinglePath(paths, GetParam(), 100);
}

TEST_P(BatchProbe, LeavesNoDescriptorOpen) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back(dir_.Write("f" + std::to_string(i) + ".tif", fixtures::Tiff()));
    paths.push_back(dir_.Path("missing" + std::to_string(i)));
  }
  const int before = OpenDescriptorCount();
  ASSERT_GE(before, 0);
  formatprobe_batch_mode used;
  const std::vector<formatprobe_result> results = Batch(paths, GetParam(), &used);
  EXPECT_EQ(OpenDescriptorCount(), before);
  for (std::size_t i = 0; i < paths.size(); i += 2) {
    EXPECT_STREQ(results[i].name, "TIFF") << paths[i];
    EXPECT_EQ(results[i + 1].error, ENOENT) << paths[i + 1];
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchProbe,
                         ::testing::Values(Mode::kCachedFirst, Mode::kManyThreads,
                                           Mode::kSequential),
                         ModeName);

// --- What the ring does -----------------------------------------------------------------------

bool StraceAvailable() { return std::system("strace -V >/dev/null 2>&1") == 0; }

// The system calls made inside the batch call, by name, as strace -f logged them; an openat
// that looks its path up from the current directory counts under "openat" and also under
// "openat AT_FDCWD", one that opens a directory to look names up in under "openat O_PATH",
// and a call that failed with EAGAIN also under "NAME EAGAIN".
std::map<std::string, int> CallsInBatch(const std::string& log) {
  std::map<std::string, int> calls;
  std::ifstream in(log);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("write(-1, \"formatprobe-begin\"") != std::string::npos) {
      inside = true;
    } else if (line.find("write(-1, \"formatprobe-end\"") != std::string::npos) {
      inside = false;
    } else if (inside) {
      line.erase(0, line.find_first_not_of("0123456789 "));
      ++calls[line.substr(0, line.find('('))];
      if (line.compare(0, 16, "openat(AT_FDCWD,") == 0) ++calls["openat AT_FDCWD"];
      if (line.compare(0, 7, "openat(") == 0 && line.find("O_PATH") != std::string::npos)
        ++calls["openat O_PATH"];
      if (line.find(" = -1 EAGAIN") != std::string::npos)
        ++calls[line.substr(0, line.find('(')) + " EAGAIN"];
    }
  }
  return calls;
}

// With many threads, the files are opened, read and closed by the ring: the process opens only
// the directories, makes one statx per file and no read, and waits on the ring far less often
// than once per file; the last 24 bytes of a large file are read only where the probe asks.
TEST(BatchRing, OpensAndReadsTheFilesAndEntersTheRingOncePerManyFiles) {
  if (kUnderSanitizer) GTEST_SKIP() << "built with a sanitizer";
  if (!StraceAvailable()) GTEST_SKIP() << "strace is not installed";
  TempDirectory dir("formatprobe-batch-ring");
  ASSERT_TRUE(dir.Made());
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  std::string command = "strace -f -qq -o " + dir.Path("log") +
                        " " FORMATPROBE_SYSCALL_PROBE_FILE " --way=batch-threads";
  const int folders = 4;
  const int files = 400;
  for (int d = 0; d < folders; ++d) {
    ASSERT_EQ(mkdir(dir.Path("d" + std::to_string(d)).c_str(), 0755), 0);
    for (int f = 0; f < files / folders; ++f) {
      const fixtures::Sample& sample = samples[static_cast<std::size_t>(f) % samples.size()];
      // Every tenth file is large and unknown: the probe asks for its last bytes.
      const Bytes bytes = f % 10 == 9 ? Noise(10000) : sample.bytes;
      command +=
          " " + dir.Write("d" + std::to_string(d) + "/" + std::to_string(f) + "-" + sample.fileName,
                          bytes);
    }
  }
  if (!RingAvailable(dir)) GTEST_SKIP() << "io_uring is not available to this process";
  ASSERT_EQ(std::system((command + " >" + dir.Path("answers")).c_str()), 0) << command;
  std::map<std::string, int> calls = CallsInBatch(dir.Path("log"));
  EXPECT_EQ(calls["openat"], folders) << "only the directories are opened by the process";
  EXPECT_EQ(calls["statx"], files);
  EXPECT_EQ(calls["read"] + calls["pread64"], 0) << "the ring reads the files";
  EXPECT_EQ(calls["close"], folders + 1) << "the directories and the ring";
  EXPECT_GE(calls["io_uring_enter"], 1);
  EXPECT_LT(calls["io_uring_enter"] * 8, files) << "fewer than one wait on the ring per 8 files";

  // The same files, forced the sequential way: each opened and read by the process, looked up
  // from its directory, which is opened once.
  ASSERT_EQ(
      std::system(("FORMATPROBE_NO_URING=1 " + command + " >" + dir.Path("answers-seq")).c_str()),
      0);
  calls = CallsInBatch(dir.Path("log"));
  EXPECT_EQ(calls["openat"], files + folders);
  EXPECT_EQ(calls["openat AT_FDCWD"], folders) << "only the directories are opened by path";
  EXPECT_EQ(calls["io_uring_enter"] + calls["io_uring_setup"], 0);
  const std::string ringAnswers = TextOf(dir.Path("answers"));
  EXPECT_EQ(ringAnswers, TextOf(dir.Path("answers-seq")));
  EXPECT_NE(ringAnswers.find("TIFF"), std::string::npos);
}

// Drops the file's pages from the page cache (they are written back first); false when some
// page stays, as on a file system kept in memory.
bool DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  bool dropped = fstat(fd, &status) == 0 && status.st_size > 0 && fdatasync(fd) == 0 &&
                 posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  if (dropped) {
    const std::size_t length = static_cast<std::size_t>(status.st_size);
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      dropped = false;
    } else {
      const long page = sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> resident((length + static_cast<std::size_t>(page) - 1) /
                                          static_cast<std::size_t>(page));
      dropped = mincore(mapped, length, resident.data()) == 0;
      for (const unsigned char pageState : resident) dropped = dropped && (pageState & 1) == 0;
      munmap(mapped, length);
    }
  }
  close(fd);
  return dropped;
}

// By default, files go one after another, as the sequential way probes them, while each takes
// no longer than a cached file does. After the first that took longer, the rest are kept in
// flight: each cached one still probed at once, by calls that refuse to wait, and one whose
// bytes are not in the page cache (its read without waiting fails with EAGAIN) left to the
// ring, which reads it; no ring is set up unless some file needs it. Under the tracer every
// file takes longer than a cached one would, so the batch goes in flight after its first file,
// and the counts below are those of the in-flight way; either way the answers are those of the
// sequential way.
TEST(BatchRing, CachedFilesOneAfterAnotherTheRestInFlightOnceOneWaits) {
  if (kUnderSanitizer) GTEST_SKIP() << "built with a sanitizer";
  if (!StraceAvailable()) GTEST_SKIP() << "strace is not installed";
  TempDirectory dir("formatprobe-batch-cached");
  ASSERT_TRUE(dir.Made());
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  const std::string prefix =
      "strace -f -qq -o " + dir.Path("log") + " " FORMATPROBE_SYSCALL_PROBE_FILE " --way=batch";
  const int files = 200;
  std::string paths;
  std::vector<std::string> written;
  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0755), 0);
  for (int f = 0; f < files; ++f) {
    const fixtures::Sample& sample = samples[static_cast<std::size_t>(f) % samples.size()];
    const Bytes bytes = f % 10 == 9 || sample.bytes.empty() ? Noise(10000) : sample.bytes;
    written.push_back(dir.Write("d/" + std::to_string(f) + "-" + sample.fileName, bytes));
    paths += " " + written.back();
  }
  if (!RingAvailable(dir)) GTEST_SKIP() << "io_uring is not available to this process";
  // The files the process itself opened (not the directory), and those that met the ring.
  const auto opened = [](std::map<std::string, int>& calls) {
    return calls["openat"] - calls["openat O_PATH"] + calls["openat2"];
  };
  const auto waited = [](std::map<std::string, int>& calls) {
    return calls["openat2 EAGAIN"] + calls["preadv2 EAGAIN"];
  };

  // Written back, the pages are neither dirty nor locked: every file is found cached.
  sync();
  ASSERT_EQ(std::system((prefix + paths + " >" + dir.Path("warm")).c_str()), 0);
  std::map<std::string, int> calls = CallsInBatch(dir.Path("log"));
  EXPECT_EQ(opened(calls), files) << "each file opened once by the process";
  EXPECT_EQ(calls["openat O_PATH"] >= 1, true) << "the directory, opened once for its files";
  EXPECT_EQ(calls["statx"], waited(calls)) << "only a file that would have waited meets the ring";
  EXPECT_EQ(calls["io_uring_setup"], waited(calls) > 0 ? 1 : 0) << "no ring unless one did";
  std::cout << calls["openat"] - calls["openat O_PATH"] << " of " << files
            << " cached files went one after another\n";

  // The first file and every fourth dropped from the page cache: the first one's probe waits
  // for the disk even without the tracer, and the rest of the batch is kept in flight.
  std::vector<std::size_t> dropped;
  for (std::size_t f = 0; f < written.size(); f += 4) {
    if (!DropFromPageCache(written[f]))
      GTEST_SKIP() << "the page cache keeps " << written[f] << " (a file system kept in memory?)";
    dropped.push_back(f);
  }
  ASSERT_EQ(std::system((prefix + paths + " >" + dir.Path("cold")).c_str()), 0);
  calls = CallsInBatch(dir.Path("log"));
  EXPECT_EQ(opened(calls), files);
  const int inTurn = calls["openat"] - calls["openat O_PATH"];
  if (calls["openat2"] == 0) {
    GTEST_SKIP() << "the disk gave the first file's bytes as fast as the page cache would have: "
                    "the whole batch went one after another";
  }
  std::size_t droppedInFlight = 0;
  for (const std::size_t f : dropped) droppedInFlight += f >= static_cast<std::size_t>(inTurn);
  EXPECT_GE(waited(calls) * 10, static_cast<int>(droppedInFlight) * 9)
      << "the dropped files kept in flight would have waited";
  EXPECT_LE(waited(calls) - static_cast<int>(droppedInFlight), files / 10);
  EXPECT_EQ(calls["statx"], waited(calls)) << "only the files that would have waited meet the ring";
  EXPECT_EQ(calls["io_uring_setup"], waited(calls) > 0 ? 1 : 0);

  ASSERT_EQ(
      std::system(("FORMATPROBE_NO_URING=1 " + prefix + paths + " >" + dir.Path("seq")).c_str()),
      0);
  const std::string sequentialAnswers = TextOf(dir.Path("seq"));
  EXPECT_EQ(TextOf(dir.Path("warm")), sequentialAnswers);
  EXPECT_EQ(TextOf(dir.Path("cold")), sequentialAnswers);
  EXPECT_NE(sequentialAnswers.find("TIFF"), std::string::npos);
}

// Calls on many threads at once, each with its own ring, agree with the single-path probe.
TEST(BatchThreads, ConcurrentBatchesGiveTheSinglePathRecords) {
  TempDirectory dir("formatprobe-batch-threads");
  ASSERT_TRUE(dir.Made());
  std::vector<std::string> paths;
  for (const probe_cases::Case& c : probe_cases::Cases()) {
    if (c.fileName.find('/') != std::string::npos) continue;
    paths.push_back(dir.Write(c.fileName, c.bytes));
  }
  paths.push_back(dir.Path("missing.tif"));
  std::vector<std::string> expected;
  for (const std::string& path : paths) {
    formatprobe_result single;
    formatprobe_identify_path(path.c_str(), &single);
    expected.push_back(Describe(single));
  }
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<formatprobe_result> results(pointers.size());
      for (int round = 0; round < 20; ++round) {
        const unsigned flags = (t + static_cast<std::size_t>(round)) % 2 == 0
                                   ? 0u
                                   : static_cast<unsigned>(FORMATPROBE_BATCH_NO_URING);
        formatprobe_identify_paths(pointers.data(), pointers.size(), results.data(), flags);
        for (std::size_t i = 0; i < results.size(); ++i)
          wrong[t] += Describe(results[i]) == expected[i] ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// --- The call itself ------------------------------------------------------------------------

TEST(BatchCall, BadArgumentsProbeNothing) {
  const char* paths[] = {"a.tif", nullptr};
  formatprobe_result results[2];
  EXPECT_EQ(formatprobe_identify_paths(nullptr, 2, results, 0), FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(formatprobe_identify_paths(paths, 2, nullptr, 0), FORMATPROBE_BATCH_INVALID);
  EXPECT_EQ(formatprobe_identify_paths(paths, 2, results, 0x80u), FORMATPROBE_BATCH_INVALID);
  // Nothing to do needs no pointers.
  EXPECT_EQ(formatprobe_identify_paths(nullptr, 0, nullptr, 0), FORMATPROBE_BATCH_SEQUENTIAL);
  // A null path among others gets its own status, as formatprobe_identify_path gives it.
  formatprobe_identify_paths(paths, 2, results, 0);
  EXPECT_EQ(results[1].status, FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(results[0].status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(results[0].error, ENOENT);
}

TEST(BatchCall, TheEnvironmentForcesTheSequentialWay) {
  TempDirectory dir("formatprobe-batch-env");
  ASSERT_TRUE(dir.Made());
  const std::string a = dir.Write("a.tif", fixtures::Tiff());
  const std::string b = dir.Write("b.png", fixtures::Png());
  const char* paths[] = {a.c_str(), b.c_str()};
  formatprobe_result results[2];
  // With many threads every file goes through the ring where there is one, cached or not.
  const unsigned flags = FORMATPROBE_BATCH_MANY_THREADS;
  const formatprobe_batch_mode free = formatprobe_identify_paths(paths, 2, results, flags);
  ASSERT_EQ(setenv("FORMATPROBE_NO_URING", "1", 1), 0);
  const formatprobe_batch_mode forced = formatprobe_identify_paths(paths, 2, results, flags);
  ASSERT_EQ(setenv("FORMATPROBE_NO_URING", "0", 1), 0);
  const formatprobe_batch_mode zero = formatprobe_identify_paths(paths, 2, results, flags);
  ASSERT_EQ(unsetenv("FORMATPROBE_NO_URING"), 0);
  EXPECT_EQ(forced, FORMATPROBE_BATCH_SEQUENTIAL);
  EXPECT_EQ(zero, free) << "\"0\" does not force the sequential way";
  EXPECT_STREQ(results[0].name, "TIFF");
  EXPECT_STREQ(results[1].name, "PNG");
  if (free != FORMATPROBE_BATCH_URING)
    GTEST_SKIP() << "io_uring is not available to this process: the ring way was not compared";
}

}  // namespace
