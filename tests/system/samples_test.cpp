// Every file of samples/ is what the fixture builders make, and the library names it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "formatprobe.h"

namespace {

// Walks the fixture list rather than the directory, so a stray file in samples/ goes unnoticed;
// the checks don't abort, so one bad sample still lets the rest be checked.
TEST(Samples, MatchTheFixturesAndAreNamed) {
  for (const fixtures::Sample& sample : fixtures::Samples()) {
    SCOPED_TRACE(sample.fileName);
    const std::string path = std::string(FORMATPROBE_SAMPLES_DIR) + "/" + sample.fileName;
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration. A file that cannot
    // be opened reads as empty and so differs from any non-empty sample.
    const fixtures::Bytes onDisk((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, sample.bytes) << "regenerate samples/ with formatprobe_make_samples";

    char format[FORMATPROBE_FORMAT_BUFFER_SIZE] = {};
    char message[FORMATPROBE_MESSAGE_BUFFER_SIZE] = {};
    const bool named = VORN_L_UniversalLoader(path.c_str(), format, message);
    if (sample.format.empty()) {
      EXPECT_FALSE(named);
      EXPECT_STREQ(message, "unknown file type");
    } else {
      EXPECT_TRUE(named);
      // The loader ends the name with a line feed, which the fixture's format lacks.
      EXPECT_EQ(std::string(format), sample.format + "\n");
    }
  }
}

}  // namespace
