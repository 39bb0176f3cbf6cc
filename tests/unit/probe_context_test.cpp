// The probe context over the scripted file service: which file operations one probe makes and
// in which order, how the header grows, how the tail is read, and that the file is closed on
// every way out.
#include "probe/probe_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_file_service.h"
#include "fixtures.h"
#include "formatprobe.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;
using formatprobe::kHeaderCapacity;
using formatprobe::ProbeContext;
using Calls = std::vector<std::string>;

// Bytes that tell their offsets apart (period 251), so a read from the wrong place shows.
Bytes Pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 31 + 7) % 251);
  return b;
}

// Text that no row of the table accepts, repeated to `size` bytes.
Bytes Unknown(std::size_t size) {
  const std::string line = "Shopping list: bread, milk, 12 eggs.\n";
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(line[i % line.size()]);
  return b;
}

Calls CallsSince(std::size_t mark) {
  const Calls& all = fake::Calls();
  return Calls(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

// Opens and primes `name` the way a probe does, reading `prime` bytes first. Answers the size
// of the call log, so a test can look at what happened afterwards.
std::size_t OpenAndPrime(ProbeContext& context, XPPath& path, const std::string& name, int prime) {
  EXPECT_TRUE(path.SetPath(name.c_str()));
  context.Clear();
  context.file = BOpenFile(path, kOpenForReading);
  EXPECT_NE(context.file, nullptr);
  std::memset(context.header, 0, sizeof context.header);
  context.fileSize = BFileSize64(context.file);
  context.headerLength = BRead(context.file, context.header, prime);
  return fake::Calls().size();
}

// The header holds the file's first headerLength bytes and zeros after them.
void ExpectHeader(const ProbeContext& context, const Bytes& bytes) {
  ASSERT_GE(context.headerLength, 0);
  ASSERT_LE(context.headerLength, kHeaderCapacity);
  const auto length = static_cast<std::size_t>(context.headerLength);
  EXPECT_EQ(Bytes(context.header, context.header + length),
            Bytes(bytes.begin(), bytes.begin() + length));
  EXPECT_EQ(Bytes(context.header + length, context.header + kHeaderCapacity),
            Bytes(kHeaderCapacity - length, 0));
}

// --- One probe through the exported function -------------------------------------------------

const Calls kOpened = {"size", "read 512"};
const Calls kTail = {"seek 0 1", "seek -24 2", "read 24", "seek 512 0"};

Calls Join(std::initializer_list<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct ProbeCase {
  const char* path;
  fake::File file;
  bool registered;     // false: no such file
  const char* answer;  // the name answered, or "" for "unknown file type"
  Calls calls;         // after "open PATH"
};
void PrintTo(const ProbeCase& c, std::ostream* out) { *out << '"' << c.path << '"'; }

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, MakesTheseCallsInOrder) {
  const ProbeCase& c = GetParam();
  fake::Reset();
  if (c.registered) fake::AddFile(c.path, c.file);
  char format[32];
  char message[64];
  std::memset(format, 0x7E, sizeof format);
  std::memset(message, 0x7E, sizeof message);
  const bool named = VORN_L_UniversalLoader(c.path, format, message);

  EXPECT_EQ(fake::Calls(), Join({{std::string("open ") + c.path}, c.calls}));
  EXPECT_EQ(fake::OpenHandles(), 0);
  if (*c.answer != '\0') {
    EXPECT_TRUE(named);
    EXPECT_STREQ(format, (std::string(c.answer) + "\n").c_str());
  } else {
    EXPECT_FALSE(named);
    EXPECT_STREQ(message, "unknown file type");
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneProbe, Probe,
    ::testing::Values(
        // Nothing matches: OMF reads the tail, PICT grows the header by 14 bytes, once.
        ProbeCase{"notes", fake::Scripted(Unknown(1000)), true, "",
                  Join({kOpened, kTail, {"read 14", "close"}})},
        // The extension pass asks OMF too, and it reads the tail again in the content pass.
        ProbeCase{"notes.omf", fake::Scripted(Unknown(1000)), true, "",
                  Join({kOpened, kTail, kTail, {"read 14", "close"}})},
        // PICT asked first: the header is 526 bytes long when OMF saves the position.
        ProbeCase{"notes.pict", fake::Scripted(Unknown(1000)), true, "",
                  Join({kOpened,
                        {"read 14", "seek 0 1", "seek -24 2", "read 24", "seek 526 0", "close"}})},
        // A short first read: the header grows by what is missing up to 526.
        ProbeCase{"short", fake::Scripted(Unknown(1000), {{0, 100}}), true, "",
                  Join({kOpened,
                        {"seek 0 1", "seek -24 2", "read 24", "seek 100 0", "read 426", "close"}})},
        // Too short for the tail and for the grown header: neither reads.
        ProbeCase{"tiny", fake::Scripted(Unknown(20)), true, "", Join({kOpened, {"close"}})},
        ProbeCase{"preamble", fake::Scripted(Unknown(525)), true, "",
                  Join({kOpened, kTail, {"close"}})},
        // Recognised before any row that reads more.
        ProbeCase{"scan.tif", fake::Scripted(fixtures::Tiff()), true, "TIFF",
                  Join({kOpened, {"close"}})},
        ProbeCase{"scan.dat", fake::Scripted(fixtures::Tiff()), true, "TIFF",
                  Join({kOpened, {"close"}})},
        // Open failure, read error, nothing read, empty file: no detector runs (a detector would
        // read the tail of the 1000-byte files).
        ProbeCase{"missing.tif", {}, false, "", {}},
        ProbeCase{"broken", fake::Scripted(Unknown(1000), {{0, -1}}), true, "",
                  Join({kOpened, {"close"}})},
        ProbeCase{"stalled", fake::Scripted(Unknown(1000), {{0, 0}}), true, "",
                  Join({kOpened, {"close"}})},
        ProbeCase{"empty", fake::Scripted({}), true, "", Join({kOpened, {"close"}})}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) {
      return test_names::FromLabel(info.param.path);
    });

TEST(Probe, NullPathOpensNothing) {
  fake::Reset();
  char format[32];
  char message[64];
  std::memset(format, 0x7E, sizeof format);
  EXPECT_FALSE(VORN_L_UniversalLoader(nullptr, format, message));
  EXPECT_STREQ(message, "Out of memory while detecting file format");
  EXPECT_EQ(format[0], 0x7E);
  EXPECT_TRUE(fake::Calls().empty());
}

// Whichever file operation throws, the file is closed and the exception reaches the caller.
TEST(Probe, ExceptionFromTheServiceClosesTheFileAndPassesOn) {
  const std::size_t probeCalls = 8;  // "notes" above: open ... read 14, before its close
  for (std::size_t thrower = 0; thrower < probeCalls; ++thrower) {
    SCOPED_TRACE(thrower);
    fake::Reset();
    fake::File file = fake::Scripted(Unknown(1000));
    file.throwOnCall = static_cast<int>(thrower);
    fake::AddFile("notes", file);
    char format[32];
    char message[64];
    EXPECT_THROW(VORN_L_UniversalLoader("notes", format, message), std::runtime_error);
    EXPECT_EQ(fake::OpenHandles(), 0);
    if (thrower == 0) {
      EXPECT_EQ(fake::Calls(), Calls({"open notes"}));  // no handle, nothing to close
    } else {
      ASSERT_EQ(fake::Calls().size(), thrower + 2);
      EXPECT_EQ(fake::Calls().back(), "close");
    }
  }
}

// --- EnsureHeader ------------------------------------------------------------------------------

struct EnsureCase {
  const char* label;
  std::size_t size;
  std::map<int, int> readAnswers;  // 0 is the priming read
  int n;
  bool answer;
  int length;   // headerLength afterwards
  Calls reads;  // the calls EnsureHeader made
};
void PrintTo(const EnsureCase& c, std::ostream* out) { *out << c.label; }

class Ensure : public ::testing::TestWithParam<EnsureCase> {};

TEST_P(Ensure, ReadsWhatIsMissing) {
  const EnsureCase& c = GetParam();
  fake::Reset();
  const Bytes bytes = Pattern(c.size);
  fake::AddFile("f", fake::Scripted(bytes, c.readAnswers));
  ProbeContext context;
  XPPath path;
  const std::size_t mark = OpenAndPrime(context, path, "f", formatprobe::kPrimedLength);

  EXPECT_EQ(context.EnsureHeader(c.n), c.answer);
  EXPECT_EQ(context.headerLength, c.length);
  EXPECT_EQ(CallsSince(mark), c.reads);
  ExpectHeader(context, bytes);
  context.CloseFile();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Ensure,
    ::testing::Values(EnsureCase{"GrowsTo526", 1000, {}, 526, true, 526, {"read 14"}},
                      EnsureCase{"FileOfExactlyN", 526, {}, 526, true, 526, {"read 14"}},
                      EnsureCase{"UpToCapacity", 5000, {}, 2048, true, 2048, {"read 1536"}},
                      EnsureCase{
                          "AfterShortPriming", 1000, {{0, 100}}, 526, true, 526, {"read 426"}},
                      EnsureCase{"OverCapacity", 5000, {}, 2049, false, 512, {}},
                      EnsureCase{"FarOverCapacity", 5000, {}, 4096, false, 512, {}},
                      EnsureCase{"PastFileSize", 300, {}, 526, false, 300, {}},
                      EnsureCase{"AlreadyHeld", 1000, {}, 512, true, 512, {}},
                      EnsureCase{"AlreadyHeldFileUnreadable", 1000, {{1, -1}}, 100, true, 512, {}},
                      EnsureCase{"ReadError", 1000, {{1, -1}}, 526, false, 512, {"read 14"}},
                      EnsureCase{"ShortRead", 1000, {{1, 5}}, 526, false, 517, {"read 14"}}),
    [](const ::testing::TestParamInfo<EnsureCase>& info) { return std::string(info.param.label); });

TEST(Ensure, ShortReadKeepsItsBytesAndTheNextCallReadsTheRest) {
  fake::Reset();
  const Bytes bytes = Pattern(1000);
  fake::AddFile("f", fake::Scripted(bytes, {{1, 5}}));
  ProbeContext context;
  XPPath path;
  const std::size_t mark = OpenAndPrime(context, path, "f", 512);
  EXPECT_FALSE(context.EnsureHeader(526));
  EXPECT_TRUE(context.EnsureHeader(526));
  EXPECT_TRUE(context.EnsureHeader(526));
  EXPECT_EQ(CallsSince(mark), Calls({"read 14", "read 9"}));
  EXPECT_EQ(context.headerLength, 526);
  ExpectHeader(context, bytes);
  context.CloseFile();
}

// --- ReadTail ----------------------------------------------------------------------------------

struct TailCase {
  const char* label;
  std::size_t size;
  std::map<int, int> readAnswers;    // 0 is the priming read
  std::map<int, bool> failingSeeks;  // 0 is ReadTail's first seek
  bool answer;
  Calls calls;  // the calls ReadTail made
  long long positionAfter;
};
void PrintTo(const TailCase& c, std::ostream* out) { *out << c.label; }

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, ReadsTheLastBytesAndPutsThePositionBack) {
  const TailCase& c = GetParam();
  fake::Reset();
  const Bytes bytes = Pattern(c.size);
  fake::AddFile("f", fake::Scripted(bytes, c.readAnswers, c.failingSeeks));
  ProbeContext context;
  XPPath path;
  const std::size_t mark = OpenAndPrime(context, path, "f", 512);

  unsigned char tail[24];
  std::memset(tail, 0x7E, sizeof tail);
  EXPECT_EQ(context.ReadTail(tail, 24), c.answer);
  EXPECT_EQ(CallsSince(mark), c.calls);
  if (c.answer) {
    EXPECT_EQ(Bytes(tail, tail + 24), Bytes(bytes.end() - 24, bytes.end()));
  }
  EXPECT_EQ(BSeek64(context.file, 0, kSeekFromCurrent), c.positionAfter);
  context.CloseFile();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Tail,
    ::testing::Values(
        TailCase{"LastBytes", 1000, {}, {}, true, kTail, 512},
        TailCase{
            "WholeFile", 24, {}, {}, true, {"seek 0 1", "seek -24 2", "read 24", "seek 24 0"}, 24},
        TailCase{"FileShorterThanTail", 20, {}, {}, false, {}, 20},
        // Nothing read, nothing restored (the service left the position alone).
        TailCase{
            "FailingSeekFromEnd", 1000, {}, {{1, true}}, false, {"seek 0 1", "seek -24 2"}, 512},
        // A failed or short read still puts the position back.
        TailCase{"ShortTailRead", 1000, {{1, 10}}, {}, false, kTail, 512},
        TailCase{"TailReadError", 1000, {{1, -1}}, {}, false, kTail, 512},
        // The seek back is not checked: the bytes were read.
        TailCase{"FailingSeekBack", 1000, {}, {{2, true}}, true, kTail, 1000}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.label); });

TEST(Tail, LaterEnsureHeaderAppendsTheBytesAfterTheHeader) {
  fake::Reset();
  const Bytes bytes = Pattern(1000);
  fake::AddFile("f", fake::Scripted(bytes));
  ProbeContext context;
  XPPath path;
  OpenAndPrime(context, path, "f", 512);
  unsigned char tail[24];
  ASSERT_TRUE(context.ReadTail(tail, 24));
  ASSERT_TRUE(context.EnsureHeader(526));
  ExpectHeader(context, bytes);
  context.CloseFile();
}

// --- Clear and CloseFile -----------------------------------------------------------------------

TEST(Context, CloseFileClosesOnce) {
  fake::Reset();
  fake::AddFile("f", Pattern(10));
  ProbeContext context;
  context.headerLength = 7;
  context.fileSize = 9;
  context.Clear();
  EXPECT_EQ(context.path, nullptr);
  EXPECT_EQ(context.headerLength, 0);
  EXPECT_EQ(context.fileSize, 0);
  EXPECT_EQ(context.file, nullptr);
  context.CloseFile();  // nothing open: nothing to do
  EXPECT_TRUE(fake::Calls().empty());

  XPPath path;
  ASSERT_TRUE(path.SetPath("f"));
  context.file = BOpenFile(path, kOpenForReading);
  ASSERT_NE(context.file, nullptr);
  context.CloseFile();
  context.CloseFile();
  EXPECT_EQ(context.file, nullptr);
  EXPECT_EQ(fake::Calls(), Calls({"open f", "close"}));
  EXPECT_EQ(fake::OpenHandles(), 0);
}

}  // namespace
