// One small JSON writer for everything formatprobe writes as JSON: the records, the summary,
// --list-formats and the service's answers. Members are separated by ", " and keys from values
// by ": ", on one line.
#ifndef FORMATPROBE_RECORDS_JSON_H
#define FORMATPROBE_RECORDS_JSON_H

#include <string>
#include <string_view>

#include "escape.h"

namespace cli {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The next member's key, in an object.
  void Key(std::string_view key) {
    Separate();
    AppendJsonString(out_, key);
    out_ += ": ";
    keyed_ = true;
  }
  void String(std::string_view text) {
    Separate();
    AppendJsonString(out_, text);
  }
  // A string of text, or null.
  void StringOrNull(const char* text) {
    if (text != nullptr) {
      String(text);
    } else {
      Raw("null");
    }
  }
  // A count or size: null when negative (unknown).
  void NumberOrNull(long long value) { Raw(value >= 0 ? std::to_string(value) : "null"); }
  void Bool(bool value) { Raw(value ? "true" : "false"); }
  // Text that is JSON already: a number, a literal.
  void Raw(std::string_view json) {
    Separate();
    out_ += json;
  }

 private:
  void Separate() {
    if (keyed_) {
      keyed_ = false;
    } else if (!first_) {
      out_ += ", ";
    }
    first_ = false;
  }
  void Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
  }
  void Close(char bracket) {
    out_ += bracket;
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool keyed_ = false;
};

}  // namespace cli

#endif
