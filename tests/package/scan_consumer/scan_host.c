/* A host of the installed scan library that calls nothing of the probe library itself:
 * scan_host FILE EXPECTED scans FILE and succeeds when its one record names EXPECTED. Linked
 * with --as-needed it records no need of libformatprobe.so.1 of its own, so it starts only when
 * the scan library finds the probe library by itself. */
#include <formatprobe_scan.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: scan_host FILE EXPECTED\n");
    return 2;
  }
  formatprobe_scan_options options;
  formatprobe_scan_options_init(&options);
  formatprobe_scan* scan = formatprobe_scan_open_path(argv[1], &options);
  formatprobe_scan_record records[4];
  size_t count = formatprobe_scan_next(scan, records, 4);
  int named = count == 1 && records[0].format != NULL && strcmp(records[0].format, argv[2]) == 0;
  printf("%s: %s\n", argv[1], count == 1 && records[0].format ? records[0].format : "(none)");
  formatprobe_scan_close(scan);
  return named ? 0 : 1;
}
