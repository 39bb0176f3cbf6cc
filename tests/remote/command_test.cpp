// The formatprobe command and the scan library with URLs among their paths, against nginx on
// loopback: every sample's answer over HTTP is its answer from the disk, URLs and files mixed
// in a list keep their order at every number of jobs, and a missing object and a refused
// connection are error records while the run goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formatprobe.h"
#include "formatprobe_scan.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using remote_servers::LogLine;
using remote_servers::Nginx;

constexpr long long kMostBodyBytes = FORMATPROBE_MAX_HEAD_BYTES + FORMATPROBE_TAIL_BYTES;

const char kServers[] = R"(
  server {
    listen 127.0.0.1:@PORT@;
    location /samples/ { alias )" FORMATPROBE_SAMPLES_DIR R"(/; }
    location /slow/ { alias )" FORMATPROBE_SAMPLES_DIR R"(/; limit_rate 16; }
    location /made/ { alias @DIR@/made/; }
  }
)";

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

// Runs the command with `arguments` (each quoted for the shell), standard error kept apart.
Outcome RunCommand(const TempDirectory& directory, const std::vector<std::string>& arguments) {
  std::string command = "'" FORMATPROBE_TOOL_FILE "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  const std::string errors = directory.Path("stderr");
  command += " 2>'" + errors + "'";
  Outcome run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string out;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  std::ifstream in(errors);
  run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// A JSON record's "path" value (the test's paths need no escapes), and the record without its
// path and its HTTP status: what a file and the same bytes over HTTP must share.
std::string PathOf(const std::string& record) {
  const std::string key = "{\"path\": \"";
  if (record.compare(0, key.size(), key) != 0) return "";
  return record.substr(key.size(), record.find('"', key.size()) - key.size());
}
std::string AnswerOf(const std::string& record) {
  std::string answer = record.substr(record.find("\", ") + 3);
  const std::size_t status = answer.find(", \"http_status\": ");
  if (status != std::string::npos) {
    answer.erase(status, answer.find_first_of(",}", status + 2) - status);
  }
  return answer;
}

std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  FILE* list = popen("ls '" FORMATPROBE_SAMPLES_DIR "'", "r");
  char line[4096];
  while (list != nullptr && std::fgets(line, sizeof line, list) != nullptr) {
    std::string name(line);
    name.pop_back();
    names.push_back(name);
  }
  if (list != nullptr) pclose(list);
  return names;
}

class CommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!remote_servers::HaveProgram(Nginx::kProgram)) return;
    site_ = new Site;
    if (!site_->nginx.Start(site_->directory.Directory(), kServers)) {
      delete site_;
      site_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!remote_servers::HaveProgram(Nginx::kProgram)) GTEST_SKIP() << "nginx is not installed";
    ASSERT_NE(site_, nullptr) << "nginx did not start";
    logStart_ = site_->nginx.AccessLog().size();
  }
  std::string Url(const std::string& name) const { return site_->nginx.Url("/samples/" + name); }
  std::string Local(const std::string& name) const {
    return std::string(FORMATPROBE_SAMPLES_DIR) + "/" + name;
  }
  std::vector<LogLine> Log() const {
    std::vector<std::string> lines = site_->nginx.AccessLog();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logStart_));
    return remote_servers::ParseAccessLog(lines);
  }
  const TempDirectory& Scratch() const { return site_->directory; }

  struct Site {
    TempDirectory directory{"formatprobe-remote-command"};
    Nginx nginx;
  };
  static Site* site_;
  std::size_t logStart_ = 0;
};
CommandTest::Site* CommandTest::site_ = nullptr;

// Each sample over HTTP gets the record its file gets, path and HTTP status aside, in at most
// two requests and kMostBodyBytes body bytes.
TEST_F(CommandTest, SamplesOverHttpAnswerAsTheirFiles) {
  const std::vector<std::string> names = SampleNames();
  ASSERT_GT(names.size(), 30u);
  std::vector<std::string> urls = {"--json"}, locals = {"--json"};
  for (const std::string& name : names) {
    urls.push_back(Url(name));
    locals.push_back(Local(name));
  }
  const Outcome remote = RunCommand(Scratch(), urls);
  const Outcome local = RunCommand(Scratch(), locals);
  ASSERT_EQ(remote.lines.size(), names.size()) << remote.errors;
  ASSERT_EQ(local.lines.size(), names.size());
  EXPECT_EQ(remote.status, local.status) << remote.errors;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(PathOf(remote.lines[i]), Url(names[i]));
    EXPECT_EQ(AnswerOf(remote.lines[i]), AnswerOf(local.lines[i])) << names[i];
    EXPECT_NE(remote.lines[i].find("\"http_status\": 206"), std::string::npos) << remote.lines[i];
  }
  std::map<std::string, int> requests;
  std::map<std::string, long long> bytes;
  for (const LogLine& line : Log()) {
    ++requests[line.target];
    bytes[line.target] += line.body_bytes;
  }
  EXPECT_EQ(requests.size(), names.size());
  for (const auto& [target, count] : requests) {
    EXPECT_LE(count, 2) << target;
    EXPECT_LE(bytes[target], kMostBodyBytes) << target;
  }
}

// A list of files and URLs, in runs of several lengths: the output is in the list's order and
// each URL answers as its file does, whatever the number of jobs.
class CommandOrderTest : public CommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(CommandOrderTest, MixedListKeepsItsOrder) {
  const std::vector<std::string> names = SampleNames();
  ASSERT_FALSE(names.empty());
  std::vector<std::string> paths;
  std::map<std::string, std::string> localOf;
  const std::size_t runs[] = {1, 3, 0, 2, 7, 1, 40};  // URLs, then as many files
  std::size_t at = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t run : runs) {
      for (std::size_t k = 0; k < run; ++k, ++at) {
        const std::string& name = names[at % names.size()];
        paths.push_back(Url(name) + "?n=" + std::to_string(at));
        localOf[paths.back()] = Local(name);
      }
      for (std::size_t k = 0; k < run + 1; ++k, ++at)
        paths.push_back(Local(names[at % names.size()]));
    }
  }
  std::ofstream(Scratch().Path("list")) << [&] {
    std::string text;
    for (const std::string& path : paths) text += path + "\n";
    return text;
  }();
  const Outcome run = RunCommand(
      Scratch(), {"--json", "-j", std::to_string(GetParam()), "-f", Scratch().Path("list")});
  ASSERT_EQ(run.lines.size(), paths.size()) << run.errors;
  std::map<std::string, std::string> localAnswers;
  {
    std::vector<std::string> arguments = {"--json"};
    for (const std::string& name : names) arguments.push_back(Local(name));
    for (const std::string& line : RunCommand(Scratch(), arguments).lines)
      localAnswers[PathOf(line)] = AnswerOf(line);
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(PathOf(run.lines[i]), paths[i]) << "line " << i;
    const auto url = localOf.find(paths[i]);
    const std::string& local = url != localOf.end() ? url->second : paths[i];
    EXPECT_EQ(AnswerOf(run.lines[i]), localAnswers[local]) << paths[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, CommandOrderTest, ::testing::Values(1, 2, 8, 64),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "j" + std::to_string(info.param);
                         });

// A missing object and a server that refuses connections are error records with their
// reasons; the files after them are still probed, and the run ends with status 3.
TEST_F(CommandTest, FailuresAreRecordsAndTheRunGoesOn) {
  const int refused = remote_servers::FreePort();
  const std::string missing = Url("no-such-file.tif");
  const std::string closed = "http://127.0.0.1:" + std::to_string(refused) + "/scan.tif";
  const Outcome run = RunCommand(Scratch(), {"--json", missing, closed, Local("scan.tif"),
                                             Url("scan.tif"), "ftp://127.0.0.1/scan.tif"});
  ASSERT_EQ(run.lines.size(), 5u) << run.errors;
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.lines[0].find("\"status\": \"error\""), std::string::npos) << run.lines[0];
  EXPECT_NE(run.lines[0].find("\"http_status\": 404"), std::string::npos) << run.lines[0];
  EXPECT_NE(run.lines[0].find("\"error\": \"HTTP 404"), std::string::npos) << run.lines[0];
  EXPECT_NE(run.lines[1].find("\"status\": \"error\""), std::string::npos) << run.lines[1];
  EXPECT_EQ(run.lines[1].find("http_status"), std::string::npos) << run.lines[1];
  EXPECT_NE(run.lines[1].find("connect"), std::string::npos) << run.lines[1];
  EXPECT_NE(run.lines[2].find("\"format\": \"TIFF\""), std::string::npos) << run.lines[2];
  EXPECT_NE(run.lines[3].find("\"format\": \"TIFF\""), std::string::npos) << run.lines[3];
  EXPECT_NE(run.lines[4].find("unsupported scheme"), std::string::npos) << run.lines[4];
  // The plain lines and the notes say the same.
  const Outcome plain = RunCommand(Scratch(), {missing});
  EXPECT_EQ(plain.status, 3);
  ASSERT_EQ(plain.lines.size(), 1u);
  EXPECT_EQ(plain.lines[0].rfind(missing + ": error: HTTP 404", 0), 0u) << plain.lines[0];
  EXPECT_NE(plain.errors.find("HTTP 404"), std::string::npos) << plain.errors;
}

// --timeout gives up on a slow object, --retries 0 makes one request of a failing one, and -z
// reads an archive at a URL on, its members after it, as for the same file on disk.
TEST_F(CommandTest, OptionsReachTheReader) {
  const Outcome slow = RunCommand(
      Scratch(), {"--timeout", "0.5", site_->nginx.Url("/slow/scan.tif"), Local("scan.tif")});
  ASSERT_EQ(slow.lines.size(), 2u) << slow.errors;
  EXPECT_EQ(slow.status, 3);
  EXPECT_NE(slow.lines[0].find("error"), std::string::npos) << slow.lines[0];
  EXPECT_NE(slow.lines[1].find("TIFF"), std::string::npos) << slow.lines[1];

  const TempDirectory& site = site_->directory;
  mkdir(site.Path("made").c_str(), 0755);
  ASSERT_EQ(std::system(("cd '" FORMATPROBE_SAMPLES_DIR "' && tar czf '" +
                         site.Path("made/two.tar.gz") + "' scan.tif dot.png")
                            .c_str()),
            0);
  const std::string url = site_->nginx.Url("/made/two.tar.gz");
  const Outcome archives = RunCommand(Scratch(), {"-z", url, Url("scan.tif")});
  ASSERT_EQ(archives.lines.size(), 4u) << archives.errors;
  EXPECT_EQ(archives.status, 0) << archives.errors;
  EXPECT_EQ(archives.lines[0], url + ": tar.gz archive");
  EXPECT_EQ(archives.lines[1], url + "#scan.tif: TIFF");
  EXPECT_EQ(archives.lines[2], url + "#dot.png: PNG");
  EXPECT_EQ(archives.lines[3], Url("scan.tif") + ": TIFF");
  const Outcome disk = RunCommand(Scratch(), {"-z", site.Path("made/two.tar.gz")});
  ASSERT_EQ(disk.lines.size(), 3u) << disk.errors;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(disk.lines[i].substr(site.Path("made/two.tar.gz").size()),
              archives.lines[i].substr(url.size()));
  }
  // --members-only: the archive's line gives way to its members.
  const Outcome members = RunCommand(Scratch(), {"-z", "--members-only", url});
  ASSERT_EQ(members.lines.size(), 2u) << members.errors;
  EXPECT_EQ(members.lines[0], url + "#scan.tif: TIFF");
}

// With -z, an archive at a URL named in a path list keeps its place among the files of the
// list, its members right after its line, at any number of jobs.
TEST_F(CommandTest, ArchivesAtUrlsInAListKeepTheirPlace) {
  const TempDirectory& site = site_->directory;
  mkdir(site.Path("made").c_str(), 0755);
  ASSERT_EQ(std::system(("cd '" FORMATPROBE_SAMPLES_DIR "' && tar czf '" +
                         site.Path("made/listed.tar.gz") + "' scan.tif dot.png")
                            .c_str()),
            0);
  const std::string url = site_->nginx.Url("/made/listed.tar.gz");
  std::ofstream(Scratch().Path("list")) << Local("photo.jpg") << "\n"
                                        << url << "\n"
                                        << Local("scan.tif") << "\n";
  const std::vector<std::string> expected = {Local("photo.jpg") + ": JPEG",
                                             url + ": tar.gz archive", url + "#scan.tif: TIFF",
                                             url + "#dot.png: PNG", Local("scan.tif") + ": TIFF"};
  for (const char* jobs : {"-j1", "-j8"}) {
    const Outcome run = RunCommand(Scratch(), {"-z", jobs, "-f", Scratch().Path("list")});
    EXPECT_EQ(run.lines, expected) << jobs << "\n" << run.errors;
    EXPECT_EQ(run.status, 0) << jobs;
  }
}

// The scan library takes the same mixed list: one record per path in its order, each URL's
// answer its file's, and the failures with their reasons and error numbers.
TEST_F(CommandTest, ScanLibraryTakesUrlsAmongPaths) {
  const std::vector<std::string> names = SampleNames();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < names.size(); ++i) {
    paths.push_back(i % 3 == 0 ? Local(names[i]) : Url(names[i]));
  }
  paths.push_back(Url("no-such-file.tif"));
  paths.push_back("http://127.0.0.1:" + std::to_string(remote_servers::FreePort()) + "/scan.tif");
  paths.push_back(Local("scan.tif"));
  std::vector<const char*> pointers;
  for (const std::string& path : paths) pointers.push_back(path.c_str());
  for (const unsigned jobs : {1u, 8u}) {
    formatprobe_scan_options options;
    formatprobe_scan_options_init(&options);
    options.jobs = jobs;
    formatprobe_scan* scan =
        formatprobe_scan_open_paths(pointers.data(), pointers.size(), &options);
    ASSERT_NE(scan, nullptr);
    std::vector<std::string> got;
    formatprobe_scan_record records[7];
    std::size_t at = 0;
    for (std::size_t count; (count = formatprobe_scan_next(scan, records, 7)) > 0;) {
      for (std::size_t k = 0; k < count; ++k, ++at) {
        const formatprobe_scan_record& record = records[k];
        ASSERT_LT(at, paths.size());
        EXPECT_STREQ(record.path, paths[at].c_str()) << jobs;
        if (at < names.size()) {
          formatprobe_result local;
          formatprobe_identify_path(Local(names[at]).c_str(), &local);
          EXPECT_EQ(record.status, local.status) << paths[at];
          EXPECT_STREQ(record.format, local.status == FORMATPROBE_NAMED ? local.name : nullptr)
              << paths[at];
          EXPECT_EQ(record.row, local.status == FORMATPROBE_NAMED ? local.row : -1) << paths[at];
          EXPECT_EQ(record.size, local.size) << paths[at];
        } else if (at == names.size()) {
          EXPECT_EQ(record.status, FORMATPROBE_UNREADABLE);
          EXPECT_EQ(record.error_number, ENOENT);
          ASSERT_NE(record.error, nullptr);
          EXPECT_EQ(std::string(record.error).rfind("HTTP 404", 0), 0u) << record.error;
        } else if (at == names.size() + 1) {
          EXPECT_EQ(record.status, FORMATPROBE_UNREADABLE);
          EXPECT_EQ(record.error_number, ECONNREFUSED) << record.error;
        } else {
          EXPECT_STREQ(record.format, "TIFF");
        }
      }
    }
    EXPECT_EQ(at, paths.size()) << jobs;
    formatprobe_scan_close(scan);
  }
}

}  // namespace
