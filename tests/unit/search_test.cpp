// The two-pass search over a table: which rows are asked, in which order, and what ends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_file_service.h"
#include "probe/format_table.h"

namespace {

using formatprobe::FormatEntry;
using formatprobe::ProbeContext;

std::vector<std::string> asked;  // the rows asked, by name
int stopAt = -1;                 // the row (by position in `asked`) that answers 2
std::string matchName;           // the row name that answers 0

#define RECORDING_DETECTOR(name)                                                       \
  int name(ProbeContext*, const unsigned char*, int, BFileHandle*, long long) {        \
    asked.push_back(#name);                                                            \
    if (static_cast<int>(asked.size()) - 1 == stopAt) return formatprobe::kStopSearch; \
    return matchName == #name ? formatprobe::kMatch : formatprobe::kNoMatch;           \
  }
RECORDING_DETECTOR(A)
RECORDING_DETECTOR(B)
RECORDING_DETECTOR(C)
RECORDING_DETECTOR(D)
RECORDING_DETECTOR(E)

const FormatEntry kRows[] = {
    {"first", "TIF", A},  {"second", "MOV", B}, {"third", "", C},
    {"fourth", "MOV", D}, {"fifth", "", E},
};

struct Case {
  const char* label;  // the case's test name
  const char* path;
  const char* match;  // the detector that matches, or ""
  int stop;           // the call that answers 2, or -1
  std::vector<std::string> asked;
  const char* answer;  // null for none
};

class Search : public ::testing::TestWithParam<Case> {};

TEST_P(Search, AsksRowsInOrder) {
  const Case& c = GetParam();
  fake::Reset();
  fake::AddFile(c.path, {1, 2, 3});
  asked.clear();
  matchName = c.match;
  stopAt = c.stop;
  XPPath path;
  ASSERT_TRUE(path.SetPath(c.path));
  ProbeContext context;
  context.Clear();
  const char* answer = context.Identify(path, kRows, 5);
  context.CloseFile();
  EXPECT_EQ(asked, c.asked);
  if (c.answer == nullptr) {
    EXPECT_EQ(answer, nullptr);
  } else {
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer, c.answer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, Search,
    ::testing::Values(
        // No extension: the content pass alone.
        Case{"NoExtension", "none", "", -1, {"A", "B", "C", "D", "E"}, nullptr},
        // An extension that names two rows asks both, in order, then every row.
        Case{"RowsOfTheExtensionThenEveryRow",
             "clip.mov",
             "",
             -1,
             {"B", "D", "A", "B", "C", "D", "E"},
             nullptr},
        Case{"ExtensionOfAnyCaseMatches", "clip.MoV", "D", -1, {"B", "D"}, "fourth"},
        // A match in the content pass answers that row.
        Case{"MatchInTheContentPass", "scan.dat", "C", -1, {"A", "B", "C"}, "third"},
        // The empty extension asks the rows without one.
        Case{"EmptyExtension", "name.", "", -1, {"C", "E", "A", "B", "C", "D", "E"}, nullptr},
        // A hidden file's name has no extension.
        Case{"HiddenFileWithoutExtension", ".mov", "", -1, {"A", "B", "C", "D", "E"}, nullptr},
        // A stop ends the search, in either pass.
        Case{"StopInTheExtensionPass", "clip.mov", "D", 0, {"B"}, nullptr},
        Case{"StopInTheContentPass", "scan.tif", "", 2, {"A", "A", "B"}, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
