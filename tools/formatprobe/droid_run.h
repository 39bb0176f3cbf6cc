// --droid: the run's records as DROID's CSV export, a row for every folder, file, container and
// member, in the order written, each pointing at the folder or container that holds it by
// PARENT_ID. Rows are made on the thread that writes, in order, so that IDs follow the output.
#ifndef FORMATPROBE_CLI_DROID_RUN_H
#define FORMATPROBE_CLI_DROID_RUN_H

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "droid.h"
#include "options.h"
#include "output.h"

namespace cli {

class DroidWriter {
 public:
  explicit DroidWriter(const Options& options);

  // The header row.
  std::string Header() const;

  // Appends the rows of an item that is written: first those of the folders on its way that
  // have none yet (below a directory given as an operand), then its own.
  void Rows(const Item& item, std::string& out);

 private:
  // The folders between a walked directory and `absolute`'s directory get rows; answers the ID
  // of the one that holds it, or -1 when it lies below no walked directory.
  long long Folders(const std::string& absolute, std::string& out);
  long long IdOf(const std::string& key);

  const Options& options_;
  int hashIndex_ = -1;
  std::string cwd_;
  std::vector<std::string> roots_;  // the directory operands, absolute, without a final "/"
  // The folders whose rows are written on the way to the files being written, outermost first.
  std::vector<std::pair<std::string, long long>> folders_;
  // IDs given before their rows: a container's, for its members, whose own row may come after
  // them (a stream, a nested archive).
  std::unordered_map<std::string, long long> ids_;
  // What each loose file opened as an archive was opened as ("zip", "tar.gz"), for its members.
  std::unordered_map<std::string, std::string> containers_;
  long long next_ = 1;
};

}  // namespace cli

#endif
