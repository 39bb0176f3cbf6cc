// The remote reader against s3rver on loopback: single keys answer as the local probe of the
// same bytes, signed and anonymous; a prefix of more than 1,000 keys is listed page by page;
// the tail is asked by its explicit range, which this server answers right where it answers a
// suffix range with the object's first bytes; and missing keys, buckets and unknown credentials
// are error records. Where the command is built: it reads keys and prefixes through its options,
// in order among files, and so does the scan library.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formatprobe_scan.h"
#include "parse.h"
#include "probe_cases.h"
#include "remote.h"
#include "servers.h"
#include "temp_directory.h"

namespace {

using formatprobe::remote::Options;
using formatprobe::remote::Probe;
using formatprobe::remote::Record;
using formatprobe::remote::S3Addressing;

constexpr char kBucket[] = "samples";

struct S3Server {
  TempDirectory directory{"formatprobe-s3"};
  remote_servers::Process process;
  int port = -1;
  bool started = false;

  S3Server() {
    if (!directory.Made()) return;
    mkdir(directory.Path("data").c_str(), 0755);
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
      port = remote_servers::FreePort();
      // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy
      // provider.
      if (!process.Start(
              {"node", "--openssl-legacy-provider", FORMATPROBE_S3RVER, "--directory",
               directory.Path("data"), "--address", "127.0.0.1", "--port", std::to_string(port),
               "--service-endpoint", "localhost", "--silent", "--configure-bucket", kBucket},
              directory.Path("s3rver.log")))
        return;
      started = remote_servers::WaitForPort(port, 20);
      if (!started) process.Stop();
    }
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Stores `bytes` under `key`, over one kept-alive connection.
  bool Put(CURL* easy, const std::string& key, const std::string& bytes) const {
    const std::string url =
        Endpoint() + "/" + kBucket + "/" + formatprobe::remote::PercentEncode(key, true);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t one, size_t n, void*) { return one * n; });
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
};

S3Server* server = nullptr;

class RemoteS3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(FORMATPROBE_S3RVER, R_OK) != 0 || !remote_servers::HaveProgram("node")) return;
    server = new S3Server();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server)
      GTEST_SKIP() << "s3rver is not installed in the build tree (npm could not install it; "
                      "see the test remote.install_s3rver)";
    ASSERT_TRUE(server->started) << "s3rver did not start";
    options_.s3_endpoint = server->Endpoint();
    options_.retries = 0;
    Sign("S3RVER", "S3RVER");
  }
  void TearDown() override {
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    unsetenv("AWS_SESSION_TOKEN");
  }
  static void Sign(const char* key, const char* secret) {
    setenv("AWS_ACCESS_KEY_ID", key, 1);
    setenv("AWS_SECRET_ACCESS_KEY", secret, 1);
  }

  // The cases stored under cases/, and their local answers in the same order. The empty object
  // among them: s3rver answers its range with 206, a Content-Range of "bytes 0-0/0" and one
  // byte, where other stores refuse the range; both are an empty object.
  void StoreCases(std::vector<std::string>& keys, std::vector<formatprobe_result>& local) {
    CURL* easy = curl_easy_init();
    for (const probe_cases::Case& c : probe_cases::Cases()) {
      const std::string key = "cases/" + c.fileName;
      ASSERT_TRUE(server->Put(easy, key, std::string(c.bytes.begin(), c.bytes.end()))) << key;
      keys.push_back(key);
      formatprobe_result result;
      formatprobe_identify_memory(c.bytes.data(), c.bytes.size(), key.c_str(), &result);
      local.push_back(result);
    }
    curl_easy_cleanup(easy);
  }

  Options options_;
};

void ExpectSameAnswer(const Record& record, const formatprobe_result& local) {
  EXPECT_EQ(record.result.status, local.status) << record.source << ": " << record.reason;
  EXPECT_EQ(record.result.name ? record.result.name : "", local.name ? local.name : "")
      << record.source;
  EXPECT_EQ(record.result.row, local.row) << record.source;
  EXPECT_EQ(record.result.by_extension, local.by_extension) << record.source;
  EXPECT_EQ(record.result.size, local.size) << record.source;
  EXPECT_LE(record.requests, 2) << record.source;
}

TEST_F(RemoteS3Test, SingleKeysAnswerAsTheLocalProbeSignedAndAnonymous) {
  std::vector<std::string> keys;
  std::vector<formatprobe_result> local;
  StoreCases(keys, local);
  std::vector<std::string> urls;
  for (const std::string& key : keys) urls.push_back(std::string("s3://") + kBucket + "/" + key);
  for (const bool signed_requests : {true, false}) {
    if (!signed_requests) TearDown();
    const std::vector<Record> records = Probe(urls, options_);
    ASSERT_EQ(records.size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      EXPECT_EQ(records[i].source, urls[i]);
      ExpectSameAnswer(records[i], local[i]);
    }
  }
}

// This server answers a suffix range ("bytes=-24") with the object's first bytes; the object
// whose name is in its last bytes is still named, because its tail is asked by explicit range.
TEST_F(RemoteS3Test, TailIsAskedByExplicitRangeNotSuffix) {
  std::vector<std::string> keys;
  std::vector<formatprobe_result> local;
  StoreCases(keys, local);
  const std::string key = "cases/tail.omf";
  std::string suffix_answer;
  CURL* easy = curl_easy_init();
  const std::string url = server->Endpoint() + "/" + kBucket + "/" + key;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RANGE, "-24");
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &suffix_answer);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t one, size_t n, void* s) {
        static_cast<std::string*>(s)->append(data, one * n);
        return one * n;
      });
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
  curl_easy_cleanup(easy);
  const fixtures::Bytes bytes =
      probe_cases::NoiseWith(100000, 100000 - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  const std::string tail(bytes.end() - 24, bytes.end());
  if (suffix_answer == tail) std::cout << "note: this s3rver answers suffix ranges right\n";

  const std::vector<Record> records = Probe({std::string("s3://") + kBucket + "/" + key}, options_);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_NE(records[0].result.name, nullptr) << records[0].reason;
  EXPECT_STREQ(records[0].result.name, "OMF");
  EXPECT_EQ(records[0].requests, 2);
}

// 1,005 keys under a prefix (past the 1,000 of a page), some with spaces, "&" and non-ASCII in
// their names, and one key beside the prefix: every key under it, in key order, each probed.
TEST_F(RemoteS3Test, PrefixIsListedPageByPage) {
  const std::string tiff(reinterpret_cast<const char*>(fixtures::Tiff().data()),
                         fixtures::Tiff().size());
  std::vector<std::string> expected;
  CURL* easy = curl_easy_init();
  for (int i = 0; i < 1005; ++i) {
    char name[64];
    snprintf(name, sizeof name, "many/%04d%s.tif", i, i % 100 == 7 ? " R&D \xC3\xA9" : "");
    ASSERT_TRUE(server->Put(easy, name, tiff)) << name;
    expected.push_back(std::string("s3://") + kBucket + "/" + name);
  }
  ASSERT_TRUE(server->Put(easy, "many-not/0.tif", tiff));
  ASSERT_TRUE(server->Put(easy, "many/folder/", ""));
  curl_easy_cleanup(easy);
  for (const S3Addressing addressing : {S3Addressing::path, S3Addressing::virtual_host}) {
    Options options = options_;
    options.s3_addressing = addressing;
    // Virtual-host style needs a host name that the bucket can go in front of: s3rver takes
    // BUCKET.s3.localhost, which libcurl resolves to loopback as it does every .localhost name.
    if (addressing == S3Addressing::virtual_host)
      options.s3_endpoint = "http://s3.localhost:" + std::to_string(server->port);
    const std::vector<Record> records = Probe({std::string("s3://") + kBucket + "/many/"}, options);
    ASSERT_EQ(records.size(), expected.size())
        << (records.empty() ? "" : records[0].source + ": " + records[0].reason);
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].source, expected[i]);
      EXPECT_EQ(records[i].result.status, FORMATPROBE_NAMED) << records[i].reason;
      EXPECT_STREQ(records[i].result.name, "TIFF");
      EXPECT_EQ(records[i].result.size, static_cast<long long>(tiff.size()));
    }
  }
}

TEST_F(RemoteS3Test, MissingKeysBucketsAndUnknownCredentialsAreErrorRecords) {
  CURL* easy = curl_easy_init();
  ASSERT_TRUE(server->Put(easy, "present.tif", std::string(16, 'x')));
  curl_easy_cleanup(easy);
  std::vector<Record> records =
      Probe({std::string("s3://") + kBucket + "/absent.tif", "s3://no-such-bucket/dir/",
             "s3://no-such-bucket/a.tif", std::string("s3://") + kBucket + "/empty-prefix/"},
            options_);
  ASSERT_EQ(records.size(), 3u);  // the empty prefix has no record
  EXPECT_EQ(records[0].result.error, ENOENT);
  EXPECT_EQ(records[0].reason, "HTTP 404 (NoSuchKey)");
  EXPECT_EQ(records[1].source, "s3://no-such-bucket/dir/");
  EXPECT_EQ(records[1].result.error, ENOENT);
  EXPECT_EQ(records[1].reason, "listing: HTTP 404 (NoSuchBucket)");
  EXPECT_EQ(records[2].result.error, ENOENT);
  EXPECT_EQ(records[2].reason, "HTTP 404 (NoSuchBucket)");

  Sign("NOT-A-KEY", "secret");
  records = Probe({std::string("s3://") + kBucket + "/present.tif"}, options_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result.error, EACCES);
  EXPECT_EQ(records[0].reason, "HTTP 403 (InvalidAccessKeyId)");
}

// A listing alone: every key under the prefix with the size its page gives, none of them read
// (no request of its own, status unknown), through the reader and through
// formatprobe_scan_open_listing; a listing that fails, and anything but a prefix, is an error
// record.
TEST_F(RemoteS3Test, ListingAloneReadsNoObject) {
  CURL* easy = curl_easy_init();
  const std::vector<std::pair<std::string, std::size_t>> stored = {
      {"listed/a.warc.gz", 3000}, {"listed/b R&D.tar", 10}, {"listed/sub/c.tif", 0}};
  for (const auto& [key, size] : stored)
    ASSERT_TRUE(server->Put(easy, key, std::string(size, 'x')));
  ASSERT_TRUE(server->Put(easy, "listed-not/d.tif", "x"));
  curl_easy_cleanup(easy);
  Options options = options_;
  options.list_only = true;
  const std::string prefix = std::string("s3://") + kBucket + "/listed/";
  std::vector<Record> records = Probe({prefix, prefix + "a.warc.gz", "s3://no-such-bucket/x/",
                                       "http://127.0.0.1:1/a.tif", "listed/"},
                                      options);
  ASSERT_EQ(records.size(), stored.size() + 4);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(records[i].source, std::string("s3://") + kBucket + "/" + stored[i].first);
    EXPECT_EQ(records[i].result.status, FORMATPROBE_UNKNOWN) << records[i].reason;
    EXPECT_EQ(records[i].result.size, static_cast<long long>(stored[i].second));
    EXPECT_EQ(records[i].requests, 0);
  }
  EXPECT_EQ(records[3].result.error, EINVAL);  // a key, not a prefix
  EXPECT_EQ(records[4].reason, "listing: HTTP 404 (NoSuchBucket)");
  EXPECT_EQ(records[4].result.error, ENOENT);
  EXPECT_EQ(records[5].result.error, EINVAL);
  EXPECT_EQ(records[6].result.error, EINVAL);
  for (std::size_t i = 3; i < records.size(); ++i) EXPECT_EQ(records[i].requests, 0);

  setenv("AWS_ENDPOINT_URL", server->Endpoint().c_str(), 1);
  for (const char* source : {"s3://samples/listed/", "listed/", "s3://samples/listed/a.warc.gz"}) {
    formatprobe_scan_options scan_options;
    formatprobe_scan_options_init(&scan_options);
    scan_options.flags |= FORMATPROBE_SCAN_ARCHIVES;  // nothing is read: no archive opened
    formatprobe_scan* scan = formatprobe_scan_open_listing(source, &scan_options);
    ASSERT_NE(scan, nullptr);
    std::vector<std::string> got;
    formatprobe_scan_record record;
    while (formatprobe_scan_next(scan, &record, 1) == 1)
      got.push_back(std::string(record.path) + " " + formatprobe_status_name(record.status) + " " +
                    std::to_string(record.size) + " " + (record.member ? "member" : "-") + " " +
                    (record.error ? record.error : "-"));
    formatprobe_scan_close(scan);
    if (std::string(source) == "s3://samples/listed/") {
      EXPECT_EQ(got, (std::vector<std::string>{"s3://samples/listed/a.warc.gz unknown 3000 - -",
                                               "s3://samples/listed/b R&D.tar unknown 10 - -",
                                               "s3://samples/listed/sub/c.tif unknown 0 - -"}));
    } else {
      ASSERT_EQ(got.size(), 1u) << source;
      EXPECT_EQ(got[0].rfind(std::string(source) + " unreadable -1 - ", 0), 0u) << got[0];
    }
  }
  unsetenv("AWS_ENDPOINT_URL");
}

// With archives opened, a tar.gz under a key is read on as a stream: its members are those of
// the same file on disk, signed requests for the rest included.
TEST_F(RemoteS3Test, ArchiveUnderAKeyIsReadOn) {
  TempDirectory files("formatprobe-s3-archive");
  ASSERT_TRUE(files.Made());
  const std::string make = "cd '" + files.Directory() +
                           "' && head -c 200000 /dev/urandom > a.bin &&"
                           " cp '" +
                           std::string(FORMATPROBE_SAMPLES_DIR) +
                           "/scan.tif' . && tar czf files.tar.gz a.bin scan.tif";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ifstream in(files.Path("files.tar.gz"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CURL* easy = curl_easy_init();
  ASSERT_TRUE(server->Put(easy, "archives/files.tar.gz", bytes));
  curl_easy_cleanup(easy);
  const auto scan = [](const std::string& source) {
    formatprobe_scan_options options;
    formatprobe_scan_options_init(&options);
    options.flags |= FORMATPROBE_SCAN_ARCHIVES;
    formatprobe_scan* scan = formatprobe_scan_open_path(source.c_str(), &options);
    std::vector<std::string> records;
    formatprobe_scan_record record;
    while (scan != nullptr && formatprobe_scan_next(scan, &record, 1) == 1)
      records.push_back((record.member ? std::string(record.member, record.member_length) : "-") +
                        " " + (record.format ? record.format : "-") + " " +
                        std::to_string(record.size) + " " + (record.error ? record.error : "-"));
    formatprobe_scan_close(scan);
    return records;
  };
  setenv("AWS_ENDPOINT_URL", server->Endpoint().c_str(), 1);
  const std::vector<std::string> remote =
      scan(std::string("s3://") + kBucket + "/archives/files.tar.gz");
  unsetenv("AWS_ENDPOINT_URL");
  const std::vector<std::string> local = scan(files.Path("files.tar.gz"));
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(remote, local);
}

#ifdef FORMATPROBE_TOOL_FILE
// The command's output lines and exit status for `arguments` (each quoted for the shell).
std::vector<std::string> RunCommand(const std::vector<std::string>& arguments, int& status) {
  std::string command = "'" FORMATPROBE_TOOL_FILE "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  char line[8192];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    lines.emplace_back(line);
    lines.back().pop_back();
  }
  const int ended = pipe != nullptr ? pclose(pipe) : -1;
  status = WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
  return lines;
}

// The command: a key, a prefix (every key under it, in key order) and a missing key among
// files, each key answering as the same bytes do from the disk, through --s3-endpoint and
// --s3-path-style, signed by the credentials of the environment. The scan library reads the
// same list through AWS_ENDPOINT_URL.
TEST_F(RemoteS3Test, CommandAndScanLibraryReadKeysAndPrefixes) {
  TempDirectory files("formatprobe-s3-command");
  ASSERT_TRUE(files.Made());
  CURL* easy = curl_easy_init();
  std::vector<std::string> names, keys;
  for (const probe_cases::Case& c : probe_cases::Cases()) {
    if (c.fileName.find('/') != std::string::npos) continue;
    if (std::find(names.begin(), names.end(), c.fileName) != names.end()) continue;
    names.push_back(c.fileName);
    files.Write(c.fileName, c.bytes);
    ASSERT_TRUE(
        server->Put(easy, "command/" + c.fileName, std::string(c.bytes.begin(), c.bytes.end())));
  }
  curl_easy_cleanup(easy);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const std::string prefix = std::string("s3://") + kBucket + "/command/";
  const std::string missing = std::string("s3://") + kBucket + "/absent.tif";
  // What a line says after its path.
  const auto answer = [](const std::string& line, const std::string& path) {
    return line.compare(0, path.size() + 2, path + ": ") == 0 ? line.substr(path.size() + 2)
                                                              : "(not " + path + ") " + line;
  };
  int status = -1;
  const std::vector<std::string> lines =
      RunCommand({"-j", "4", "--s3-endpoint", server->Endpoint(), "--s3-path-style",
                  prefix + names[0], files.Path(names[0]), prefix, missing, files.Path(names[1])},
                 status);
  ASSERT_EQ(lines.size(), sorted.size() + 4);
  EXPECT_EQ(status, 3);
  std::vector<std::string> local_paths;
  for (const std::string& name : sorted) local_paths.push_back(files.Path(name));
  int local_status = -1;
  std::vector<std::string> arguments = local_paths;
  const std::vector<std::string> local = RunCommand(arguments, local_status);
  ASSERT_EQ(local.size(), sorted.size());
  std::map<std::string, std::string> local_answer;
  for (std::size_t i = 0; i < sorted.size(); ++i)
    local_answer[sorted[i]] = answer(local[i], local_paths[i]);
  EXPECT_EQ(answer(lines[0], prefix + names[0]), local_answer[names[0]]);
  EXPECT_EQ(answer(lines[1], files.Path(names[0])), local_answer[names[0]]);
  for (std::size_t i = 0; i < sorted.size(); ++i)
    EXPECT_EQ(answer(lines[2 + i], prefix + sorted[i]), local_answer[sorted[i]]) << sorted[i];
  EXPECT_EQ(answer(lines[sorted.size() + 2], missing), "error: HTTP 404 (NoSuchKey)");
  EXPECT_EQ(answer(lines[sorted.size() + 3], files.Path(names[1])), local_answer[names[1]]);

  setenv("AWS_ENDPOINT_URL", server->Endpoint().c_str(), 1);
  const std::vector<const char*> sources = {prefix.c_str(), missing.c_str()};
  formatprobe_scan* scan = formatprobe_scan_open_paths(sources.data(), sources.size(), nullptr);
  ASSERT_NE(scan, nullptr);
  std::vector<std::string> got;
  formatprobe_scan_record record;
  while (formatprobe_scan_next(scan, &record, 1) == 1) {
    got.push_back(record.path);
    if (got.back() == missing) {
      EXPECT_EQ(record.error_number, ENOENT);
      EXPECT_STREQ(record.error, "HTTP 404 (NoSuchKey)");
    } else {
      EXPECT_EQ(record.error, nullptr) << record.path << ": " << record.error;
      formatprobe_result same;
      formatprobe_identify_path(files.Path(got.back().substr(prefix.size())).c_str(), &same);
      EXPECT_EQ(record.status, same.status) << record.path;
      EXPECT_EQ(record.row, same.status == FORMATPROBE_NAMED ? same.row : -1) << record.path;
      EXPECT_EQ(record.size, same.size) << record.path;
    }
  }
  formatprobe_scan_close(scan);
  unsetenv("AWS_ENDPOINT_URL");
  std::vector<std::string> expected;
  for (const std::string& name : sorted) expected.push_back(prefix + name);
  expected.push_back(missing);
  EXPECT_EQ(got, expected);
}
#endif

}  // namespace
