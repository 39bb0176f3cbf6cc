/*
 * Builds the format list in two passes over the library's formats. The first joins the extensions
 * of each format and measures the widest entry of the padded columns; the second writes the rows
 * as CSV, JSON or plain text. The widths have to be known before the first plain line can be
 * written, which is why the rows are kept in between.
 */
#include "formats.h"

#include <algorithm>
#include <vector>

#include "csv.h"
#include "escape.h"
#include "format_json.h"
#include "formatprobe.h"

namespace cli {

const char kFormatListCsvHeader[] = "name,extensions,mime_type,description";

std::string FormatList(bool json, bool csv) {
  struct Row {
    const formatprobe_format* format;
    std::string extensions;
  };
  std::vector<Row> rows;
  std::size_t nameWidth = 0;
  std::size_t extensionsWidth = 0;
  std::size_t mimeWidth = 0;
  for (int i = 0; i < formatprobe_format_count(); ++i) {
    const formatprobe_format* format = formatprobe_format_at(i);
    Row row = {format, std::string()};
    for (const char* const* extension = format->extensions; *extension != nullptr; ++extension) {
      if (!row.extensions.empty()) row.extensions += ',';
      row.extensions += *extension;
    }
    if (row.extensions.empty()) row.extensions = "-";
    nameWidth = std::max(nameWidth, std::string(format->name).size());
    extensionsWidth = std::max(extensionsWidth, row.extensions.size());
    mimeWidth =
        std::max(mimeWidth, std::string(format->mime_type ? format->mime_type : "-").size());
    rows.push_back(std::move(row));
  }
  std::string out;
  if (csv) out += std::string(kFormatListCsvHeader) + "\r\n";
  for (const Row& row : rows) {
    const formatprobe_format& format = *row.format;
    // `csv` is tested first, so it wins when both flags are set.
    if (csv) {
      AppendCsvField(out, format.name);
      out += ',';
      // The first pass stored "-" for no extensions; CSV turns that back into an empty field.
      if (row.extensions != "-") AppendCsvField(out, row.extensions);
      out += ',';
      if (format.mime_type != nullptr) AppendCsvField(out, format.mime_type);
      out += ',';
      AppendCsvField(out, format.description);
      out += "\r\n";
    } else if (json) {
      AppendFormatJson(out, format);
      out += '\n';
    } else {
      const auto column = [&](const std::string& text, std::size_t width) {
        out += text;
        // The first pass made `width` at least text.size(), so the subtraction cannot wrap and two
        // or more spaces follow.
        out.append(width + 2 - text.size(), ' ');
      };
      column(format.name, nameWidth);
      column(row.extensions, extensionsWidth);
      column(format.mime_type ? format.mime_type : "-", mimeWidth);
      out += format.description;
      out += '\n';
    }
  }
  return out;
}

}  // namespace cli
