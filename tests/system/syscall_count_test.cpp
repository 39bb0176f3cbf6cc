// System calls per probe, counted with strace: a file of at most 2048 bytes costs at most four
// (open, size, read, close), any other file at most five, whichever row answers and however
// often the rows ask for more of the file: the picture rows' 14 bytes past the header, and the
// OMF row's last 24 bytes, asked once per pass when the file is named .omf.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "process_checks.h"
#include "temp_directory.h"

namespace {

using fixtures::Bytes;

// Bytes no row accepts: noise behind a first byte and a MacBinary area that match nothing.
Bytes Noise(std::size_t size) {
  Bytes b(size);
  unsigned state = 0x2545F491u;
  for (unsigned char& byte : b) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<unsigned char>(state >> 8);
  }
  const unsigned char prefix[] = {0xC3, 0x9A, 0x7E, 0x51, 0x2D, 0x44, 0x10, 0x9F};
  for (std::size_t i = 0; i < sizeof prefix && i < size; ++i) b[i] = prefix[i];
  if (size > 129) b[128] = 0;     // no byte-order mark behind a MacBinary header
  if (size > 523) b[522] = 0xFF;  // no picture opcode after the preamble
  return b;
}

// `head`, then noise up to `size` bytes; the last `tail` bytes of `head` go to the very end.
Bytes Padded(const Bytes& head, std::size_t size, std::size_t tail = 0) {
  Bytes b = Noise(size);
  std::copy(head.begin(), head.end() - static_cast<std::ptrdiff_t>(tail), b.begin());
  std::copy(head.end() - static_cast<std::ptrdiff_t>(tail), head.end(),
            b.end() - static_cast<std::ptrdiff_t>(tail));
  return b;
}

struct Case {
  std::string name;  // the file's name, whose extension the first pass uses
  Bytes bytes;
  std::string answer;  // the format name, or "unknown"
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Every sample, each a few hundred bytes at most but for the YUV frame.
  for (fixtures::Sample& sample : fixtures::Samples()) {
    cases.push_back({sample.fileName, std::move(sample.bytes),
                     sample.format.empty() ? "unknown" : sample.format});
  }
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::vector<Case> more = {
      {"empty.dat", {}, "unknown"},
      // Unknown files up to 2048 bytes: the picture rows and the OMF row read past the header,
      // from what the first read already fetched. Sizes on both sides of the handle's inner
      // boundaries.
      {"small.dat", Noise(600), "unknown"},
      {"small.omf", Noise(904), "unknown"},
      {"middle.pict", Noise(905), "unknown"},
      {"middle.dat", Noise(1500), "unknown"},
      {"edge.omf", Noise(2047), "unknown"},
      {"edge.dat", Noise(2048), "unknown"},
      // Past 2048 bytes the tail is one more read; a second pass's tail read is not.
      {"past.dat", Noise(2049), "unknown"},
      {"large.dat", Noise(3 * kMiB), "unknown"},
      {"large.omf", Noise(3 * kMiB), "unknown"},
      {"large.pict", Noise(3 * kMiB), "unknown"},
      {"big-picture.dat", Padded(fixtures::Pict(), kMiB), "PICT"},
      {"big-picture.pict", Padded(fixtures::Pict(), kMiB), "PICT"},
      {"big-composition.omf", Padded(fixtures::Omf(), kMiB, 24), "OMF"},
      {"big-composition.dat", Padded(fixtures::Omf(), kMiB, 24), "OMF"},
      {"big-frame.dat", fixtures::Yuv(), "YUV"},
      {"big-photo.jpg", Padded(fixtures::Jpeg(), kMiB), "JPEG"},
      {"big-dot.png", Padded(fixtures::Png(), kMiB), "PNG"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

bool StraceAvailable() { return std::system("strace -V >/dev/null 2>&1") == 0; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system calls each probe made, in order, as strace logged them between the markers.
std::vector<std::vector<std::string>> CallsPerProbe(const std::string& log) {
  std::vector<std::vector<std::string>> probes;
  std::istringstream lines(log);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("write(-1, \"formatprobe-begin\"") != std::string::npos) {
      probes.emplace_back();
      inside = true;
    } else if (line.find("write(-1, \"formatprobe-end\"") != std::string::npos) {
      inside = false;
    } else if (inside) {
      probes.back().push_back(line);
    }
  }
  return probes;
}

// Writes every case to `dir`, probes them all the way `way` says under strace, and gives each
// probe's system calls and answer, in the cases' order.
struct Traced {
  std::vector<std::vector<std::string>> probes;
  std::vector<std::string> answers;
};

Traced TraceProbes(const TempDirectory& dir, const std::vector<Case>& cases,
                   const std::string& way) {
  const std::string log = dir.Path("strace-" + way + ".log");
  const std::string out = dir.Path("answers-" + way + ".txt");
  std::string command =
      "strace -f -qq -o " + log + " " FORMATPROBE_SYSCALL_PROBE_FILE " --way=" + way;
  for (const Case& c : cases) command += " " + dir.Write(c.name, c.bytes);
  command += " >" + out;
  Traced traced;
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << command;
    return traced;
  }
  traced.probes = CallsPerProbe(ReadAll(log));
  std::istringstream answers(ReadAll(out));
  for (std::string answer; std::getline(answers, answer);) traced.answers.push_back(answer);
  EXPECT_EQ(traced.probes.size(), cases.size()) << "the markers are missing from the strace log";
  EXPECT_EQ(traced.answers.size(), cases.size());
  return traced;
}

// The call's name and, for reads, where and how much: what two probes of the same file must
// share, whatever descriptor numbers and buffer addresses they were given.
std::string CallShape(std::string call) {
  // strace -f begins each line with the thread's id.
  call.erase(0, call.find_first_not_of("0123456789 "));
  std::string shape = call.substr(0, call.find('('));
  if (shape.find("read") != std::string::npos) {
    // pread64(3, "..."..., 2048, 0) = 2048: keep the count, the offset and the answer.
    const std::size_t quote = call.rfind("\"");
    const std::size_t comma = call.find(',', quote == std::string::npos ? 0 : quote);
    if (comma != std::string::npos) shape += call.substr(comma);
  }
  return shape;
}

TEST(SyscallCount, AtMostFourUpTo2048BytesAndFiveForAnyFile) {
  // Under a sanitizer the counts would be the sanitizer's too, and its runtime refuses a tracer.
  if (kUnderSanitizer) GTEST_SKIP() << "built with a sanitizer";
  if (!StraceAvailable()) GTEST_SKIP() << "strace is not installed";
  const TempDirectory dir("formatprobe-syscalls");
  ASSERT_TRUE(dir.Made());

  const std::vector<Case> cases = Cases();
  std::set<std::string> names;
  for (const Case& c : cases) ASSERT_TRUE(names.insert(c.name).second) << c.name << " twice";
  const Traced traced = TraceProbes(dir, cases, "loader");
  ASSERT_EQ(traced.probes.size(), cases.size());
  ASSERT_EQ(traced.answers.size(), cases.size());
  const std::vector<std::vector<std::string>>& probes = traced.probes;
  ASSERT_EQ(probes.size(), cases.size()) << "the markers are missing from the strace log";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " (" + std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_EQ(traced.answers[i], c.answer);
    std::string calls;
    for (const std::string& call : probes[i]) calls += "\n  " + call;
    const std::size_t limit = c.bytes.size() <= 2048 ? 4 : 5;
    EXPECT_LE(probes[i].size(), limit) << calls;
    // The log holds this probe: its one open, and the close that leaves no descriptor behind.
    int opens = 0;
    int closes = 0;
    for (const std::string& call : probes[i]) {
      opens += call.find("open") != std::string::npos && call.find(c.name) != std::string::npos;
      closes += call.find(" close(") != std::string::npos || call.rfind("close(", 0) == 0;
    }
    EXPECT_EQ(opens, 1) << calls;
    EXPECT_EQ(closes, 1) << calls;
  }
}

// The memory and reader ways in make no system call at all; the descriptor way makes the path
// probe's calls without its open and close: the same size query, the same reads at the same
// offsets. All four give the loader's answers.
TEST(SyscallCount, WaysInMakeOnlyTheCallsOfThePathProbesReads) {
  if (kUnderSanitizer) GTEST_SKIP() << "built with a sanitizer";
  if (!StraceAvailable()) GTEST_SKIP() << "strace is not installed";
  const TempDirectory dir("formatprobe-syscalls-ways");
  ASSERT_TRUE(dir.Made());
  const std::vector<Case> cases = Cases();
  const Traced path = TraceProbes(dir, cases, "path");
  const Traced fd = TraceProbes(dir, cases, "fd");
  const Traced memory = TraceProbes(dir, cases, "memory");
  const Traced reader = TraceProbes(dir, cases, "reader");
  for (const Traced* traced : {&path, &fd, &memory, &reader}) {
    ASSERT_EQ(traced->probes.size(), cases.size());
    ASSERT_EQ(traced->answers.size(), cases.size());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " (" + std::to_string(c.bytes.size()) + " bytes)");
    EXPECT_EQ(path.answers[i], c.answer);
    EXPECT_EQ(fd.answers[i], c.answer);
    EXPECT_EQ(memory.answers[i], c.answer);
    EXPECT_EQ(reader.answers[i], c.answer);
    EXPECT_TRUE(memory.probes[i].empty()) << memory.probes[i].front();
    EXPECT_TRUE(reader.probes[i].empty()) << reader.probes[i].front();

    std::vector<std::string> expected;
    for (const std::string& call : path.probes[i]) {
      const std::string shape = CallShape(call);
      if (shape.find("open") == std::string::npos && shape != "close") expected.push_back(shape);
    }
    std::vector<std::string> made;
    for (const std::string& call : fd.probes[i]) made.push_back(CallShape(call));
    EXPECT_EQ(made, expected);
  }
}

// What docs/formats.md says a probe reads from a file ("How a file is probed"): one read of its
// start, asking for the whole of a regular file of at most 2048 bytes and for the first bytes
// of any other, and a read of the last 24 bytes of a larger file when the OMF row is asked,
// once per probe. The size of the first read is taken from the page.
TEST(SyscallCount, ReadsAreThoseTheFormatsReferenceStates) {
  if (kUnderSanitizer) GTEST_SKIP() << "built with a sanitizer";
  if (!StraceAvailable()) GTEST_SKIP() << "strace is not installed";
  const std::string reference = ReadAll(FORMATPROBE_FORMATS_DOC);
  const std::regex statement(
      "asks for the whole file when it is a regular file of at most 2048 bytes,\\s+"
      "and for the first ([0-9]+) bytes of any other file");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(reference, found, statement))
      << FORMATPROBE_FORMATS_DOC " no longer states the first read's size";
  const std::size_t start = std::stoul(found[1]);
  ASSERT_GE(start, 526u) << "the first read must hold the bytes the picture rows look at";

  // A positioned read: how much was asked, where, and what it gave.
  const auto read = [](std::size_t count, std::size_t offset, std::size_t got) {
    return "pread64, " + std::to_string(count) + ", " + std::to_string(offset) +
           ") = " + std::to_string(got);
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  struct ReadCase {
    Case file;
    std::vector<std::string> reads;
  };
  const std::vector<ReadCase> cases = {
      {{"start.dat", Noise(start), "unknown"}, {read(start, 0, start)}},
      {{"whole.dat", Noise(start + 1), "unknown"}, {read(2048, 0, start + 1)}},
      {{"whole.omf", Noise(2048), "unknown"}, {read(2048, 0, 2048)}},
      {{"larger.dat", Noise(2049), "unknown"}, {read(start, 0, start), read(24, 2025, 24)}},
      // Asked in both passes, the tail is read once; the picture rows' bytes come from the
      // first read.
      {{"larger.omf", Noise(kMiB), "unknown"}, {read(start, 0, start), read(24, kMiB - 24, 24)}},
      {{"larger.pict", Noise(kMiB), "unknown"}, {read(start, 0, start), read(24, kMiB - 24, 24)}},
      // Named by a row before OMF: no tail.
      {{"photo.jpg", Padded(fixtures::Jpeg(), kMiB), "JPEG"}, {read(start, 0, start)}},
  };
  const TempDirectory dir("formatprobe-syscalls-reads");
  ASSERT_TRUE(dir.Made());
  std::vector<Case> files;
  for (const ReadCase& c : cases) files.push_back(c.file);
  const Traced traced = TraceProbes(dir, files, "loader");
  ASSERT_EQ(traced.probes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file.name);
    EXPECT_EQ(traced.answers[i], cases[i].file.answer);
    std::vector<std::string> reads;
    for (const std::string& call : traced.probes[i]) {
      const std::string shape = CallShape(call);
      if (shape.find("read") != std::string::npos) reads.push_back(shape);
    }
    EXPECT_EQ(reads, cases[i].reads);
  }
}

}  // namespace
