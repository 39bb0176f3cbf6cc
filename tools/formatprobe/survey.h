// --report FILE.html: what the run counts for the survey page, as the items are written, in
// memory bounded by the top entries kept (and, with --hash, a small entry per digest seen, for
// the duplicates), and the page written at the end.
#ifndef FORMATPROBE_CLI_SURVEY_H
#define FORMATPROBE_CLI_SURVEY_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "options.h"
#include "output.h"
#include "survey_page.h"

namespace cli {

class SurveyTally {
 public:
  // How many entries of each list the page shows.
  static constexpr std::size_t kExamples = 50;
  static constexpr std::size_t kLargest = 20;
  static constexpr std::size_t kReasons = 20;
  static constexpr std::size_t kFolders = 200;
  static constexpr std::size_t kDuplicates = 50;

  explicit SurveyTally(const Options& options);

  // Counts an item that is written.
  void Add(const Item& item);

  // The page's facts; `time` is when the run ended.
  SurveyFacts Facts(const std::string& time) const;

 private:
  const Options& options_;
  SurveyFacts facts_;
  std::map<std::string, SurveyFacts::Count, std::less<>> labels_;
  std::map<std::string, unsigned long long, std::less<>> reasons_;
  std::vector<std::string> roots_;  // the directories given, as given
  std::map<std::string, SurveyFacts::Folder, std::less<>> folders_;
  SurveyFacts::Folder otherFolders_;
  int hashIndex_ = -1;
  // Per digest (its first 64 bits: a collision among a million digests is a chance in ten
  // million): how many records hold it, their size, and the first of them.
  struct Seen {
    std::uint32_t count = 0;
    unsigned long long bytes = 0;
    std::string first;
  };
  std::unordered_map<std::uint64_t, Seen> digests_;
};

// Writes the page to `path`; false with `error` set when it cannot be written.
bool WriteSurveyPage(const std::string& path, const SurveyFacts& facts, std::string& error);

}  // namespace cli

#endif
