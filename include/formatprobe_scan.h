/* formatprobe_scan: every answer of a scan, for sources beyond one file: directory trees, lists
 * of paths, open descriptors and readers, and the members of archives and web archives.
 *
 * A scan is a handle that hands out records in batches, in the order of its input (a walk's
 * entries in byte order of their names; an archive's members in the archive's order), whatever
 * the number of threads it probes with. It holds one batch of records at a time, so a scan of
 * a tree of millions of files or of an archive of millions of members runs in bounded memory:
 *
 *   formatprobe_scan_options options;
 *   formatprobe_scan_options_init(&options);  (a macro: it passes the structures' sizes)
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
 * to a directory is followed only with FORMATPROBE_SCAN_FOLLOW_LINKS. */
#define FORMATPROBE_SCAN_NO_DEREFERENCE 2u
/* For URLs: accept any TLS certificate and host name (for a test server of one's own). */
#define FORMATPROBE_SCAN_INSECURE_TLS 4u
/* For s3:// URLs: address the bucket in the path (ENDPOINT/BUCKET/KEY), as local object stores
 * want, instead of choosing by the endpoint. */
#define FORMATPROBE_SCAN_S3_PATH_STYLE 8u
/* A directory among the paths is not walked: it gets one record saying it is a directory
 * (reason FORMATPROBE_SCAN_REASON_DIRECTORY), as a command without recursion reports it. */
#define FORMATPROBE_SCAN_NO_RECURSION 16u
/* In a walk, follow symbolic links to directories and walk them too, each directory once:
 * one reached again, by another link or as its own ancestor (a loop), gets a record saying so
 * (reason FORMATPROBE_SCAN_REASON_WALKED_ALREADY) and is not walked again. */
#define FORMATPROBE_SCAN_FOLLOW_LINKS 32u
/* Give each WARC and ARC record the digest of its payload as WARC writers compute it for
 * WARC-Payload-Digest (payload_digest_computed), and say where the declared one differs
 * (payload_digest_mismatch). The payload of an HTTP message is its entity body: the chunked
 * framing undone, the content codings kept; of any other record, its block. The algorithm is
 * the declared one's (sha1, sha256, sha512 or md5), sha1 otherwise. */
#define FORMATPROBE_SCAN_PAYLOAD_DIGESTS 64u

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
  /* sizeof(formatprobe_scan_options) as the caller was built, set by
   * formatprobe_scan_options_init: the library reads no byte past it and takes the default of
   * any field that lies past it, so the structure grows without breaking callers built against
   * an older header. (A value under 16 is the flags of a caller built before this field
   * existed, and its structure is read by that header's layout, which began with flags.) */
  unsigned size;
  unsigned flags; /* FORMATPROBE_SCAN_ARCHIVES, _NO_DEREFERENCE, _INSECURE_TLS, ... */
  /* Levels of archives opened: 1 opens an archive's members only, and a member that is itself
   * an archive gets a record saying it was not opened (nested_archive); 2 opens those too,
   * and so on. A web archive's record whose payload is an archive (a zip a crawled site
   * served) is such a member: its members are named "URI#MEMBER". 0 or less:
   * FORMATPROBE_SCAN_DEFAULT_DEPTH. */
  int depth;
  /* The most bytes read from one archive's members (decompressed, nested archives included);
   * past it the archive ends with an error record saying so. 0: no limit. */
  long long archive_byte_limit;
  /* Threads that probe loose files (with archives opened, as many more read their archives
   * ahead), and connections to servers of URLs: 0 or 1 for the calling thread alone. The
   * records are the same for every number. */
  unsigned jobs;
  /* The most bytes read from one archive's members (decompressed, nested archives included)
   * for each byte of the archive (its file's size; for a stream, the bytes taken from it so
   * far), and FORMATPROBE_SCAN_INFLATION_FLOOR at least: past it the archive ends with an error
   * record saying so, as a likely decompression bomb. 0: no limit. */
  long long max_inflation_ratio;
  /* The digests to compute: FORMATPROBE_SCAN_HASH_* bits; 0 for none. */
  unsigned hashes;
  /* sizeof(formatprobe_scan_record) as the caller was built, set by
   * formatprobe_scan_options_init: formatprobe_scan_next writes records of this size, each
   * holding the fields that fit, so the record grows without breaking callers either. */
  unsigned record_size;
  /* For URLs, the remote reader's settings; formatprobe_scan_options_init sets its defaults.
   * The time to connect to a server, and the time one object may take, all its requests and
   * retries together, in milliseconds (0 or less: the default). */
  long long connect_timeout_ms;
  long long timeout_ms;
  /* Retries of a request answered 429 or 503, or whose connection was cut before an answer,
   * each waiting twice as long as the last; less than 0: the default. */
  int retries;
  /* Certificates to verify servers with instead of the system's (a PEM file), or NULL. */
  const char* ca_file;
  /* S3: the endpoint ("http://127.0.0.1:9000") and region; NULL for AWS_ENDPOINT_URL (or
   * else AWS's regional endpoint) and AWS_REGION (or AWS_DEFAULT_REGION, or us-east-1). The
   * strings are copied when the scan is opened. */
  const char* s3_endpoint;
  const char* s3_region;
} formatprobe_scan_options;

/* Sets the defaults for the structure of `size` bytes, whose records are `record_size` bytes:
 * no flags, the default depth, no byte limit, one thread, the default inflation ratio
 * (FORMATPROBE_SCAN_DEFAULT_INFLATION_RATIO), no digests, the remote reader's own settings.
 * Called through the macro formatprobe_scan_options_init, which passes the sizes. */
FORMATPROBE_SCAN_API void formatprobe_scan_options_init_sized(formatprobe_scan_options* options,
                                                              size_t size, size_t record_size);

/* The same for a caller built before `size` existed, whose structure that header laid out;
 * kept for such programs. A program built against this header calls the macro below. */
FORMATPROBE_SCAN_API void formatprobe_scan_options_init(formatprobe_scan_options* options);
#define formatprobe_scan_options_init(options)                                \
  formatprobe_scan_options_init_sized((options), sizeof *(options), \
                                      sizeof(formatprobe_scan_record))

/* Why a record was not probed as what it names is: the host may say so in its own words, or
 * count it as no fault. Every such record is FORMATPROBE_UNREADABLE, with `error` saying the
 * same in a line; formatprobe_scan_reason_name gives each a word. */
enum {
  FORMATPROBE_SCAN_REASON_NONE = 0,              /* probed, or read as it is ("") */
  FORMATPROBE_SCAN_REASON_LINK_NOT_FOLLOWED = 1, /* a symbolic link, with _NO_DEREFERENCE */
  /* a symbolic link to a directory met in a walk, without FORMATPROBE_SCAN_FOLLOW_LINKS */
  FORMATPROBE_SCAN_REASON_DIRECTORY_LINK = 2,
  /* a FIFO, socket or device met in a walk, or a socket among the paths: not opened */
  FORMATPROBE_SCAN_REASON_NOT_REGULAR = 3,
  FORMATPROBE_SCAN_REASON_DIRECTORY = 4, /* a directory, with FORMATPROBE_SCAN_NO_RECURSION */
  FORMATPROBE_SCAN_REASON_FOLDER_NOT_LISTED = 5, /* a directory that could not be listed */
  /* with FORMATPROBE_SCAN_FOLLOW_LINKS, a directory walked already: not walked again */
  FORMATPROBE_SCAN_REASON_WALKED_ALREADY = 6,
  FORMATPROBE_SCAN_REASON_COUNT = 7
};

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
   * CDX indexes and WARC-Refers-To write it) and WARC-Date; an ARC record has its record line's
   * date in WARC-Date's form ("2026-01-02T03:04:05Z") as warc_date. NULL for anything else. */
  const char* warc_record_id;
  const char* warc_date;
  /* For a member, where each name on its way ends in `member`: `depth` offsets, the first the
   * end of the name of the member of the outer archive that holds it (the "#" after it), the
   * last member_length, so that a name holding "#" is told apart from the join. NULL for a
   * loose file. */
  const size_t* member_ends;
  /* A WARC or ARC record read whole: where it is stored in the web archive's own bytes, so
   * that reading `length` bytes from `offset` gives that one record and nothing else (as CDX
   * indexes give it). For a gzip member per record (.warc.gz, .arc.gz), its gzip member's
   * offset and compressed length; for a web archive stored plain, the record's first byte and
   * its length through the line ends after it. Offsets count from the start of the web
   * archive: the file, or the member or stream that holds it. -1 for anything else, and for a
   * record whose place is not known (a web archive compressed whole or with another
   * compression, a record written in segments, one that could not be read through).
   * (This field and those after it are written only where the caller's record_size holds
   * them; a caller built before the options had a size gets the fields before it.) */
  long long offset;
  long long length;
  /* FORMATPROBE_SCAN_REASON_*: why a loose file's record is not its probe's answer; 0 for
   * every other record. */
  int reason;
  /* A WARC record's WARC-Type ("response", "resource", "revisit", "conversion"; NULL for an
   * ARC record and anything else), and the Content-Type of the record itself: its WARC
   * header's ("application/http; msgtype=response" for a response), an ARC record line's. */
  const char* warc_type;
  const char* record_content_type;
  /* The record's WARC-Payload-Digest as declared ("sha1:B2LTWWPUOYAH7UIPQ7ZUPQ4VMBSVC36A"), or
   * NULL. With FORMATPROBE_SCAN_PAYLOAD_DIGESTS, the digest computed over the payload the
   * record stores, in the same form (NULL where it could not be computed: a payload whose
   * HTTP message could not be parsed through, a record written in segments, a revisit, which
   * stores no payload), and payload_digest_mismatch where the declared one is neither that nor
   * the digest of the HTTP body with its chunked framing kept (which many writers record; the
   * record's note says so when that is the one declared). */
  const char* payload_digest;
  const char* payload_digest_computed;
  bool payload_digest_mismatch;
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

/* Opens a listing of the keys under an S3 prefix (s3://BUCKET/PREFIX/ or s3://BUCKET), listed as
 * formatprobe_scan_open_path lists it, page by page, but with none of the objects read: a record
 * per key, in the listing's order, its path s3://BUCKET/KEY, status FORMATPROBE_UNKNOWN, its size
 * as the listing gives it and its extension; no other field set. For a caller that hands the keys
 * out to be read elsewhere (a task per object on a cluster). A listing that fails ends with an
 * error record as a prefix's scan does (no such bucket, 401, 403, a page cut off, ...); anything
 * but an S3 prefix is an error record (EINVAL). `options` may be NULL: its flags, limits and
 * digests do not apply, as nothing is read but the listing's pages, one after another. */
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_listing(
    const char* prefix, const formatprobe_scan_options* options);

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

/* A source of paths fed as they come (a list read from a pipe, a queue): the scan asks `feed`
 * for its next path each time it wants one, and the paths are taken in that order, each as
 * formatprobe_scan_open_path takes it (files, directories, URLs mixed). `feed` answers:
 *   FORMATPROBE_SCAN_FEED_PATH with *path set to the next path (NUL-terminated, valid until
 *     the next call of `feed`), copied at once;
 *   FORMATPROBE_SCAN_FEED_FLUSH when it has none at hand yet: the scan hands out the records it
 *     holds before it asks again, so that nothing waits behind a slow input; asked again with
 *     nothing to hand out, `feed` should wait for its input;
 *   FORMATPROBE_SCAN_FEED_END (or anything else) at the end: it is not called again.
 * `feed` is called by one thread at a time, never after formatprobe_scan_close returns, from
 * inside formatprobe_scan_next or from a thread of the scan's own: it must not call the scan
 * back. A feed waiting for its input is not interrupted by formatprobe_scan_cancel. `context`
 * is handed to each call. Answers NULL for a NULL feed or when memory ran out. */
#define FORMATPROBE_SCAN_FEED_END 0
#define FORMATPROBE_SCAN_FEED_PATH 1
#define FORMATPROBE_SCAN_FEED_FLUSH 2
typedef int (*formatprobe_scan_feed)(void* context, const char** path);
FORMATPROBE_SCAN_API formatprobe_scan* formatprobe_scan_open_feed(
    formatprobe_scan_feed feed, void* context, const formatprobe_scan_options* options);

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

/* The word of a record's reason (FORMATPROBE_SCAN_REASON_*), the constant's name after the
 * prefix in lowercase ("link_not_followed", "directory"...), "" for none; NULL for a number
 * that is none of them. */
FORMATPROBE_SCAN_API const char* formatprobe_scan_reason_name(int reason);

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
