// formatprobe_options_doc: the option table of docs/formatprobe.md and the OPTIONS entries of
// docs/formatprobe.1, written from the command's own option table (tools/formatprobe/
// options.cpp), which also gives --help, so that the references cannot drift from the parser.
//
//   formatprobe_options_doc --check MARKDOWN MANUAL   exit 1 when a generated block differs
//   formatprobe_options_doc --update MARKDOWN MANUAL  rewrites the generated blocks in place
//
// Each file holds its block between a BEGIN and an END line (below); everything else in it is
// written by hand.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "options.h"

namespace {

using cli::OptionGroup;
using cli::OptionInfo;
using cli::OptionMode;

constexpr char kMarkdownBegin[] =
    "<!-- BEGIN generated option table: edit the command's option table, not this -->";
constexpr char kMarkdownEnd[] = "<!-- END generated option table -->";
constexpr char kManualBegin[] =
    ".\\\" BEGIN generated options: edit the command's option table, not this";
constexpr char kManualEnd[] = ".\\\" END generated options";

// The options an option does not go with, and those one of which it needs, as a sentence
// whose option names `spell` writes.
template <typename Spell>
std::string Company(const OptionInfo& option, Spell spell) {
  std::string text;
  if (!option.needs.empty()) {
    text += " Needs ";
    for (std::size_t i = 0; i < option.needs.size(); ++i) {
      if (i > 0) text += " or ";
      text += spell(*cli::FindOption(option.needs[i]));
    }
    text += ".";
  }
  if (!option.conflicts.empty()) {
    text += " Not with ";
    for (std::size_t i = 0; i < option.conflicts.size(); ++i) {
      if (i > 0) text += i + 1 == option.conflicts.size() ? " or " : ", ";
      text += spell(*cli::FindOption(option.conflicts[i]));
    }
    text += ".";
  }
  return text;
}

std::string Capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// --- Markdown ---

std::string Code(const std::string& text) { return "`" + text + "`"; }

std::string MarkdownCell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string MarkdownSpelling(const OptionInfo& option) {
  std::string text;
  if (option.shortName != '\0') text += Code(std::string("-") + option.shortName);
  if (option.longName != nullptr) {
    if (!text.empty()) text += ", ";
    text += Code(std::string("--") + option.longName);
  }
  return text;
}

std::string Markdown() {
  std::string out = std::string(kMarkdownBegin) + "\n";
  for (int group = 0; group < cli::kOptionGroups; ++group) {
    out += std::string("\n**") + cli::OptionGroupTitle(static_cast<OptionGroup>(group)) +
           "**\n\n| Option | Value | Runs | What it does |\n|---|---|---|---|\n";
    for (const OptionInfo& option : cli::OptionTable()) {
      if (static_cast<int>(option.group) != group) continue;
      const char* runs = option.mode == OptionMode::kPaths     ? "paths"
                         : option.mode == OptionMode::kService ? "`--serve`"
                                                               : "paths, `--serve`";
      const std::string company =
          Company(option, [](const OptionInfo& other) { return Code(cli::Spelling(other)); });
      out += "| " + MarkdownSpelling(option) + " | " +
             (option.valueName != nullptr ? Code(option.valueName) : std::string()) + " | " + runs +
             " | " + MarkdownCell(Capitalized(cli::ExpandedHelp(option, true)) + "." + company) +
             " |\n";
    }
  }
  return out + "\n" + kMarkdownEnd + "\n";
}

// --- roff ---

// Text for a roff line: backslashes and hyphens escaped, and no control character at its
// start.
std::string Roff(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string ManualTag(const OptionInfo& option) {
  const std::string value =
      option.valueName != nullptr ? std::string(" =\\fI") + Roff(option.valueName) + "\\fR" : "";
  if (option.shortName != '\0' && option.longName != nullptr) {
    return std::string(".BR \\-") + option.shortName + " \", \" \\-\\-" + Roff(option.longName) +
           value;
  }
  const std::string name = option.longName != nullptr ? "\\-\\-" + Roff(option.longName)
                                                      : std::string("\\-") + option.shortName;
  return (value.empty() ? ".B " : ".BR ") + name + value;
}

std::string Manual() {
  std::string out = std::string(kManualBegin) + "\n";
  for (int group = 0; group < cli::kOptionGroups; ++group) {
    out += std::string(".SS \"") + cli::OptionGroupTitle(static_cast<OptionGroup>(group)) + "\"\n";
    for (const OptionInfo& option : cli::OptionTable()) {
      if (static_cast<int>(option.group) != group) continue;
      const std::string company = Company(option, [](const OptionInfo& other) {
        return "\\fB" + Roff(cli::Spelling(other)) + "\\fR";
      });
      out += ".TP\n" + ManualTag(option) + "\n" +
             Roff(Capitalized(cli::ExpandedHelp(option, true)) + ".") + company + "\n";
    }
  }
  return out + kManualEnd + "\n";
}

// --- the files ---

bool Read(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// `text` with its block from the line `begin` to the line `end` replaced by `block`; false
// when the block is not there once.
bool Replace(std::string& text, const char* begin, const char* end, const std::string& block) {
  const std::size_t from = text.find(std::string(begin) + "\n");
  if (from == std::string::npos ||
      text.find(std::string(begin) + "\n", from + 1) != std::string::npos) {
    return false;
  }
  const std::size_t to = text.find(std::string(end) + "\n", from);
  if (to == std::string::npos) return false;
  text.replace(from, to + std::strlen(end) + 1 - from, block);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: formatprobe_options_doc --check|--update MARKDOWN MANUAL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const bool update = std::strcmp(argv[1], "--update") == 0;
  if (!update && std::strcmp(argv[1], "--check") != 0) return Usage();
  struct File {
    const char* path;
    const char* begin;
    const char* end;
    std::string block;
  };
  const File files[] = {{argv[2], kMarkdownBegin, kMarkdownEnd, Markdown()},
                        {argv[3], kManualBegin, kManualEnd, Manual()}};
  int status = 0;
  for (const File& file : files) {
    std::string text;
    if (!Read(file.path, text)) {
      std::fprintf(stderr, "%s: cannot be read\n", file.path);
      return 2;
    }
    std::string generated = text;
    if (!Replace(generated, file.begin, file.end, file.block)) {
      std::fprintf(stderr, "%s: no single block between \"%s\" and \"%s\"\n", file.path, file.begin,
                   file.end);
      return 2;
    }
    if (generated == text) continue;
    if (update) {
      std::ofstream out(file.path, std::ios::binary);
      out << generated;
      if (!out) {
        std::fprintf(stderr, "%s: cannot be written\n", file.path);
        return 2;
      }
      std::printf("%s: option table rewritten\n", file.path);
    } else {
      std::fprintf(stderr,
                   "%s: its option table differs from the command's; run cmake --build BUILD "
                   "--target update-options-doc\n",
                   file.path);
      status = 1;
    }
  }
  return status;
}
