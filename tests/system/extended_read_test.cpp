// PICT and OMF files on disk, named so that only the content pass decides: the library reads
// past the primed header, or the file's last bytes, through the real file service.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "formatprobe.h"
#include "temp_directory.h"
#include "test_names.h"

namespace {

using fixtures::Bytes;
using fixtures::Put;
using fixtures::Zeros;

Bytes With(Bytes bytes, std::size_t offset, const Bytes& part) { return Put(bytes, offset, part); }

const Bytes kVersion1 = {0x11, 0x01};
const Bytes kVersion2 = {0x00, 0x11, 0x02, 0xFF};
const Bytes kOmfSignature = {0xA4, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};

struct DiskCase {
  const char* fileName;
  Bytes bytes;
  const char* format;  // null for "unknown file type"
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.fileName; }

class ExtendedReadOnDisk : public ::testing::TestWithParam<DiskCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(directory_.Made()); }
  TempDirectory directory_;
};

TEST_P(ExtendedReadOnDisk, IsNamedByItsContent) {
  const DiskCase& c = GetParam();
  const std::string file = directory_.Write(c.fileName, c.bytes);
  ASSERT_FALSE(HasFailure()) << "the file was not written";
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
  const bool named = VORN_L_UniversalLoader(file.c_str(), format, message);
  if (c.format == nullptr) {
    EXPECT_FALSE(named);
    EXPECT_STREQ(message, "unknown file type");
  } else {
    EXPECT_TRUE(named) << message;
    EXPECT_EQ(std::string(format), std::string(c.format) + "\n");
  }
}

// None of the rows before OMF's accepts these OMF files: the signature's first bytes are no
// other format's, and the zeros after it give no plausible TARGA header.
INSTANTIATE_TEST_SUITE_P(
    Files, ExtendedReadOnDisk,
    ::testing::Values(DiskCase{"version1-600.dat", With(Zeros(600), 522, kVersion1), "PICT"},
                      DiskCase{"version2-600.dat", With(Zeros(600), 522, kVersion2), "PICT"},
                      DiskCase{"version1-526.dat", With(Zeros(526), 522, kVersion1), "PICT"},
                      DiskCase{"version1-525.dat", With(Zeros(525), 522, kVersion1), nullptr},
                      DiskCase{"macbinary.dat", fixtures::MacBinary("PICT", Zeros(64)), "PICT"},
                      DiskCase{"omf-24.dat", With(Zeros(24), 0, kOmfSignature), "OMF"},
                      DiskCase{"omf-23.dat", With(Zeros(23), 0, kOmfSignature), nullptr},
                      DiskCase{"omf-tail.dat", With(Zeros(1000), 976, kOmfSignature), "OMF"},
                      DiskCase{"omf-head.dat", With(Zeros(1000), 0, kOmfSignature), nullptr}),
    [](const ::testing::TestParamInfo<DiskCase>& info) {
      return test_names::FromLabel(info.param.fileName);
    });

}  // namespace
