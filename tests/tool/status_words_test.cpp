// The command's status words against the probe library's: the same word for every status but
// one, and that one, "error" for "unreadable", said where users read the mapping (the
// reference's table of status words), so that outputs of the command and of the libraries,
// Python and Dask join on a mapping that cannot drift unseen.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fields.h"
#include "formatprobe.h"

namespace {

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StatusWords, TheCommandsWordIsTheLibrarysButUnreadableIsError) {
  for (const formatprobe_status status : {FORMATPROBE_NAMED, FORMATPROBE_UNKNOWN, FORMATPROBE_EMPTY,
                                          FORMATPROBE_UNREADABLE, FORMATPROBE_INVALID_ARGUMENT}) {
    const std::string library = formatprobe_status_name(status);
    const std::string command = cli::StatusName(cli::StatusOf(status));
    if (status == FORMATPROBE_UNREADABLE || status == FORMATPROBE_INVALID_ARGUMENT) {
      EXPECT_EQ(command, "error") << library;
    } else {
      EXPECT_EQ(command, library);
    }
  }
}

// Each row of the reference's table gives the library's word, then the command's.
TEST(StatusWords, TheReferenceTableGivesTheMapping) {
  const std::string reference = ReadText(FORMATPROBE_REFERENCE);
  for (const formatprobe_status status :
       {FORMATPROBE_NAMED, FORMATPROBE_UNKNOWN, FORMATPROBE_EMPTY, FORMATPROBE_UNREADABLE}) {
    const std::string row = std::string("\n| ") + formatprobe_status_name(status) + " | `" +
                            cli::StatusName(cli::StatusOf(status)) + "` | ";
    EXPECT_NE(reference.find(row), std::string::npos) << row;
  }
}

}  // namespace
