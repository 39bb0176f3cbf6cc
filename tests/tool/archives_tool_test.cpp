// formatprobe -z, --csv, --explain and --summary run as a process over archives, web archives
// and files that the tests make: the lines, the order, the errors, the memory a huge member
// takes, and a CSV that Python's csv module reads back field for field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hostile_zips.h"
#include "sanitized.h"
#include "temp_directory.h"

extern char** environ;

namespace {

using fixtures::Bytes;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  long maxResidentKiB = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tool in `directory` with these arguments, its output and errors in files.
Outcome Tool(const TempDirectory& scratch, const std::vector<std::string>& args) {
  const std::string out = scratch.Path(".out"), err = scratch.Path(".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, scratch.Directory().c_str());
  std::vector<char*> argv;
  std::string program = FORMATPROBE_TOOL_FILE;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid;
  Outcome run;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxResidentKiB = usage.ru_maxrss;
  }
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

bool Shell(const TempDirectory& scratch, const std::string& command) {
  const std::string line =
      "cd '" + scratch.Directory() + "' && { " + command + " ; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Made());
    Outcome version = Tool(scratch_, {"--version"});
    if (version.out.find("archives (-z): libarchive ") == std::string::npos) {
      GTEST_SKIP() << "built without libarchive: " << version.out;
    }
    std::system(("mkdir -p '" + scratch_.Path("m/sub") + "'").c_str());
    scratch_.Write("m/scan.tif", fixtures::Tiff());
    scratch_.Write("m/sub/dot.png", fixtures::Png());
    scratch_.Write("m/notes.txt", fixtures::Text("plain words, no format of the table\n"));
    scratch_.Write("m/photo.png", fixtures::Jpeg());  // a name that lies
    scratch_.Write("plain.jpg", fixtures::Jpeg());
  }
  TempDirectory scratch_{"formatprobe-z"};
};

// libarchive and libcurl are opened the first time a run reads an archive or a URL, so that a
// run with neither maps neither, nor the dozens of libraries they bring (the dynamic linker says
// what it maps under LD_DEBUG=files).
TEST_F(Archives, LibrariesForArchivesAndUrlsAreOpenedOnlyWhenARunReadsOne) {
  ASSERT_TRUE(Shell(scratch_, "cd m && zip -q ../a.zip scan.tif"));
  ASSERT_EQ(setenv("LD_DEBUG", "files", 1), 0);
  const Outcome walk = Tool(scratch_, {"-r", "m", "a.zip"});
  const Outcome archive = Tool(scratch_, {"-z", "a.zip"});
  // Nothing listens on the discard port of loopback: the URL's record is an error.
  const Outcome url = Tool(scratch_, {"http://127.0.0.1:9/photo.tif"});
  ASSERT_EQ(unsetenv("LD_DEBUG"), 0);
  const auto maps = [](const Outcome& run, const std::string& library) {
    return run.err.find("file=" + library) != std::string::npos;
  };
  EXPECT_NE(walk.out.find("m/scan.tif: TIFF\n"), std::string::npos) << walk.out;
  EXPECT_NE(walk.out.find("a.zip: unknown file type\n"), std::string::npos) << walk.out;
  EXPECT_FALSE(maps(walk, "libarchive")) << walk.err;
  EXPECT_FALSE(maps(walk, "libcurl")) << walk.err;
  EXPECT_EQ(archive.out, "a.zip: zip archive\na.zip#scan.tif: TIFF\n");
  EXPECT_TRUE(maps(archive, "libarchive")) << archive.err;
  EXPECT_FALSE(maps(archive, "libcurl")) << archive.err;
  EXPECT_FALSE(maps(url, "libarchive")) << url.err;
  if (url.err.find("no remote reader") == std::string::npos) {
    EXPECT_TRUE(maps(url, "libcurl")) << url.err;
  }
}

// Where libarchive or libcurl cannot be opened when a run needs it (here an empty file is
// mounted over it, in a mount namespace of the test's own), -z says why on standard error and
// probes the archive as a file, and a URL's line says why; the files after them are probed.
TEST_F(Archives, ALibraryThatCannotBeOpenedIsSaidAndTheRunGoesOn) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace of the test's own (it needs to be root)";
  }
  ASSERT_TRUE(Shell(scratch_, "cd m && zip -q ../a.zip scan.tif"));
  // Hides the library of soname $1 as the dynamic linker's cache finds it, then runs the rest.
  scratch_.Write("hide.sh", fixtures::Text("lib=$(ldconfig -p | awk -v n=\"$1\" '$1 == n { print "
                                           "$NF; exit }')\n"
                                           "[ -n \"$lib\" ] && mount --bind /dev/null \"$lib\" "
                                           "|| exit 125\n"
                                           "shift\n"
                                           "exec \"$@\" >.out 2>.err\n"));
  const auto hidden = [&](const std::string& soname, const std::string& args) {
    const std::string line = "cd '" + scratch_.Directory() +
                             "' && PATH=$PATH:/sbin unshare -m sh hide.sh " + soname + " " +
                             FORMATPROBE_TOOL_FILE + " " + args;
    const int status = std::system(line.c_str());
    Outcome run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(scratch_.Path(".out"));
    run.err = ReadFile(scratch_.Path(".err"));
    return run;
  };
  const Outcome archive = hidden(FORMATPROBE_LIBARCHIVE_SONAME, "-z a.zip plain.jpg");
  if (archive.status == 125) GTEST_SKIP() << "the library could not be hidden";
  EXPECT_EQ(archive.out, "a.zip: unknown file type\nplain.jpg: JPEG\n");
  EXPECT_EQ(archive.status, 1);
  EXPECT_NE(archive.err.find("-z: libarchive could not be opened ("), std::string::npos)
      << archive.err;
  const std::string curl = FORMATPROBE_LIBCURL_SONAME;
  if (curl.empty()) return;
  const Outcome url = hidden(curl, "http://127.0.0.1:9/photo.tif plain.jpg");
  EXPECT_EQ(url.out.find("http://127.0.0.1:9/photo.tif: error: libcurl could not be opened ("), 0u)
      << url.out;
  EXPECT_NE(url.out.find("\nplain.jpg: JPEG\n"), std::string::npos) << url.out;
  EXPECT_EQ(url.status, 3);
}

// A gzip file of a gzip member of 1.2 GiB of one byte: past the inflation limit by default, read
// whole once --max-inflation-ratio 0 lifts it; the files after it are probed either way.
TEST_F(Archives, StopABombAtTheInflationLimitUnlessLifted) {
  const unsigned long long run = 1200ull << 20;
  scratch_.Write("inner.gz",
                 hostile::Gzip(hostile::DeflatedRun(run, 'A'), static_cast<std::uint32_t>(run)));
  ASSERT_TRUE(Shell(scratch_, "gzip -c inner.gz > bomb.gz"));
  const Outcome stopped = Tool(scratch_, {"-z", "bomb.gz", "plain.jpg"});
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  EXPECT_NE(stopped.out.find("bomb.gz#bomb: error: more than 1073741824 bytes decompressed"),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("stopped as a likely decompression bomb"), std::string::npos);
  EXPECT_NE(stopped.out.find("plain.jpg: JPEG"), std::string::npos) << stopped.out;
  const Outcome lifted =
      Tool(scratch_, {"-z", "--json", "--max-inflation-ratio", "0", "bomb.gz", "plain.jpg"});
  EXPECT_EQ(lifted.out.find("decompression bomb"), std::string::npos) << lifted.out;
  EXPECT_NE(lifted.out.find("\"size\": " + std::to_string(run)), std::string::npos) << lifted.out;
  EXPECT_NE(lifted.out.find("\"format\": \"JPEG\""), std::string::npos) << lifted.out;
}

TEST_F(Archives, MembersFollowTheirArchiveInOrderWhateverTheJobs) {
  ASSERT_TRUE(Shell(scratch_,
                    "cd m && zip -q ../a.zip scan.tif sub/dot.png notes.txt && "
                    "tar czf ../b.tgz photo.png scan.tif && cd .. && "
                    "for i in 1 2 3 4 5 6 7 8; do cp a.zip many$i.zip; cp b.tgz many$i.tgz; done"));
  const std::string expected =
      "a.zip: zip archive\n"
      "a.zip#scan.tif: TIFF\n"
      "a.zip#sub/dot.png: PNG\n"
      "a.zip#notes.txt: unknown file type\n"
      "plain.jpg: JPEG\n"
      "b.tgz: tar.gz archive\n"
      "b.tgz#photo.png: JPEG\n"
      "b.tgz#scan.tif: TIFF\n";
  const Outcome run = Tool(scratch_, {"-z", "a.zip", "plain.jpg", "b.tgz"});
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.status, 1) << "some member is unknown";
  EXPECT_EQ(run.err, "");

  // Many archives over many threads: the same lines as one thread, in the input's order.
  std::vector<std::string> args = {"-z", "-j", "1"};
  for (int i = 1; i <= 8; ++i) {
    args.push_back("many" + std::to_string(i) + ".zip");
    args.push_back("many" + std::to_string(i) + ".tgz");
  }
  const Outcome one = Tool(scratch_, args);
  args[2] = "8";
  const Outcome eight = Tool(scratch_, args);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 16 + 8 * 5);
  EXPECT_EQ(one.out.substr(0, 22), "many1.zip: zip archive");

  // Without -z an archive is a file like any other.
  EXPECT_EQ(Tool(scratch_, {"a.zip"}).out, "a.zip: unknown file type\n");
}

TEST_F(Archives, MembersOnlyLeavesTheArchivesOwnLineOut) {
  ASSERT_TRUE(Shell(scratch_,
                    "cd m && zip -q ../a.zip scan.tif && tar cf ../t.tar scan.tif && "
                    "head -c 700 ../t.tar > ../cut.tar && printf 'x' > ../bad.tgz"));
  const Outcome run = Tool(scratch_, {"-z", "--members-only", "a.zip", "plain.jpg", "cut.tar"});
  EXPECT_EQ(run.out.rfind("a.zip#scan.tif: TIFF\n"
                          "plain.jpg: JPEG\n"
                          "cut.tar#scan.tif: error: Truncated ",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);
  EXPECT_EQ(run.status, 3);
  // An archive without file members keeps its own line: something is said of every file.
  ASSERT_TRUE(Shell(scratch_, "mkdir -p m/none && cd m && zip -qr ../dirs.zip none"));
  const Outcome empty = Tool(scratch_, {"-z", "--members-only", "dirs.zip", "plain.jpg"});
  EXPECT_EQ(empty.out, "dirs.zip: zip archive\nplain.jpg: JPEG\n");
  const Outcome usage = Tool(scratch_, {"--members-only", "a.zip"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--members-only is for archives"), std::string::npos) << usage.err;
}

// Each fault has its line and its note, the run goes on, and what was read stays reported.
TEST_F(Archives, FaultsGetTheirOwnErrorLineAndTheRunGoesOn) {
  ASSERT_TRUE(
      Shell(scratch_,
            "cd m && zip -q ../pw.zip scan.tif && zip -q -P secret ../pw.zip notes.txt && "
            "7z a -bd -psecret -mhe=on ../hidden.7z scan.tif && "
            "head -c 1000 /dev/urandom > noise && tar czf ../full.tgz scan.tif noise && "
            "cd .. && head -c 300 full.tgz > cut.tgz && printf 'WARC/1.0\\r\\nbad' > bad.warc"));
  const Outcome run =
      Tool(scratch_, {"-z", "pw.zip", "hidden.7z", "cut.tgz", "bad.warc", "plain.jpg"});
  EXPECT_EQ(run.status, 3);
  std::istringstream lines(run.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 9u) << run.out;
  EXPECT_EQ(got[0], "pw.zip: zip archive");
  EXPECT_EQ(got[1], "pw.zip#scan.tif: TIFF");
  EXPECT_EQ(got[2], "pw.zip#notes.txt: error: Passphrase required for this entry");
  EXPECT_EQ(got[3],
            "hidden.7z: error: 7z archive: The archive header is encrypted, but "
            "currently not supported");
  // The member complete before the cut keeps its answer; the one it cut says so.
  EXPECT_EQ(got[4], "cut.tgz: tar.gz archive");
  EXPECT_EQ(got[5], "cut.tgz#scan.tif: TIFF");
  EXPECT_EQ(got[6].rfind("cut.tgz#noise: error: gzip: a truncated gzip member", 0), 0u) << got[6];
  EXPECT_EQ(got[7].rfind("bad.warc: error: warc archive: a truncated record header", 0), 0u)
      << got[7];
  EXPECT_EQ(got[8], "plain.jpg: JPEG");
  EXPECT_NE(run.err.find("formatprobe: pw.zip#notes.txt: Passphrase required"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("formatprobe: hidden.7z: 7z archive: "), std::string::npos) << run.err;

  // -E stops at the first of them.
  const Outcome stopped = Tool(scratch_, {"-z", "-E", "pw.zip", "plain.jpg"});
  EXPECT_EQ(stopped.out,
            "pw.zip: zip archive\npw.zip#scan.tif: TIFF\n"
            "pw.zip#notes.txt: error: Passphrase required for this entry\n");
  EXPECT_EQ(stopped.status, 3);
}

// Archives inside archives are opened to the depth asked, their members before their own line;
// past it, reported and not opened.
TEST_F(Archives, NestedArchivesAreOpenedToTheDepthAsked) {
  ASSERT_TRUE(Shell(scratch_,
                    "cd m && zip -q inner.zip scan.tif && zip -q ../outer.zip inner.zip "
                    "scan.tif"));
  const Outcome opened = Tool(scratch_, {"-z", "--members-only", "outer.zip"});
  EXPECT_EQ(opened.out,
            "outer.zip#inner.zip#scan.tif: TIFF\nouter.zip#inner.zip: zip archive\n"
            "outer.zip#scan.tif: TIFF\n");
  EXPECT_EQ(opened.err, "");
  // Every member named, the archives opened: nothing was left unknown.
  EXPECT_EQ(opened.status, 0);
  const Outcome run = Tool(scratch_, {"-z", "--depth", "1", "--members-only", "outer.zip"});
  EXPECT_EQ(run.out, "outer.zip#inner.zip: unknown file type\nouter.zip#scan.tif: TIFF\n");
  EXPECT_EQ(run.err,
            "formatprobe: outer.zip#inner.zip: an archive nested deeper than --depth, not "
            "opened\n");
  EXPECT_EQ(Tool(scratch_, {"--depth", "2", "outer.zip"}).status, 2) << "--depth needs -z";
  EXPECT_EQ(Tool(scratch_, {"-z", "--depth", "0", "outer.zip"}).status, 2);
  const Outcome json = Tool(scratch_, {"-z", "--depth=1", "--members-only", "--json", "outer.zip"});
  EXPECT_NE(json.out.find("\"member\": \"inner.zip\", \"depth\": 1, \"status\": \"unknown\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(", \"nested_archive\": true}\n{\"path\": \"outer.zip\", \"member\": "
                          "\"scan.tif\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(json.out.find("scan.tif\", \"depth\": 1, \"status\": \"named\", \"format\": \"TIFF\", "
                          "\"mime_type\": "
                          "\"image/tiff\", \"row\": 14, \"pass\": \"extension\", \"extension\": "
                          "\"tif\", \"extension_mismatch\": false, \"size\": 14, \"nested"),
            std::string::npos);
}

TEST_F(Archives, WebArchiveRecordsAreMembersByTheirUri) {
  const Bytes tiff = fixtures::Tiff();
  std::string body = "HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\n\r\n";
  body.append(tiff.begin(), tiff.end());
  std::string warc =
      "WARC/1.1\r\nWARC-Type: request\r\nWARC-Target-URI: http://h/s.tif\r\n"
      "Content-Length: 4\r\n\r\nGET \r\n\r\n";
  warc +=
      "WARC/1.1\r\nWARC-Type: response\r\nWARC-Target-URI: http://h/s.tif?v=2\r\n"
      "Content-Type: application/http; msgtype=response\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n";
  scratch_.Write("crawl.warc", fixtures::Text(warc));
  ASSERT_TRUE(Shell(scratch_, "gzip -nc crawl.warc > crawl.warc.gz"));
  const Outcome run = Tool(scratch_, {"-z", "--members-only", "--explain", "crawl.warc.gz"});
  EXPECT_EQ(run.out,
            "crawl.warc.gz#http://h/s.tif?v=2: TIFF (row 14 TIFF, extension pass, "
            "extension \"tif\")\n");
  EXPECT_EQ(run.status, 0);
}

struct Explained {
  const char* name;
  Bytes bytes;
  const char* line;
};

TEST_F(Archives, ExplainGivesTheRowThePassAndTheExtension) {
  const Explained cases[] = {
      {"e/scan.tif", fixtures::Tiff(),
       "e/scan.tif: TIFF (row 14 TIFF, extension pass, extension \"tif\")"},
      {"e/scan.png", fixtures::Tiff(),
       "e/scan.png: TIFF (row 14 TIFF, content pass, extension \"png\", another format's)"},
      {"e/scan.dat", fixtures::Tiff(),
       "e/scan.dat: TIFF (row 14 TIFF, content pass, extension \"dat\")"},
      {"e/clip.mov", fixtures::KvaMovie(),
       "e/clip.mov: KVAMovie (row 51 KVAMovie, extension pass, extension \"mov\")"},
      {"e/README", fixtures::Text("words\n"),
       "e/README: unknown file type (no row matched, no extension)"},
      {"e/blank.tif", Bytes(), "e/blank.tif: empty (no row matched, extension \"tif\")"},
  };
  std::system(("mkdir -p '" + scratch_.Path("e") + "'").c_str());
  std::vector<std::string> args = {"--explain"};
  std::string expected;
  for (const Explained& c : cases) {
    scratch_.Write(c.name, c.bytes);
    args.push_back(c.name);
    expected += std::string(c.line) + "\n";
  }
  args.push_back("e/missing.tif");
  expected += "e/missing.tif: error: No such file or directory\n";
  EXPECT_EQ(Tool(scratch_, args).out, expected);
  const Outcome json = Tool(scratch_, {"--json", "e/scan.png"});
  EXPECT_NE(json.out.find("\"row\": 14, \"pass\": \"content\", \"extension\": \"png\", "
                          "\"extension_mismatch\": true"),
            std::string::npos)
      << json.out;
}

TEST_F(Archives, SummaryCountsMembersWithTheirSizes) {
  ASSERT_TRUE(Shell(scratch_, "cd m && zip -q ../a.zip scan.tif sub/dot.png notes.txt"));
  const Outcome run =
      Tool(scratch_, {"-z", "--members-only", "--summary", "-b", "a.zip", "plain.jpg"});
  EXPECT_EQ(run.out,
            "TIFF\nPNG\nunknown file type\nJPEG\n"
            "format             count   share  size\n"
            "JPEG                   1   25.0%    22\n"
            "PNG                    1   25.0%    29\n"
            "TIFF                   1   25.0%    14\n"
            "unknown file type      1   25.0%    36\n"
            "total                  4  100.0%   101\n");
  const Outcome json = Tool(scratch_, {"-z", "--members-only", "--summary", "--json", "a.zip"});
  const std::string last = json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1);
  EXPECT_EQ(
      last,
      "{\"summary\": {\"files\": 3, \"size\": 79, \"formats\": ["
      "{\"format\": \"PNG\", \"count\": 1, \"share\": 0.3333, \"size\": 29}, "
      "{\"format\": \"TIFF\", \"count\": 1, \"share\": 0.3333, \"size\": 14}, "
      "{\"format\": \"unknown file type\", \"count\": 1, \"share\": 0.3333, \"size\": 36}]}}\n");
  // Under --csv the table goes to standard error.
  const Outcome csv = Tool(scratch_, {"--csv", "--summary", "plain.jpg"});
  EXPECT_EQ(csv.out.find("total"), std::string::npos);
  EXPECT_NE(csv.err.find("total       1  100.0%    22"), std::string::npos) << csv.err;
}

// Each share is rounded on its own, as the reference says: three answers of one file each are
// 33.3% apiece in the table (0.3333 in JSON), and the total still 100.0%.
TEST_F(Archives, SummarySharesAreRoundedEachOnItsOwn) {
  const Outcome run = Tool(scratch_, {"--summary", "-b", "m/scan.tif", "m/notes.txt", "plain.jpg"});
  EXPECT_NE(run.out.find("TIFF                   1   33.3%    14\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("total                  3  100.0%    72\n"), std::string::npos) << run.out;
}

// The reference's CSV example is what the command writes for the run it names, field for
// field but the sizes (the example's files are not these).
TEST_F(Archives, ReferenceCsvExampleIsWhatTheCommandWrites) {
  std::ifstream reference(FORMATPROBE_REFERENCE);
  std::string text((std::istreambuf_iterator<char>(reference)), std::istreambuf_iterator<char>());
  const std::size_t section = text.find("\n## CSV\n");
  ASSERT_NE(section, std::string::npos);
  const std::string command = "`formatprobe -z --csv scan.tif deposit.zip gone.tif`";
  const std::size_t named = text.find(command, section);
  ASSERT_NE(named, std::string::npos) << "the section names the run it shows";
  const std::size_t open = text.find("```\n", named) + 4;
  const std::string example = text.substr(open, text.find("```", open) - open);
  // Rows without their size (the ninth field: no field before it holds a comma here).
  const auto sizeless = [](const std::string& rows) {
    std::istringstream lines(rows);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t at = 0;
      for (int comma = 0; comma < 8; ++comma) at = line.find(',', at) + 1;
      out += line.substr(0, at) + "SIZE" + line.substr(line.find(',', at)) + "\n";
    }
    return out;
  };
  std::system(("mkdir -p '" + scratch_.Path("d/photos") + "'").c_str());
  scratch_.Write("d/photos/a.jpg", fixtures::Jpeg());
  ASSERT_TRUE(Shell(scratch_, "cd d && zip -q ../deposit.zip photos/a.jpg"));
  scratch_.Write("scan.tif", fixtures::Tiff());
  const Outcome run = Tool(scratch_, {"-z", "--csv", "scan.tif", "deposit.zip", "gone.tif"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(sizeless(run.out), sizeless(example));
}

// A member that cannot be read keeps the extension of its name, as a loose file that cannot be
// read keeps its own, in JSON and CSV alike.
TEST_F(Archives, AMemberThatErrsKeepsItsExtension) {
  ASSERT_TRUE(Shell(scratch_, "cd m && zip -q -P secret ../pw.zip notes.txt"));
  const Outcome json = Tool(scratch_, {"-z", "--json", "pw.zip", "gone.tif"});
  EXPECT_NE(json.out.find(
                "\"member\": \"notes.txt\", \"depth\": 1, \"status\": \"error\", \"format\": null, "
                "\"mime_type\": null, \"row\": null, \"pass\": null, \"extension\": "
                "\"txt\""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"path\": \"gone.tif\", \"status\": \"error\", \"format\": null, "
                          "\"mime_type\": null, \"row\": null, \"pass\": null, \"extension\": "
                          "\"tif\""),
            std::string::npos)
      << json.out;
  const Outcome csv = Tool(scratch_, {"-z", "--csv", "pw.zip"});
  EXPECT_NE(csv.out.find(",txt,false,,,,\r\n"), std::string::npos) << csv.out;
}

// The CSV of a run read by Python's csv module gives, field for field, what the JSON of the
// same run says: every path and member byte, every status, format, row and size.
TEST_F(Archives, CsvReadsBackAsTheJsonOfTheSameRun) {
  const char* python = "/usr/bin/python3";
  ASSERT_EQ(access(python, X_OK), 0) << "Debian's python3 is needed";
  scratch_.Write("m/caf\xe9, \"quoted\".tif", fixtures::Tiff());
  scratch_.Write("m/back\\slash\nnew line.png", fixtures::Png());
  ASSERT_TRUE(Shell(scratch_, "cd m && tar cf ../a.tar * && zip -q -P pw ../pw.zip scan.tif"));
  const std::vector<std::string> args = {"-z", "-r", "m", "a.tar", "pw.zip", "gone.tif"};
  std::vector<std::string> csvArgs = args, jsonArgs = args;
  csvArgs.insert(csvArgs.begin(), "--csv");
  jsonArgs.insert(jsonArgs.begin(), "--json");
  const Outcome csv = Tool(scratch_, csvArgs);
  const Outcome json = Tool(scratch_, jsonArgs);
  EXPECT_EQ(csv.status, 3);
  scratch_.Write("out.csv", fixtures::Text(csv.out));
  scratch_.Write("out.json", fixtures::Text(json.out));
  std::ofstream(scratch_.Path("compare.py")) << R"(import base64, csv, json, re, sys
def unescape(text):
    return re.sub(rb'\\(\\|x[0-9a-f]{2})',
                  lambda m: b'\\' if m[1] == b'\\' else bytes.fromhex(m[1][1:].decode()),
                  text.encode('utf-8'))
def exact(obj, key):
    if key + '_bytes' in obj:
        return base64.b64decode(obj[key + '_bytes'])
    return obj[key].encode('utf-8') if key in obj else b''
with open('out.csv', newline='', encoding='utf-8') as f:
    rows = list(csv.reader(f, strict=True))
objects = [json.loads(line) for line in open('out.json', encoding='utf-8')]
header = rows[0]
assert header == ['path', 'member', 'status', 'format', 'mime_type', 'row', 'pass', 'error',
                  'size', 'extension', 'extension_mismatch', 'warc_record_id', 'warc_date',
                  'offset', 'length'], header
assert len(rows) - 1 == len(objects), (len(rows), len(objects))
members = 0
for row, obj in zip(rows[1:], objects):
    field = dict(zip(header, row))
    assert unescape(field['path']) == exact(obj, 'path'), (row, obj)
    assert unescape(field['member']) == exact(obj, 'member'), (row, obj)
    members += 'member' in obj
    for key in ('status', 'format', 'mime_type', 'pass'):
        assert field[key] == (obj[key] or ''), (key, row, obj)
    for key in ('row', 'size'):
        assert field[key] == ('' if obj[key] is None else str(obj[key])), (key, row, obj)
    assert unescape(field['error']).decode() == obj.get('error', ''), (row, obj)
    assert unescape(field['extension']).decode('utf-8', 'surrogateescape') == (obj['extension'] or ''), (row, obj)
    assert field['extension_mismatch'] == str(obj['extension_mismatch']).lower(), (row, obj)
    for key in ('warc_record_id', 'warc_date', 'offset', 'length'):
        assert field[key] == str(obj.get(key, '')), (key, row, obj)
assert members == 7, members
print(len(objects))
)";
  const std::string command = std::string(python) + " compare.py > compared 2>&1";
  const int status = std::system(("cd '" + scratch_.Directory() + "' && " + command).c_str());
  EXPECT_EQ(status, 0) << ReadFile(scratch_.Path("compared"));
  EXPECT_NE(csv.out.find("\"m/caf\\xe9, \"\"quoted\"\".tif\""), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("m/back\\\\slash\\x0anew line.png"), std::string::npos) << csv.out;
  EXPECT_EQ(csv.out.rfind("path,member,status,", 0), 0u);
  EXPECT_NE(csv.out.find("\r\n"), std::string::npos) << "rows end with CR LF";
}

TEST_F(Archives, CsvDoesNotGoWithOtherOutputs) {
  for (const char* other : {"--json", "--print0", "--brief"}) {
    const Outcome run = Tool(scratch_, {"--csv", other, "plain.jpg"});
    EXPECT_EQ(run.status, 2) << other;
    EXPECT_NE(run.err.find("--csv does not go with"), std::string::npos) << run.err;
  }
  // No files: the header row alone.
  EXPECT_EQ(Tool(scratch_, {"--csv", "--files-from", "/dev/null"}).out,
            "path,member,status,format,mime_type,row,pass,error,size,extension,"
            "extension_mismatch,warc_record_id,warc_date,offset,length\r\n");
}

// A tar file of 3 GiB on disk (sparse: the member's bytes are a hole, read as zeros) is read
// through once, and the tool's resident memory stays that of a small run.
TEST_F(Archives, AHugeMemberIsReadInBoundedMemory) {
  const unsigned long long size = 3ull << 30;
  Bytes header = fixtures::TarHeader("huge.omf", size);
  fixtures::Put(header, 512, "a huge member, all but its first and last bytes a hole");
  const std::string path = scratch_.Write("huge.tar", header);
  {
    // The last block ends with the OMF signature in the member's last 24 bytes, then the two
    // zero blocks that end the archive.
    Bytes end(512 + 1024, 0);
    fixtures::Put(end, 512 - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, end.data(), end.size(), static_cast<off_t>(512 + size - 512)),
              static_cast<ssize_t>(end.size()));
    close(fd);
  }
  const Outcome small = Tool(scratch_, {"-z", "plain.jpg"});
  const Outcome run = Tool(scratch_, {"-z", "--json", "--members-only", "huge.tar"});
  EXPECT_EQ(
      run.out,
      "{\"path\": \"huge.tar\", \"member\": \"huge.omf\", \"depth\": 1, \"status\": \"named\", "
      "\"format\": \"OMF\", \"mime_type\": null, \"row\": 18, \"pass\": \"extension\", "
      "\"extension\": \"omf\", \"extension_mismatch\": false, \"size\": 3221225472}\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.maxResidentKiB, small.maxResidentKiB + 32 * 1024)
      << "a small run peaks at " << small.maxResidentKiB << " KiB";
}

// Writes a tar of `count` members with Python's tarfile: TIFF headers under names of `nameLength`
// characters; answers false without Python.
bool ManyMemberTar(const std::string& path, int count, int nameLength) {
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
      "data = b'II*\\x00\\x08\\x00\\x00\\x00' + bytes(8)\n"
      "for i in range(" +
      std::to_string(count) +
      "):\n"
      "    i = tarfile.TarInfo('m%07d' % i + 'n' * " +
      std::to_string(nameLength) +
      " + '.tif'); i.size = len(data)\n"
      "    t.addfile(i, io.BytesIO(data))\n"
      "t.close()\n";
  std::ofstream(path + ".py") << script;
  return std::system(("/usr/bin/python3 '" + path + ".py' '" + path + "' 2>/dev/null").c_str()) ==
         0;
}

// An archive with more members than one item holds: every member is written, in order, and a
// fault found after the first ones were written gets a line of its own.
TEST_F(Archives, ManyMembersAreWrittenAsTheyAreRead) {
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "Python writes the tar";
  ASSERT_TRUE(ManyMemberTar(scratch_.Path("many.tar"), 10000, 8));
  for (const char* jobs : {"-j1", "-j4"}) {
    const Outcome run = Tool(scratch_, {jobs, "-z", "many.tar", "plain.jpg"});
    EXPECT_EQ(run.status, 0) << run.err;  // every member named
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 10002);
    EXPECT_EQ(run.out.rfind("many.tar: tar archive\nmany.tar#m0000000nnnnnnnn.tif: TIFF\n", 0), 0u);
    EXPECT_NE(run.out.find("many.tar#m0009999nnnnnnnn.tif: TIFF\nplain.jpg: JPEG\n"),
              std::string::npos);
  }
  // Cut where the last members' headers are: the reason comes after the members before it.
  ASSERT_TRUE(Shell(scratch_, "head -c 9000000 many.tar > cut.tar"));
  const Outcome cut = Tool(scratch_, {"-z", "--members-only", "cut.tar", "plain.jpg"});
  EXPECT_EQ(cut.status, 3);
  const std::size_t last = cut.out.rfind("cut.tar: error: tar archive: ");
  ASSERT_NE(last, std::string::npos) << cut.out.substr(cut.out.size() - 300);
  EXPECT_EQ(cut.out.substr(cut.out.find('\n', last) + 1), "plain.jpg: JPEG\n");
  EXPECT_GT(std::count(cut.out.begin(), cut.out.end(), '\n'), 8000);
}

// The members of an archive take bounded memory, whatever their number.
TEST_F(Archives, ManyMembersTakeBoundedMemory) {
  if (test_build::kSanitized) GTEST_SKIP() << "built with a sanitizer, whose memory is counted";
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "Python writes the tar";
  ASSERT_TRUE(ManyMemberTar(scratch_.Path("names.tar"), 200000, 300));
  const Outcome small = Tool(scratch_, {"-z", "plain.jpg"});
  const Outcome run = Tool(scratch_, {"-z", "--members-only", "-b", "names.tar"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 200000);
  EXPECT_LT(run.maxResidentKiB, small.maxResidentKiB + 32 * 1024)
      << "a small run peaks at " << small.maxResidentKiB << " KiB";
}

// The README's recipe for files whose names lie, on the JSON of a run with a summary.
TEST_F(Archives, ReadmeRecipeListsTheNamesThatLie) {
  if (std::system("jq --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "jq is not installed";
  std::ifstream readme(FORMATPROBE_README);
  std::string recipe;
  for (std::string line; std::getline(readme, line);) {
    const std::size_t at = line.find("| jq -r 'select(.extension_mismatch)");
    if (at == std::string::npos) continue;
    recipe = line.substr(at + 2, line.find("'  #") - at - 1);
  }
  ASSERT_FALSE(recipe.empty()) << "the recipe is in the README";
  ASSERT_TRUE(Shell(scratch_, "cd m && zip -q ../a.zip photo.png scan.tif"));
  const Outcome json = Tool(scratch_, {"-rz", "--json", "--summary", "m", "a.zip"});
  scratch_.Write("run.json", fixtures::Text(json.out));
  scratch_.Write("recipe.sh", fixtures::Text(recipe + " < run.json > listed\n"));
  EXPECT_EQ(std::system(("cd '" + scratch_.Directory() + "' && sh recipe.sh").c_str()), 0)
      << recipe;
  // The JPEG named photo.png, loose and as a member (whose object's path is the archive's).
  EXPECT_EQ(ReadFile(scratch_.Path("listed")), "m/photo.png\na.zip\n") << recipe;
}

// A shell command in the scratch directory with `TOOL` standing for the tool: its output and
// exit status.
Outcome Piped(const TempDirectory& scratch, std::string command) {
  for (std::size_t at; (at = command.find("TOOL")) != std::string::npos;) {
    command.replace(at, 4, std::string("'") + FORMATPROBE_TOOL_FILE + "'");
  }
  const std::string out = scratch.Path(".out");
  const std::string line =
      "cd '" + scratch.Directory() + "' && { " + command + " ; } > '" + out + "' 2>/dev/null";
  Outcome run;
  const int status = std::system(line.c_str());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(out);
  return run;
}

// An archive arriving on standard input, or through a FIFO named as an operand, is read once
// as it streams by: its members, then its own line, which comes first when it is short enough
// for its members to be held, as a file's does, and last otherwise.
TEST_F(Archives, AStreamIsOpenedAsItArrives) {
  if (std::system("test -x /usr/bin/python3") != 0) GTEST_SKIP() << "Python writes the tar";
  ASSERT_TRUE(Shell(scratch_,
                    "cd m && zip -q ../a.zip scan.tif sub/dot.png notes.txt && "
                    "tar czf ../b.tgz photo.png scan.tif"));
  ASSERT_TRUE(ManyMemberTar(scratch_.Path("many.tar"), 5000, 1));
  const struct {
    const char* command;
    std::string out;
    int status;
  } cases[] = {
      {"cat a.zip | TOOL -z -",
       "-: zip archive\n-#scan.tif: TIFF\n-#sub/dot.png: PNG\n-#notes.txt: unknown file type\n", 1},
      {"TOOL -z - < b.tgz", "-: tar.gz archive\n-#photo.png: JPEG\n-#scan.tif: TIFF\n", 0},
      {"cat b.tgz | TOOL -z --members-only -", "-#photo.png: JPEG\n-#scan.tif: TIFF\n", 0},
      {"cat plain.jpg | TOOL -z -", "-: JPEG\n", 0},
      {"cat m/notes.txt | TOOL -z -", "-: unknown file type\n", 1},
      {"mkfifo f && { cat b.tgz > f & } && TOOL -z f",
       "f: tar.gz archive\nf#photo.png: JPEG\nf#scan.tif: TIFF\n", 0},
  };
  for (const auto& c : cases) {
    Shell(scratch_, "rm -f f");
    const Outcome run = Piped(scratch_, c.command);
    EXPECT_EQ(run.out, c.out) << c.command;
    EXPECT_EQ(run.status, c.status) << c.command;
  }
  const Outcome json = Piped(scratch_, "cat b.tgz | TOOL -z --json -");
  EXPECT_EQ(json.out.rfind("{\"path\": \"-\", \"status\": \"archive\", \"format\": null", 0), 0u)
      << json.out;
  EXPECT_NE(json.out.find("\"container\": \"tar.gz\"}\n{"), std::string::npos) << json.out;

  // More members than are held: the stream's own line comes after them.
  const Outcome many = Piped(scratch_, "cat many.tar | TOOL -z -");
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 5001);
  EXPECT_EQ(many.out.rfind("-#m0000000n.tif: TIFF\n", 0), 0u);
  EXPECT_EQ(many.out.substr(many.out.size() - 37), "-#m0004999n.tif: TIFF\n-: tar archive\n");
  EXPECT_EQ(many.status, 0);
  EXPECT_EQ(Piped(scratch_, "cat many.tar | TOOL -z --members-only - | tail -n 1").out,
            "-#m0004999n.tif: TIFF\n");
  // Input redirected from the file: it is read in place, its own line first.
  EXPECT_EQ(Piped(scratch_, "TOOL -z - < many.tar | head -n 1").out, "-: tar archive\n");
}

TEST(ArchivesVersion, SaysHowArchivesAreRead) {
  TempDirectory scratch("formatprobe-version");
  ASSERT_TRUE(scratch.Made());
  const Outcome run = Tool(scratch, {"--version"});
  EXPECT_EQ(run.out.rfind("formatprobe " FORMATPROBE_VERSION "\narchives (-z): ", 0), 0u)
      << run.out;
  EXPECT_EQ(run.status, 0);
}

// --cdxj on an ARC file: a line per record after the version block, its timestamp the record
// line's date, its type the HTTP response's or the record line's, its place the record's own,
// and nothing on the lines for the archive itself or a loose file beside it.
TEST_F(Archives, CdxjLinesOfAnArcFile) {
  const auto record = [](const std::string& url, const std::string& type, const std::string& body) {
    return url + " 192.0.2.7 20260102030405 " + type + " " + std::to_string(body.size()) + "\n" +
           body + "\n";
  };
  const std::string version =
      record("filedesc://crawl.arc", "text/plain",
             "1 1 Test crawler\nURL IP-address Archive-date Content-type Archive-length\n");
  const Bytes tiffBytes = fixtures::Tiff();
  const std::string tiff(tiffBytes.begin(), tiffBytes.end());
  const std::string first =
      record("http://www.example.com/Scan.tif", "image/tiff",
             "HTTP/1.0 200 OK\r\nContent-Type: image/tiff; name=x\r\n\r\n" + tiff);
  const std::string second = record("ftp://files.example.com/notes.txt", "text/plain", "notes\n");
  const std::string arc = version + first + second;
  scratch_.Write("crawl.arc", Bytes(arc.begin(), arc.end()));
  const Outcome run = Tool(scratch_, {"--cdxj", "crawl.arc", "plain.jpg"});
  EXPECT_EQ(run.status, 1) << "the notes are no format's: unknown, as with -z" << run.err;
  const std::string expected =
      "com,example)/scan.tif 20260102030405 {\"url\": \"http://www.example.com/Scan.tif\", "
      "\"mime\": \"image/tiff\", \"mime-detected\": \"image/tiff\", \"status\": \"200\", "
      "\"digest\": \"";
  ASSERT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
  const std::string place = "\"length\": \"" + std::to_string(first.size()) + "\", \"offset\": \"" +
                            std::to_string(version.size()) + "\", \"filename\": \"crawl.arc\"}\n";
  EXPECT_NE(run.out.find(place), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("com,example,files)/notes.txt 20260102030405 {\"url\": "
                         "\"ftp://files.example.com/notes.txt\", \"mime\": \"text/plain\", "
                         "\"mime-detected\": \"application/octet-stream\", \"digest\": "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
}

}  // namespace
