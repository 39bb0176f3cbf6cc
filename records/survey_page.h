// --report: the survey as one self-contained HTML page (its styles inline, its charts drawn with
// plain boxes, no script and nothing fetched from anywhere), from the counts and the top entries
// a run kept: small whatever the number of files.
#ifndef FORMATPROBE_RECORDS_SURVEY_PAGE_H
#define FORMATPROBE_RECORDS_SURVEY_PAGE_H

#include <string>
#include <vector>

namespace cli {

struct SurveyFacts {
  // How the page was made.
  std::string commandLine;
  std::string version;
  std::string time;  // UTC, "2027-01-04T19:59:17Z"
  // The totals.
  unsigned long long files = 0, bytes = 0, named = 0, unknown = 0, empty = 0, unreadable = 0;
  unsigned long long archives = 0, members = 0;
  // Each answer (a format's name, "unknown file type", "empty", "error", "archive"), with its
  // records and bytes, most records first.
  struct Count {
    std::string label;
    unsigned long long count = 0, bytes = 0;
  };
  std::vector<Count> formats;
  // A path with what is said of it: a mismatch, an unknown file's size, an error's reason.
  struct Entry {
    std::string path;
    std::string detail;
    unsigned long long bytes = 0;
  };
  unsigned long long extensionMismatches = 0;
  std::vector<Entry> extensionExamples;
  unsigned long long declaredMismatches = 0;
  std::vector<Entry> declaredExamples;
  std::vector<Entry> largestUnknown;
  std::vector<Count> errorReasons;  // the reasons, most frequent first
  std::vector<Entry> errorExamples;
  // The folders just below each directory given, with their records, bytes, unknown and errors.
  struct Folder {
    std::string name;
    unsigned long long files = 0, bytes = 0, unknown = 0, errors = 0;
  };
  std::vector<Folder> folders;
  bool foldersCut = false;  // past the most kept, the others are summed as "(other folders)"
  // With digests: the groups of records that share one, largest waste first.
  bool hashed = false;
  std::string hashName;
  unsigned long long duplicateGroups = 0, duplicateRecords = 0, duplicateBytes = 0;
  struct Duplicate {
    std::string digest;
    unsigned long long count = 0, bytes = 0;
    std::string example;
  };
  std::vector<Duplicate> duplicates;
};

// The page.
std::string SurveyPageHtml(const SurveyFacts& facts);

}  // namespace cli

#endif
