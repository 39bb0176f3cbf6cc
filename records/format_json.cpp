/*
 * Writes one format as a JSON object through JsonWriter, which adds the separators itself, so the
 * order of the calls is the order of the text.
 */
#include "format_json.h"

#include "json.h"

namespace cli {

void AppendFormatJson(std::string& out, const formatprobe_format& format) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("name");
  json.String(format.name);
  json.Key("extensions");
  json.BeginArray();
  for (const char* const* e = format.extensions; *e != nullptr; ++e) json.String(*e);
  json.EndArray();
  json.Key("mime_type");
  json.StringOrNull(format.mime_type);
  json.Key("description");
  json.StringOrNull(format.description);
  json.EndObject();
}

}  // namespace cli
