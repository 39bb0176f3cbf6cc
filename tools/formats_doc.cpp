// formatprobe_formats_doc: the name and extension tables of docs/formats.md and its list of weak
// rows, written from the library's own format table so that the reference cannot drift from
// the code.
//
//   formatprobe_formats_doc               prints the generated block
//   formatprobe_formats_doc --check FILE  exit 1 when FILE's generated block, or the
//                                         "Extensions:" line of a format's section, differs
//                                         from the table, or a name has no "### NAME" section
//   formatprobe_formats_doc --update FILE rewrites those parts of FILE in place
//
// Each format's section is a heading "### NAME", an empty line, then the generated line
// "Extensions: ...".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formatprobe.h"
#include "probe/format_table.h"
#include "pronom.h"

namespace {

using formatprobe::FormatTable;
using formatprobe::kFormatTableRows;

constexpr char kBegin[] = "<!-- BEGIN generated format tables: edit the code's table, not this -->";
constexpr char kEnd[] = "<!-- END generated format tables -->";

// The registry's related entries, from the one table of them (records/pronom.h).
std::string RegistryCell(const std::string& name) { return cli::PronomEntries(name.c_str()); }

std::string ExtensionCell(const char* extension) {
  return *extension == '\0' ? std::string("(none)") : std::string(extension);
}

// The anchor a Markdown renderer gives the heading "### NAME".
std::string Anchor(const std::string& name) {
  std::string anchor;
  for (const char c : name)
    anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return anchor;
}

// The distinct names in order of their first row.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (const formatprobe::FormatEntry& row : FormatTable) {
    if (std::find(names.begin(), names.end(), row.name) == names.end()) names.push_back(row.name);
  }
  return names;
}

// "FS", "IFF, ILBM, HAM, SHAM, BRUSH, LBM" and the rows "0", "1, 2, 3, 4, 5, 7" of a name.
void Describe(const std::string& name, std::string& extensions, std::string& rows) {
  std::vector<std::string> cells;
  extensions.clear();
  rows.clear();
  for (int row = 0; row < kFormatTableRows; ++row) {
    if (name != FormatTable[row].name) continue;
    const std::string cell = ExtensionCell(FormatTable[row].extension);
    if (std::find(cells.begin(), cells.end(), cell) == cells.end()) {
      cells.push_back(cell);
      extensions += (extensions.empty() ? "" : ", ") + cell;
    }
    rows += (rows.empty() ? "" : ", ") + std::to_string(row);
  }
}

// How many bytes the tests of a name fix (its rows share one test, and the table holds them to
// one count), as the name table's cell says it.
int FixedBytesOf(const std::string& name) {
  for (const formatprobe::FormatEntry& row : FormatTable) {
    if (name == row.name) return row.fixedBytes;
  }
  return formatprobe::kNeverMatches;
}

bool IsWeak(const std::string& name) {
  for (const formatprobe::FormatEntry& row : FormatTable) {
    if (name == row.name) return formatprobe::IsWeakRow(row);
  }
  return false;
}

std::string FixedBytesCell(const std::string& name) {
  const int fixed = FixedBytesOf(name);
  if (fixed == formatprobe::kNeverMatches) return "(never matches)";
  return IsWeak(name) ? "**" + std::to_string(fixed) + "**, [weak](#weak-rows)"
                      : std::to_string(fixed);
}

std::string MimeCell(const formatprobe_format* info) {
  return info != nullptr && info->mime_type != nullptr ? "`" + std::string(info->mime_type) + "`"
                                                       : std::string("(none)");
}

// The line that opens the section of a name.
std::string ExtensionsLine(const std::string& name) {
  std::string extensions;
  std::string rows;
  Describe(name, extensions, rows);
  const bool several = rows.find(',') != std::string::npos;
  return "Extensions: " + extensions + " (table row" + (several ? "s " : " ") + rows + ").";
}

std::string Generate() {
  std::ostringstream out;
  const std::vector<std::string> names = Names();
  out << "The table has " << kFormatTableRows << " rows naming " << names.size()
      << " formats. The rows column gives each row's place in the\n"
         "table: the content pass asks the rows in that order and the first match wins.\n\n";
  out << "The fixed bytes column counts the bytes of the file that the test requires to hold "
         "one value\neach (see [Weak rows](#weak-rows)). The MIME type is the customary one where "
         "there is one\n(none is written otherwise), and the registry column lists related PRONOM "
         "entries: related,\nnot equal, since the table does not tell a format's versions apart."
         "\n\n";
  out << "| Name | Extensions | Rows | Fixed bytes | MIME type | Related PRONOM entries | "
         "Description |\n"
         "|---|---|---|---|---|---|---|\n";
  for (const std::string& name : names) {
    std::string extensions;
    std::string rows;
    Describe(name, extensions, rows);
    const formatprobe_format* info = formatprobe_format_info(name.c_str());
    const std::string registry = RegistryCell(name);
    out << "| [" << name << "](#" << Anchor(name) << ") | " << extensions << " | " << rows << " | "
        << FixedBytesCell(name) << " | " << MimeCell(info) << " | "
        << (registry.empty() ? "(none)" : registry) << " | "
        << (info != nullptr ? info->description : "") << " |\n";
  }

  // Extension to the rows the extension pass asks, in the order it asks them.
  std::map<std::string, std::vector<int>> byExtension;
  for (int row = 0; row < kFormatTableRows; ++row) {
    byExtension[FormatTable[row].extension].push_back(row);
  }
  out << "\nBy extension (compared without regard to case), the rows the extension pass asks\n"
         "first, in this order:\n\n";
  out << "| Extension | Asked first |\n|---|---|\n";
  for (const auto& [extension, rows] : byExtension) {
    out << "| " << (extension.empty() ? std::string("(empty: a name ending in \".\")") : extension)
        << " | ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out << (i > 0 ? ", " : "") << FormatTable[rows[i]].name << " (row " << rows[i] << ")";
    }
    out << " |\n";
  }

  out << "\n### Weak rows\n\n"
         "A row is weak when its test fixes fewer than "
      << formatprobe::kWeakRowFixedBytes
      << " bytes of the file: the bytes it requires to hold\n"
         "one value each, in the least demanding way it accepts a file (JPEG's `18 ?? 9C` fixes "
         "2; a byte\nallowed several values, a range, or the file's size counts for none). Files "
         "of other kinds,\ntext among them, match a weak row by coincidence, and get its name and "
         "MIME type: a single\nline feed is PCX (`image/vnd.zbrush.pcx`). Where an answer routes "
         "a file by its MIME type,\ntreat the answers of these rows as guesses:\n\n";
  out << "| Name | Rows | Fixed bytes | MIME type |\n|---|---|---|---|\n";
  for (const std::string& name : names) {
    if (!IsWeak(name)) continue;
    std::string extensions;
    std::string rows;
    Describe(name, extensions, rows);
    out << "| [" << name << "](#" << Anchor(name) << ") | " << rows << " | " << FixedBytesOf(name)
        << " | " << MimeCell(formatprobe_format_info(name.c_str())) << " |\n";
  }
  return out.str();
}

bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return true;
}

// The generated block's lines lie strictly between the marker lines `begin` and `end`.
bool FindBlock(const std::vector<std::string>& lines, std::size_t& begin, std::size_t& end) {
  const auto b = std::find(lines.begin(), lines.end(), kBegin);
  if (b == lines.end()) return false;
  const auto e = std::find(b + 1, lines.end(), kEnd);
  if (e == lines.end()) return false;
  begin = static_cast<std::size_t>(b - lines.begin());
  end = static_cast<std::size_t>(e - lines.begin());
  return true;
}

constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);

// The line of the heading "### NAME", followed by an empty line and one more line; kNoSection
// when there is none.
std::size_t Section(const std::vector<std::string>& lines, const std::string& name) {
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    if (lines[i] == "### " + name && lines[i + 1].empty()) return i;
  }
  return kNoSection;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Check(const std::string& path) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!ReadLines(path, lines) || !FindBlock(lines, begin, end)) {
    std::fprintf(stderr, "%s: cannot read it, or it lacks the marker lines\n%s\n%s\n", path.c_str(),
                 kBegin, kEnd);
    return 1;
  }
  int status = 0;
  const std::vector<std::string> expected = Split(Generate());
  const std::vector<std::string> actual(lines.begin() + static_cast<long>(begin) + 1,
                                        lines.begin() + static_cast<long>(end));
  if (actual != expected) {
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    std::fprintf(stderr,
                 "%s: the generated block differs from the format table at its line %zu:\n"
                 "  file:  %s\n  table: %s\n",
                 path.c_str(), i + 1, i < actual.size() ? actual[i].c_str() : "(end)",
                 i < expected.size() ? expected[i].c_str() : "(end)");
    status = 1;
  }
  for (const std::string& name : Names()) {
    const std::size_t at = Section(lines, name);
    if (at == kNoSection) {
      std::fprintf(stderr, "%s: no section \"### %s\" describes the format %s\n", path.c_str(),
                   name.c_str(), name.c_str());
      status = 1;
    } else if (lines[at + 2] != ExtensionsLine(name)) {
      std::fprintf(stderr, "%s:%zu: the section of %s should open with\n  %s\n", path.c_str(),
                   at + 3, name.c_str(), ExtensionsLine(name).c_str());
      status = 1;
    }
  }
  if (status != 0) {
    std::fprintf(stderr, "Regenerate it: cmake --build BUILD --target update-formats-doc\n");
  }
  return status;
}

int Update(const std::string& path) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!ReadLines(path, lines) || !FindBlock(lines, begin, end)) {
    std::fprintf(stderr, "%s: cannot read it, or it lacks the marker lines\n", path.c_str());
    return 1;
  }
  std::vector<std::string> updated(lines.begin(), lines.begin() + static_cast<long>(begin) + 1);
  for (const std::string& line : Split(Generate())) updated.push_back(line);
  updated.insert(updated.end(), lines.begin() + static_cast<long>(end), lines.end());
  for (const std::string& name : Names()) {
    const std::size_t at = Section(updated, name);
    if (at == kNoSection) {
      std::fprintf(stderr, "%s: no section \"### %s\"; write one\n", path.c_str(), name.c_str());
      continue;
    }
    if (updated[at + 2].rfind("Extensions: ", 0) == 0) {
      updated[at + 2] = ExtensionsLine(name);
    } else {
      updated.insert(updated.begin() + static_cast<long>(at) + 2, {ExtensionsLine(name), ""});
    }
  }
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : updated) out << line << '\n';
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every registry entry belongs to a name the table answers.
  for (const cli::RelatedEntries& related : cli::kPronomEntries) {
    if (formatprobe_format_info(related.name) == nullptr) {
      std::fprintf(stderr, "formatprobe_formats_doc: no format named %s\n", related.name);
      return 1;
    }
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    std::fputs(Generate().c_str(), stdout);
    return 0;
  }
  if (argc == 3 && mode == "--check") return Check(argv[2]);
  if (argc == 3 && mode == "--update") return Update(argv[2]);
  std::fprintf(stderr, "usage: formatprobe_formats_doc [--check FILE | --update FILE]\n");
  return 2;
}
