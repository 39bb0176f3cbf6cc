/* formatprobe: names the format of an image or movie file from its first bytes.
 *
 * Two families of functions, which always agree on the name of the same bytes under the same
 * file name:
 *
 *   VORN_L_UniversalLoader, VORN_L_UniversalLoaderXPPath
 *     the original pair: a path in, the name (with a line feed) or a message out.
 *   formatprobe_identify_path, _fd, _memory, _reader
 *     the same probe from any source, filling a formatprobe_result that says what was found,
 *     which row of the format table matched, in which pass, and why a file could not be read.
 *
 * The library keeps no state between calls and takes no locks: calls may run concurrently on
 * any threads. Nothing is logged; errno is left as the last system call set it.
 *
 * The original pair takes a file's location and two caller-owned buffers:
 *   formatOut   required, at least FORMATPROBE_FORMAT_BUFFER_SIZE (12) bytes; on success it
 *               receives the format name, a line feed and a NUL, e.g. "TIFF\n".
 *   messageOut  may be NULL; otherwise at least FORMATPROBE_MESSAGE_BUFFER_SIZE (42) bytes; on
 *               failure it receives "unknown file type" or
 *               "Out of memory while detecting file format".
 * A buffer is written only when the outcome says so: formatOut on success, messageOut on failure.
 * The result is true when the format was recognised. */
#ifndef FORMATPROBE_H
#define FORMATPROBE_H

#include <stddef.h>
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

/* What a probe ever reads: the file's first FORMATPROBE_MAX_HEAD_BYTES bytes at most and its
 * last FORMATPROBE_TAIL_BYTES bytes. A caller that streams a source can keep just these bytes
 * and the total size, and serve the probe from them through formatprobe_identify_reader. */
#define FORMATPROBE_MAX_HEAD_BYTES 2048
#define FORMATPROBE_TAIL_BYTES 24

#ifdef __cplusplus
#include "formatprobe_path.h"
extern "C" {
#endif

/* Probes the file named by the NUL-terminated `path`. */
FORMATPROBE_API bool VORN_L_UniversalLoader(const char* path, char* formatOut, char* messageOut);

#ifdef __cplusplus
/* Probes the file named by the caller's path object, which is only read. */
FORMATPROBE_API bool VORN_L_UniversalLoaderXPPath(XPPath* path, char* formatOut, char* messageOut);
#endif

/* ---------------------------------------------------------------------------------------------
 * The result record
 *
 * Every formatprobe_identify_ function fills the caller's record (unless it is NULL) and
 * returns its status. The statuses are stable numbers: they may be stored. */
typedef enum formatprobe_status {
  FORMATPROBE_NAMED = 0,           /* a row of the format table matched: see name and row */
  FORMATPROBE_UNKNOWN = 1,         /* bytes were read and no row matched */
  FORMATPROBE_EMPTY = 2,           /* the source holds no bytes (the first read answered 0) */
  FORMATPROBE_UNREADABLE = 3,      /* not opened, not a file that can be probed, or the first
                                      read failed: see error */
  FORMATPROBE_INVALID_ARGUMENT = 4 /* a required pointer was NULL, a descriptor or size was
                                      negative; nothing was read */
} formatprobe_status;

typedef struct formatprobe_result {
  formatprobe_status status;
  /* The table's name ("TIFF", "QuickTime", ...), in static storage, without a line feed; NULL
   * unless the status is FORMATPROBE_NAMED. */
  const char* name;
  /* The customary MIME type of that name, in static storage; NULL where none is customary or
   * nothing was named. */
  const char* mime_type;
  /* The matching row's index in the format table (0 to 54), or -1. */
  int row;
  /* True when the row matched in the extension pass (the rows whose extension is the file's
   * own are asked first), false when it matched in the content pass or nothing matched. */
  bool by_extension;
  /* For FORMATPROBE_UNREADABLE, the operating system's error number: that of the failed open
   * (ENOENT, EACCES, ENXIO for a socket, ELOOP, ...), EISDIR for a directory, that of the
   * failed first read (EAGAIN for a FIFO or device with nothing to read yet), ENOMEM when a
   * long path could not be stored, and EIO when a reader's callback failed. 0 for every other
   * status. */
  int error;
  /* The source's size in bytes as the probe saw it (what fstat says of a file: 0 for a FIFO or
   * device), or -1 when the source was not opened. */
  long long size;
} formatprobe_result;

/* The short English name of a status: "named", "unknown", "empty", "unreadable",
 * "invalid argument"; "?" for any other value. Static storage. */
FORMATPROBE_API const char* formatprobe_status_name(formatprobe_status status);

/* ---------------------------------------------------------------------------------------------
 * Ways in
 *
 * `name`, where a function takes one, is a file name or path (NULL for none) whose extension
 * (the text after the last "." of its last component) chooses the rows of the extension pass;
 * it is never opened. The two original functions take the extension from the probed path. */

/* The same probe as VORN_L_UniversalLoader of `path`, with the result record. */
FORMATPROBE_API formatprobe_status formatprobe_identify_path(const char* path,
                                                             formatprobe_result* result);

/* Probes the open descriptor `fd`, which stays open. A regular file (or block device) is read
 * with positioned reads from its offset 0, whatever its current offset, which is unchanged
 * afterwards. A descriptor that cannot seek (pipe, socket, terminal, character device) is read
 * from where it stands, as the path entry reads a FIFO, so the two agree on the same bytes; the
 * bytes read are consumed. The path entry opens without blocking: a descriptor in blocking mode
 * with nothing to read yet makes this call wait for its first bytes, as any read of it would;
 * after those, it takes only what the stream already holds and never waits for more, so a
 * socket or pipe that stays open after sending a header is answered at once.
 * Directories answer FORMATPROBE_UNREADABLE with EISDIR. No descriptor is opened or closed. */
FORMATPROBE_API formatprobe_status formatprobe_identify_fd(int fd, const char* name,
                                                           formatprobe_result* result);

/* Probes the `size` bytes at `data`, which hold the whole file. `data` may be NULL only when
 * `size` is 0 (FORMATPROBE_EMPTY). Makes no system call and takes no heap memory. */
FORMATPROBE_API formatprobe_status formatprobe_identify_memory(const void* data, size_t size,
                                                               const char* name,
                                                               formatprobe_result* result);

/* A source that is neither a file nor a whole buffer. The probe calls read_at with offsets and
 * counts inside [0, size) only, at most FORMATPROBE_MAX_HEAD_BYTES bytes from the start and
 * the last FORMATPROBE_TAIL_BYTES bytes, and never anything else: a streaming caller may keep
 * just those bytes and the size. read_at answers how many bytes it copied to `destination`
 * (fewer than `count` is a short read: the probe asks again for the rest, and 0 means the
 * source ends there), or -1 on failure. An answer above `count` or below -1 counts as a
 * failure. */
typedef struct formatprobe_reader {
  long long size; /* the source's total size in bytes; not negative */
  void* context;  /* handed to read_at as it is */
  long long (*read_at)(void* context, long long offset, void* destination, size_t count);
} formatprobe_reader;

/* Probes through the caller's reader. Makes no system call of its own and takes no heap
 * memory. A failure of the first read gives FORMATPROBE_UNREADABLE with EIO; a later failure
 * is what a failed read is to a file: the test that asked does not match. */
FORMATPROBE_API formatprobe_status formatprobe_identify_reader(const formatprobe_reader* reader,
                                                               const char* name,
                                                               formatprobe_result* result);

/* ---------------------------------------------------------------------------------------------
 * Many paths at once */

/* A flag of formatprobe_identify_paths: probe one path after another on the calling thread,
 * never through io_uring. Setting the environment variable FORMATPROBE_NO_URING to anything
 * but "" or "0" does the same for every call. */
#define FORMATPROBE_BATCH_NO_URING 1u

/* A flag of formatprobe_identify_paths: many threads of the process (eight or more, say) call
 * it at once. Every file then goes through io_uring, as a direct descriptor: the descriptor
 * table that all the process's threads share, and that every ordinary open and close takes
 * a lock of, is what holds many threads back. Without it, cached files are probed at once by
 * ordinary system calls, and only the others go through the ring. The records are the same
 * either way. */
#define FORMATPROBE_BATCH_MANY_THREADS 2u

/* How many threads "many" is for FORMATPROBE_BATCH_MANY_THREADS: from about this many threads
 * probing cached files at once, the direct descriptors win over the cached-first way. */
#define FORMATPROBE_MANY_THREADS 8

/* How formatprobe_identify_paths probed a batch. */
typedef enum formatprobe_batch_mode {
  FORMATPROBE_BATCH_INVALID = -1,   /* paths or results NULL while count is not 0, or an unknown
                                       flag: nothing was probed, no result written */
  FORMATPROBE_BATCH_SEQUENTIAL = 0, /* one path after another, as formatprobe_identify_path:
                                       io_uring is not used here, or no file needed it (every
                                       file was cached) */
  FORMATPROBE_BATCH_URING = 1       /* files in flight at once through io_uring */
} formatprobe_batch_mode;

/* Probes the `count` NUL-terminated paths at `paths` and writes results[i] for paths[i]: for
 * every path exactly the record formatprobe_identify_path gives (a NULL path gets
 * FORMATPROBE_INVALID_ARGUMENT), in either mode.
 *
 * On Linux, where the library was built with liburing and the kernel lets the process use
 * io_uring, the call first probes one path after another, as formatprobe_identify_path does,
 * while the files come from the caches; once two files in a row have taken as long as the disk
 * does, it keeps the rest in flight through a ring of its own (the library keeps nothing
 * between calls), set up when the first file needs it. Of those, a file whose path is in the
 * kernel's lookup cache and whose first bytes are in the page cache is still probed at once,
 * by opens and reads that refuse to wait; the others go through the ring, which opens them as
 * direct descriptors (never entering the process's descriptor table), asks each file's type
 * and size with statx, and reads a file of at most FORMATPROBE_MAX_HEAD_BYTES bytes whole, of a
 * larger one its start and its last FORMATPROBE_TAIL_BYTES bytes, which also show that the
 * file opened is the one whose size statx gave (a path renamed over in between is probed again
 * as formatprobe_identify_path probes it, so that every record describes one file). With
 * FORMATPROBE_BATCH_MANY_THREADS, every file goes through the ring from the start. A directory that
 * several paths in a row share is opened once (O_PATH), and their files are looked up in it. Paths
 * that are not regular files, and files that cannot be opened or read, are probed as
 * formatprobe_identify_path probes them. Where io_uring is missing or refused (an old kernel, a
 * seccomp filter, io_uring_disabled), the call probes one path after another, silently; so is a
 * batch of one path. Answers the mode it used. Thread-safe; the calling thread does all the work.
 */
FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths(const char* const* paths,
                                                                  size_t count,
                                                                  formatprobe_result* results,
                                                                  unsigned flags);

/* The batch of formatprobe_identify_paths, each name looked up from a directory of its own:
 * results[i] is the record formatprobe_identify_path gives names[i] with the directory open as
 * directories[i] for the current directory (AT_FDCWD: the current directory itself), in either
 * mode, with the same flags and the same answer. A name is opened as it is, relative to its
 * directory (openat), whatever the length of the directory's own path: so a file below a tree
 * deeper than a path can be long is probed by the name it has in its directory, where its whole
 * path would give ENAMETOOLONG. The descriptors (any that openat takes: O_PATH ones too) stay
 * the caller's, and must stay open for the call; a NULL name gets FORMATPROBE_INVALID_ARGUMENT.
 * FORMATPROBE_BATCH_INVALID when directories, names or results is NULL while count is not 0, or
 * for an unknown flag. Thread-safe; the calling thread does all the work. */
FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths_at(const int* directories,
                                                                     const char* const* names,
                                                                     size_t count,
                                                                     formatprobe_result* results,
                                                                     unsigned flags);

/* The batch of formatprobe_identify_paths_at, the same records in the same ways, that also hands
 * back the first bytes the probe read of each file, for a caller that decides more from them
 * without opening the file again: up to `head_size` of them (at most FORMATPROBE_MAX_HEAD_BYTES
 * are ever read; at least the first 512, or the whole file when it is shorter, when it was read
 * at all) at heads + i * head_size, and their count in head_lengths[i]; SIZE_MAX where the file
 * was not opened or its first read failed (every unreadable result, and a NULL name). `heads`
 * may be NULL when head_size is 0. FORMATPROBE_BATCH_INVALID as formatprobe_identify_paths_at
 * answers it, and when head_lengths is NULL while count is not 0. */
FORMATPROBE_API formatprobe_batch_mode formatprobe_identify_paths_at_heads(
    const int* directories, const char* const* names, size_t count, formatprobe_result* results,
    unsigned char* heads, size_t head_size, size_t* head_lengths, unsigned flags);

/* ---------------------------------------------------------------------------------------------
 * The names the table answers */

typedef struct formatprobe_format {
  const char* name;              /* as the result's name: "TIFF" */
  const char* const* extensions; /* NULL-terminated, in capitals, in table order; may be empty */
  const char* mime_type;         /* the customary MIME type, or NULL */
  const char* description;       /* one line of English, no final full stop */
  int first_row;                 /* the first row of the format table that answers this name */
} formatprobe_format;

/* How many names the table answers (34), and the index'th of them in the order of their first
 * row; NULL when index is out of range. Static storage. */
FORMATPROBE_API int formatprobe_format_count(void);
FORMATPROBE_API const formatprobe_format* formatprobe_format_at(int index);

/* The record of `name`; NULL for a name the table does not answer. The lookup is exact: `name`
 * must be spelled byte for byte as the table spells it, as a result's name is written, capitals
 * included and nothing around it: "TIFF" is found, "tiff", "Tiff" and "TIFF " are not (NULL).
 * So every result's name finds its record. A caller that takes names from people can compare
 * them its own way against the names formatprobe_format_at lists. */
FORMATPROBE_API const formatprobe_format* formatprobe_format_info(const char* name);

/* The library's version, "MAJOR.MINOR.PATCH". */
FORMATPROBE_API const char* formatprobe_version(void);

#ifdef __cplusplus
}
#endif

#endif /* FORMATPROBE_H */
