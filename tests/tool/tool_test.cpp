// The formatprobe command run as a process over a temporary tree: its options, its output and
// its exit status, as a user or a script sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "sanitized.h"
#include "temp_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Result {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or -1 when the process did not exit normally
};

// The tool started with pipes on its standard input, output and error.
struct Process {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// In a child about to exec: the process loses, for good, the capabilities that let the
// superuser read and search whatever the permission bits say (it keeps uid 0, so every path of
// the scratch tree stays reachable). Exec as uid 0 grants the bounding set again, so they leave
// that too. Only async-signal-safe calls: it runs between fork and exec. False when the system
// refused.
bool DropPermissionOverride() {
  for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const __u32 dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~dropped;
  data[0].permitted &= ~dropped;
  data[0].inheritable &= ~dropped;
  return syscall(SYS_capset, &header, data) == 0;
}

// The child's status when it could not give up the override, which no run of the tool answers.
constexpr int kOverrideKept = 125;

// The tool as the superuser without its override of file permissions, so that a file of mode
// 0 is unreadable to it as to anyone else: forked, since posix_spawn runs nothing of ours
// before the exec.
pid_t ForkWithoutOverride(const fs::path& directory, const std::vector<char*>& argv, int in,
                          int out, int err) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kOverrideKept);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_DFL);
  if (chdir(directory.c_str()) != 0 || !DropPermissionOverride()) _exit(kOverrideKept);
  execve(argv[0], argv.data(), environ);
  _exit(kOverrideKept);
}

Process Spawn(const fs::path& directory, const std::vector<std::string>& args,
              bool withoutOverride = false) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<char*> argv;
  const std::string program = FORMATPROBE_TOOL_FILE;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The test ignores SIGPIPE (a tool that ends early must not end the test); the tool gets
  // the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  Process process;
  int spawned = 0;
  if (withoutOverride) {
    process.pid = ForkWithoutOverride(directory, argv, in[0], out[1], err[1]);
    if (process.pid < 0) spawned = errno;
  } else {
    spawned =
        posix_spawn(&process.pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  process.in = in[1];
  process.out = out[0];
  process.err = err[0];
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    process.pid = -1;
  }
  return process;
}

// Runs the tool in `directory` with `args`, feeding `input` on its standard input; collects
// both outputs at once so that neither side can block the other.
Result RunTool(const fs::path& directory, const std::vector<std::string>& args,
               const std::string& input = std::string(), bool withoutOverride = false) {
  Process p = Spawn(directory, args, withoutOverride);
  Result result;
  if (p.pid < 0) {
    close(p.in);
    close(p.out);
    close(p.err);
    return result;
  }
  std::size_t written = 0;
  if (input.empty()) {
    close(p.in);
    p.in = -1;
  } else {
    fcntl(p.in, F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3] = {
        {outOpen ? p.out : -1, POLLIN, 0}, {errOpen ? p.err : -1, POLLIN, 0}, {p.in, POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    const auto drain = [&](int fd, std::string& sink, bool& open) {
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    if (fds[0].revents != 0) drain(p.out, result.out, outOpen);
    if (fds[1].revents != 0) drain(p.err, result.err, errOpen);
    if (p.in >= 0 && fds[2].revents != 0) {
      const ssize_t put = write(p.in, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(p.in);
        p.in = -1;
      }
    }
  }
  if (p.in >= 0) close(p.in);
  close(p.out);
  close(p.err);
  int status = 0;
  waitpid(p.pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void WriteFile(const fs::path& path, const fixtures::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The tree every test runs in:
//   s/       every sample file
//   t/       a small tree with a subdirectory, links, a FIFO and an empty file
//   w/       files whose names hold a line feed, a tab and a byte that is not UTF-8
//   many/    400-odd small files in 12 directories
//   list.txt a path list
class Tree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "formatprobe-tool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "s");
    for (const fixtures::Sample& sample : fixtures::Samples()) {
      WriteFile(root_ / "s" / sample.fileName, sample.bytes);
    }

    const fs::path t = root_ / "t";
    fs::create_directories(t / "sub" / "deeper");
    WriteFile(t / "b.tif", fixtures::Tiff());
    WriteFile(t / "a.jpg", fixtures::Jpeg());
    WriteFile(t / "A.txt", fixtures::Text("plain words\n"));
    WriteFile(t / "empty", {});
    WriteFile(t / "sub" / "c.png", fixtures::Png());
    WriteFile(t / "sub" / "deeper" / "d.bmp", fixtures::Bmp());
    fs::create_directory_symlink("sub", t / "link-to-sub");
    fs::create_symlink("a.jpg", t / "link-to-file");
    fs::create_symlink("nowhere", t / "dangling");
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);

    fs::create_directories(root_ / "w");
    WriteFile(root_ / "w" / "new\nline.tif", fixtures::Tiff());
    WriteFile(root_ / "w" / "tab\tx.png", fixtures::Png());
    WriteFile(root_ / "w" / "bad\xff.jpg", fixtures::Jpeg());
    // C1 controls: CSI as a raw byte, and U+009B in UTF-8.
    WriteFile(root_ / "w" /
                  "raw\x9b"
                  "2J.tif",
              fixtures::Tiff());
    WriteFile(root_ / "w" /
                  "utf\xc2\x9b"
                  "2J.tif",
              fixtures::Tiff());

    // A socket, which can be neither opened nor probed.
    fs::create_directories(root_ / "sock");
    const std::string socketPath = (root_ / "sock" / "socket").string();
    const int listener = BindUnixSocket(socketPath);
    ASSERT_GE(listener, 0);
    close(listener);

    std::vector<fixtures::Sample> small;
    for (const fixtures::Sample& sample : fixtures::Samples()) {
      if (sample.bytes.size() < 4096) small.push_back(sample);
    }
    std::sort(small.begin(), small.end(),
              [](const auto& a, const auto& b) { return a.fileName < b.fileName; });
    for (int d = 0; d < 12; ++d) {
      const std::string directory = "d" + std::string(d < 10 ? "0" : "") + std::to_string(d);
      fs::create_directories(root_ / "many" / directory);
      for (const fixtures::Sample& sample : small) {
        WriteFile(root_ / "many" / directory / sample.fileName, sample.bytes);
        manyExpected_ += "many/" + directory + "/" + sample.fileName + ": " +
                         (sample.format.empty() ? "unknown file type" : sample.format) + "\n";
        ++manyFiles_;
      }
    }
    WriteFile(root_ / "list.txt", fixtures::Text("s/photo.jpg\n"));
  }

  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static fs::path root_;
  static std::string manyExpected_;  // what `formatprobe -r many` prints
  static int manyFiles_;
};

fs::path Tree::root_;
std::string Tree::manyExpected_;
int Tree::manyFiles_ = 0;

struct Case {
  const char* title;
  std::vector<std::string> args;
  std::string input;  // standard input
  std::string out;    // standard output, exactly
  int status;
  std::string err;  // a text standard error must hold; empty: standard error must be empty
};

std::string Repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

const std::string kRecursiveT =
    "t/A.txt: unknown file type\n"
    "t/a.jpg: JPEG\n"
    "t/b.tif: TIFF\n"
    "t/dangling: error: No such file or directory\n"
    "t/empty: empty\n"
    "t/fifo: error: not a regular file (FIFO), not probed\n"
    "t/link-to-file: JPEG\n"
    "t/link-to-sub: skipped: symbolic link to a directory, not followed (-L follows it)\n"
    "t/sub/c.png: PNG\n"
    "t/sub/deeper/d.bmp: BMP\n";

const std::vector<Case> kCases = {
    {"one file", {"s/scan.tif"}, "", "s/scan.tif: TIFF\n", 0, ""},
    {"brief prints the names alone",
     {"-b", "s/scan.tif", "s/photo.jpg", "s/dot.png"},
     "",
     "TIFF\nJPEG\nPNG\n",
     0,
     ""},
    {"an unnamed file gives 1 and the run goes on",
     {"s/notes.txt", "s/scan.tif"},
     "",
     "s/notes.txt: unknown file type\ns/scan.tif: TIFF\n",
     1,
     ""},
    {"a missing file is an error, with its reason, and gives 3",
     {"s/notes.txt", "missing.tif", "s/scan.tif"},
     "",
     "s/notes.txt: unknown file type\nmissing.tif: error: No such file or directory\n"
     "s/scan.tif: TIFF\n",
     3,
     "formatprobe: missing.tif: No such file or directory\n"},
    {"a directory without -r is a directory, as file(1) says, and no fault",
     {"t/sub", "s/scan.tif"},
     "",
     "t/sub: directory\ns/scan.tif: TIFF\n",
     0,
     ""},
    {"a directory's MIME type is file(1)'s",
     {"--mime-type", "t/sub"},
     "",
     "t/sub: inode/directory\n",
     0,
     ""},
    {"-r walks in sorted order, never into a linked directory, past links, FIFOs and empties",
     {"-r", "t"},
     "",
     kRecursiveT,
     3,
     "t/fifo: not a regular file (FIFO), not probed"},
    {"-r reports a dangling link by its open error",
     {"-r", "t"},
     "",
     kRecursiveT,
     3,
     "t/dangling: No such file or directory"},
    {"-r follows a directory link named on the command line",
     {"-r", "t/link-to-sub/"},
     "",
     "t/link-to-sub/c.png: PNG\nt/link-to-sub/deeper/d.bmp: BMP\n",
     0,
     ""},
    {"short options cluster", {"-rb", "t/sub"}, "", "PNG\nBMP\n", 0, ""},
    {"options may follow the paths", {"t/sub/c.png", "-b"}, "", "PNG\n", 0, ""},
    {"-- ends the options",
     {"--", "-b"},
     "",
     "-b: error: No such file or directory\n",
     3,
     "-b: No such file"},
    {"a FIFO named on the command line does not hold the run up",
     {"t/fifo", "s/scan.tif"},
     "",
     "t/fifo: empty\ns/scan.tif: TIFF\n",
     1,
     ""},
    {"--files-from - reads lines from standard input, skipping empty ones",
     {"--files-from", "-"},
     "s/scan.tif\n\ns/photo.jpg",
     "s/scan.tif: TIFF\ns/photo.jpg: JPEG\n",
     0,
     ""},
    {"--files-from with -0 reads NUL-separated paths, a line feed inside one",
     {"--files-from=-", "-0"},
     std::string("w/new\nline.tif\0s/scan.tif\0", 26),
     "w/new\\nline.tif: TIFF\ns/scan.tif: TIFF\n",
     0,
     ""},
    {"--files-from paths keep their place among the operands",
     {"s/dot.png", "--files-from", "list.txt", "s/scan.tif"},
     "",
     "s/dot.png: PNG\ns/photo.jpg: JPEG\ns/scan.tif: TIFF\n",
     0,
     ""},
    {"--files-from with -r walks the directories it lists",
     {"-r", "--files-from", "-"},
     "t/sub\n",
     "t/sub/c.png: PNG\nt/sub/deeper/d.bmp: BMP\n",
     0,
     ""},
    {"plain output escapes control characters and backslashes, keeps other bytes",
     {"w/new\nline.tif", "w/tab\tx.png", "w/bad\xff.jpg", "back\\slash"},
     "",
     "w/new\\nline.tif: TIFF\nw/tab\\tx.png: PNG\nw/bad\xff.jpg: JPEG\n"
     "back\\\\slash: error: No such file or directory\n",
     3,
     "back\\\\slash: No such file"},
    {"--json gives one object per line with the status, the format and its MIME type",
     {"--json", "s/scan.tif", "s/notes.txt", "t/empty", "s/film.cin"},
     "",
     "{\"path\": \"s/scan.tif\", \"status\": \"named\", \"format\": \"TIFF\", "
     "\"mime_type\": \"image/tiff\", \"row\": 14, \"pass\": \"extension\", \"extension\": \"tif\", "
     "\"extension_mismatch\": false, \"size\": 14}\n"
     "{\"path\": \"s/notes.txt\", \"status\": \"unknown\", \"format\": null, "
     "\"mime_type\": null, \"row\": null, \"pass\": null, \"extension\": \"txt\", "
     "\"extension_mismatch\": false, \"size\": 37}\n"
     "{\"path\": \"t/empty\", \"status\": \"empty\", \"format\": null, \"mime_type\": null, "
     "\"row\": null, \"pass\": null, \"extension\": null, \"extension_mismatch\": false, \"size\": "
     "0}\n"
     "{\"path\": \"s/film.cin\", \"status\": \"named\", \"format\": \"CINEON\", "
     "\"mime_type\": null, \"row\": 48, \"pass\": \"extension\", \"extension\": \"cin\", "
     "\"extension_mismatch\": false, \"size\": 32}\n",
     1,
     ""},
    {"--json escapes control characters, quotes and bytes that are not UTF-8",
     {"--json", "w/new\nline.tif", "w/tab\tx.png", "w/bad\xff.jpg", "q\"\\\x01\x7f"},
     "",
     "{\"path\": \"w/new\\nline.tif\", \"status\": \"named\", \"format\": \"TIFF\", "
     "\"mime_type\": \"image/tiff\", \"row\": 14, \"pass\": \"extension\", \"extension\": \"tif\", "
     "\"extension_mismatch\": false, \"size\": 14}\n"
     "{\"path\": \"w/tab\\tx.png\", \"status\": \"named\", \"format\": \"PNG\", "
     "\"mime_type\": \"image/png\", \"row\": 52, \"pass\": \"extension\", \"extension\": \"png\", "
     "\"extension_mismatch\": false, \"size\": 29}\n"
     "{\"path\": \"w/bad\\u00ff.jpg\", \"path_bytes\": \"dy9iYWT/LmpwZw==\", "
     "\"status\": \"named\", \"format\": \"JPEG\", \"mime_type\": \"image/jpeg\", "
     "\"row\": 10, \"pass\": \"extension\", \"extension\": \"jpg\", \"extension_mismatch\": false, "
     "\"size\": 22}\n"
     "{\"path\": \"q\\\"\\\\\\u0001\\u007f\", \"status\": \"error\", \"format\": null, "
     "\"mime_type\": null, \"row\": null, \"pass\": null, \"extension\": null, "
     "\"extension_mismatch\": false, \"size\": null, "
     "\"error\": \"No such file or directory\"}\n",
     3,
     "No such file"},
    {"--json ignores --brief",
     {"--json", "-b", "t/sub/c.png"},
     "",
     "{\"path\": \"t/sub/c.png\", \"status\": \"named\", \"format\": \"PNG\", "
     "\"mime_type\": \"image/png\", \"row\": 52, \"pass\": \"extension\", \"extension\": \"png\", "
     "\"extension_mismatch\": false, \"size\": 29}\n",
     0,
     ""},
    {"--summary counts by name, most frequent first, equal counts by name, then the files",
     {"--summary", "-b", "s/scan.tif", "s/notes.txt", "s/photo.jpg", "s/dot.png", "t/a.jpg"},
     "",
     "TIFF\nunknown file type\nJPEG\nPNG\nJPEG\n"
     "format             count   share  size\n"
     "JPEG                   2   40.0%    44\n"
     "PNG                    1   20.0%    29\n"
     "TIFF                   1   20.0%    14\n"
     "unknown file type      1   20.0%    37\n"
     "total                  5  100.0%   124\n",
     1,
     ""},
    {"--summary counts errors, skipped and empty files apart from unknown ones",
     {"--summary", "-b", "-r", "t"},
     "",
     "unknown file type\nJPEG\nTIFF\nerror: No such file or directory\nempty\n"
     "error: not a regular file (FIFO), not probed\nJPEG\n"
     "skipped: symbolic link to a directory, not followed (-L follows it)\nPNG\nBMP\n"
     "format             count   share  size\n"
     "JPEG                   2   20.0%    44\n"
     "error                  2   20.0%     0\n"
     "BMP                    1   10.0%    58\n"
     "PNG                    1   10.0%    29\n"
     "TIFF                   1   10.0%    14\n"
     "empty                  1   10.0%     0\n"
     "skipped                1   10.0%     0\n"
     "unknown file type      1   10.0%    12\n"
     "total                 10  100.0%   157\n",
     3,
     "t/fifo: not a regular file (FIFO), not probed"},
    {"--summary of no files says so",
     {"--summary", "--files-from", "-"},
     "",
     "format  count  share  size\ntotal       0      -     0\n",
     0,
     ""},
    {"--summary aligns its columns",
     {"--summary", "-b", "--files-from", "-"},
     Repeat("s/scan.tif\n", 10) + "s/dot.png\n",
     Repeat("TIFF\n", 10) + "PNG\n" +
         "format  count   share  size\n"
         "TIFF       10   90.9%   140\n"
         "PNG         1    9.1%    29\n"
         "total      11  100.0%   169\n",
     0,
     ""},
    {"--summary with --json is one more object",
     {"--json", "--summary", "s/scan.tif", "s/notes.txt"},
     "",
     "{\"path\": \"s/scan.tif\", \"status\": \"named\", \"format\": \"TIFF\", "
     "\"mime_type\": \"image/tiff\", \"row\": 14, \"pass\": \"extension\", \"extension\": \"tif\", "
     "\"extension_mismatch\": false, \"size\": 14}\n"
     "{\"path\": \"s/notes.txt\", \"status\": \"unknown\", \"format\": null, "
     "\"mime_type\": null, \"row\": null, \"pass\": null, \"extension\": \"txt\", "
     "\"extension_mismatch\": false, \"size\": 37}\n"
     "{\"summary\": {\"files\": 2, \"size\": 51, \"formats\": ["
     "{\"format\": \"TIFF\", \"count\": 1, \"share\": 0.5000, \"size\": 14}, "
     "{\"format\": \"unknown file type\", \"count\": 1, \"share\": 0.5000, \"size\": 37}]}}\n",
     1,
     ""},
    {"an empty path list names nothing and is no failure", {"--files-from", "-"}, "", "", 0, ""},
    {"--progress writes nothing when standard error is not a terminal",
     {"--progress", "s/scan.tif"},
     "",
     "s/scan.tif: TIFF\n",
     0,
     ""},
    {"-j and --jobs take their number in every spelling",
     {"-j2", "-j", "3", "--jobs=4", "--jobs", "5", "-b", "s/scan.tif"},
     "",
     "TIFF\n",
     0,
     ""},
    {"-f is --files-from", {"-f", "list.txt"}, "", "s/photo.jpg: JPEG\n", 0, ""},
    {"a line of a path list that holds a NUL ends the list, named, with a hint at -0",
     {"-f", "-", "s/dot.png"},
     "s/scan.tif\ns/dot.png\0s/photo.jpg\ns/scan.tif\n"s,
     "s/scan.tif: TIFF\ns/dot.png: PNG\n",
     2,
     "formatprobe: path list '-', line 2: holds a NUL byte; a list written by find -print0 "
     "needs -0 (--null)\n"},
    {"a list written by find -print0 and read without -0 probes nothing",
     {"--files-from", "-"},
     "s/scan.tif\0s/dot.png\0"s,
     "",
     2,
     "line 1: holds a NUL byte"},
    {"plain output escapes C1 controls, as raw bytes and in UTF-8",
     {"w/raw\x9b"
      "2J.tif",
      "w/utf\xc2\x9b"
      "2J.tif"},
     "",
     "w/raw\\x9b2J.tif: TIFF\nw/utf\\xc2\\x9b2J.tif: TIFF\n",
     0,
     ""},
    {"JSON escapes C1 controls in UTF-8 as text and CSV do",
     {"--json",
      "w/utf\xc2\x9b"
      "2J.tif"},
     "",
     "{\"path\": \"w/utf\\u009b2J.tif\", \"status\": \"named\", \"format\": \"TIFF\", "
     "\"mime_type\": \"image/tiff\", \"row\": 14, \"pass\": \"extension\", \"extension\": "
     "\"tif\", \"extension_mismatch\": false, \"size\": 14}\n",
     0,
     ""},
    {"a note escapes the path as the line does",
     {"w/gone\x1b[2J\xc2\x9b"},
     "",
     "w/gone\\x1b[2J\\xc2\\x9b: error: No such file or directory\n",
     3,
     "formatprobe: w/gone\\x1b[2J\\xc2\\x9b: No such file or directory\n"},
    {"a usage error quotes the option escaped",
     {"--\x1b[2J", "s/scan.tif"},
     "",
     "",
     2,
     "unrecognised option '--\\x1b[2J'"},
    {"a path list that cannot be opened is quoted escaped",
     {"-f", "no\x1b[2J\x9blist"},
     "",
     "",
     2,
     "cannot read the path list 'no\\x1b[2J\\x9blist'"},
    {"a socket named on the command line is not a regular file",
     {"sock/socket"},
     "",
     "sock/socket: error: not a regular file (socket), not probed\n",
     3,
     "formatprobe: sock/socket: not a regular file (socket), not probed\n"},
    {"a socket met in a walk gets the same words",
     {"-r", "sock"},
     "",
     "sock/socket: error: not a regular file (socket), not probed\n",
     3,
     "formatprobe: sock/socket: not a regular file (socket), not probed\n"},
    {"an empty file is empty, without a note", {"t/empty"}, "", "t/empty: empty\n", 1, ""},
    {"-h does not follow a link named on the command line",
     {"-h", "t/link-to-file", "t/a.jpg"},
     "",
     "t/link-to-file: error: symbolic link, not followed (-L follows it)\nt/a.jpg: JPEG\n",
     3,
     "formatprobe: t/link-to-file: symbolic link, not followed (-L follows it)\n"},
    {"-L follows it, as without either",
     {"-h", "-L", "t/link-to-file"},
     "",
     "t/link-to-file: JPEG\n",
     0,
     ""},
    {"-h follows no link in a walk, nor the directory link named",
     {"-rh", "t/link-to-sub", "t/sub"},
     "",
     "t/link-to-sub: error: symbolic link, not followed (-L follows it)\n"
     "t/sub/c.png: PNG\nt/sub/deeper/d.bmp: BMP\n",
     3,
     "t/link-to-sub: symbolic link, not followed"},
    {"-E stops after the first path that cannot be read",
     {"-E", "s/scan.tif", "missing.tif", "s/dot.png", "missing2.tif"},
     "",
     "s/scan.tif: TIFF\nmissing.tif: error: No such file or directory\n",
     3,
     "formatprobe: missing.tif: No such file or directory\n"},
    {"-E stops a path list too",
     {"-E", "-j4", "-f", "-"},
     "s/scan.tif\nmissing.tif\ns/dot.png\n",
     "s/scan.tif: TIFF\nmissing.tif: error: No such file or directory\n",
     3,
     "formatprobe: missing.tif: No such file or directory\n"},
    {"-E goes on past unknown and empty files",
     {"-E", "s/notes.txt", "t/empty", "s/scan.tif"},
     "",
     "s/notes.txt: unknown file type\nt/empty: empty\ns/scan.tif: TIFF\n",
     1,
     ""},
    {"--mime-type answers MIME types, and the generic ones where there is none",
     {"--mime-type", "s/scan.tif", "s/film.cin", "s/notes.txt", "t/empty", "missing.tif"},
     "",
     "s/scan.tif: image/tiff\ns/film.cin: application/octet-stream\n"
     "s/notes.txt: application/octet-stream\nt/empty: inode/x-empty\n"
     "missing.tif: error: No such file or directory\n",
     3,
     "missing.tif: No such file"},
    {"--mime answers the MIME type and the name",
     {"--mime", "-b", "s/scan.tif", "s/film.cin", "s/notes.txt"},
     "",
     "image/tiff; format=TIFF\napplication/octet-stream; format=CINEON\n"
     "application/octet-stream\n",
     1,
     ""},
    {"-i is --mime, as file(1) spells it",
     {"-i", "s/scan.tif", "s/notes.txt"},
     "",
     "s/scan.tif: image/tiff; format=TIFF\ns/notes.txt: application/octet-stream\n",
     1,
     ""},
    {"-F puts its separator where ':' was, members and errors too; a space still follows",
     {"-F", " |", "s/scan.tif", "missing.tif"},
     "",
     "s/scan.tif | TIFF\nmissing.tif | error: No such file or directory\n",
     3,
     "missing.tif: No such file"},
    {"-F escapes its separator as a path is, so a line stays one line",
     {"-F", "\n", "s/scan.tif"},
     "",
     "s/scan.tif\\n TIFF\n",
     0,
     ""},
    {"--print0 writes each path unescaped and a NUL, then the answer",
     {"--print0", "w/new\nline.tif", "w/bad\xff.jpg", "missing.tif"},
     "",
     "w/new\nline.tif\0TIFF\nw/bad\xff.jpg\0JPEG\nmissing.tif\0error: No such file or directory\n"s,
     3,
     "missing.tif: No such file"},
    {"-0 without a path list is a usage error",
     {"-0", "s/scan.tif"},
     "",
     "",
     2,
     "-0 (--null) is for path lists, and no -f (--files-from) is given"},
    {"a path list that cannot be read",
     {"--files-from", "no-such-list"},
     "",
     "",
     2,
     "no-such-list"},
};

// Usage errors: status 2, nothing on standard output, one line on standard error that points
// to --help.
const std::vector<std::vector<std::string>> kUsageErrors = {
    {},
    {"--bogus", "s/scan.tif"},
    {"-x", "s/scan.tif"},
    {"-b"},
    {"-j", "0", "s/scan.tif"},
    {"-j", "many", "s/scan.tif"},
    {"--jobs=2000", "s/scan.tif"},
    {"--jobs=-1", "s/scan.tif"},
    {"s/scan.tif", "--jobs"},
    {"s/scan.tif", "-j"},
    {"--files-from"},
    {"--brief=yes", "s/scan.tif"},
};

TEST_F(Tree, Invocations) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const Result r = RunTool(root_, c.args, c.input);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << "standard error: " << r.err;
    }
  }
}

TEST_F(Tree, UsageErrorsGiveStatus2AndOneLinePointingToHelp) {
  for (const std::vector<std::string>& args : kUsageErrors) {
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE("formatprobe" + shown);
    const Result r = RunTool(root_, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("formatprobe: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

// What --help lists is checked against the option table by the unit tests; here, that the
// command prints it, whatever follows, with the place of the references, and that -h is not
// help (it is --no-dereference, as in file(1)).
TEST_F(Tree, HelpIsPrintedAndEndsTheRun) {
  const Result r = RunTool(root_, {"--help", "s/scan.tif", "--bogus"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage: formatprobe [OPTION]... [PATH]...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  // It says where the references it points to are installed.
  EXPECT_NE(r.out.find("installed in\n" FORMATPROBE_DOC_DIR ".\n"), std::string::npos) << r.out;
  const Result h = RunTool(root_, {"-h", "s/scan.tif"});
  EXPECT_EQ(h.out, "s/scan.tif: TIFF\n");
  EXPECT_EQ(h.status, 0);
}

// Named on the command line, or met in a walk (where the walk already knows it is a regular
// file), on the main thread alone and by workers. As the superuser, the tool runs without the
// capabilities that would let it read the file anyway.
TEST_F(Tree, UnreadableFileIsReportedWithItsError) {
  const bool superuser = geteuid() == 0;
  fs::create_directories(root_ / "locked");
  const fs::path locked = root_ / "locked" / "locked.tif";
  WriteFile(locked, fixtures::Tiff());
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const Result r = RunTool(root_, {jobs, "locked/locked.tif", "s/scan.tif"}, "", superuser);
    ASSERT_NE(r.status, kOverrideKept) << "the superuser's override of permissions was kept";
    EXPECT_EQ(r.out, "locked/locked.tif: error: Permission denied\ns/scan.tif: TIFF\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "formatprobe: locked/locked.tif: Permission denied\n");
    const Result walk = RunTool(root_, {jobs, "-r", "locked"}, "", superuser);
    EXPECT_EQ(walk.out, "locked/locked.tif: error: Permission denied\n");
    EXPECT_EQ(walk.err, "formatprobe: locked/locked.tif: Permission denied\n");
  }
  chmod(locked.c_str(), 0644);
  fs::remove_all(root_ / "locked");
}

// The output of a walk over many files is the sorted listing, and what a run writes on both
// outputs is byte for byte the same for every number of threads (one job probes on the main
// thread alone, more use workers and a printer), in every output form, notes included.
TEST_F(Tree, JobsDoNotChangeTheOutput) {
  const Result one = RunTool(root_, {"-j", "1", "-r", "many"});
  EXPECT_EQ(one.out, manyExpected_);
  EXPECT_GT(manyFiles_, 300);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-r", "many"},
           {"--json", "-r", "many"},
           {"-b", "--summary", "-r", "many"},
           {"--summary", "-r", "t", "many", "missing.tif"},
           {"--json", "t/sub", "t/A.txt", "missing.tif", "t/fifo", "t/dangling", "s"},
           {"-E", "-r", "many", "t", "s"}}) {
    std::vector<std::string> serial = args;
    serial.insert(serial.begin(), "-j1");
    const Result reference = RunTool(root_, serial);
    for (const char* jobs : {"-j4", "-j16"}) {
      std::vector<std::string> parallel = args;
      parallel.insert(parallel.begin(), jobs);
      const Result r = RunTool(root_, parallel);
      EXPECT_EQ(r.out, reference.out) << jobs << " " << args.front();
      EXPECT_EQ(r.err, reference.err) << jobs << " " << args.front();
      EXPECT_EQ(r.status, reference.status) << jobs << " " << args.front();
    }
    // The same run with the library's batches probed one path at a time, not through io_uring.
    std::vector<std::string> withoutRing = args;
    withoutRing.insert(withoutRing.begin(), "-j4");
    ASSERT_EQ(setenv("FORMATPROBE_NO_URING", "1", 1), 0);
    const Result r = RunTool(root_, withoutRing);
    ASSERT_EQ(unsetenv("FORMATPROBE_NO_URING"), 0);
    EXPECT_EQ(r.out, reference.out) << "without io_uring " << args.front();
    EXPECT_EQ(r.err, reference.err) << "without io_uring " << args.front();
    EXPECT_EQ(r.status, reference.status) << "without io_uring " << args.front();
  }
}

// A note on standard error for exactly the files that could not be read, with the reason;
// none for a file that was read and not recognised, an empty one, or a FIFO named on the
// command line (opened without waiting, found empty). In a walk and among operands, probed on
// the main thread alone and by workers.
TEST_F(Tree, NotesNameExactlyTheFilesThatCouldNotBeRead) {
  const std::string walkNotes =
      "formatprobe: t/dangling: No such file or directory\n"
      "formatprobe: t/fifo: not a regular file (FIFO), not probed\n";
  const std::string operandNotes =
      "formatprobe: missing.tif: No such file or directory\n"
      "formatprobe: t/dangling: No such file or directory\n";
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const Result walk = RunTool(root_, {jobs, "-r", "t"});
    EXPECT_EQ(walk.out, kRecursiveT);
    EXPECT_EQ(walk.err, walkNotes);
    const Result operands = RunTool(
        root_, {jobs, "t/A.txt", "t/empty", "t/sub", "missing.tif", "t/fifo", "t/dangling"});
    EXPECT_EQ(operands.err, operandNotes);
    EXPECT_EQ(operands.status, 3);
    // The same paths from a list, and with -r, where a directory operand is walked instead.
    const Result listed =
        RunTool(root_, {jobs, "--files-from", "-"}, "t/A.txt\nt/empty\nt/sub\nmissing.tif\n");
    EXPECT_EQ(listed.err, operandNotes.substr(0, operandNotes.rfind("formatprobe: t/dangling")));
    const Result walked = RunTool(root_, {jobs, "-r", "t/A.txt", "t/empty", "t/sub"});
    EXPECT_EQ(walked.err, "");
    EXPECT_EQ(walked.status, 1);
  }
}

// A list longer than the tool holds at once streams through in order.
TEST_F(Tree, LongPathListStreamsInOrder) {
  std::string input;
  std::string expected;
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  for (int i = 0; i < 40000; ++i) {
    const fixtures::Sample& sample = samples[static_cast<std::size_t>(i) % samples.size()];
    input += "s/" + sample.fileName + '\0';
    expected += (sample.format.empty() ? "unknown file type" : sample.format) + "\n";
  }
  const Result r = RunTool(root_, {"-j", "8", "-b", "-0", "--files-from", "-"}, input);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == expected) << "the output differs from the list's order";
}

// A long list read from a file goes in whole batches, each filled again once written, and the
// last batches are cut in parts as the workers take them. Whatever the number of threads and
// the way the library probes, both outputs are the bytes the list gives: lines in its order,
// a note for each path that could not be read, and in a combined log each note right after
// its line.
TEST_F(Tree, LongListFromAFileIsTheSameForEveryNumberOfJobs) {
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  std::string list;
  std::string expected;
  std::string notes;
  std::string combined;
  for (std::size_t i = 0; i < 6000; ++i) {
    std::string path;
    std::string line;
    std::string note;
    if (i % 97 == 50) {
      path = "missing-" + std::to_string(i) + ".tif";
      line = path + ": error: No such file or directory\n";
      note = "formatprobe: " + path + ": No such file or directory\n";
    } else if (i % 389 == 200) {
      path = "t/dangling";
      line = "t/dangling: error: No such file or directory\n";
      note = "formatprobe: t/dangling: No such file or directory\n";
    } else {
      const fixtures::Sample& sample = samples[i % samples.size()];
      path = "s/" + sample.fileName;
      line = path + ": " + (sample.format.empty() ? "unknown file type" : sample.format) + "\n";
    }
    list += path + "\n";
    expected += line;
    notes += note;
    combined += line + note;
  }
  WriteFile(root_ / "long-list.txt", fixtures::Bytes(list.begin(), list.end()));

  const Result one = RunTool(root_, {"-j1", "--files-from", "long-list.txt"});
  EXPECT_TRUE(one.out == expected) << "the output differs from the list's";
  EXPECT_TRUE(one.err == notes) << "the notes differ from the list's";
  EXPECT_EQ(one.status, 3);
  const std::vector<std::vector<std::string>> forms = {{}, {"--json"}, {"-b", "--summary"}, {"-E"}};
  for (const std::vector<std::string>& form : forms) {
    std::vector<std::string> serial = {"-j1", "--files-from", "long-list.txt"};
    serial.insert(serial.end(), form.begin(), form.end());
    const Result reference = RunTool(root_, serial);
    for (const bool ring : {true, false}) {
      if (!ring) {
        ASSERT_EQ(setenv("FORMATPROBE_NO_URING", "1", 1), 0);
      }
      for (const char* jobs : {"-j3", "-j8", "-j16"}) {
        std::vector<std::string> parallel = serial;
        parallel.front() = jobs;
        const Result r = RunTool(root_, parallel);
        const std::string trace = std::string(jobs) + (ring ? "" : " without io_uring") +
                                  (form.empty() ? "" : " " + form.front());
        EXPECT_TRUE(r.out == reference.out) << trace;
        EXPECT_TRUE(r.err == reference.err) << trace;
        EXPECT_EQ(r.status, reference.status) << trace;
      }
      if (!ring) {
        ASSERT_EQ(unsetenv("FORMATPROBE_NO_URING"), 0);
      }
    }
  }
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    const std::string log = (root_ / "combined.log").string();
    const std::string command = "cd '" + root_.string() + "' && '" FORMATPROBE_TOOL_FILE "' " +
                                jobs + " --files-from long-list.txt >'" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << command;
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text == combined) << "a note is not right after its line";
  }
}

// Under a sanitizer the tool's system calls and threads are partly the sanitizer's.
using test_build::kSanitized;

// The threads of a running process, or -1 where the system does not show them.
int ThreadCount(pid_t pid) {
  std::error_code error;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return -1;
  int count = 0;
  for (const fs::directory_entry& task : tasks) count += task.exists() ? 1 : 0;
  return count;
}

// A path list is answered as it arrives: the first answer comes before the list ends. With one
// job the tool runs no thread besides its main one, with more it does.
TEST_F(Tree, PathListIsAnsweredAsItArrives) {
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    Process process = Spawn(root_, {jobs, "--files-from", "-"});
    ASSERT_GE(process.pid, 0);
    const std::string first = "s/scan.tif\n";
    ASSERT_EQ(write(process.in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::string out;
    char buffer[4096];
    while (out.find('\n') == std::string::npos) {
      pollfd ready = {process.out, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;  // ten seconds: long enough for any machine
      const ssize_t got = read(process.out, buffer, sizeof buffer);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(out, "s/scan.tif: TIFF\n");
    // The tool now waits for the list's next line.
    const int threads = ThreadCount(process.pid);
    if (threads >= 0 && !kSanitized) {
      if (std::string(jobs) == "-j1") {
        EXPECT_EQ(threads, 1);
      } else {
        EXPECT_GE(threads, 2);
      }
    }
    const std::string second = "s/dot.png\n";
    EXPECT_EQ(write(process.in, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    close(process.in);
    for (ssize_t got; (got = read(process.out, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(got));
    }
    close(process.out);
    close(process.err);
    int status = 0;
    waitpid(process.pid, &status, 0);
    EXPECT_EQ(out, "s/scan.tif: TIFF\ns/dot.png: PNG\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The system calls of a walk, counted with strace. The one-path-at-a-time way (forced with
// FORMATPROBE_NO_URING): each regular file is opened once, by the library (an unrecognised one
// is not opened again to explain it) and never stat'ed (the walk knows its type from the
// directory). Through io_uring: no file is opened by a system call, none is stat'ed more than
// once (the ring's statx stands for the path probe's fstat), and the ring is entered far less
// often than once per file. Either way a FIFO or a link to a directory is not opened; standard
// output goes out in large blocks. One job runs no other thread, so it never waits at a lock.
TEST_F(Tree, SystemCallsOfAWalk) {
  if (kSanitized) GTEST_SKIP() << "built with a sanitizer";
  if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is not installed or cannot trace here";
  }
  std::vector<std::string> files;
  for (const char* top : {"many", "t"}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_ / top)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        files.push_back(fs::relative(entry.path(), root_).string());
      }
    }
  }
  ASSERT_GT(files.size(), 300u);
  // The files were just written: on disk, their pages are neither dirty nor locked, so that
  // the batch probe's reads that refuse to wait find them cached.
  sync();
  // One path at a time; otherwise every file of a walk on the ring, for any number of jobs.
  enum class Way { kOneByOne, kRing };
  const std::pair<Way, const char*> runs[] = {{Way::kOneByOne, "-j1"},
                                              {Way::kOneByOne, "-j4"},
                                              {Way::kRing, "-j1"},
                                              {Way::kRing, "-j4"},
                                              {Way::kRing, "-j8"}};
  for (const auto& [way, jobs] : runs) {
    SCOPED_TRACE(std::string(jobs) +
                 (way == Way::kOneByOne ? " one path at a time" : " through io_uring"));
    const bool sequential = way == Way::kOneByOne;
    const std::string log = (root_ / "strace.log").string();
    const std::string out = (root_ / "strace.out").string();
    const std::string command = "cd '" + root_.string() + "' && " +
                                (sequential ? "FORMATPROBE_NO_URING=1 " : "") +
                                "strace -f -qq -o '" + log + "' '" FORMATPROBE_TOOL_FILE "' " +
                                jobs + " -r many t >'" + out + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << command;

    // Per path: the opens and the stat-family calls that name it.
    std::map<std::string, int> opens;
    std::map<std::string, int> stats;
    int stdoutWrites = 0;
    int clones = 0;      // threads started
    int ringSetUps = 0;  // io_uring_setup calls that made a ring
    int ringEnters = 0;
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // "PID  NAME(ARGUMENTS) = RESULT", or a call split around another thread's.
      const std::size_t nameStart = line.find_first_not_of("0123456789 ");
      const std::size_t open = line.find('(', nameStart);
      if (nameStart == std::string::npos || open == std::string::npos) continue;
      const std::string name = line.substr(nameStart, open - nameStart);
      if (name.rfind("clone", 0) == 0) ++clones;
      if (name == "io_uring_setup" && line.find(") = -") == std::string::npos) ++ringSetUps;
      if (name == "io_uring_enter") ++ringEnters;
      if (name == "write" && line.compare(open + 1, 2, "1,") == 0) ++stdoutWrites;
      const std::size_t quote = line.find('"', open);
      if (quote == std::string::npos) continue;
      const std::string path = line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
      if (name.find("open") != std::string::npos) ++opens[path];
      if (name.find("stat") != std::string::npos) ++stats[path];
    }
    if (way == Way::kRing && ringSetUps == 0) {
      std::cout << "io_uring is not available here: the walk went one path at a time\n";
      continue;
    }
    // The process opens a file by its path or, when it lies in a directory that the next path
    // shares, by its name from that directory (files of the same name in other directories are
    // counted with it): once each, one path at a time; never on the ring.
    std::map<std::string, int> opensByName;
    std::map<std::string, int> filesByName;
    for (const std::string& file : files) {
      const std::string name = fs::path(file).filename().string();
      opensByName[name] += opens[file];
      ++filesByName[name];
      EXPECT_LE(opens[file], way == Way::kRing ? 0 : 1) << file;
      EXPECT_LE(stats[file], sequential ? 0 : 1) << file;
    }
    int opened = 0;
    for (const auto& [name, count] : filesByName) {
      const int byProcess = opensByName[name] + opens[name];
      opened += byProcess;
      EXPECT_LE(byProcess, way == Way::kRing ? 0 : count) << name;
      EXPECT_GE(byProcess, sequential ? count : 0) << name;
    }
    if (sequential) {
      EXPECT_EQ(ringSetUps + ringEnters, 0);
    }
    if (way == Way::kRing) {
      EXPECT_LT(ringEnters * 8, static_cast<int>(files.size()));
    }
    EXPECT_EQ(opens["t/fifo"], 0);
    EXPECT_EQ(opens["t/link-to-sub"], 0);
    const std::uintmax_t written = fs::file_size(out);
    EXPECT_GT(written, 10000u);
    // Output leaves in large writes, not line by line: at most one per 64 KiB, and one more for
    // each worker, whose last parts of the list may finish apart on a busy machine.
    const int workers = std::atoi(jobs + 2);
    EXPECT_LE(stdoutWrites, static_cast<int>(written / 65536 + 1) + workers);
    // Beside the main thread, which writes: the scan's producer, which walks, a worker per job,
    // and for each of the two trees walked as many threads listing directories ahead as there
    // are jobs, up to four. With one job: four threads at most, never one per directory or per
    // file.
    EXPECT_LE(clones, 1 + workers + 2 * std::min(workers, 4));
    if (std::string(jobs) == "-j1") {
      EXPECT_LE(clones, 4);
      EXPECT_GE(clones, 2);
    }
  }
}

// A million paths stream through in bounded memory: the largest resident size of a run over a
// million-line list is at most 10 MiB above that of a run over 20,000 lines. The smaller run is
// long enough for every worker to take batches, so that what the workers hold (their stacks,
// allocator arenas and rings) is in both figures and the difference is what grows with the
// number of paths.
TEST_F(Tree, MillionPathsInBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "built with a sanitizer";
  const std::vector<fixtures::Sample> samples = fixtures::Samples();
  const auto peakKiB = [&](int lines) -> long {
    const std::string list = (root_ / "paths.txt").string();
    {
      std::ofstream out(list);
      for (int i = 0; i < lines; ++i)
        out << (root_ / "s" / samples[static_cast<std::size_t>(i) % samples.size()].fileName)
                   .string()
            << '\n';
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = FORMATPROBE_TOOL_FILE;
    std::string jobs = "-j8";
    std::string brief = "-b";
    std::string from = "--files-from=" + list;
    char* argv[] = {program.data(), jobs.data(), brief.data(), from.data(), nullptr};
    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start the tool: " << std::strerror(spawned);
      return 0;
    }
    int status;
    rusage usage{};
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    return usage.ru_maxrss;
  };
  const long small = peakKiB(20000);
  const long large = peakKiB(1000000);
  EXPECT_LE(large - small, 10 * 1024)
      << small << " KiB at most for 20,000 paths, " << large << " KiB for a million";
}

// Standard output and standard error to the same file, as `> log 2>&1` makes them: each note
// comes right after the line of its file, however the lines are buffered and whichever thread
// probed them.
TEST_F(Tree, NotesFollowTheirLinesInACombinedLog) {
  const std::string expected =
      "s/scan.tif: TIFF\n"
      "missing.tif: error: No such file or directory\n"
      "formatprobe: missing.tif: No such file or directory\n"
      "s/dot.png: PNG\n"
      "t/dangling: error: No such file or directory\n"
      "formatprobe: t/dangling: No such file or directory\n"
      "s/photo.jpg: JPEG\n";
  for (const char* jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(jobs);
    const std::string log = (root_ / "combined.log").string();
    const std::string command =
        "cd '" + root_.string() + "' && '" FORMATPROBE_TOOL_FILE "' " + jobs +
        " s/scan.tif missing.tif s/dot.png t/dangling s/photo.jpg >'" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << command;
    std::ifstream in(log, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, expected);
  }
}

// The README's and the reference's jq recipes, run on the JSON the command writes with
// --summary (whose last object must not pass for a file's): each prints what it says, and no
// "null".
TEST_F(Tree, JqRecipesOfTheDocumentsHold) {
  if (std::system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  std::vector<std::string> recipes;
  for (const char* document : {FORMATPROBE_README, FORMATPROBE_REFERENCE}) {
    std::ifstream in(document);
    ASSERT_TRUE(in.good()) << document;
    for (std::string line; std::getline(in, line);) {
      const std::string head = "formatprobe -r --json archive/ | ";
      const std::size_t at = line.find(head);
      if (at == std::string::npos) continue;
      std::string recipe = line.substr(at + head.size());
      const std::size_t comment = recipe.rfind("   #");
      if (comment != std::string::npos) recipe.erase(comment);
      recipes.push_back(recipe);
    }
  }
  ASSERT_GE(recipes.size(), 4u);
  const std::string json = (root_ / "recipes.json").string();
  const std::string make = "cd '" + root_.string() +
                           "' && '" FORMATPROBE_TOOL_FILE "' -r --json --summary t >'" + json +
                           "' 2>/dev/null";
  const int made = std::system(make.c_str());
  ASSERT_TRUE(WIFEXITED(made) && WEXITSTATUS(made) == 3);
  std::ifstream last(json);
  std::string line, summary;
  while (std::getline(last, line)) summary = line;
  ASSERT_EQ(summary.rfind("{\"summary\": ", 0), 0u) << summary;

  const std::map<std::string, std::string> expected = {
      {"\"unknown\"", "t/A.txt\n"},
      {"\"error\"",
       "t/dangling: No such file or directory\n"
       "t/fifo: not a regular file (FIFO), not probed\n"},
  };
  for (const std::string& recipe : recipes) {
    SCOPED_TRACE(recipe);
    const std::string out = (root_ / "recipe.out").string();
    const std::string command = "(" + recipe + ") <'" + json + "' >'" + out + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    std::ifstream in(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_FALSE(text.empty());
    for (const auto& [status, lines] : expected) {
      if (recipe.find(".status == " + status) != std::string::npos) {
        EXPECT_EQ(text, lines);
      }
    }
    // The counting recipes count the five named files of t/.
    if (recipe.find("uniq -c") != std::string::npos) {
      EXPECT_EQ(text, "      1 BMP\n      2 JPEG\n      1 PNG\n      1 TIFF\n");
    }
  }
}

// The reference's recipe for set -e scripts, and the line of --help that gives it: unknown
// files let the script go on, an unreadable one still stops it.
TEST_F(Tree, SetEScriptRecipeLetsUnknownFilesPassAndStopsOnErrors) {
  std::ifstream in(FORMATPROBE_REFERENCE);
  std::string recipe;
  for (std::string line; std::getline(in, line);) {
    if (line.find("|| [ $? -eq 1 ]") != std::string::npos) recipe = line;
  }
  ASSERT_EQ(recipe.rfind("formatprobe -r incoming/ > answers.txt || [ $? -eq 1 ]", 0), 0u)
      << recipe;
  EXPECT_NE(RunTool(root_, {"--help"}).out.find("|| [ $? -eq 1 ]'"), std::string::npos);
  const fs::path tool = fs::path(FORMATPROBE_TOOL_FILE).parent_path();
  const auto run = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    fs::remove_all(root_ / "incoming");
    fs::create_directories(root_ / "incoming");
    for (const auto& [name, bytes] : files) {
      if (bytes.empty()) {
        fs::create_symlink("nowhere", root_ / "incoming" / name);  // unreadable
      } else {
        WriteFile(root_ / "incoming" / name,
                  std::vector<unsigned char>(bytes.begin(), bytes.end()));
      }
    }
    const std::string command = "cd '" + root_.string() + "' && PATH='" + tool.string() +
                                "':\"$PATH\" sh -ec '" + recipe + "; echo went on' >sh.out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream out(root_ / "sh.out", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text);
  };
  const std::string png(reinterpret_cast<const char*>(fixtures::Png().data()),
                        fixtures::Png().size());
  EXPECT_EQ(run({{"a.png", png}}), std::make_pair(0, std::string("went on\n")));
  EXPECT_EQ(run({{"a.png", png}, {"b.txt", "plain words\n"}}),
            std::make_pair(0, std::string("went on\n")));
  const auto stopped = run({{"a.png", png}, {"c.png", ""}});
  EXPECT_NE(stopped.first, 0);
  EXPECT_EQ(stopped.second.find("went on"), std::string::npos) << stopped.second;
}

// A lone '-' is the standard input: every sample, through a pipe (read to its end, its size
// counted) and as a redirected file (probed in place), gets the answer its bytes get as a file
// without an extension.
TEST_F(Tree, StandardInputIsProbedAsItsBytes) {
  fs::create_directories(root_ / "bare");
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    SCOPED_TRACE(sample.fileName);
    const std::string bare = "bare/" + sample.fileName.substr(0, sample.fileName.find('.'));
    WriteFile(root_ / bare, sample.bytes);
    const Result reference = RunTool(root_, {"-b", bare});
    const std::string bytes(sample.bytes.begin(), sample.bytes.end());
    const Result piped = RunTool(root_, {"-b", "-"}, bytes);
    EXPECT_EQ(piped.out, reference.out);
    EXPECT_EQ(piped.status, reference.status);
    const Result named = RunTool(root_, {"--json", "-"}, bytes);
    EXPECT_EQ(named.out.rfind("{\"path\": \"-\", ", 0), 0u) << named.out;
    const std::string command = "cd '" + root_.string() +
                                "' && '" FORMATPROBE_TOOL_FILE "' -b - <'" + bare +
                                "' >stdin.out 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == reference.status) << command;
    std::ifstream in(root_ / "stdin.out", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, reference.out);
  }
  // Nothing on the standard input is an empty file; a file named '-' is reached as ./-.
  EXPECT_EQ(RunTool(root_, {"-"}).out, "-: empty\n");
  WriteFile(root_ / "-", fixtures::Png());
  EXPECT_EQ(RunTool(root_, {"./-"}).out, "./-: PNG\n");
  fs::remove(root_ / "-");
}

// --list-formats writes every name of the library's list, in its order, with its extensions,
// its MIME type and its description; --json the same as objects.
TEST_F(Tree, ListFormatsWritesTheLibrarysNames) {
  const Result plain = RunTool(root_, {"--list-formats"});
  const Result json = RunTool(root_, {"--list-formats", "--json"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(json.status, 0);
  std::istringstream plainLines(plain.out);
  std::istringstream jsonLines(json.out);
  int count = 0;
  for (std::string line, object; std::getline(plainLines, line) && std::getline(jsonLines, object);
       ++count) {
    const formatprobe_format* format = formatprobe_format_at(count);
    ASSERT_NE(format, nullptr) << line;
    SCOPED_TRACE(format->name);
    std::istringstream columns(line);
    std::string name, extensions, mimeType;
    columns >> name >> extensions >> mimeType;
    EXPECT_EQ(name, format->name);
    std::string expectedExtensions;
    for (const char* const* e = format->extensions; *e != nullptr; ++e) {
      expectedExtensions += (expectedExtensions.empty() ? "" : ",") + std::string(*e);
    }
    EXPECT_EQ(extensions, expectedExtensions.empty() ? "-" : expectedExtensions);
    EXPECT_EQ(mimeType, format->mime_type ? format->mime_type : "-");
    EXPECT_EQ(line.substr(line.size() - std::strlen(format->description)), format->description);
    EXPECT_EQ(
        object.rfind("{\"name\": \"" + std::string(format->name) + "\", \"extensions\": [", 0), 0u)
        << object;
    EXPECT_NE(
        object.find(format->mime_type ? "\"mime_type\": \"" + std::string(format->mime_type) + "\""
                                      : std::string("\"mime_type\": null")),
        std::string::npos)
        << object;
  }
  EXPECT_EQ(count, formatprobe_format_count());
  EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), formatprobe_format_count());
}

// The output of a shell command line run in `directory`.
std::string ShellOutput(const fs::path& directory, const std::string& command) {
  const std::string line = "cd '" + directory.string() + "' && " + command;
  std::string out;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// A FIFO named on the command line, /dev/stdin on a pipe among them, is read as '-' reads the
// standard input: its first bytes are waited for, and the whole stream is probed by the same
// rule (the OMF sample's mark lies in its last bytes).
TEST_F(Tree, DevStdinOnAPipeIsReadAsTheStandardInputIs) {
  const std::string tool = FORMATPROBE_TOOL_FILE;
  const fs::path omf = root_ / "s" / "composition.omf";
  std::ofstream(omf, std::ios::binary)
      << std::string(reinterpret_cast<const char*>(fixtures::Omf().data()), fixtures::Omf().size());
  EXPECT_EQ(ShellOutput(root_, "{ sleep 0.3; cat s/scan.tif; } | '" + tool + "' -"), "-: TIFF\n");
  EXPECT_EQ(ShellOutput(root_, "{ sleep 0.3; cat s/scan.tif; } | '" + tool + "' /dev/stdin"),
            "/dev/stdin: TIFF\n");
  EXPECT_EQ(ShellOutput(root_, "{ sleep 0.3; cat s/composition.omf; } | '" + tool + "' -"),
            "-: OMF\n");
  EXPECT_EQ(ShellOutput(root_, "cat s/composition.omf | '" + tool + "' /dev/stdin"),
            "/dev/stdin: OMF\n");
}

// --list-formats --csv: a header row and a row per name, which a CSV reader gives back as the
// library's fields.
TEST_F(Tree, ListFormatsAsCsvReadsBackAsTheLibrarysFields) {
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "Python reads the CSV back";
  const Result csv = RunTool(root_, {"--list-formats", "--csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const fs::path file = root_ / "formats.csv";
  std::ofstream(file, std::ios::binary) << csv.out;
  // Each row as NAME|EXTENSIONS|MIME|DESCRIPTION, one a line.
  const std::string command =
      "/usr/bin/python3 -c 'import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline=\"\")))\n"
      "print(\"|\".join(rows[0]))\n"
      "for r in rows[1:]: print(\"|\".join(r))' " +
      file.string();
  std::string lines;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    lines.append(buffer, got);
  ASSERT_EQ(pclose(pipe), 0);
  std::string expected = "name|extensions|mime_type|description\n";
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format* format = formatprobe_format_at(i);
    std::string extensions;
    for (const char* const* e = format->extensions; *e != nullptr; ++e) {
      extensions += (extensions.empty() ? "" : ",") + std::string(*e);
    }
    expected += std::string(format->name) + "|" + extensions + "|" +
                (format->mime_type ? format->mime_type : "") + "|" + format->description + "\n";
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(RunTool(root_, {"--list-formats", "--csv", "--json"}).status, 2);
}

// What a terminal shows on the line the cursor is on, fed the bytes a program writes to it:
// enough of a terminal for a progress line (carriage return, erase to the end of the line,
// line feed, printable text).
class TerminalLine {
 public:
  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\r') {
        column_ = 0;
      } else if (c == '\n') {
        line_.clear();
        column_ = 0;
      } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
        line_.erase(std::min(column_, line_.size()));
        i += 2;
      } else {
        if (column_ < line_.size()) {
          line_[column_] = c;
        } else {
          line_ += c;
        }
        ++column_;
      }
    }
  }
  const std::string& Shown() const { return line_; }

 private:
  std::string line_;
  std::size_t column_ = 0;
};

// Starts `formatprobe -j1 --progress --files-from -` in `directory` with its standard error on
// a pseudo-terminal and its output to /dev/null; `list` is where the test writes the path list,
// `terminal` where it reads what the terminal receives (without blocking).
pid_t StartOnTerminal(const fs::path& directory, int& list, int& terminal) {
  int device = -1;
  int pipeEnds[2];
  if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0 || pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "no pseudo-terminal or pipe";
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    dup2(pipeEnds[0], 0);
    dup2(out, 1);
    dup2(device, 2);
    for (int fd : {pipeEnds[0], pipeEnds[1], out, device, terminal}) close(fd);
    if (chdir(directory.c_str()) != 0) _exit(127);
    execl(FORMATPROBE_TOOL_FILE, FORMATPROBE_TOOL_FILE, "-j1", "--progress", "--files-from", "-",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeEnds[0]);
  close(device);
  fcntl(terminal, F_SETFL, O_NONBLOCK);
  list = pipeEnds[1];
  return pid;
}

// Everything a terminal has received so far, appended to `written` and fed to `screen`.
void ReadTerminal(int terminal, std::string& written, TerminalLine& screen) {
  char buffer[4096];
  for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(got));
    screen.Feed(std::string(buffer, static_cast<std::size_t>(got)));
  }
}

// --progress with standard error on a terminal and the output to a file, over a run of about
// three seconds fed by a slow path list: from its first second on, the line is there whenever
// the terminal is looked at, it is redrawn about four times a second with the files done and
// the rate, and it is gone at the end.
TEST_F(Tree, ProgressLineStaysOnTheTerminal) {
  int list = -1;
  int terminal = -1;
  const pid_t pid = StartOnTerminal(root_, list, terminal);
  ASSERT_GT(pid, 0);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  TerminalLine screen;
  std::string written;  // everything the terminal received
  int looks = 0;
  int shown = 0;
  const auto read = [&] { ReadTerminal(terminal, written, screen); };
  const std::string lines = Repeat("s/scan.tif\n", 20);
  int files = 0;
  while (Clock::now() - start < std::chrono::milliseconds(3000)) {
    ASSERT_EQ(write(list, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    files += 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    read();
    if (Clock::now() - start > std::chrono::milliseconds(1000)) {
      ++looks;
      if (screen.Shown().find(" files/s") != std::string::npos) ++shown;
    }
  }
  close(list);
  int status = 0;
  waitpid(pid, &status, 0);
  read();
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_GT(looks, 50);
  EXPECT_GE(shown, looks * 95 / 100) << shown << " of " << looks << " looks saw the line";
  // Each draw starts with a carriage return and names the program.
  std::size_t draws = 0;
  for (std::size_t at = 0; (at = written.find("\rformatprobe: ", at)) != std::string::npos; ++at) {
    ++draws;
  }
  EXPECT_GE(draws, 6u) << written;  // 2.5 seconds of four draws a second
  EXPECT_LE(draws, 20u) << written;
  EXPECT_NE(written.find("files/s"), std::string::npos);
  EXPECT_NE(written.find(" not named, "), std::string::npos);
  EXPECT_EQ(screen.Shown(), "") << "the line is erased at the end";
  EXPECT_GT(files, 1000);
}

// A run that waits on its list shows its line all the same, and one file is "1 file".
TEST_F(Tree, ProgressLineOfAWaitingRunCountsOneFile) {
  int list = -1;
  int terminal = -1;
  const pid_t pid = StartOnTerminal(root_, list, terminal);
  ASSERT_GT(pid, 0);
  const std::string line = "s/scan.tif\n";
  ASSERT_EQ(write(list, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  TerminalLine screen;
  std::string written;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  while (screen.Shown().empty() && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReadTerminal(terminal, written, screen);
  }
  EXPECT_EQ(screen.Shown().rfind("formatprobe: 1 file, 0 not named, ", 0), 0u) << written;
  close(list);
  int status = 0;
  waitpid(pid, &status, 0);
  ReadTerminal(terminal, written, screen);
  close(terminal);
  EXPECT_EQ(screen.Shown(), "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- JSON validity ---------------------------------------------------------------------------

// Decodes one JSON string starting at text[i] (at its opening quote) into UTF-8, moving i past
// it; false when it is not a valid JSON string of valid UTF-8.
bool DecodeJsonString(const std::string& text, std::size_t& i, std::string& value) {
  const auto appendUtf8 = [&](unsigned cp) {
    if (cp < 0x80) {
      value += static_cast<char>(cp);
    } else if (cp < 0x800) {
      value += static_cast<char>(0xC0 | (cp >> 6));
      value += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      value += static_cast<char>(0xE0 | (cp >> 12));
      value += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (++i >= text.size()) return false;
      const char e = text[i];
      const std::string simple = "\"\\/bfnrt";
      const std::string meant = "\"\\/\b\f\n\r\t";
      if (simple.find(e) != std::string::npos) {
        value += meant[simple.find(e)];
      } else if (e == 'u' && i + 4 < text.size()) {
        const unsigned cp = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // none of ours needs a surrogate
        appendUtf8(cp);
        i += 4;
      } else {
        return false;
      }
      continue;
    }
    // Raw bytes must be well-formed UTF-8: decoded to a code point and checked by its value,
    // not by the tool's ranges of lead and continuation bytes.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return false;
    unsigned cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 7);
    for (int k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    const unsigned minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    value.append(text, i, static_cast<std::size_t>(length));
    i += static_cast<std::size_t>(length) - 1;
  }
  return false;
}

// Decodes base64 (RFC 4648, with padding); false when `text` is not such.
bool DecodeBase64(const std::string& text, std::string& bytes) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  unsigned group = 0;
  int bits = 0;
  for (std::size_t k = 0; k < text.size() - padding; ++k) {
    const std::size_t digit = digits.find(text[k]);
    if (digit == std::string::npos) return false;
    group = (group << 6 | static_cast<unsigned>(digit)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(group >> bits & 0xFF);
    }
  }
  return true;
}

// The path of a line for a missing file, {"path": "..."[, "path_bytes": "..."], "status":
// "error", ...}, and the bytes "path_bytes" holds (empty when it is absent).
bool PathOfMissingLine(const std::string& line, std::string& path, std::string& bytes) {
  const std::string head = "{\"path\": ";
  const std::string bytesKey = ", \"path_bytes\": ";
  // The extension, if any, is the path's: whatever it is, the rest is as for any missing file.
  const std::string middle =
      ", \"status\": \"error\", \"format\": null, \"mime_type\": null, \"row\": null, "
      "\"pass\": null, \"extension\": ";
  const std::string tail =
      ", \"extension_mismatch\": false, \"size\": null, "
      "\"error\": \"No such file or directory\"}";
  if (line.rfind(head, 0) != 0) return false;
  std::size_t i = head.size();
  if (!DecodeJsonString(line, i, path)) return false;
  if (line.compare(i, bytesKey.size(), bytesKey) == 0) {
    i += bytesKey.size();
    std::string encoded;
    if (!DecodeJsonString(line, i, encoded) || !DecodeBase64(encoded, bytes)) return false;
  }
  if (line.compare(i, middle.size(), middle) != 0) return false;
  i += middle.size();
  std::string extension;
  if (line.compare(i, 4, "null") == 0) {
    i += 4;
  } else if (!DecodeJsonString(line, i, extension)) {
    return false;
  }
  return line.substr(i) == tail;
}

// Every byte a path can hold, alone and in the sequences that look like UTF-8 but are not:
// the output is valid JSON whose path reads back as the path with each stray byte as the code
// point of its value, and a path that is not valid UTF-8 carries its exact bytes beside it
// (so that "caf\xe9" and "café" can be told apart).
TEST_F(Tree, JsonIsValidForEveryByteOfAPath) {
  struct Name {
    std::string bytes;
    std::string decoded;  // UTF-8
    bool valid;           // whether the bytes are valid UTF-8
  };
  std::vector<Name> names;
  for (int b = 1; b < 256; ++b) {
    if (b == '/') continue;
    const std::string byte(1, static_cast<char>(b));
    std::string decoded = "x" + byte + "y";
    if (b >= 0x80)
      decoded =
          "x" +
          std::string{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))} +
          "y";
    names.push_back({"x" + byte + "y", decoded, b < 0x80});
  }
  names.push_back({"caf\xc3\xa9 \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xf0\x9d\x84\x9e", true});
  names.push_back({"caf\xe9", "caf\xc3\xa9", false});                                // Latin-1
  names.push_back({"\xc0\xaf", "\xc3\x80\xc2\xaf", false});                          // overlong
  names.push_back({"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", false});              // surrogate
  names.push_back({"\xe2\x82", "\xc3\xa2\xc2\x82", false});                          // truncated
  names.push_back({"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80", false});  // > U+10FFFF
  std::string input;
  for (const Name& name : names) input += name.bytes + '\0';

  const Result r = RunTool(root_, {"--json", "-0", "--files-from", "-"}, input);
  EXPECT_EQ(r.status, 3);
  std::size_t start = 0;
  for (const Name& name : names) {
    const std::size_t end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = r.out.substr(start, end - start);
    start = end + 1;
    std::string path;
    std::string bytes;
    EXPECT_TRUE(PathOfMissingLine(line, path, bytes)) << line;
    EXPECT_EQ(path, name.decoded) << line;
    EXPECT_EQ(bytes, name.valid ? std::string() : name.bytes) << line;
  }
  EXPECT_EQ(start, r.out.size());
}

// A walk probes each file by its name from its directory's descriptor: below a directory whose
// path passes the longest a path can be, every file is still named, and its line gives its
// whole path, the same for every number of jobs, with and without io_uring.
TEST(Walk, FilesPastThePathLimitAreProbedFromTheirDirectory) {
  TempDirectory scratch("formatprobe-walk-deep");
  ASSERT_TRUE(scratch.Made());
  const std::string level(200, 'd');
  const fixtures::Bytes tiff = fixtures::Tiff();
  const fixtures::Bytes png = fixtures::Png();
  std::vector<std::string> expected;  // from the deepest level up: "ddd..." sorts before "f"
  int fd = open(scratch.Directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string path = "deep";
  ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
  for (int depth = 0; depth < 30; ++depth) {
    const int next = openat(fd, depth == 0 ? "deep" : level.c_str(), O_PATH | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
    const fixtures::Bytes& bytes = depth % 2 ? png : tiff;
    const int file = openat(fd, "f.img", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(file);
    expected.push_back(path + "/f.img: " + (depth % 2 ? "PNG" : "TIFF") + "\n");
    if (depth + 1 < 30) {
      ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
      path += "/" + level;
    }
  }
  close(fd);
  ASSERT_GT(path.size(), 5000u);
  std::string want;
  for (auto line = expected.rbegin(); line != expected.rend(); ++line) want += *line;
  for (const bool ring : {true, false}) {
    if (!ring) {
      ASSERT_EQ(setenv("FORMATPROBE_NO_URING", "1", 1), 0);
    }
    for (const char* jobs : {"-j1", "-j3", "-j8"}) {
      SCOPED_TRACE(std::string(jobs) + (ring ? "" : " without io_uring"));
      const Result r = RunTool(scratch.Directory(), {jobs, "-r", "deep"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == want) << r.out.substr(0, 300);
      EXPECT_EQ(r.err, "");
    }
    if (!ring) {
      ASSERT_EQ(unsetenv("FORMATPROBE_NO_URING"), 0);
    }
  }
  // Removed the way it was made: std::filesystem cannot reach its bottom by path.
  std::vector<int> chain = {open(scratch.Path("deep").c_str(), O_RDONLY | O_DIRECTORY)};
  for (int depth = 1; depth < 30; ++depth)
    chain.push_back(openat(chain.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
  for (int depth = 29; depth >= 0; --depth) {
    unlinkat(chain[depth], "f.img", 0);
    if (depth > 0) unlinkat(chain[depth - 1], level.c_str(), AT_REMOVEDIR);
    close(chain[depth]);
  }
}

// More directories than the batches may hold open at once, one file in each: the walk waits for
// written batches to let theirs go, and every file is named, in order, for every number of jobs.
TEST(Walk, ManyDirectoriesOfOneFileEach) {
  TempDirectory scratch("formatprobe-walk-many");
  ASSERT_TRUE(scratch.Made());
  std::string want;
  ASSERT_EQ(mkdir(scratch.Path("w").c_str(), 0755), 0);
  for (int d = 0; d < 1500; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", d);
    ASSERT_EQ(mkdir(scratch.Path(std::string("w/") + name).c_str(), 0755), 0);
    WriteFile(scratch.Path(std::string("w/") + name + "/x.png"), fixtures::Png());
    want += std::string("w/") + name + "/x.png: PNG\n";
  }
  for (const char* jobs : {"-j1", "-j2", "-j8", "-j12"}) {
    SCOPED_TRACE(jobs);
    const Result r = RunTool(scratch.Directory(), {jobs, "-r", "w"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << r.out.substr(0, 300);
  }
}

}  // namespace

namespace {

// Runs `command` through the shell in `directory`, its standard output and error kept in files
// there: for the limits a shell sets (ulimit) and for writers that feed a FIFO.
Result RunShell(const fs::path& directory, const std::string& command) {
  const std::string line =
      "cd '" + directory.string() + "' && { " + command + " ; } >shell.out 2>shell.err";
  const int status = std::system(line.c_str());
  Result result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto [name, sink] : {std::pair{"shell.out", &result.out}, {"shell.err", &result.err}}) {
    std::ifstream in(directory / name, std::ios::binary);
    sink->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return result;
}

const std::string kTool = "'" FORMATPROBE_TOOL_FILE "'";

// Under a limit on the address space, the threads the system will not start, and the memory it
// will not give, leave fewer threads and error lines: the run never aborts. Eight jobs over ten
// batches of files start eight workers; each worker's malloc arena alone reserved 64 MiB of
// addresses, and the first thread that could not start ended the run with SIGABRT.
TEST(Limits, AnAddressSpaceLimitLeavesFewerThreadsNotAnAbort) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer reserves more addresses than the limit";
  TempDirectory scratch("formatprobe-limits-memory");
  ASSERT_TRUE(scratch.Made());
  const fs::path root = scratch.Directory();
  std::string want;
  for (int d = 0; d < 10; ++d) {
    const std::string directory = "big/" + std::to_string(d);
    fs::create_directories(root / directory);
    for (int f = 0; f < 1000; ++f) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d.png", f);
      WriteFile(root / directory / name, fixtures::Png());
      want += directory + "/" + name + ": PNG\n";
    }
  }
  for (const std::string limit : {"500000", "300000"}) {
    for (const std::string jobs : {"-j8", "-j12"}) {
      SCOPED_TRACE("ulimit -v " + limit + " " + jobs);
      const Result r =
          RunShell(root, "ulimit -v " + limit + " && " + kTool + " -r " + jobs + " big");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out == want) << r.out.size() << " bytes of " << want.size();
      EXPECT_EQ(r.err, "");
    }
  }
}

// A tree deeper than the descriptors the process may open: the walk holds a descriptor for the
// directories near the one it visits only, and finds those above again on its way back up, so
// that 1,500 levels are walked under a limit of 256 descriptors, soft and hard, at every number
// of jobs.
TEST(Limits, ATreeDeeperThanTheDescriptorLimitIsWalkedToItsBottom) {
  TempDirectory scratch("formatprobe-limits-deep");
  ASSERT_TRUE(scratch.Made());
  int fd = open(scratch.Directory().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
  std::string path = "deep";
  std::vector<std::string> expected;  // from the top down; "d" sorts before "f.png"
  for (int depth = 0; depth < 1500; ++depth) {
    const int next = openat(fd, depth == 0 ? "deep" : "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << depth;
    fd = next;
    const fixtures::Bytes bytes = depth % 2 ? fixtures::Png() : fixtures::Tiff();
    const int file = openat(fd, "f.png", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(file);
    expected.push_back(path + "/f.png: " + (depth % 2 ? "PNG" : "TIFF") + "\n");
    if (depth + 1 < 1500) {
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      path += "/d";
    }
  }
  close(fd);
  std::string want;
  for (auto line = expected.rbegin(); line != expected.rend(); ++line) want += *line;
  for (const char* jobs : {"-j1", "-j8"}) {
    for (const char* archives : {"", " -z"}) {
      SCOPED_TRACE(std::string(jobs) + archives);
      const Result r = RunShell(scratch.Directory(),
                                "ulimit -n 256 && " + kTool + " -r " + jobs + archives + " deep");
      EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
      EXPECT_TRUE(r.out == want) << r.out.substr(0, 300);
      EXPECT_EQ(r.err, "");
    }
  }
}

// A FIFO named as a path whose writer is slow: the run waits for the writer and reads what it
// writes, on the command line and in a path list, with and without -z; the files around it keep
// their order.
TEST(Limits, AFifoWithASlowWriterIsWaitedForAndRead) {
  TempDirectory scratch("formatprobe-limits-fifo");
  ASSERT_TRUE(scratch.Made());
  const fs::path root = scratch.Directory();
  WriteFile(root / "a.tif", fixtures::Tiff());
  WriteFile(root / "p.png", fixtures::Png());
  WriteFile(root / "list", fixtures::Text("a.tif\nslow\na.tif\n"));
  ASSERT_EQ(mkfifo((root / "slow").c_str(), 0644), 0);
  // The writer holds the FIFO open before the run starts (opened for reading and writing, which
  // does not wait for a reader) and writes a second later.
  const std::string writer = "exec 3<>slow; { sleep 1; cat p.png >&3; } & exec 3>&-; ";
  for (const std::string options : {"", "-z ", "-j4 "}) {
    SCOPED_TRACE(options);
    Result r = RunShell(root, writer + kTool + " " + options + "a.tif slow a.tif; wait");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.tif: TIFF\nslow: PNG\na.tif: TIFF\n");
    r = RunShell(root, writer + kTool + " " + options + "--files-from list; wait");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a.tif: TIFF\nslow: PNG\na.tif: TIFF\n");
  }
}

}  // namespace

namespace {

// Symbolic links to directories in a walk: without -L each is a line saying it was skipped and
// how to follow it, which is no fault (exit 0); with -L each is walked as its directory, and
// every directory once, by the first way in the walk meets: a loop back to an ancestor, a
// second link to a directory walked, and a directory walked already through a link each get a
// skipped line. The same for every number of jobs.
TEST(Links, ToDirectoriesAreSkippedOrWithLFollowedEachDirectoryOnce) {
  TempDirectory scratch("formatprobe-links");
  ASSERT_TRUE(scratch.Made());
  const fs::path root = scratch.Directory();
  fs::create_directories(root / "t/a/b");
  fs::create_directories(root / "t/x");
  WriteFile(root / "t/a/b/p.png", fixtures::Png());
  WriteFile(root / "t/x/s.tif", fixtures::Tiff());
  fs::create_directory_symlink("../..", root / "t/a/b/loop");
  fs::create_directory_symlink("../x", root / "t/a/tox");
  fs::create_directory_symlink("a", root / "t/toa");
  const std::string skipped =
      ": skipped: symbolic link to a directory, not followed (-L follows it)\n";
  const std::string plain = "t/a/b/loop" + skipped + "t/a/b/p.png: PNG\n" + "t/a/tox" + skipped +
                            "t/toa" + skipped + "t/x/s.tif: TIFF\n";
  const std::string followed =
      "t/a/b/loop: skipped: symbolic link to a directory walked already, not walked again\n"
      "t/a/b/p.png: PNG\n"
      "t/a/tox/s.tif: TIFF\n"
      "t/toa: skipped: symbolic link to a directory walked already, not walked again\n"
      "t/x: skipped: directory walked already (through a symbolic link), not walked again\n";
  for (const char* jobs : {"-j1", "-j8"}) {
    SCOPED_TRACE(jobs);
    Result r = RunTool(root, {jobs, "-r", "t"});
    EXPECT_EQ(r.out, plain);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = RunTool(root, {jobs, "-r", "-L", "t"});
    EXPECT_EQ(r.out, followed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // -h after -L: links are not followed at all, each an error as before.
    r = RunTool(root, {jobs, "-r", "-L", "-h", "t"});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("t/toa: error: symbolic link, not followed (-L follows it)\n"),
              std::string::npos)
        << r.out;
  }
  const Result json = RunTool(root, {"--json", "-r", "t/a"});
  EXPECT_NE(json.out.find("{\"path\": \"t/a/tox\", \"status\": \"skipped\", "), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(", \"note\": \"symbolic link to a directory, not followed (-L follows "
                          "it)\"}\n"),
            std::string::npos)
      << json.out;
}

}  // namespace

namespace {

// A "#" inside a name makes a nested member's joined name ambiguous: JSON gives every member
// its depth and a nested one its names from the outer archive in, so that `x#y.zip` holding
// `a#b.png` is told apart from `x` holding `y.zip#a`... The service's records are the same.
TEST(NestedNames, JsonGivesTheDepthAndTheNamesOnTheWay) {
  TempDirectory scratch("formatprobe-nested-names");
  ASSERT_TRUE(scratch.Made());
  const fs::path root = scratch.Directory();
  WriteFile(root / "a#b.png", fixtures::Png());
  const Result made = RunShell(root, "zip -q 'x#y.zip' 'a#b.png' && zip -q outer.zip 'x#y.zip'");
  if (made.status != 0) GTEST_SKIP() << "no zip: " << made.err;
  const Result r = RunTool(root, {"-z", "--json", "--members-only", "outer.zip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"path\": \"outer.zip\", \"member\": \"x#y.zip#a#b.png\", \"depth\": 2, "
                       "\"member_path\": [\"x#y.zip\", \"a#b.png\"], \"status\": \"named\""),
            std::string::npos)
      << r.out;
  // A member of the outer archive has its depth and no list: its name is the whole path.
  EXPECT_NE(r.out.find("{\"path\": \"outer.zip\", \"member\": \"x#y.zip\", \"depth\": 1, "
                       "\"status\": \"archive\""),
            std::string::npos)
      << r.out;
  // Loose files have neither.
  const Result loose = RunTool(root, {"--json", "a#b.png"});
  EXPECT_EQ(loose.out.find("\"depth\""), std::string::npos) << loose.out;
}

}  // namespace
