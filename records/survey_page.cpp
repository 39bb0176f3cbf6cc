/*
 * Builds the survey page as one string, appended to from top to bottom, out of counts and lists
 * already gathered. SurveyPageHtml writes the sections in a fixed order and leaves the charts and
 * path tables to Bars and Entries, which append to the same string. Text from the facts goes
 * through Html before it meets the markup; figures go through Number or Bytes. Lists keep the
 * order they arrive in, except that the chart by bytes sorts a copy.
 */
#include "survey_page.h"

#include <algorithm>
#include <cstdio>

#include "escape.h"

namespace cli {

namespace {

// Text for HTML: the five characters that mean markup written as references, bytes that are
// not UTF-8 as \xHH and control characters as the plain form writes them.
std::string Html(const std::string& text) {
  std::string plain;
  // This escape comes first so that whatever it writes passes through the switch as well. The
  // references go to a second string, so the ampersand that begins one is not replaced in turn.
  AppendEscaped(plain, text, EscapeForm::kPlain);
  std::string out;
  for (const char c : plain) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Number(unsigned long long number) {
  // Thousands apart by a thin space, as a person reads them.
  std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // The digits left to write decide where a comma goes: 1234567 has 6 left at i = 1 and 3 at i =
    // 4, which gives 1,234,567. The test on i keeps 123456 from beginning with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ",";
    out += digits[i];
  }
  return out;
}

std::string Bytes(unsigned long long bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The limit 5 is the index of the last unit, so larger values stay in PiB; a unit added to the
  // list needs it raised. 1536 becomes 1.5 KiB, while 1023 stays in whole bytes.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

// A bar chart: a row per entry, its bar as wide as its share of the largest.
void Bars(std::string& out, const std::vector<SurveyFacts::Count>& rows, bool byBytes,
          const char* id) {
  // Starting at 1 keeps the division below from being by zero when there are only zero values, as
  // when the files counted are all empty.
  unsigned long long largest = 1;
  for (const auto& row : rows) largest = std::max(largest, byBytes ? row.bytes : row.count);
  out += "<table class=\"bars\" id=\"" + std::string(id) + "\">\n";
  for (const auto& row : rows) {
    const unsigned long long value = byBytes ? row.bytes : row.count;
    char width[32];
    // The share is of the largest row, not of the total: rows of 200 and 25 get 100.0 and 12.5. A
    // row of zero gets 0.0 and still shows a sliver, through the min-width in the page's styles.
    std::snprintf(width, sizeof width, "%.1f",
                  100.0 * static_cast<double>(value) / static_cast<double>(largest));
    // The number before its bar, so that the row reads as a line: "TIFF 1,234".
    out += "<tr><th>" + Html(row.label) + "</th><td class=\"n\">" +
           (byBytes ? Bytes(value) : Number(value)) +
           "</td><td class=\"bar\"><span style=\"width:" + width + "%\"></span></td></tr>\n";
  }
  out += "</table>\n";
}

// `what` heads the second column and goes in as it is, so callers pass literal text; path and
// detail are escaped here. `bytes` adds the size column to the heading and the rows together,
// which keeps them aligned.
void Entries(std::string& out, const std::vector<SurveyFacts::Entry>& entries, const char* what,
             bool bytes) {
  out += std::string("<table><tr><th>path</th><th>") + what + "</th>" +
         (bytes ? "<th>size</th>" : "") + "</tr>\n";
  for (const auto& entry : entries) {
    out += "<tr><td class=\"path\">" + Html(entry.path) + "</td><td>" + Html(entry.detail) +
           "</td>" + (bytes ? "<td class=\"n\">" + Bytes(entry.bytes) + "</td>" : "") + "</tr>\n";
  }
  out += "</table>\n";
}

}  // namespace

std::string SurveyPageHtml(const SurveyFacts& f) {
  // The classes used by the rows below (bars, bar, n, path, totals, made) get their look from this
  // block alone, so a renamed one has to change in both places.
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>formatprobe survey</title>\n<style>\n"
      "body{font:15px/1.4 system-ui,sans-serif;margin:2em auto;max-width:70em;color:#222;"
      "background:#fff}\nh1{font-size:1.6em}h2{font-size:1.2em;margin-top:2em;"
      "border-bottom:1px solid #ccc}\ntable{border-collapse:collapse;margin:.5em 0}"
      "td,th{padding:.15em .6em;text-align:left;vertical-align:top}\n"
      ".n{text-align:right;font-variant-numeric:tabular-nums}\n"
      ".bars th{font-weight:normal;white-space:nowrap}.bar{width:30em}"
      ".bar span{display:inline-block;background:#3a7bd5;height:1em;min-width:1px}\n"
      ".totals td:first-child{color:#555}.path{font-family:monospace;word-break:break-all}\n"
      ".made{color:#555;font-size:.9em}\n</style></head><body>\n"
      "<h1>Survey</h1>\n";
  out += "<p class=\"made\" id=\"made\">Made by <code>" + Html(f.commandLine) +
         "</code>, formatprobe " + Html(f.version) + ", at " + Html(f.time) + ".</p>\n";
  out += "<h2>Totals</h2>\n<table class=\"totals\" id=\"totals\">\n";
  const std::pair<const char*, std::string> totals[] = {
      {"files", Number(f.files)},       {"bytes", Number(f.bytes) + " (" + Bytes(f.bytes) + ")"},
      {"named", Number(f.named)},       {"unknown", Number(f.unknown)},
      {"empty", Number(f.empty)},       {"unreadable", Number(f.unreadable)},
      {"archives", Number(f.archives)}, {"members", Number(f.members)}};
  for (const auto& [name, value] : totals) {
    out += std::string("<tr><td>") + name + "</td><td class=\"n\">" + value + "</td></tr>\n";
  }
  out += "</table>\n";
  out += "<h2>Formats by count</h2>\n";
  Bars(out, f.formats, false, "by-count");
  // The facts are const and the first chart keeps their order, so a copy is sorted. Being stable,
  // the sort leaves formats of equal bytes in the order of the first chart.
  std::vector<SurveyFacts::Count> bySize = f.formats;
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  out += "<h2>Formats by bytes</h2>\n";
  Bars(out, bySize, true, "by-bytes");
  out += "<h2>Extension mismatches</h2>\n<p id=\"extension-mismatches\">" +
         Number(f.extensionMismatches) +
         " files and members have an extension of another format.</p>\n";
  // The count above is written even when it is zero; only the table depends on there being
  // examples.
  if (!f.extensionExamples.empty())
    Entries(out, f.extensionExamples, "extension and answer", false);
  if (f.declaredMismatches > 0 || !f.declaredExamples.empty()) {
    out += "<h2>Declared-type mismatches</h2>\n<p id=\"declared-mismatches\">" +
           Number(f.declaredMismatches) +
           " web-archive responses declared a type that is not their answer's.</p>\n";
    Entries(out, f.declaredExamples, "declared and answer", false);
  }
  out += "<h2>Largest unknown files</h2>\n";
  if (f.largestUnknown.empty()) {
    out += "<p>None.</p>\n";
  } else {
    Entries(out, f.largestUnknown, "answer", true);
  }
  out += "<h2>Errors</h2>\n<p id=\"errors\">" + Number(f.unreadable) + " could not be read.</p>\n";
  // The example paths depend on the reasons: with no reason listed, neither table is written.
  if (!f.errorReasons.empty()) {
    out += "<table id=\"reasons\"><tr><th>reason</th><th>count</th></tr>\n";
    for (const auto& reason : f.errorReasons) {
      out += "<tr><td>" + Html(reason.label) + "</td><td class=\"n\">" + Number(reason.count) +
             "</td></tr>\n";
    }
    out += "</table>\n";
    Entries(out, f.errorExamples, "reason", false);
  }
  out += "<h2>By top-level folder</h2>\n";
  if (f.folders.empty()) {
    out += "<p>No directory was walked.</p>\n";
  } else {
    out +=
        "<table id=\"folders\"><tr><th>folder</th><th>files</th><th>bytes</th>"
        "<th>unknown</th><th>errors</th></tr>\n";
    for (const auto& folder : f.folders) {
      out += "<tr><td class=\"path\">" + Html(folder.name) + "</td><td class=\"n\">" +
             Number(folder.files) + "</td><td class=\"n\">" + Bytes(folder.bytes) +
             "</td><td class=\"n\">" + Number(folder.unknown) + "</td><td class=\"n\">" +
             Number(folder.errors) + "</td></tr>\n";
    }
    out += "</table>\n";
  }
  // A run with digests and no duplicates still gets this section, with zeros; a run without
  // digests gets none.
  if (f.hashed) {
    out += "<h2>Duplicates by " + Html(f.hashName) + "</h2>\n<p id=\"duplicates\">" +
           Number(f.duplicateGroups) + " digests are shared by " + Number(f.duplicateRecords) +
           " files and members; the copies beyond the first hold " + Bytes(f.duplicateBytes) +
           ".</p>\n";
    if (!f.duplicates.empty()) {
      out +=
          "<table><tr><th>digest</th><th>copies</th><th>size each</th><th>one of them</th>"
          "</tr>\n";
      for (const auto& group : f.duplicates) {
        // At most the first 16 characters of the digest are shown, so the full one cannot be read
        // from the page; substr stops at the end of a shorter one.
        out += "<tr><td class=\"path\">" + Html(group.digest.substr(0, 16)) +
               "&hellip;</td><td class=\"n\">" + Number(group.count) + "</td><td class=\"n\">" +
               Bytes(group.bytes) + "</td><td class=\"path\">" + Html(group.example) +
               "</td></tr>\n";
      }
      out += "</table>\n";
    }
  }
  out += "</body></html>\n";
  return out;
}

}  // namespace cli
