/* formatprobe_scan: every answer of a scan, for sources beyond one file: directory trees, lists
 * of paths, open descriptors and readers, and the members of archives and web archives.
 *
 * A scan is a handle that hands out records in batches, in the order of its input (a walk's
 * entries in byte order of their names; an archive's members in the archive's order), whatever
 * the number of threads it probes with. It holds one batch of records at a time, so a scan of
 * a tree of millions of files or of an archive of millions of members runs in bounded memory:
 *
 *   formatprobe_scan_options options;
 *   formatprobe_scan_options_init(&options);
 *   options.flags |= FORMATPROBE_SCAN_ARCHIVES;
 *   formatprobe_scan* scan = formatprobe_scan_open_path("deposit", &options);
 *   formatprobe_scan_record records[256];
 *   size_t count;
 *   while ((count = formatprobe_scan_next(scan, records, 256)) > 0) { ... }
 *   formatprobe_scan_close(scan);
 *
 * Every answer is the probe library's (formatprobe.h): a member is probed through
 * formatprobe_identify_reader from the bytes a probe reads, kept while the member streams by,
 * so nothing is extracted and no member is held whole. Loose files are probed through
 * formatprobe_identify_paths.
 *
 * Lifetimes: a handle is used by one thread at a time. The strings a record points to belong to
 * the handle and stay valid until the next formatprobe_scan_next or formatprobe_scan_close of
 * that handle; format and mime_type are the probe library's static storage. */
#ifndef FORMATPROBE_SCAN_H
#define FORMATPROBE_SCAN_H

#include "formatprobe.h"

#if defined(FORMATPROBE_SCAN_STATIC)
#define FORMATPROBE_SCAN_API
#elif defined(_WIN32)
#if defined(FORMATPROBE_SCAN_BUILDING)
#define FORMATPROBE_SCAN_API __declspec(dllexport)
#else
#define FORMATPROBE_SCAN_API __declspec(dllimport)
#endif
#else
#define FORMATPROBE_SCAN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open the members of archives (zip, tar, 7z, cpio, ar, ISO 9660, plain or compressed) and the
 * records of web archives (WARC and ARC, plain or compressed): each gets a record after its
 * archive's own. Without it, an archive is one file like any other. */
#define FORMATPROBE_SCAN_ARCHIVES 1u
/* In a walk, report a symbolic link as not followed instead of following it to a file. A link
 * to a directory is never followed. */
#define FORMATPROBE_SCAN_NO_DEREFERENCE 2u

/* Digests computed beside each answer (formatprobe_scan_options.hashes), one bit each; a record
 * carries them in hashes[], by the bit's index. With any asked for, each loose file is read
 * whole, once, in large reads that feed every digest, and the probe takes its bytes from the
 * same reads; a member of an archive or a web-archive record is hashed from the bytes the scan
 * hands to its probe (a web-archive response's payload after its HTTP framing and codings are
 * undone). md5, sha1, sha256 and sha512 are libcrypto's; crc32 is zlib's, written as eight
 * hexadecimal digits, most significant first. */
#define FORMATPROBE_SCAN_HASH_MD5 1u
#define FORMATPROBE_SCAN_HASH_SHA1 2u
#define FORMATPROBE_SCAN_HASH_SHA256 4u
#define FORMATPROBE_SCAN_HASH_SHA512 8u
#define FORMATPROBE_SCAN_HASH_CRC32 16u
#define FORMATPROBE_SCAN_HASH_COUNT 5

/* How deep nested archives are opened by default: the members of an archive, of an archive
 * among them, and so on, to this many levels. */
#define FORMATPROBE_SCAN_DEFAULT_DEPTH 4

/* The default of max_inflation_ratio: the bytes an archive's members may give for each byte of
 * the archive. One deflate stream gives at most about 1032 bytes per byte it holds, so no zip or
 * gzip file is stopped by it unless its entries reuse its bytes (overlapping zip entries) or hold
 * compressed data inside compressed data; xz, bzip2 and zstd reach it only with data that is
 * almost all one repeated byte, and then past the floor below. */
#define FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO 10000
/* Whatever the ratio, an archive's members may give this many bytes (1 GiB): a small archive of
 * zeros or of one repeated byte, which compresses a thousandfold and more, is read whole. */
#define FORMATPROBE_SCAN_INFLATION_FLOOR (1LL << 30)

typedef struct formatprobe_scan_options {
  unsigned flags; /* FORMATPROBE_SCAN_ARCHIVES, FORMATPROBE_SCAN_NO_DEREFERENCE */
  /* Levels of archives opened: 1 opens an archive's members only, and a member that is itself
   * an archive gets a record saying it was not opened (nested_archive); 2 opens those too,
   * and so on. 0 or less: FORMATPROBE_SCAN_DEFAULT_DEPTH. */
  int depth;
  /* The most bytes read from one archive's members (decompressed, nested archives included);
   * past it the archive ends with an error record saying so. 0: no limit. */
  long long archive_byte_limit;
  /* Threads that probe loose files: 0 or 1 for the calling thread alone. The records are the
   * same for every number. */
  unsigned jobs;
  /* The most bytes read from one archive's members (decompressed, nested archives included)
   * for each byte of the archive (its file's size; for a stream, the bytes taken from it so
   * far), and FORMATPROBE_SCAN_INFLATION_FLOOR at least: past it the archive ends with an error
   * record saying so, as a likely decompression bomb. 0: no limit. */
  long long max_inflation_ratio;
  /* The digests to compute: FORMATPROBE_SCAN_HASH_* bits; 0 for none. */
  unsigned hashes;
} formatprobe_scan_options;

/* Sets the defaults: no flags, the default depth, no byte limit, one thread, the default
 * inflation ratio (FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO), no digests. */
FORMATPROBE_SCAN_API void formatprobe_scan_options_init(formatprobe_scan_options* options);

/* The answer for one file or member.
 *
 * status is the probe's: FORMATPROBE_NAMED, _UNKNOWN, _EMPTY or _UNREADABLE (a path that could
 * not be read, a member that could not be read through, an archive that ended with a fault);
 * its word is formatprobe_status_name's ("named", "unknown", "empty", "unreadable").
 *
 * An archive whose members follow it in the records is read after its own record is handed out
 * when it is a file; an archive inside an archive is read as a stream from the outer one, and
 * its own record follows its members (its size and last bytes are known once it was read
 * through). An archive that fails as it is opened (compressed data that does not decompress)
 * has the reason on its own record. When an archive stops on a fault that no member's record
 * carries, the reason goes on the archive's own record when that comes after its members, and
 * otherwise on one more record of that archive at the end of its members, status unreadable.
 * When memory runs out inside an archive, that archive ends with one more record of its own
 * saying so, and the scan goes on with the next file; anywhere else the scan ends with such a
 * record. */
typedef struct formatprobe_scan_record {
  /* The file's path as the scan found it (the descriptor's or reader's name, or NULL when it
   * was given none). For a member, the path of the file that holds its archive. */
  const char* path;
  /* NULL for a loose file. For a member, its name as the archive stores it (a web archive's
   * record by its WARC-Target-URI, an ARC record by its URL); for a member of a nested archive, the
   * names of the archives on the way and its own, joined by "#". Not NUL-free in general: see
   * member_length. */
  const char* member;
  size_t member_length;
  /* 0 for a loose file, 1 for a member of it, 2 for a member of an archive among those. */
  int depth;
  formatprobe_status status;
  const char* format;    /* the format's name, or NULL unless named */
  const char* mime_type; /* its MIME type, or NULL */
  int row;               /* the matching row of the format table, or -1 */
  const char* pass;      /* "extension" or "content": the pass whose row matched; NULL */
  /* The extension of the name the probe was given, without the dot ("" for a name ending in
   * "."), or NULL when that name has none. The probe of a web-archive record is given the path
   * of its URI; every other file or member its own name. */
  const char* extension;
  /* The extension is one of the table's and the answer does not list it. */
  bool extension_mismatch;
  /* A member that is itself an archive, not opened: it lies deeper than the depth option. */
  bool nested_archive;
  /* The archive this file or member was opened as, when archives are opened: "zip", "tar",
   * "7z", "cpio", "ar", "iso9660", "warc", "arc", with the suffix of each compression when it
   * is compressed ("tar.gz", "warc.gz", "cpio.zst", "tar.bz2.gz" outermost last); for a
   * compressed file that holds no archive, the compression ("gzip", "bzip2", "xz", "zstd",
   * "lz4"), its one member the data. NULL for anything else. Such a file's status is the
   * probe's (unknown when the format table names none of its bytes, as is usual): the command
   * writes that one as "archive". */
  const char* container;
  long long size;    /* the bytes read from a member, the file's size, or -1 when not opened */
  const char* error; /* for FORMATPROBE_UNREADABLE, why, in one line; else NULL */
  int error_number;  /* the system's error number of a file that could not be read, or 0 */
  /* A web-archive record that held an HTTP response: its status code (200, 404, ...), and the
   * Content-Type the server declared (NULL when it declared none). A URL's object: the last
   * status its requests got (206 for a range, 404...; 0 when none answered), and NULL. 0 and
   * NULL for anything else. The payload probed is the one the server meant: chunked framing
   * and the gzip, deflate, zstd and br content codings are undone. */
  int http_status;
  const char* declared_type;
  /* A declared type whose media type (parameters aside, case ignored) is neither the MIME type
   * of the format named nor one of its aliases (formatprobe_scan_mime_aliases). False when the
   * record is not named or the format has no MIME type. */
  bool declared_mismatch;
  /* A web-archive record whose payload is not all there: its writer truncated it
   * (WARC-Truncated), or the HTTP message ends before the body it announced. Its answer is that
   * of the bytes there, and `note` says how it was truncated. */
  bool truncated;
  /* Something to know about a record that was read: how it was truncated, why a response's
   * payload is empty (a response to HEAD, a record that holds the header block alone), an
   * oddity of its HTTP message; for a URL's object, that it was probed from its first bytes
   * alone, its server ignoring Range; NULL when there is nothing to say. */
  const char* note;
  /* The digests asked for in the options, as lowercase hexadecimal, by the index of their bit
   * (hashes[2] is sha256's); NULL for one not asked for, and for every one of a record that is
   * not of bytes read whole: an unreadable file or member (a read that failed part way gives no
   * digest of what came before), a symbolic link not followed, a FIFO met in a walk. */
  const char* hashes[FORMATPROBE_SCAN_HASH_COUNT];
  /* A web-archive `revisit` record: it holds no payload of its own and stands for an earlier
   * capture's, named by refers_to_uri and refers_to_date (WARC-Refers-To-Target-URI and
   * WARC-Refers-To-Date; NULL when the record gives none). Where the scan read that capture
   * before (the same URI and date, in this file or an earlier one of the same scan), the
   * record carries its answer; otherwise its status is FORMATPROBE_UNKNOWN. */
  bool revisit;
  const char* refers_to_uri;
  const char* refers_to_date;
  /* A WARC record's identity, as its header gives it: WARC-Record-ID (angle brackets kept, as
   * CDX indexes and WARC-Refers-To write it) and WARC-Date; NULL for anything else. */
  const char* warc_record_id;
  const char* warc_date;
  /* For a member, where each name on its way ends in `member`: `depth` offsets, the first the
   * end of the name of the member of the outer archive that holds it (the "#" after it), the
   * last member_length, so that a name holding "#" is told apart from the join. NULL for a
   * loose file. */
  const size_t* member_ends;
} formatprobe_scan_record;

typedef struct formatprobe_scan formatprobe_scan;

/* Opens a scan of one path: a file, or a directory walked depth first, entries in byte order
 * of their names (a symbolic link to a directory met in the walk, a FIFO, socket or device,
 * and a directory that cannot be listed each get a record saying so). A FIFO or character
 * device named as the path is read as formatprobe_scan_open_fd reads a stream: opened without
 * waiting for a writer (none: empty), then read to its end, waiting for bytes. Answers NULL
 * for a NULL path or when memory ran out; a path that cannot be read gets its record.
 * `options` may be NULL for the defaults.
 *
 * A path that starts with a scheme and "://" is a URL: http://, https://, s3://BUCKET/KEY, or
 * s3://BUCKET/PREFIX/ for every key under the prefix (a record each, as s3://BUCKET/KEY, in the
 * listing's order). Its record's path is the URL as given, `size` the object's size as the
 * server gives it, and the extension pass takes the URL's path without query, or the key. Each
 * object costs one ranged GET of its first bytes, and a second of its last ones only when the
 * probe asks for them; consecutive URLs are read together, over up to `jobs` connections,
 * their records in input order. An object that cannot be read is FORMATPROBE_UNREADABLE with
 * the reason in `error` (an HTTP failure as "HTTP 404", "HTTP 403"...) and `error_number`:
 * ENOENT, EACCES, EINVAL (a URL that does not parse, another scheme), ECONNREFUSED, ETIMEDOUT,
 * ELOOP (too many redirects), EPROTO (an answer that does not fit the request, a listing whose
 * continuation token repeats), EPERM (a signed request redirected to another host, not
 * followed), E2BIG (a listing of too many pages) or EIO; ENOSYS in a build without the remote
 * reader. A URL's user information ("user:password@") is left out of its record's path and
 * error. TLS is verified; S3 takes its endpoint from
 * AWS_ENDPOINT_URL and its credentials from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
 * AWS_SESSION_TOKEN and AWS_REGION (anonymous without them). With FORMATPROBE_SCAN_ARCHIVES,
 * an object whose first bytes begin as an archive, compressed file or web archive that a
 * stream reads (not zip, 7z or ISO 9660) is read on with one GET of the rest, its first bytes
 * reused, through the readers of a stream: its members follow its record as a file's do. A
 * connection cut part way is resumed from where it stopped on the object's ETag (or
 * Last-Modified); an object that changed meanwhile ends its members with an error record. */
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_path(
    const char* path, const formatprobe_scan_options* options);

/* Opens a scan of `count` paths, in that order, each as formatprobe_scan_open_path takes it.
 * The paths are copied. */
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_paths(
    const char* const* paths, size_t count, const formatprobe_scan_options* options);

/* Opens a scan of the open descriptor `fd`, which stays open and is not closed by the scan. A
 * regular file is read from its offset 0. Anything else (a pipe, a socket, a terminal) is read
 * from where it stands to its end, once: the probe is given its first and last bytes and the
 * count of bytes read, as a file of those bytes would be probed. `name` (may be NULL) is the
 * record's path and gives the extension. */
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_fd(
    int fd, const char* name, const formatprobe_scan_options* options);

/* Opens a scan of the bytes a reader serves (formatprobe.h); the reader and its context must
 * stay valid until the scan is closed. `name` as for formatprobe_scan_open_fd. With
 * FORMATPROBE_SCAN_ARCHIVES, an archive's bytes are then asked for in order from the start, as a
 * stream: 7z and ISO 9660, which must be read out of order, are not opened this way. */
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_reader(
    const formatprobe_reader* reader, const char* name, const formatprobe_scan_options* options);

/* Writes up to `capacity` next records to `records`; answers how many, 0 at the end of the
 * scan (or for a NULL handle or records). The strings of the records written by the previous
 * call are no longer valid. */
FORMATPROBE_SCAN_API size_t formatprobe_scan_next(formatprobe_scan* scan,
                                                  formatprobe_scan_record* records,
                                                  size_t capacity);

/* Asks the scan to stop; the one function that may be called from another thread while a
 * formatprobe_scan_next runs. The archive being read stops at its next block (however long its
 * member claims to be) and ends with an unreadable record saying the scan was cancelled; then
 * formatprobe_scan_next answers 0. Bytes still being read from a descriptor or reader are
 * not interrupted: close or end that input too. NULL is ignored. */
FORMATPROBE_SCAN_API void formatprobe_scan_cancel(formatprobe_scan* scan);

/* Ends the scan and frees the handle and everything it holds; NULL is ignored. */
FORMATPROBE_SCAN_API void formatprobe_scan_close(formatprobe_scan* scan);

/* The basis of a probe's answer for a file named `name`: the pass, the extension and whether
 * it is another format's, as a record carries them. `extension` points into `name`. */
FORMATPROBE_SCAN_API void formatprobe_scan_basis(const char* name, const formatprobe_result* result,
                                                 const char** pass, const char** extension,
                                                 bool* extension_mismatch);

/* The name of the digest of a hashes[] index ("md5", "sha1", "sha256", "sha512", "crc32"), or
 * NULL past FORMATPROBE_SCAN_HASH_COUNT. */
FORMATPROBE_SCAN_API const char* formatprobe_scan_hash_name(unsigned index);

/* The same digests of bytes a host hands over itself (a body streaming past, a file of its
 * own), fed in pieces: formatprobe_scan_digests_new(FORMATPROBE_SCAN_HASH_* bits) (NULL when
 * memory ran out or no known bit is given), _update with each piece in order, then _finish,
 * which writes to texts[i] the digest of bit i as lowercase hexadecimal, NUL-terminated, or NULL
 * for one not asked for (the texts are the handle's, valid until its next call), and starts
 * again from no bytes; false when the digest library failed, every text NULL. _free ends it
 * (NULL is ignored). A handle is used by one thread at a time. */
typedef struct formatprobe_scan_digests formatprobe_scan_digests;
FORMATPROBE_SCAN_API formatprobe_scan_digests* formatprobe_scan_digests_new(unsigned hashes);
FORMATPROBE_SCAN_API void formatprobe_scan_digests_update(formatprobe_scan_digests* digests,
                                                          const void* data, size_t count);
FORMATPROBE_SCAN_API bool formatprobe_scan_digests_finish(
    formatprobe_scan_digests* digests, const char* texts[FORMATPROBE_SCAN_HASH_COUNT]);
FORMATPROBE_SCAN_API void formatprobe_scan_digests_free(formatprobe_scan_digests* digests);

/* The other names of the MIME type `mime_type` (one the probe library answers, compared
 * without case): its registered aliases and deprecated forms, and those web servers declare for
 * it ("image/x-ms-bmp" for "image/bmp"), as a list ending in NULL, in static storage; an empty
 * list for a type with none, or NULL. A record's declared_mismatch is false for a declared type
 * that is one of them. */
FORMATPROBE_SCAN_API const char* const* formatprobe_scan_mime_aliases(const char* mime_type);

/* Whether this build opens archives (it was built with libarchive); the archive library's
 * version, or a sentence saying it was built without one, in `text` when not NULL. Without
 * libarchive, FORMATPROBE_SCAN_ARCHIVES still opens web archives that are not compressed, and
 * any other archive gets its file's record only. */
FORMATPROBE_SCAN_API bool formatprobe_scan_archives_supported(const char** text);

#ifdef __cplusplus
}
#endif

#endif /* FORMATPROBE_SCAN_H */
