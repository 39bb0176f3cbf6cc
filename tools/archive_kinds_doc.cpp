// formatprobe_archive_kinds_doc: the table of what the scan opens as an archive, in
// docs/scan.md, written from the scan library's own dispatch table so that the page cannot drift
// from the code.
//
//   formatprobe_archive_kinds_doc               prints the generated block
//   formatprobe_archive_kinds_doc --check FILE  exit 1 when FILE's generated block differs
//   formatprobe_archive_kinds_doc --update FILE rewrites that block of FILE in place
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "archive_kinds.h"

namespace {

constexpr char kBegin[] =
    "<!-- BEGIN generated archive kinds: edit the scan library's table, not this -->";
constexpr char kEnd[] = "<!-- END generated archive kinds -->";

std::string Generate() {
  std::string out = std::string(kBegin) + "\n\n";
  out += "| Container | Read by | Suffixes | On a pipe, a socket, inside an archive |\n";
  out += "|---|---|---|---|\n";
  for (const fpscan::ArchiveKind& kind : fpscan::ArchiveKinds()) {
    std::string suffixes;
    for (const char* suffix : kind.suffixes) {
      if (!suffixes.empty()) suffixes += ", ";
      suffixes += std::string("`") + suffix + "`";
    }
    const char* reader = kind.role == fpscan::ArchiveKind::kWebArchive ? "its own record reader"
                         : kind.role == fpscan::ArchiveKind::kFormat
                             ? "libarchive"
                             : "undone as it streams by: an archive inside it, or one file";
    out += std::string("| `") + kind.name + "` | " + reader + " | " + suffixes + " | " +
           (kind.needsSeeking ? "not read: its record says why" : "read as it streams by") + " |\n";
  }
  out += "\n" + std::string(kEnd) + "\n";
  return out;
}

bool Read(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// The page with its generated block replaced; empty when it has none.
std::string Replaced(const std::string& page) {
  const std::size_t begin = page.find(kBegin);
  const std::size_t end = page.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "";
  std::size_t after = end + std::string(kEnd).size();
  if (after < page.size() && page[after] == '\n') ++after;
  return page.substr(0, begin) + Generate() + page.substr(after);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    std::fputs(Generate().c_str(), stdout);
    return 0;
  }
  if (argc == 3 && (mode == "--check" || mode == "--update")) {
    // The page lists what a build with libarchive and the web-archive readers opens.
    if (fpscan::KindNamed("zip") == nullptr || fpscan::KindNamed("arc") == nullptr) {
      std::fprintf(stderr, "formatprobe_archive_kinds_doc: this build opens fewer kinds\n");
      return 77;
    }
    std::string page;
    if (!Read(argv[2], page)) {
      std::fprintf(stderr, "formatprobe_archive_kinds_doc: cannot read %s\n", argv[2]);
      return 2;
    }
    const std::string updated = Replaced(page);
    if (updated.empty()) {
      std::fprintf(stderr, "formatprobe_archive_kinds_doc: %s has no generated block\n", argv[2]);
      return 1;
    }
    if (mode == "--check") {
      if (updated == page) return 0;
      std::fprintf(stderr,
                   "formatprobe_archive_kinds_doc: %s differs from the table; regenerate it "
                   "with the update-archive-kinds-doc target\n",
                   argv[2]);
      return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << updated;
    return out ? 0 : 1;
  }
  std::fprintf(stderr, "usage: formatprobe_archive_kinds_doc [--check FILE | --update FILE]\n");
  return 2;
}
