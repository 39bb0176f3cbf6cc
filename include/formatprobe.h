/* formatprobe: names the format of an image or movie file from its first bytes.
 *
 * Both functions take a file's location and two caller-owned buffers:
 *   formatOut   required, at least FORMATPROBE_FORMAT_BUFFER_SIZE (12) bytes; on success it
 *               receives the format name, a line feed and a NUL, e.g. "TIFF\n".
 *   messageOut  may be NULL; otherwise at least FORMATPROBE_MESSAGE_BUFFER_SIZE (42) bytes; on
 *               failure it receives "unknown file type" or
 *               "Out of memory while detecting file format".
 * A buffer is written only when the outcome says so: formatOut on success, messageOut on failure.
 * The result is true when the format was recognised.
 *
 * The library keeps no state between calls and takes no locks: calls may run concurrently. */
#ifndef FORMATPROBE_H
#define FORMATPROBE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(FORMATPROBE_STATIC)
#define FORMATPROBE_API
#elif defined(_WIN32)
#if defined(FORMATPROBE_BUILDING)
#define FORMATPROBE_API __declspec(dllexport)
#else
#define FORMATPROBE_API __declspec(dllimport)
#endif
#else
#define FORMATPROBE_API __attribute__((visibility("default")))
#endif

#define FORMATPROBE_FORMAT_BUFFER_SIZE 12
#define FORMATPROBE_MESSAGE_BUFFER_SIZE 42

#ifdef __cplusplus
#include "formatprobe_path.h"
extern "C" {
#endif

/* Probes the file named by the NUL-terminated `path`. */
FORMATPROBE_API bool VORN_L_UniversalLoader(const char* path, char* formatOut, char* messageOut);

#ifdef __cplusplus
/* Probes the file named by the caller's path object, which is only read. */
FORMATPROBE_API bool VORN_L_UniversalLoaderXPPath(XPPath* path, char* formatOut, char* messageOut);
}
#endif

#endif /* FORMATPROBE_H */
