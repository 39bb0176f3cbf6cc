/* A C host of the installed library: c_host FILE EXPECTED names FILE and succeeds when the
 * answer is EXPECTED. */
#include <formatprobe.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char format[FORMATPROBE_FORMAT_BUFFER_SIZE];
  char message[FORMATPROBE_MESSAGE_BUFFER_SIZE];
  if (argc != 3) {
    fprintf(stderr, "usage: c_host FILE EXPECTED\n");
    return 2;
  }
  if (!VORN_L_UniversalLoader(argv[1], format, message)) {
    printf("%s: %s\n", argv[1], message);
    return 1;
  }
  printf("%s: %s", argv[1], format);
  format[strcspn(format, "\n")] = '\0';
  return strcmp(format, argv[2]) == 0 ? 0 : 1;
}
