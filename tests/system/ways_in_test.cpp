// The ways into the probe: the two entry points and the formatprobe_ functions over a path, a
// descriptor, a buffer and a reader give the same answer for the same bytes under the same
// name; the result record says why a file was not named; bad arguments get a status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "probe_calls.h"
#include "probe_cases.h"
#include "process_checks.h"
#include "temp_directory.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;
using probe_cases::Case;
using probe_cases::Cases;
using probe_cases::Describe;
using probe_cases::Noise;
using probe_cases::NoiseWith;
using probe_cases::TestName;

// A reader over bytes in memory that checks every call against what the probe may ask, and
// can answer in pieces of at most `piece` bytes.
struct CheckedReader {
  const Bytes* bytes;
  std::size_t piece;
  int calls = 0;
  std::string fault;  // the first call outside the allowed ranges

  static long long ReadAt(void* context, long long offset, void* destination, size_t count) {
    CheckedReader& self = *static_cast<CheckedReader*>(context);
    ++self.calls;
    const long long size = static_cast<long long>(self.bytes->size());
    const long long end = offset + static_cast<long long>(count);
    const bool inHead = offset >= 0 && end <= FORMATPROBE_MAX_HEAD_BYTES;
    const bool inTail = offset >= size - FORMATPROBE_TAIL_BYTES;
    if (self.fault.empty() && (count == 0 || offset < 0 || end > size || !(inHead || inTail)))
      self.fault = "read_at(" + std::to_string(offset) + ", " + std::to_string(count) + ")";
    if (offset < 0 || end > size) return -1;
    const std::size_t n = count < self.piece ? count : self.piece;
    std::memcpy(destination, self.bytes->data() + offset, n);
    return static_cast<long long>(n);
  }
};

formatprobe_result ViaReader(const Bytes& bytes, const char* name, std::size_t piece,
                             std::string* fault) {
  CheckedReader checked{&bytes, piece, 0, {}};
  const formatprobe_reader reader{static_cast<long long>(bytes.size()), &checked,
                                  &CheckedReader::ReadAt};
  formatprobe_result result;
  formatprobe_identify_reader(&reader, name, &result);
  *fault = checked.fault;
  return result;
}

void ExpectSame(const formatprobe_result& a, const formatprobe_result& b, const char* way) {
  EXPECT_EQ(Describe(a), Describe(b)) << way;
  EXPECT_EQ(a.name, b.name) << way << ": names come from the same static table";
  EXPECT_EQ(a.mime_type, b.mime_type) << way;
}

class WaysIn : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }
  TempDirectory dir_{"formatprobe-ways"};
};

TEST_P(WaysIn, AllWaysGiveTheSameAnswer) {
  const Case& c = GetParam();
  const std::size_t slash = c.fileName.rfind('/');
  if (slash != std::string::npos) {
    ASSERT_EQ(mkdir(dir_.Path(c.fileName.substr(0, slash)).c_str(), 0755), 0);
  }
  const std::string path = dir_.Write(c.fileName, c.bytes);
  const char* name = c.fileName.c_str();

  const Answer viaString = ProbeAnswer(path, Via::kString);
  EXPECT_EQ(viaString, ProbeAnswer(path, Via::kObject));

  formatprobe_result byPath;
  ASSERT_EQ(formatprobe_identify_path(path.c_str(), &byPath), byPath.status);
  EXPECT_EQ(viaString.named, byPath.status == FORMATPROBE_NAMED);
  if (viaString.named) {
    EXPECT_EQ(viaString.text, std::string(byPath.name) + "\n");
  }
  EXPECT_EQ(byPath.size, static_cast<long long>(c.bytes.size()));
  EXPECT_EQ(byPath.status == FORMATPROBE_EMPTY, c.bytes.empty()) << Describe(byPath);
  if (byPath.status == FORMATPROBE_NAMED) {
    EXPECT_GE(byPath.row, 0);
    EXPECT_EQ(byPath.mime_type, formatprobe_format_info(byPath.name)->mime_type);
  } else {
    EXPECT_EQ(byPath.row, -1);
    EXPECT_EQ(byPath.name, nullptr);
  }

  // A descriptor whose offset is not at the start: it is probed from the start all the same,
  // and left where it was.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 3, SEEK_SET), 3);
  formatprobe_result byFd;
  formatprobe_identify_fd(fd, name, &byFd);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3) << "the descriptor's offset moved";
  EXPECT_EQ(close(fd), 0) << "the descriptor did not stay open";
  ExpectSame(byPath, byFd, "descriptor");

  formatprobe_result byMemory;
  formatprobe_identify_memory(c.bytes.data(), c.bytes.size(), name, &byMemory);
  ExpectSame(byPath, byMemory, "memory");

  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    std::string fault;
    const formatprobe_result byReader = ViaReader(c.bytes, name, piece, &fault);
    ExpectSame(byPath, byReader, piece == 7 ? "reader in pieces of 7 bytes" : "reader");
    EXPECT_EQ(fault, "") << "the reader was asked outside the file or the probe's ranges";
  }
}

INSTANTIATE_TEST_SUITE_P(SamplesAndEdges, WaysIn, ::testing::ValuesIn(Cases()), TestName);

// --- Why a file was not named -----------------------------------------------------------------

class Statuses : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }
  formatprobe_result Path(const std::string& path) {
    formatprobe_result result;
    EXPECT_EQ(formatprobe_identify_path(path.c_str(), &result), result.status);
    return result;
  }
  TempDirectory dir_{"formatprobe-status"};
};

TEST_F(Statuses, PathsThatCannotBeReadSayWhy) {
  const std::string tiff = dir_.Write("scan.tif", fixtures::Tiff());
  ASSERT_EQ(symlink(dir_.Path("nowhere").c_str(), dir_.Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", dir_.Path("loop").c_str()), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {dir_.Path("missing.tif"), ENOENT},
      {dir_.Path("dangling"), ENOENT},
      {dir_.Path("loop"), ELOOP},
      {dir_.Directory(), EISDIR},
      {tiff + "/inside", ENOTDIR},
      {"", ENOENT},
      {dir_.Path(std::string(5000, 'a')), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    const formatprobe_result result = Path(c.path);
    EXPECT_EQ(result.status, FORMATPROBE_UNREADABLE);
    EXPECT_EQ(result.error, c.error) << std::strerror(result.error);
    EXPECT_EQ(result.name, nullptr);
    EXPECT_EQ(result.row, -1);
    EXPECT_EQ(result.size, -1);
  }
}

TEST_F(Statuses, NamedUnknownAndEmptyCarryNoError) {
  const formatprobe_result named = Path(dir_.Write("scan.tif", fixtures::Tiff()));
  EXPECT_EQ(named.status, FORMATPROBE_NAMED);
  EXPECT_STREQ(named.name, "TIFF");
  EXPECT_STREQ(named.mime_type, "image/tiff");
  EXPECT_EQ(named.row, 14);
  EXPECT_TRUE(named.by_extension);
  EXPECT_EQ(named.error, 0);

  // The same bytes without the extension match the same row in the content pass.
  const formatprobe_result content = Path(dir_.Write("scan", fixtures::Tiff()));
  EXPECT_EQ(content.row, 14);
  EXPECT_FALSE(content.by_extension);

  // A name without a customary MIME type.
  const formatprobe_result omf = Path(dir_.Write("edit.omf", fixtures::Omf()));
  EXPECT_STREQ(omf.name, "OMF");
  EXPECT_EQ(omf.mime_type, nullptr);

  const formatprobe_result unknown = Path(dir_.Write("noise.dat", Noise(700)));
  EXPECT_EQ(unknown.status, FORMATPROBE_UNKNOWN);
  EXPECT_EQ(unknown.error, 0);
  EXPECT_EQ(unknown.size, 700);

  const formatprobe_result empty = Path(dir_.Write("empty.png", {}));
  EXPECT_EQ(empty.status, FORMATPROBE_EMPTY);
  EXPECT_EQ(empty.error, 0);
  EXPECT_EQ(empty.size, 0);
}

TEST_F(Statuses, SocketsAndFifos) {
  // A socket cannot be opened as a file.
  const std::string socketPath = dir_.Path("s");
  const int listener = BindUnixSocket(socketPath);
  ASSERT_GE(listener, 0);
  const formatprobe_result socketResult = Path(socketPath);
  EXPECT_EQ(socketResult.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(socketResult.error, ENXIO);
  close(listener);

  // A FIFO whose writer has sent nothing yet cannot be read without waiting; once the writer
  // has sent a PNG signature, the path and a descriptor of the same FIFO both name it.
  const std::string fifo = dir_.Path("pipe.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const formatprobe_result waiting = Path(fifo);
  EXPECT_EQ(waiting.status, FORMATPROBE_UNREADABLE);
  EXPECT_EQ(waiting.error, EAGAIN);

  const Bytes png = fixtures::Png();
  ASSERT_EQ(write(writer, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  const formatprobe_result byPath = Path(fifo);
  ASSERT_EQ(write(writer, png.data(), png.size()), static_cast<ssize_t>(png.size()));
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  formatprobe_result byFd;
  formatprobe_identify_fd(reader, "pipe.png", &byFd);
  EXPECT_EQ(byPath.status, FORMATPROBE_NAMED);
  EXPECT_STREQ(byPath.name, "PNG");
  ExpectSame(byPath, byFd, "descriptor of the FIFO");
  close(reader);
  close(writer);

  // A pipe's descriptor, its writer gone: read as the FIFO is.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], png.data(), png.size()), static_cast<ssize_t>(png.size()));
  close(ends[1]);
  formatprobe_result byPipe;
  formatprobe_identify_fd(ends[0], nullptr, &byPipe);
  EXPECT_STREQ(byPipe.name, "PNG");
  EXPECT_EQ(byPipe.size, 0);
  formatprobe_identify_fd(ends[0], nullptr, &byPipe);
  EXPECT_EQ(byPipe.status, FORMATPROBE_EMPTY) << "the first probe consumed the pipe's bytes";
  close(ends[0]);
}

// A stream that stays open after its first bytes: the descriptor way waits for those, as any
// read of the descriptor would, and then takes what the stream holds without waiting for more,
// so a header that names the file is enough. The writer sends a TIFF header (the whole 14-byte
// file, or its first 8 bytes) at once or a little after the call began, over a socket pair and
// over a pipe, and keeps its end open until the call has answered.
TEST(StreamDescriptors, AnswerFromTheFirstBytesWithoutWaitingForMore) {
  Watchdog watchdog(30, "formatprobe_identify_fd waited on a stream that had sent its header");
  const Bytes tiff = fixtures::Tiff();
  for (const bool socket : {true, false}) {
    for (const std::size_t length : {tiff.size(), std::size_t{8}}) {
      for (const int delayMs : {0, 100}) {
        SCOPED_TRACE(std::string(socket ? "socket pair" : "pipe") + ", " + std::to_string(length) +
                     " bytes, after " + std::to_string(delayMs) + " ms");
        int ends[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                         : pipe2(ends, O_CLOEXEC),
                  0);
        std::thread writer([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          EXPECT_EQ(write(ends[1], tiff.data(), length), static_cast<ssize_t>(length));
        });
        const auto started = std::chrono::steady_clock::now();
        formatprobe_result result;
        formatprobe_identify_fd(ends[0], nullptr, &result);
        const auto took = std::chrono::steady_clock::now() - started;
        writer.join();
        EXPECT_EQ(result.status, FORMATPROBE_NAMED);
        EXPECT_STREQ(result.name, "TIFF");
        EXPECT_LT(took, std::chrono::seconds(2));
        close(ends[0]);
        close(ends[1]);
      }
    }
  }
}

TEST_F(Statuses, DescriptorsThatCannotBeProbed) {
  formatprobe_result result;
  const int directory = open(dir_.Directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(formatprobe_identify_fd(directory, nullptr, &result), FORMATPROBE_UNREADABLE);
  EXPECT_EQ(result.error, EISDIR);
  close(directory);

  // A number that is no open descriptor.
  const int closed = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_EQ(formatprobe_identify_fd(closed, nullptr, &result), FORMATPROBE_UNREADABLE);
  EXPECT_EQ(result.error, EBADF);

  // Open for writing only: opened, but not readable.
  const int writeOnly = open(dir_.Write("w.tif", fixtures::Tiff()).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writeOnly, 0);
  EXPECT_EQ(formatprobe_identify_fd(writeOnly, nullptr, &result), FORMATPROBE_UNREADABLE);
  EXPECT_EQ(result.error, EBADF);
  EXPECT_EQ(result.size, static_cast<long long>(fixtures::Tiff().size()));
  close(writeOnly);
}

// --- Bad arguments and misbehaving readers --------------------------------------------------

long long FailingRead(void*, long long, void*, size_t) { return -1; }
long long OverlongRead(void*, long long, void*, size_t count) {
  return static_cast<long long>(count) + 1;
}
long long OddNegativeRead(void*, long long, void*, size_t) { return -7; }
long long NothingRead(void*, long long, void*, size_t) { return 0; }

TEST(BadArguments, GetAStatusAndNoCrash) {
  const Bytes tiff = fixtures::Tiff();
  formatprobe_result result;
  const formatprobe_reader reader{static_cast<long long>(tiff.size()), nullptr, &NothingRead};
  // Every function accepts a null result record.
  EXPECT_EQ(formatprobe_identify_path("x", nullptr), FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(formatprobe_identify_fd(0, nullptr, nullptr), FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(formatprobe_identify_memory(tiff.data(), tiff.size(), nullptr, nullptr),
            FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(formatprobe_identify_reader(&reader, nullptr, nullptr), FORMATPROBE_INVALID_ARGUMENT);

  EXPECT_EQ(formatprobe_identify_path(nullptr, &result), FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(result.status, FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(result.name, nullptr);
  EXPECT_EQ(formatprobe_identify_fd(-1, "a.tif", &result), FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(formatprobe_identify_memory(nullptr, 10, "a.tif", &result),
            FORMATPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(formatprobe_identify_memory(nullptr, 0, "a.tif", &result), FORMATPROBE_EMPTY);
  EXPECT_EQ(formatprobe_identify_reader(nullptr, nullptr, &result), FORMATPROBE_INVALID_ARGUMENT);
  const formatprobe_reader noCallback{10, nullptr, nullptr};
  EXPECT_EQ(formatprobe_identify_reader(&noCallback, nullptr, &result),
            FORMATPROBE_INVALID_ARGUMENT);
  const formatprobe_reader negativeSize{-1, nullptr, &NothingRead};
  EXPECT_EQ(formatprobe_identify_reader(&negativeSize, nullptr, &result),
            FORMATPROBE_INVALID_ARGUMENT);
}

TEST(BadArguments, ReadersThatFailOrLie) {
  const Bytes tiff = fixtures::Tiff();
  const long long size = static_cast<long long>(tiff.size());
  const struct {
    const char* label;
    long long (*read)(void*, long long, void*, size_t);
  } failing[] = {{"fails", &FailingRead},
                 {"answers more than asked", &OverlongRead},
                 {"answers a negative count other than -1", &OddNegativeRead}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.label);
    const formatprobe_reader reader{size, nullptr, c.read};
    formatprobe_result result;
    EXPECT_EQ(formatprobe_identify_reader(&reader, "scan.tif", &result), FORMATPROBE_UNREADABLE);
    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.name, nullptr);
  }

  // A size that promises more than the callback delivers: judged by what it delivered, as a
  // file that shrank; nothing at all is an empty source.
  const formatprobe_reader nothing{size, nullptr, &NothingRead};
  formatprobe_result result;
  EXPECT_EQ(formatprobe_identify_reader(&nothing, "scan.tif", &result), FORMATPROBE_EMPTY);

  const Bytes jpeg = fixtures::Jpeg();
  CheckedReader checked{&jpeg, 1 << 20, 0, {}};
  const formatprobe_reader shortSource{
      static_cast<long long>(jpeg.size()) + 100000, &checked,
      [](void* context, long long offset, void* destination, size_t count) -> long long {
        CheckedReader& self = *static_cast<CheckedReader*>(context);
        const long long available = static_cast<long long>(self.bytes->size()) - offset;
        if (available <= 0) return 0;
        const size_t n = count < static_cast<size_t>(available) ? count : available;
        std::memcpy(destination, self.bytes->data() + offset, n);
        return static_cast<long long>(n);
      }};
  EXPECT_EQ(formatprobe_identify_reader(&shortSource, "photo.jpg", &result), FORMATPROBE_NAMED);
  EXPECT_STREQ(result.name, "JPEG");
  EXPECT_EQ(result.size, static_cast<long long>(jpeg.size()) + 100000);

  // A reader whose tail read fails: the OMF test does not match, and the search goes on.
  const Bytes omf = NoiseWith(5000, 5000 - 24, {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7});
  CheckedReader omfChecked{&omf, 1 << 20, 0, {}};
  const formatprobe_reader tailFails{
      5000, &omfChecked,
      [](void* context, long long offset, void* destination, size_t count) -> long long {
        if (offset >= 2048) return -1;
        return CheckedReader::ReadAt(context, offset, destination, count);
      }};
  EXPECT_EQ(formatprobe_identify_reader(&tailFails, "edit.omf", &result), FORMATPROBE_UNKNOWN);
  formatprobe_identify_memory(omf.data(), omf.size(), "edit.omf", &result);
  EXPECT_STREQ(result.name, "OMF") << "the same bytes with a working tail";
}

// --- The names' records ---------------------------------------------------------------------

TEST(FormatInfo, EveryNameHasOneRecordThatResultsPointTo) {
  const int count = formatprobe_format_count();
  EXPECT_EQ(count, 34);
  EXPECT_EQ(formatprobe_format_at(-1), nullptr);
  EXPECT_EQ(formatprobe_format_at(count), nullptr);
  int previousRow = -1;
  for (int i = 0; i < count; ++i) {
    const formatprobe_format* format = formatprobe_format_at(i);
    ASSERT_NE(format, nullptr);
    SCOPED_TRACE(format->name);
    EXPECT_EQ(formatprobe_format_info(format->name), format);
    EXPECT_GT(format->first_row, previousRow) << "listed in the order of their first row";
    previousRow = format->first_row;
    ASSERT_NE(format->description, nullptr);
    EXPECT_GT(std::strlen(format->description), 5u);
    for (const char* const* extension = format->extensions; *extension; ++extension)
      EXPECT_GT(std::strlen(*extension), 0u);
  }
  // Each name's extensions choose its rows: a sample of the name, called by any of them, is
  // named in the extension pass.
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    if (sample.format.empty()) continue;
    const formatprobe_format* format = formatprobe_format_info(sample.format.c_str());
    ASSERT_NE(format, nullptr) << sample.format;
    for (const char* const* extension = format->extensions; *extension; ++extension) {
      const std::string name = std::string("x.") + *extension;
      SCOPED_TRACE(sample.fileName + " as " + name);
      formatprobe_result result;
      formatprobe_identify_memory(sample.bytes.data(), sample.bytes.size(), name.c_str(), &result);
      EXPECT_EQ(result.name, format->name);
      EXPECT_TRUE(result.by_extension);
    }
  }
  EXPECT_EQ(formatprobe_format_info("tiff"), nullptr) << "names are compared exactly";
  EXPECT_EQ(formatprobe_format_info(nullptr), nullptr);
  EXPECT_STREQ(formatprobe_format_info("TIFF")->extensions[0], "TIF");
  EXPECT_STREQ(formatprobe_format_info("TIFF")->extensions[1], "TIFF");
  EXPECT_EQ(formatprobe_format_info("TIFF")->extensions[2], nullptr);
  EXPECT_EQ(formatprobe_format_info("SOFTIMAGE")->extensions[0], nullptr);
  EXPECT_STREQ(formatprobe_format_info("PNG")->mime_type, "image/png");
}

// Lookups are exact, by the table's own spelling: another case, or anything before or after the
// name, finds nothing but the record of a name spelled so itself ("IFF" inside "TIFF").
TEST(FormatInfo, LookupsAreExactByTheTablesOwnSpelling) {
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format* format = formatprobe_format_at(i);
    const std::string name = format->name;
    SCOPED_TRACE(name);
    EXPECT_EQ(formatprobe_format_info(name.c_str()), format);
    std::string lower = name;
    std::string flipped = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : flipped) {
      const unsigned char u = static_cast<unsigned char>(c);
      c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    for (const std::string& other :
         {lower, flipped, name + " ", " " + name, name + "\n", name.substr(1),
          name.substr(0, name.size() - 1), std::string()}) {
      if (other == name) continue;
      const formatprobe_format* found = formatprobe_format_info(other.c_str());
      EXPECT_TRUE(found == nullptr || other == found->name) << "[" << other << "]";
    }
  }
  EXPECT_EQ(formatprobe_format_info("Tiff"), nullptr);
  EXPECT_EQ(formatprobe_format_info("png"), nullptr);
}

TEST(FormatInfo, StatusNamesAndVersion) {
  EXPECT_STREQ(formatprobe_status_name(FORMATPROBE_NAMED), "named");
  EXPECT_STREQ(formatprobe_status_name(FORMATPROBE_UNKNOWN), "unknown");
  EXPECT_STREQ(formatprobe_status_name(FORMATPROBE_EMPTY), "empty");
  EXPECT_STREQ(formatprobe_status_name(FORMATPROBE_UNREADABLE), "unreadable");
  EXPECT_STREQ(formatprobe_status_name(FORMATPROBE_INVALID_ARGUMENT), "invalid argument");
  EXPECT_STREQ(formatprobe_status_name(static_cast<formatprobe_status>(99)), "?");
  EXPECT_STREQ(formatprobe_version(), FORMATPROBE_PROJECT_VERSION);
}

}  // namespace
