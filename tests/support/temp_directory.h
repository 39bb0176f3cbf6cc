// A scratch directory for tests that need real files: made fresh under the system's temporary
// directory, removed with everything in it when the object goes.
#ifndef FORMATPROBE_TESTS_TEMP_DIRECTORY_H
#define FORMATPROBE_TESTS_TEMP_DIRECTORY_H

#include <string>

#include "fixtures.h"

class TempDirectory {
 public:
  // Makes `<temporary directory>/<prefix>-XXXXXX`. A directory that cannot be made is a failure
  // of the running test and leaves Made() false; callers assert Made() before using it.
  explicit TempDirectory(const std::string& prefix = "formatprobe");
  // Removes the directory and all it holds; a removal that fails is a failure of the test.
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  bool Made() const { return !directory_.empty(); }
  // The directory's own path, without a trailing slash ("" when it was not made).
  const std::string& Directory() const { return directory_; }
  // The path of `name` inside the directory; `name` may hold slashes of its own.
  std::string Path(const std::string& name) const { return directory_ + "/" + name; }
  // Writes `bytes` to the file `name` inside the directory, replacing what it held, and returns
  // its path. A file that cannot be written in full is a failure of the running test; nothing
  // is written when the directory was not made.
  std::string Write(const std::string& name, const fixtures::Bytes& bytes) const;

 private:
  std::string directory_;
};

// Makes a Unix socket at `path`, listening, and returns its descriptor for the caller to close;
// -1, and a failure of the running test, when it cannot. A socket cannot be opened as a file.
int BindUnixSocket(const std::string& path);

#endif  // FORMATPROBE_TESTS_TEMP_DIRECTORY_H
