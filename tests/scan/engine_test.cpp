// The scan library's engine of loose files as a host sees it: the order and answers of walks
// and lists over many directories whatever the jobs, the descriptors it holds under a low
// limit, a scan closed or cancelled part way, and a scan whose threads the system refuses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe_scan.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

// One record as a line: path, status, format, error.
std::string Line(const formatprobe_scan_record& record) {
  std::string line = record.path != nullptr ? record.path : "(null)";
  line += std::string(" ") + formatprobe_status_name(record.status);
  if (record.format != nullptr) line += std::string(" ") + record.format;
  if (record.error != nullptr) line += std::string(" (") + record.error + ")";
  return line;
}

// The same with every field of the answer: row, size, pass, extension and whether it is
// another format's, the system's error number.
std::string DetailedLine(const formatprobe_scan_record& record) {
  return Line(record) + " row " + std::to_string(record.row) + " size " +
         std::to_string(record.size) + " pass " + (record.pass != nullptr ? record.pass : "-") +
         " extension " + (record.extension != nullptr ? record.extension : "-") +
         (record.extension_mismatch ? " mismatch" : "") + " errno " +
         std::to_string(record.error_number);
}

std::vector<std::string> Lines(const std::vector<std::string>& paths, unsigned jobs,
                               std::size_t capacity, unsigned flags = 0, bool detailed = false) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.jobs = jobs;
  options.flags = flags;
  std::vector<const char*> names;
  for (const std::string& path : paths) names.push_back(path.c_str());
  formatprobe_scan* scan = formatprobe_scan_open_paths(names.data(), names.size(), &options);
  std::vector<std::string> lines;
  std::vector<formatprobe_scan_record> records(capacity);
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records.data(), capacity)) > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      lines.push_back(detailed ? DetailedLine(records[i]) : Line(records[i]));
    }
  }
  formatprobe_scan_close(scan);
  return lines;
}

// `directories` directories of `files` files each, TIFF and PNG in turn, under `root`.
void MakeWide(const TempDirectory& scratch, const std::string& root, int directories, int files) {
  mkdir(scratch.Path(root).c_str(), 0700);
  for (int d = 0; d < directories; ++d) {
    const std::string directory = root + "/d" + std::to_string(10000 + d);
    mkdir(scratch.Path(directory).c_str(), 0700);
    for (int f = 0; f < files; ++f) {
      scratch.Write(directory + "/f" + std::to_string(100 + f) + (f % 2 ? ".png" : ".tif"),
                    f % 2 ? fixtures::Png() : fixtures::Tiff());
    }
  }
}

// The lines a scan must give: each path's record as the probe of that path alone gives it.
std::vector<std::string> Expected(const TempDirectory& scratch, const std::string& root,
                                  int directories, int files) {
  std::vector<std::string> lines;
  for (int d = 0; d < directories; ++d) {
    for (int f = 0; f < files; ++f) {
      const std::string path = scratch.Path(root + "/d" + std::to_string(10000 + d) + "/f" +
                                            std::to_string(100 + f) + (f % 2 ? ".png" : ".tif"));
      formatprobe_result alone;
      formatprobe_identify_path(path.c_str(), &alone);
      lines.push_back(path + " " + formatprobe_status_name(alone.status) +
                      (alone.name != nullptr ? std::string(" ") + alone.name : ""));
    }
  }
  return lines;
}

int Threads() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST(ScanEngine, ManyOperandsAndDirectoriesKeepTheirOrderUnderALowDescriptorLimit) {
  TempDirectory scratch("formatprobe-engine-wide");
  ASSERT_TRUE(scratch.Made());
  // More directories than the limit leaves descriptors for, each with a few files: batches are
  // cut by the directories they hold, and the walk waits for them to be let go.
  MakeWide(scratch, "wide", 700, 3);
  MakeWide(scratch, "small", 3, 400);
  const std::string tif = scratch.Write("alone.tif", fixtures::Tiff());
  std::vector<std::string> want = Expected(scratch, "wide", 700, 3);
  want.push_back(tif + " named TIFF");
  want.push_back(scratch.Path("missing") + " unreadable (No such file or directory)");
  for (const std::string& line : Expected(scratch, "small", 3, 400)) want.push_back(line);
  want.push_back(tif + " named TIFF");
  const std::vector<std::string> operands = {scratch.Path("wide"),
                                             tif,
                                             scratch.Path("missing"),
                                             scratch.Path("small/d10000"),
                                             scratch.Path("small/d10001"),
                                             scratch.Path("small/d10002"),
                                             tif};
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int before = OpenDescriptorCount();
  for (const unsigned jobs : {1u, 3u, 8u}) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{300}, std::size_t{5000}}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, " + std::to_string(capacity) + " a call");
      const std::vector<std::string> got = Lines(operands, jobs, capacity);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
      EXPECT_EQ(OpenDescriptorCount(), before);
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(ScanEngine, CloseOrCancelPartWayJoinsItsThreadsAndLetsGoOfItsDescriptors) {
  TempDirectory scratch("formatprobe-engine-stop");
  ASSERT_TRUE(scratch.Made());
  MakeWide(scratch, "t", 40, 200);
  const std::string root = scratch.Path("t");
  const int descriptors = OpenDescriptorCount();
  const int threads = Threads();
  Watchdog watchdog(60, "a scan closed or cancelled part way did not stop");
  for (const unsigned jobs : {1u, 2u, 8u}) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs" + (cancel ? ", cancelled" : ", closed"));
      formatprobe_scan_options options;
      formatprobe_scan_options_init(&options);
      options.jobs = jobs;
      formatprobe_scan* scan = formatprobe_scan_open_path(root.c_str(), &options);
      ASSERT_NE(scan, nullptr);
      formatprobe_scan_record records[10];
      ASSERT_EQ(formatprobe_scan_next(scan, records, 10), 10u);
      std::size_t after = 0;
      if (cancel) {
        std::thread other([scan] { formatprobe_scan_cancel(scan); });
        other.join();
        // Nothing more once cancelled, however much the workers had probed ahead.
        after = formatprobe_scan_next(scan, records, 10);
        EXPECT_EQ(formatprobe_scan_next(scan, records, 10), 0u);
      }
      EXPECT_EQ(after, 0u);
      formatprobe_scan_close(scan);
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      EXPECT_EQ(Threads(), threads);
    }
  }
}

TEST(ScanEngine, AScanWhoseThreadsTheSystemRefusesRunsOnTheCallersThread) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer's own memory needs more address space";
  TempDirectory scratch("formatprobe-engine-nothreads");
  ASSERT_TRUE(scratch.Made());
  MakeWide(scratch, "t", 5, 300);
  // Found without a scan: a scan's threads would leave their stacks cached for the child.
  std::vector<std::string> want = Expected(scratch, "t", 5, 300);
  ASSERT_EQ(want.size(), 1500u);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the scan's memory, none for a thread's stack.
    std::size_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = pages * sysconf(_SC_PAGESIZE) + (std::size_t{3} << 19);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    std::thread* probe = nullptr;
    try {
      probe = new std::thread([] {});
    } catch (...) {
    }
    if (probe != nullptr) {
      probe->join();
      _exit(4);  // a thread still starts: the limit does not hold threads back here
    }
    for (const unsigned jobs : {1u, 8u}) {
      if (Lines({scratch.Path("t")}, jobs, 64) != want) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4)
    GTEST_SKIP() << "threads start under the limit (stacks left cached by earlier tests)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set; 1: records differ";
}

// With archives opened, the loose files that are not archives get the records they get without:
// the samples of every format (and a few large files, past the bytes the probe reads first and
// past the mark of an ISO 9660 image), at one job and at several.
TEST(ScanEngine, WithArchivesALooseFileThatIsNoneGetsTheRecordItGetsWithout) {
  TempDirectory scratch("formatprobe-engine-same");
  ASSERT_TRUE(scratch.Made());
  const std::string samples = FORMATPROBE_SAMPLES_DIR;
  const std::string omf = scratch.Path("omf");
  mkdir(omf.c_str(), 0700);
  fixtures::Bytes large = fixtures::Omf();
  for (const std::size_t size : {std::size_t{5000}, std::size_t{40000}}) {
    fixtures::Bytes padded = fixtures::Tiff();
    padded.resize(size, 7);
    scratch.Write("omf/padded" + std::to_string(size) + ".tif", padded);
  }
  scratch.Write("omf/composition.omf", large);
  scratch.Write("omf/empty", fixtures::Bytes());
  for (const unsigned jobs : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    const std::vector<std::string> without = Lines({samples, omf}, jobs, 64);
    const std::vector<std::string> with =
        Lines({samples, omf}, jobs, 64, FORMATPROBE_SCAN_ARCHIVES);
    ASSERT_GT(without.size(), 30u);
    EXPECT_EQ(with, without);
  }
}

#ifdef FORMATPROBE_SCAN_WALK_FILE
// With archives opened, a loose file that is not an archive is opened once: the bytes that
// decide the archive table's kinds are read from the descriptor it was probed from, or (from 8
// jobs) handed back by the batch probe. The opens
// are counted with strace, the batch probe made to open files by system calls
// (FORMATPROBE_NO_URING) so that each open shows.
TEST(ScanEngine, WithArchivesALooseFileIsOpenedOnce) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer refuses a tracer";
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  }
  TempDirectory scratch("formatprobe-engine-once");
  ASSERT_TRUE(scratch.Made());
  MakeWide(scratch, "t", 1, 200);
  // A large file, past the bytes where an ISO 9660 image keeps its mark, and one that is.
  fixtures::Bytes large = fixtures::Png();
  large.resize(40000, 0);
  scratch.Write("t/large.png", large);
  fixtures::Bytes iso(40000, 0);
  std::memcpy(iso.data() + 32769, "CD001", 5);
  scratch.Write("t/image.bin", iso);
  const std::string log = scratch.Path("strace.log");
  const std::string out = scratch.Path("out.txt");
  for (const char* jobs : {"1", "4", "8"}) {
    SCOPED_TRACE(std::string(jobs) + " jobs");
    const std::string command = "FORMATPROBE_NO_URING=1 strace -f -qq -e trace=open,openat -o '" +
                                log + "' " FORMATPROBE_SCAN_WALK_FILE " -z -j " + jobs + " '" +
                                scratch.Path("t") + "' >'" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream traced(log);
    std::map<std::string, int> opens;
    for (std::string line; std::getline(traced, line);) {
      const std::size_t quote = line.find('"');
      if (quote == std::string::npos) continue;
      const std::string name = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
      const std::size_t slash = name.rfind('/');
      ++opens[slash == std::string::npos ? name : name.substr(slash + 1)];
    }
    int files = 0;
    for (const auto& [name, count] : opens) {
      if (name.size() < 2 || name[0] != 'f' || name[1] < '0' || name[1] > '9') continue;
      ++files;
      EXPECT_EQ(count, 1) << name;
    }
    EXPECT_EQ(files, 200) << "the files opened by their names from their directory";
    // From 8 jobs the files go through the batch probe, which hands back their first bytes; a
    // file past the ISO 9660 mark's end is opened once more for the mark.
    EXPECT_EQ(opens["large.png"], std::string(jobs) == "8" ? 2 : 1);
    // An archive is opened again by the archive reader: the ISO 9660 image is seen as one.
    if (formatprobe_scan_archives_supported(nullptr)) {
      EXPECT_GE(opens["image.bin"], 2);
    }
  }
}
#endif

// Every field a member's record shows that read-ahead could get wrong: its place, answer,
// container, digests and a web-archive record's capture.
std::string MemberLine(const formatprobe_scan_record& record) {
  std::string line = DetailedLine(record);
  if (record.member != nullptr) line += " member " + std::string(record.member);
  line += " depth " + std::to_string(record.depth);
  if (record.member_ends != nullptr) {
    for (int level = 0; level < record.depth; ++level) {
      line += " end " + std::to_string(record.member_ends[level]);
    }
  }
  if (record.container != nullptr) line += " container " + std::string(record.container);
  for (const char* hash : record.hashes) line += " " + std::string(hash != nullptr ? hash : "-");
  if (record.revisit) line += " revisit";
  if (record.refers_to_uri != nullptr) line += " of " + std::string(record.refers_to_uri);
  if (record.warc_record_id != nullptr) line += " id " + std::string(record.warc_record_id);
  if (record.payload_digest_computed != nullptr) {
    line += " payload " + std::string(record.payload_digest_computed);
  }
  if (record.note != nullptr) line += " note " + std::string(record.note);
  return line;
}

std::vector<std::string> ArchiveLines(const std::string& root, unsigned jobs,
                                      std::size_t capacity) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  options.jobs = jobs;
  options.flags = FORMATPROBE_SCAN_ARCHIVES | FORMATPROBE_SCAN_PAYLOAD_DIGESTS;
  options.hashes = (1u << FORMATPROBE_SCAN_HASH_COUNT) - 1;
  std::vector<std::string> lines;
  formatprobe_scan* scan = formatprobe_scan_open_path(root.c_str(), &options);
  if (scan == nullptr) return lines;
  std::vector<formatprobe_scan_record> records(capacity);
  std::size_t count;
  while ((count = formatprobe_scan_next(scan, records.data(), capacity)) > 0) {
    for (std::size_t i = 0; i < count; ++i) lines.push_back(MemberLine(records[i]));
  }
  formatprobe_scan_close(scan);
  return lines;
}

std::string WarcRecord(const std::string& head, const std::string& block) {
  return "WARC/1.0\r\n" + head + "Content-Length: " + std::to_string(block.size()) + "\r\n\r\n" +
         block + "\r\n\r\n";
}

// Many archives beside loose files, read ahead on the workers at 8 jobs: one that outgrows what
// a worker buffers (the rest read where it stopped), one cut short (its error after the members
// read), one inside another, and a web-archive revisit whose capture is in an earlier file.
void MakeArchives(TempDirectory& scratch) {
  const std::string samples = FORMATPROBE_SAMPLES_DIR;
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
  const fixtures::Bytes png = fixtures::Png();
  const std::string capture = WarcRecord(
      "WARC-Type: response\r\nWARC-Target-URI: http://example.com/dot.png\r\n"
      "WARC-Date: 2020-01-01T00:00:00Z\r\nWARC-Record-ID: <urn:uuid:1>\r\n"
      "Content-Type: application/http; msgtype=response\r\n",
      http + std::string(png.begin(), png.end()));
  const std::string revisit = WarcRecord(
      "WARC-Type: revisit\r\nWARC-Target-URI: http://example.com/dot.png\r\n"
      "WARC-Date: 2020-02-01T00:00:00Z\r\nWARC-Record-ID: <urn:uuid:2>\r\n"
      "WARC-Refers-To: <urn:uuid:1>\r\n"
      "WARC-Profile: http://netpreserve.org/warc/1.0/revisit/identical-payload-digest\r\n",
      "");
  ASSERT_EQ(std::system(("mkdir '" + scratch.Path("a") + "'").c_str()), 0);
  scratch.Write("a/02-capture.warc", fixtures::Text(capture));
  scratch.Write("a/30-revisit.warc", fixtures::Text(revisit));
  const std::string script =
      "cd '" + scratch.Path("") + "' && mkdir -p m big && cp '" + samples +
      "'/* m/ && cd big && i=0 && while [ $i -lt 5000 ]; do echo \"line $i\" > f$i.txt; "
      "i=$((i+1)); done && cp ../m/dot.png . && tar czf ../a/03-big.tgz . && cd .. && "
      "for i in 10 11 12 13 14 15 16 17 18 19 20 21; do tar czf a/$i.tgz m; done && "
      "zip -qr a/04-nested.zip a/10.tgz m/photo.jpg && "
      "tar czf a/05-whole.tgz m && head -c $(($(stat -c %s a/05-whole.tgz) / 2)) a/05-whole.tgz > a/06-cut.tgz && "
      "rm a/05-whole.tgz && cp m/notes.txt m/scan.tif a/";
  ASSERT_EQ(std::system(script.c_str()), 0);
}

TEST(ScanEngine, ArchivesGiveTheSameRecordsAtOneJobAndAtEight) {
  TempDirectory scratch("formatprobe-engine-archives");
  ASSERT_TRUE(scratch.Made());
  MakeArchives(scratch);
  const std::string root = scratch.Path("a");
  // Eight jobs first: the revisit's capture is not known from an earlier scan of the process.
  const std::vector<std::string> eight = ArchiveLines(root, 8, 64);
  const std::vector<std::string> one = ArchiveLines(root, 1, 64);
  ASSERT_GT(one.size(), 5000u + 12 * 30);
  EXPECT_EQ(eight, one);
  EXPECT_EQ(ArchiveLines(root, 8, 1), one);
  // What the cases are there for did happen: the whole big archive, the cut one's error, the
  // nested archive's members, the revisit answered as its capture.
  const auto has = [&one](const std::string& part) {
    for (const std::string& line : one) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("member ./f4999.txt"));
  EXPECT_TRUE(has("06-cut.tgz unreadable (tar archive: gzip: a truncated"));
  EXPECT_TRUE(has("member a/10.tgz#m/dot.png depth 2"));
  EXPECT_TRUE(has("30-revisit.warc named PNG"));
}

TEST(ScanEngine, ArchivesReadAheadStopWhenTheScanIsClosedOrCancelledPartWay) {
  TempDirectory scratch("formatprobe-engine-archives-stop");
  ASSERT_TRUE(scratch.Made());
  MakeArchives(scratch);
  const std::string root = scratch.Path("a");
  const int descriptors = OpenDescriptorCount();
  const int threads = Threads();
  Watchdog watchdog(60, "a scan of archives closed or cancelled part way did not stop");
  for (const std::size_t taken : {1u, 3000u, 5200u}) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::to_string(taken) + " records" + (cancel ? ", cancelled" : ", closed"));
      formatprobe_scan_options options;
      formatprobe_scan_options_init(&options);
      options.jobs = 8;
      options.flags = FORMATPROBE_SCAN_ARCHIVES;
      formatprobe_scan* scan = formatprobe_scan_open_path(root.c_str(), &options);
      ASSERT_NE(scan, nullptr);
      std::vector<formatprobe_scan_record> records(taken);
      std::size_t got = 0;
      while (got < taken) {
        const std::size_t count = formatprobe_scan_next(scan, records.data(), taken - got);
        ASSERT_GT(count, 0u);
        got += count;
      }
      if (cancel) {
        std::thread other([scan] { formatprobe_scan_cancel(scan); });
        other.join();
        // At most the record of the archive in hand saying it stopped, then nothing.
        const std::size_t after = formatprobe_scan_next(scan, records.data(), taken);
        EXPECT_LE(after, 1u);
        if (after == 1) {
          EXPECT_NE(records[0].error, nullptr);
        }
        EXPECT_EQ(formatprobe_scan_next(scan, records.data(), taken), 0u);
      }
      formatprobe_scan_close(scan);
      EXPECT_EQ(OpenDescriptorCount(), descriptors);
      EXPECT_EQ(Threads(), threads);
    }
  }
}

}  // namespace
