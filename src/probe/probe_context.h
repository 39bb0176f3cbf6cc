// The per-call record of one probe: the open file, its size and the header bytes every
// detector inspects.
#ifndef FORMATPROBE_PROBE_PROBE_CONTEXT_H
#define FORMATPROBE_PROBE_PROBE_CONTEXT_H

#include "../io/file_service.h"
#include "formatprobe.h"

namespace formatprobe {

struct FormatEntry;
struct ExtensionIndex;

// The header buffer's capacity; the header never grows past it.
constexpr int kHeaderCapacity = FORMATPROBE_MAX_HEAD_BYTES;
// How many bytes priming reads.
constexpr int kPrimedLength = 512;

struct ProbeContext;

// Closes the probe's file on every way out, an exception from a file service included.
struct FileCloser {
  ProbeContext& context;
  ~FileCloser();
};

struct ProbeContext {
  const XPPath* path;                     // borrowed from the caller, set after priming
  unsigned char header[kHeaderCapacity];  // zero from headerLength on while a probe runs
  int headerLength;                       // how many header bytes came from the file
  long long fileSize;                     // as the file service reports it
  BFileHandle* file;                      // owned: closed by CloseFile only

  // Resets path, lengths and handle (not the header bytes, which priming zero-fills).
  ProbeContext& Clear();

  // Closes the file if one is open; calling it again does nothing.
  void CloseFile();

  // Makes sure the file's first n bytes are in the header, reading the missing ones from the
  // current position. False when n exceeds the capacity or the file, on a read error, or when
  // a short read kept fewer than n.
  bool EnsureHeader(int n);

  // Copies the file's last n bytes into dst (n bytes), putting the read position back.
  bool ReadTail(void* dst, int n);

  // Opens and primes the file, then asks the format table's rows: those whose extension is the
  // file's own first, then every row in order. The first match's name, or null. The file stays
  // open; the caller closes it.
  const char* Identify(const XPPath& path);

  // The same search over another table, for tests of the search itself.
  const char* Identify(const XPPath& path, const FormatEntry* rows, int rowCount);

  // What a search found: the matching row, or null, and whether it matched in the extension
  // pass. After a search that found nothing, `file` tells whether the open failed (null) and
  // `headerLength` whether the first read did (negative) or met the end at once (0).
  struct Match {
    const FormatEntry* row;
    bool byExtension;
  };

  // Identify over the format table, answering the row rather than its name.
  Match IdentifyRow(const XPPath& path);

  // The search over the format table for a file the caller opened: the context owns `opened`
  // from here on (CloseFile closes it); `extension` (null for none) chooses the rows of the
  // first pass.
  Match IdentifyOpened(BFileHandle* opened, const char* extension);

 private:
  // Primes the header from the open `file` and searches `rows`; `index`, when given, lists the
  // rows by extension key (see ExtensionIndex) so the first pass need not compare every row's
  // extension.
  Match Search(const XPPath* probedPath, const char* extension, const FormatEntry* rows,
               int rowCount, const ExtensionIndex* index);
};

}  // namespace formatprobe

#endif  // FORMATPROBE_PROBE_PROBE_CONTEXT_H
