/*
 * Gathers running counts over the items of a run and turns them into the facts of an HTML survey
 * page. Each item goes once through Add, which updates the totals, keeps short example lists and
 * groups items by label, error reason, folder and digest. Facts then copies that state, sorts the
 * groups and cuts the long lists, and WriteSurveyPage puts the result on disk. Since the copy
 * leaves the tally as it was, Facts can be called again without counting anything twice.
 */
#include "survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "escape.h"
#include "formatprobe_scan.h"

namespace cli {

namespace {

// A member is shown as its path, '#' and its name in the archive, so b.txt in a.zip reads
// a.zip#b.txt.
std::string Shown(const Item& item) {
  std::string shown(item.path);
  if (IsMember(item)) shown += "#" + item.archived->member;
  return shown;
}

}  // namespace

// Keeps a reference to the options, which must outlive the tally: Add and Facts still read them.
SurveyTally::SurveyTally(const Options& options) : options_(options) {
  for (const Source& source : options.sources) {
    struct stat status;
    // stat follows links, so a link to a directory given as a source is a root as well.
    if (!source.isList && stat(source.text.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      std::string root = source.text;
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      roots_.push_back(root);
    }
  }
  // Duplicates are told by one digest alone, that of the lowest bit set: with hashes at 6 (binary
  // 110), index 1 is used.
  for (unsigned i = 0; i < FORMATPROBE_SCAN_HASH_COUNT; ++i) {
    if ((options.hashes & (1u << i)) != 0) {
      hashIndex_ = static_cast<int>(i);
      break;
    }
  }
  facts_.hashed = hashIndex_ >= 0;
  if (facts_.hashed)
    facts_.hashName = formatprobe_scan_hash_name(static_cast<unsigned>(hashIndex_));
}

void SurveyTally::Add(const Item& item) {
  SurveyFacts& f = facts_;
  // A size below zero counts as 0; cast as it is, it would wrap to a huge number.
  const unsigned long long size = item.size > 0 ? static_cast<unsigned long long>(item.size) : 0;
  ++f.files;
  f.bytes += size;
  switch (item.status) {
    case Status::kNamed:
      ++f.named;
      break;
    case Status::kUnknown:
      ++f.unknown;
      break;
    case Status::kEmpty:
      ++f.empty;
      break;
    case Status::kError:
      ++f.unreadable;
      break;
    case Status::kArchive:
      break;
  }
  if (item.archived && !item.archived->container.empty()) ++f.archives;
  if (IsMember(item)) ++f.members;
  auto label = labels_.find(std::string_view(SummaryLabel(item)));
  if (label == labels_.end()) {
    label = labels_.emplace(SummaryLabel(item), SurveyFacts::Count{SummaryLabel(item), 0, 0}).first;
  }
  ++label->second.count;
  label->second.bytes += size;

  const Record record = RecordOfItem(item, options_);
  if (record.extensionMismatch) {
    // The counter goes on after the examples are full, so it can exceed the entries listed.
    ++f.extensionMismatches;
    if (f.extensionExamples.size() < kExamples) {
      f.extensionExamples.push_back(
          {Shown(item), std::string(".") + record.extension + " is " + SummaryLabel(item), size});
    }
  }
  if (record.declaredMismatch) {
    ++f.declaredMismatches;
    if (f.declaredExamples.size() < kExamples) {
      f.declaredExamples.push_back(
          {Shown(item), std::string(record.declaredType) + ", answered " + SummaryLabel(item),
           size});
    }
  }
  if (item.status == Status::kUnknown) {
    // The largest, kept sorted, largest first: a list of kLargest.
    auto& largest = f.largestUnknown;
    // Once the list is full, an item must be larger than its last entry to get in. With 20 held
    // and the smallest at 100 bytes, another of 100 is passed over, while one of 150 goes in and
    // the 100 drops out.
    if (largest.size() < kLargest || size > largest.back().bytes) {
      SurveyFacts::Entry entry{Shown(item), "unknown file type", size};
      largest.insert(
          std::upper_bound(largest.begin(), largest.end(), entry,
                           [](const auto& a, const auto& b) { return a.bytes > b.bytes; }),
          std::move(entry));
      if (largest.size() > kLargest) largest.pop_back();
    }
  }
  if (item.status == Status::kError) {
    ++reasons_[item.reason];
    if (f.errorExamples.size() < kExamples)
      f.errorExamples.push_back({Shown(item), item.reason, 0});
  }
  // The folder just below the directory given that holds it.
  for (const std::string& root : roots_) {
    // With root "data", data/a/b.txt counts under "data/a/" and data/x.txt under the files at the
    // top. The check for '/' after the root keeps database/x.txt out.
    const std::string_view path = item.path;
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        (root != "/" && path[root.size()] != '/')) {
      continue;
    }
    const std::size_t start = root == "/" ? 1 : root.size() + 1;
    const std::size_t slash = path.find('/', start);
    const std::string name = slash == std::string_view::npos
                                 ? "(files at the top of " + root + ")"
                                 : std::string(path.substr(0, slash)) + "/";
    auto folder = folders_.find(name);
    SurveyFacts::Folder* into = nullptr;
    if (folder != folders_.end()) {
      into = &folder->second;
    } else if (folders_.size() < kFolders) {
      into = &folders_.emplace(name, SurveyFacts::Folder{name, 0, 0, 0, 0}).first->second;
    } else {
      into = &otherFolders_;
      f.foldersCut = true;
    }
    ++into->files;
    into->bytes += size;
    if (item.status == Status::kUnknown) ++into->unknown;
    if (item.status == Status::kError) ++into->errors;
    // The first root that matches takes the item, so nested or repeated roots don't count it
    // twice.
    break;
  }
  if (hashIndex_ >= 0 && item.hashes) {
    const std::string& digest = (*item.hashes)[static_cast<std::size_t>(hashIndex_)];
    if (digest.size() >= 16) {
      // Sixteen hex digits fill the 64-bit key exactly; std::stoull would throw on a longer value
      // that doesn't fit.
      const std::uint64_t key = std::stoull(digest.substr(0, 16), nullptr, 16);
      Seen& seen = digests_[key];
      if (seen.count++ == 0) {
        seen.bytes = size;
        seen.first = Shown(item);
      }
    } else if (!digest.empty()) {
      // crc32: eight digits, the whole of it.
      Seen& seen = digests_[std::stoull(digest, nullptr, 16)];
      if (seen.count++ == 0) {
        seen.bytes = size;
        seen.first = Shown(item);
      }
    }
  }
}

SurveyFacts SurveyTally::Facts(const std::string& time) const {
  SurveyFacts f = facts_;
  f.time = time;
  f.commandLine = options_.commandLine;
  f.version = options_.version;
  for (const auto& [label, count] : labels_) f.formats.push_back(count);
  // The map yields labels in byte order and the sort is stable, so equal counts stay in that
  // order.
  std::stable_sort(f.formats.begin(), f.formats.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });
  for (const auto& [reason, count] : reasons_) f.errorReasons.push_back({reason, count, 0});
  std::stable_sort(f.errorReasons.begin(), f.errorReasons.end(),
                   [](const auto& a, const auto& b) { return a.count > b.count; });
  if (f.errorReasons.size() > kReasons) f.errorReasons.resize(kReasons);
  for (const auto& [name, folder] : folders_) f.folders.push_back(folder);
  if (f.foldersCut) {
    SurveyFacts::Folder other = otherFolders_;
    other.name = "(other folders)";
    f.folders.push_back(other);
  }
  for (const auto& [key, seen] : digests_) {
    if (seen.count < 2) continue;
    ++f.duplicateGroups;
    f.duplicateRecords += seen.count;
    // One copy is needed, the rest are surplus: three records of 10 bytes add 20.
    f.duplicateBytes += seen.bytes * (seen.count - 1);
    f.duplicates.push_back({"", seen.count, seen.bytes, seen.first});
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
    f.duplicates.back().digest = hex;
  }
  // The largest surplus comes first. Ties go by example path, as the unordered map gives no order
  // to rely on.
  std::sort(f.duplicates.begin(), f.duplicates.end(), [](const auto& a, const auto& b) {
    const unsigned long long wasteA = a.bytes * (a.count - 1), wasteB = b.bytes * (b.count - 1);
    return wasteA != wasteB ? wasteA > wasteB : a.example < b.example;
  });
  // Cut only after the loop, so the duplicate totals cover the groups dropped here too.
  if (f.duplicates.size() > kDuplicates) f.duplicates.resize(kDuplicates);
  return f;
}

bool WriteSurveyPage(const std::string& path, const SurveyFacts& facts, std::string& error) {
  // Built whole before the file is opened, as "wb" empties a file already at that path.
  const std::string page = SurveyPageHtml(facts);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(page.data(), 1, page.size(), file) != page.size() ||
      std::fclose(file) != 0) {
    error = "cannot write the report '" + Escaped(path) + "': " + DescribeError(errno);
    return false;
  }
  return true;
}

}  // namespace cli
