/* The scan library's loose-file engine as a host uses it, for bench/engine.sh: opens a scan of
 * the paths given, hands out every record and prints how many there were, by status.
 *
 *   formatprobe_scan_walk [-j JOBS] [-z] PATH...
 *
 * -z opens archives (FORMATPROBE_SCAN_ARCHIVES). The records are counted, not printed, so
 * what is timed is the scan itself and the start of the process. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <formatprobe_scan.h>

int main(int argc, char** argv) {
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  int first = 1;
  while (first < argc && argv[first][0] == '-') {
    if (strcmp(argv[first], "-z") == 0) {
      options.flags |= FORMATPROBE_SCAN_ARCHIVES;
      first += 1;
    } else if (strcmp(argv[first], "-j") == 0 && first + 1 < argc) {
      options.jobs = (unsigned)strtoul(argv[first + 1], NULL, 10);
      first += 2;
    } else {
      fprintf(stderr, "usage: formatprobe_scan_walk [-j JOBS] [-z] PATH...\n");
      return 2;
    }
  }
  formatprobe_scan* scan = formatprobe_scan_open_paths((const char* const*)argv + first,
                                                       (size_t)(argc - first), &options);
  if (scan == NULL) return 1;
  formatprobe_scan_record records[256];
  size_t count;
  unsigned long long total = 0, named = 0, unreadable = 0;
  while ((count = formatprobe_scan_next(scan, records, 256)) > 0) {
    for (size_t i = 0; i < count; ++i) {
      total += 1;
      named += records[i].status == FORMATPROBE_NAMED;
      unreadable += records[i].status == FORMATPROBE_UNREADABLE;
    }
  }
  formatprobe_scan_close(scan);
  printf("%llu records, %llu named, %llu unreadable\n", total, named, unreadable);
  return 0;
}
