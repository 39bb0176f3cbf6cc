/* A program built against the scan header as it was released before formatprobe_scan_options
 * said its size (older_header/formatprobe_scan.h, kept as it was): the library of today must
 * fill and read its options by that layout and write its records at that size, no byte past
 * either. older_host ZIP scans ZIP with archives opened and succeeds when the archive's record
 * and its members' come back whole and nothing past the program's structures was touched. */
#include <stdio.h>
#include <string.h>

#include "formatprobe_scan.h"

#define GUARD 0x5a

static int untouched(const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != GUARD) return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: older_host ZIP\n");
    return 2;
  }
  if (!formatprobe_scan_archives_supported(NULL)) {
    printf("this build opens no archive\n");
    return 77;
  }
  struct {
    formatprobe_scan_options options;
    unsigned char after[64];
  } held;
  memset(&held, GUARD, sizeof held);
  formatprobe_scan_options_init(&held.options);
  if (!untouched(held.after, sizeof held.after)) {
    fprintf(stderr, "the init wrote past the options\n");
    return 1;
  }
  if (held.options.depth != FORMATPROBE_SCAN_DEFAULT_DEPTH || held.options.jobs != 1) {
    fprintf(stderr, "the init did not set the defaults of that layout\n");
    return 1;
  }
  held.options.flags = FORMATPROBE_SCAN_ARCHIVES;
  formatprobe_scan* scan = formatprobe_scan_open_path(argv[1], &held.options);
  if (scan == NULL) return 1;
  struct {
    formatprobe_scan_record records[8];
    unsigned char after[256];
  } out;
  memset(&out, GUARD, sizeof out);
  const size_t count = formatprobe_scan_next(scan, out.records, 8);
  int good = count >= 2 && untouched(out.after, sizeof out.after) &&
             out.records[0].container != NULL && strcmp(out.records[0].container, "zip") == 0 &&
             out.records[0].depth == 0;
  for (size_t i = 1; good && i < count; ++i) {
    good = out.records[i].depth == 1 && out.records[i].member != NULL &&
           out.records[i].path != NULL && strcmp(out.records[i].path, argv[1]) == 0;
  }
  for (size_t i = 0; i < count; ++i) {
    printf("%s%s%.*s: %s\n", out.records[i].path, out.records[i].member ? "#" : "",
           out.records[i].member ? (int)out.records[i].member_length : 0,
           out.records[i].member ? out.records[i].member : "",
           out.records[i].format ? out.records[i].format
                                 : formatprobe_status_name(out.records[i].status));
  }
  formatprobe_scan_close(scan);
  if (!good) fprintf(stderr, "the records did not come back as that header lays them out\n");
  return good ? 0 : 1;
}
