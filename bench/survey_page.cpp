// The survey page of a large survey: a million records counted as --report counts them (paths
// in a thousand folders, answers of eight kinds, some mismatches and errors, a sha256 each with
// one in twenty a copy), then the page made and written. Prints the time the page took after
// the walk, its size, and the time the counting took per record. Not a timed test.
//
//   formatprobe_survey_page_bench [RECORDS] [PAGE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "output.h"
#include "survey.h"

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string page = argc > 2 ? argv[2] : "survey-bench.html";
  cli::Options options;
  options.hashes = FORMATPROBE_SCAN_HASH_SHA256;
  options.reportPath = page;
  options.commandLine = "formatprobe -r --hash sha256 --report " + page + " deposit";
  options.version = "bench";
  cli::Source source;
  source.text = "deposit";
  options.sources.push_back(source);
  cli::SurveyTally tally(options);
  const char* names[] = {"TIFF", "JPEG", "PNG", "QuickTime", "BMP", "PICT", "AVI", "IFF"};
  const char* extensions[] = {"tif", "jpg", "png", "mov", "bmp", "pct", "avi", "iff"};
  std::string path;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < records; ++i) {
    path = "deposit/folder" + std::to_string(i % 1000) + "/file" + std::to_string(i) + "." +
           extensions[(i / 7) % 8];
    cli::Item item;
    item.path = path;
    item.size = 1000 + (i * 7919) % 5000000;
    const long kind = i % 100;
    if (kind < 80) {
      item.status = cli::Status::kNamed;
      item.name = names[i % 8];  // a mismatch where the extension is another format's
      item.row = 1;
    } else if (kind < 95) {
      item.status = cli::Status::kUnknown;
    } else if (kind < 98) {
      item.status = cli::Status::kEmpty;
      item.size = 0;
    } else {
      item.status = cli::Status::kError;
      item.reason = kind == 98 ? "Permission denied" : "No such file or directory";
      item.size = -1;
    }
    if (item.status != cli::Status::kError) {
      item.hashes = std::make_unique<cli::Digests>();
      char digest[65];
      const unsigned long long value = i % 20 == 0 ? static_cast<unsigned long long>(i / 40) : i;
      std::snprintf(digest, sizeof digest, "%016llx%048d", value * 0x9E3779B97F4A7C15ull, 0);
      (*item.hashes)[2] = digest;
    }
    tally.Add(item);
  }
  const auto counted = std::chrono::steady_clock::now();
  std::string error;
  if (!cli::WriteSurveyPage(page, tally.Facts("2027-01-01T00:00:00Z"), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const auto written = std::chrono::steady_clock::now();
  FILE* file = std::fopen(page.c_str(), "rb");
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fclose(file);
  std::printf(
      "%ld records: page %ld bytes, written in %.3f s after the walk; counting %.2f us a "
      "record\n",
      records, size, std::chrono::duration<double>(written - counted).count(),
      1e6 * std::chrono::duration<double>(counted - start).count() / static_cast<double>(records));
  return 0;
}
