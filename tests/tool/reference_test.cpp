// The reference (docs/formatprobe.md) and the manual page (docs/formatprobe.1) describe exactly
// the options of the command's option table, and its exit statuses.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "options.h"

namespace {

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The options as "-b" and "--brief", each spelled once.
std::set<std::string> TableOptions() {
  std::set<std::string> options;
  for (const cli::OptionInfo& option : cli::OptionTable()) {
    if (option.shortName != '\0') options.insert(std::string("-") + option.shortName);
    if (option.longName != nullptr) options.insert(std::string("--") + option.longName);
  }
  return options;
}

// Adds the option names spelled in `token` ("-j N", "-jN", "--jobs=N", "--jobs N"); the lone
// "--" that ends the options is no option.
void AddSpelling(const std::string& token, std::set<std::string>& options) {
  if (token.rfind("--", 0) == 0 && token.size() > 2) {
    options.insert(token.substr(0, token.find_first_of("= ")));
  } else if (token.size() >= 2 && token[0] == '-' && token[1] != '-') {
    options.insert(token.substr(0, 2));
  }
}

// The options of the reference: the code spans that begin the entries of its "Options"
// section.
std::set<std::string> ReferenceOptions(const std::string& text) {
  const std::size_t start = text.find("\n## Options\n");
  const std::size_t end = text.find("\n## ", start + 1);
  EXPECT_NE(start, std::string::npos);
  std::istringstream section(text.substr(start, end - start));
  std::set<std::string> options;
  for (std::string line; std::getline(section, line);) {
    if (line.rfind("`-", 0) != 0) continue;
    for (std::size_t open = line.find('`'); open != std::string::npos;
         open = line.find('`', line.find('`', open + 1) + 1)) {
      const std::size_t close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      AddSpelling(line.substr(open + 1, close - open - 1), options);
    }
  }
  return options;
}

// The options of the manual page: the tags of the entries of its OPTIONS section.
std::set<std::string> ManualOptions(const std::string& text) {
  const std::size_t start = text.find("\n.SH OPTIONS\n");
  const std::size_t end = text.find("\n.SH ", start + 1);
  EXPECT_NE(start, std::string::npos);
  std::istringstream section(text.substr(start, end - start));
  std::set<std::string> options;
  bool tag = false;
  for (std::string line; std::getline(section, line);) {
    if (line == ".TP") {
      tag = true;
      continue;
    }
    if (!tag) continue;
    tag = false;
    // ".BR \-f ", " \-\-files\-from =\fIFILE\fR": unescape, then take each word.
    std::string plain;
    for (std::size_t i = line.find(' '); i != std::string::npos && i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        plain += '-';
        ++i;
      } else if (line.compare(i, 2, "\\f") == 0) {
        i += 2;
        plain += ' ';
      } else {
        plain += line[i] == '"' || line[i] == ',' ? ' ' : line[i];
      }
    }
    std::istringstream words(plain);
    for (std::string word; words >> word;) AddSpelling(word, options);
  }
  return options;
}

TEST(Reference, DescribesExactlyTheOptionsOfTheTable) {
  EXPECT_EQ(ReferenceOptions(ReadText(FORMATPROBE_REFERENCE)), TableOptions());
}

TEST(ManualPage, DescribesExactlyTheOptionsOfTheTable) {
  EXPECT_EQ(ManualOptions(ReadText(FORMATPROBE_MANUAL_PAGE)), TableOptions());
}

TEST(Reference, AndManualPageListEveryExitStatus) {
  const std::string reference = ReadText(FORMATPROBE_REFERENCE);
  const std::string manual = ReadText(FORMATPROBE_MANUAL_PAGE);
  const std::string help = cli::HelpText("DOCS");
  for (const int status :
       {cli::kExitNamed, cli::kExitUnnamed, cli::kExitUsage, cli::kExitUnreadable}) {
    const std::string number = std::to_string(status);
    EXPECT_NE(reference.find("\n- `" + number + "`: "), std::string::npos) << number;
    EXPECT_NE(manual.find("\n.TP\n.B " + number + "\n"), std::string::npos) << number;
    EXPECT_TRUE(help.find(number + " when") != std::string::npos ||
                help.find(number + " on") != std::string::npos)
        << number;
  }
}

}  // namespace
