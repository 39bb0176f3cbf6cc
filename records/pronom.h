// The entries of the national archives' format registry (PRONOM) related to each of the table's
// names, for archivists who record such identifiers: the formats reference lists them, and
// --droid writes a PUID where a name has exactly one. Related rather than equal: the table does
// not tell a format's versions apart, where the registry has an entry per version.
#ifndef FORMATPROBE_RECORDS_PRONOM_H
#define FORMATPROBE_RECORDS_PRONOM_H

#include <cstring>

namespace cli {

struct RelatedEntries {
  const char* name;
  const char* entries;
};

constexpr RelatedEntries kPronomEntries[] = {
    {"TIFF", "fmt/353"},
    {"JPEG", "fmt/41 (JFIF fmt/42\u2013fmt/44)"},
    {"PNG", "fmt/11\u2013fmt/13"},
    {"BMP", "fmt/114\u2013fmt/119"},
    {"AVI", "fmt/5"},
    {"QuickTime", "x-fmt/384"},
    {"PHOTOSHOP", "x-fmt/92"},
    {"PCX", "fmt/86\u2013fmt/90"},
    {"TARGA", "x-fmt/367, fmt/402"},
    {"PICT", "x-fmt/80, fmt/341"},
    {"XWINDOWS", "fmt/401 (XWD), x-fmt/207 (XBM)"},
    {"SGI", "x-fmt/140"},
    {"SUNRASTER", "x-fmt/184"},
    {"FLIC", "x-fmt/154 (FLI), fmt/298 (FLC)"},
    {"IFF", "fmt/338"},
    {"MACPAINT", "x-fmt/161"},
    {"SOFTIMAGE", "fmt/1167"},
    {"ALIAS", "fmt/1092"},
    {"TDI", "fmt/1169"},
    {"OMF", "fmt/1854\u2013fmt/1855"},
    {"CINEON", "fmt/2051"},
};

// The related entries of `name`, as the reference lists them, or "" when it has none.
inline const char* PronomEntries(const char* name) {
  if (name == nullptr) return "";
  for (const RelatedEntries& related : kPronomEntries) {
    if (std::strcmp(name, related.name) == 0) return related.entries;
  }
  return "";
}

// The one PUID of `name` when its entries are a single one ("fmt/353"); "" when it has none or
// several (versions or kinds the table does not tell apart).
inline const char* SinglePuid(const char* name) {
  const char* entries = PronomEntries(name);
  for (const char* c = entries; *c != '\0'; ++c) {
    if (*c == ' ' || *c == ',' || *c == '(' || static_cast<unsigned char>(*c) >= 0x80) return "";
  }
  return entries;
}

}  // namespace cli

#endif
