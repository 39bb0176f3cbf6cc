// A scripted, in-memory stand-in for the buffered-file service. Tests register files by path,
// choose how each operation answers, and read back the log of calls the probe made.
#ifndef FORMATPROBE_TESTS_FAKE_FILE_SERVICE_H
#define FORMATPROBE_TESTS_FAKE_FILE_SERVICE_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace fake {

struct File {
  std::vector<unsigned char> bytes;
  long long reportedSize = -1;  // what BFileSize64 answers; -1 means bytes.size()
  // Answers forced onto the n-th BRead (counted from 0): -1 for an error, or a cap on the count.
  std::map<int, int> readAnswers;
  // The n-th BSeek64 (counted from 0) fails, leaving the position alone.
  std::map<int, bool> failingSeeks;
  // The n-th call (of any operation, counted from 0) throws std::runtime_error.
  int throwOnCall = -1;
};

// A file of `bytes` whose reads and seeks answer as scripted (see File).
File Scripted(std::vector<unsigned char> bytes, std::map<int, int> readAnswers = {},
              std::map<int, bool> failingSeeks = {});

// Registers (or replaces) the file that BOpenFile finds at `path`.
void AddFile(const std::string& path, File file);
void AddFile(const std::string& path, std::vector<unsigned char> bytes);
// Forgets every file and the call log.
void Reset();
// Each call the probe made, in order: "open PATH", "size", "read N", "seek OFFSET WHENCE",
// "close". Failed opens are logged too.
const std::vector<std::string>& Calls();
// Handles opened and not yet closed.
int OpenHandles();

}  // namespace fake

#endif  // FORMATPROBE_TESTS_FAKE_FILE_SERVICE_H
