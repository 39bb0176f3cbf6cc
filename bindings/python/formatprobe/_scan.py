"""formatprobe.scan: every answer of a scan of trees, lists of paths, descriptors, file objects
and the members of archives and web archives, through the scan library (libformatprobe_scan).

The scan library is looked for as the probe library is (see _library), under the environment
variable ``FORMATPROBE_SCAN_LIBRARY`` and the file names ``libformatprobe_scan.so.1``, first
beside the probe library that was loaded (and in the build tree's ``scan/`` there). It is
loaded on the first call of scan, not on import: without it, identify and everything else
work, and scan raises ScanUnavailableError saying what was tried.
"""

from __future__ import annotations

import ctypes
import dataclasses
import errno as _errno
import functools
import io
import os
import re
import stat
import struct
import sys
import threading
from typing import Iterable, Iterator, Optional

from . import _library

ENVIRONMENT_VARIABLE = "FORMATPROBE_SCAN_LIBRARY"

if sys.platform == "darwin":
    _FILE_NAMES = ("libformatprobe_scan.1.dylib", "libformatprobe_scan.dylib")
elif sys.platform == "win32":
    _FILE_NAMES = ("formatprobe_scan.dll",)
else:
    _FILE_NAMES = ("libformatprobe_scan.so.1", "libformatprobe_scan.so")

# formatprobe_scan_options flags and the default depth.
_ARCHIVES = 1
# FORMATPROBE_SCAN_INSECURE_TLS.
_INSECURE_TLS = 4
_PAYLOAD_DIGESTS = 64
DEFAULT_DEPTH = 4
# Records fetched a call: enough that the call's cost vanishes beside the records' conversion.
_BATCH = 256
# Bytes a feeding thread reads from a stream at a time.
_FEED_CHUNK = 1 << 16


#: The digests a scan computes when asked (``hashes=``), in the order of the scan library's
#: bits: the library's own names, by formatprobe_scan_hash_name.
HASHES = ("md5", "sha1", "sha256", "sha512", "crc32")


class ScanUnavailableError(RuntimeError):
    """The scan library could not be loaded; the message says where it was looked for."""


class _Options(ctypes.Structure):
    """``formatprobe_scan_options``."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("flags", ctypes.c_uint),
        ("depth", ctypes.c_int),
        ("archive_byte_limit", ctypes.c_longlong),
        ("jobs", ctypes.c_uint),
        ("max_inflation_ratio", ctypes.c_longlong),
        ("hashes", ctypes.c_uint),
        ("record_size", ctypes.c_uint),
        ("connect_timeout_ms", ctypes.c_longlong),
        ("timeout_ms", ctypes.c_longlong),
        ("retries", ctypes.c_int),
        ("ca_file", ctypes.c_char_p),
        ("s3_endpoint", ctypes.c_char_p),
        ("s3_region", ctypes.c_char_p),
    ]


class _Record(ctypes.Structure):
    """``formatprobe_scan_record``; its strings are read as addresses."""

    _fields_ = [
        ("path", ctypes.c_void_p),
        ("member", ctypes.c_void_p),
        ("member_length", ctypes.c_size_t),
        ("depth", ctypes.c_int),
        ("status", ctypes.c_int),
        ("format", ctypes.c_void_p),
        ("mime_type", ctypes.c_void_p),
        ("row", ctypes.c_int),
        ("pass_", ctypes.c_void_p),
        ("extension", ctypes.c_void_p),
        ("extension_mismatch", ctypes.c_bool),
        ("nested_archive", ctypes.c_bool),
        ("container", ctypes.c_void_p),
        ("size", ctypes.c_longlong),
        ("error", ctypes.c_void_p),
        ("error_number", ctypes.c_int),
        ("http_status", ctypes.c_int),
        ("declared_type", ctypes.c_void_p),
        ("declared_mismatch", ctypes.c_bool),
        ("truncated", ctypes.c_bool),
        ("note", ctypes.c_void_p),
        ("hashes", ctypes.c_void_p * 5),
        ("revisit", ctypes.c_bool),
        ("refers_to_uri", ctypes.c_void_p),
        ("refers_to_date", ctypes.c_void_p),
        ("warc_record_id", ctypes.c_void_p),
        ("warc_date", ctypes.c_void_p),
        ("member_ends", ctypes.c_void_p),
        ("offset", ctypes.c_longlong),
        ("length", ctypes.c_longlong),
        ("reason", ctypes.c_int),
        ("warc_type", ctypes.c_void_p),
        ("record_content_type", ctypes.c_void_p),
        ("payload_digest", ctypes.c_void_p),
        ("payload_digest_computed", ctypes.c_void_p),
        ("payload_digest_mismatch", ctypes.c_bool),
    ]


# A record's fields, in the order of _Record's (the digests' five addresses after the note,
# then member_ends, offset, length, reason and the payload digests'); the trailing "0q" pads
# the record as the compiler does.
_RECORD_LAYOUT = struct.Struct("@PPNiiPPiPP??PqPiiP??P5P?PPPPPqqiPPPP?0q")
if _RECORD_LAYOUT.size != ctypes.sizeof(_Record):
    raise ImportError("formatprobe: the scan record's layout is not the one expected")


class _Functions:
    def __init__(self, library: ctypes.CDLL):
        options = ctypes.POINTER(_Options)
        handle = ctypes.c_void_p
        self.path = getattr(library, "_name", None)
        # The structures' sizes are passed, as the C header's macro does.
        init_sized = library.formatprobe_scan_options_init_sized
        init_sized.argtypes = [options, ctypes.c_size_t, ctypes.c_size_t]
        init_sized.restype = None
        self.options_init = lambda value: init_sized(
            value, ctypes.sizeof(_Options), ctypes.sizeof(_Record)
        )
        reason_name = library.formatprobe_scan_reason_name
        reason_name.argtypes = [ctypes.c_int]
        reason_name.restype = ctypes.c_char_p
        # The words of the records' reasons, by number, as the library names them.
        self.reasons = []
        while (word := reason_name(len(self.reasons))) is not None:
            self.reasons.append(word.decode("ascii"))
        self.open_path = library.formatprobe_scan_open_path
        self.open_path.argtypes = [ctypes.c_char_p, options]
        self.open_path.restype = handle
        self.open_paths = library.formatprobe_scan_open_paths
        self.open_paths.argtypes = [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t, options]
        self.open_paths.restype = handle
        self.open_fd = library.formatprobe_scan_open_fd
        self.open_fd.argtypes = [ctypes.c_int, ctypes.c_char_p, options]
        self.open_fd.restype = handle
        self.open_reader = library.formatprobe_scan_open_reader
        reader = ctypes.POINTER(_library.ReaderRecord)
        self.open_reader.argtypes = [reader, ctypes.c_char_p, options]
        self.open_reader.restype = handle
        self.open_listing = library.formatprobe_scan_open_listing
        self.open_listing.argtypes = [ctypes.c_char_p, options]
        self.open_listing.restype = handle
        # A CDLL call releases the GIL: other threads run while a batch is probed.
        self.next = library.formatprobe_scan_next
        self.next.argtypes = [handle, ctypes.c_void_p, ctypes.c_size_t]
        self.next.restype = ctypes.c_size_t
        self.close = library.formatprobe_scan_close
        self.close.argtypes = [handle]
        self.close.restype = None
        self.hash_name = library.formatprobe_scan_hash_name
        self.hash_name.argtypes = [ctypes.c_uint]
        self.hash_name.restype = ctypes.c_char_p
        self.archives_supported = library.formatprobe_scan_archives_supported
        self.archives_supported.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
        self.archives_supported.restype = ctypes.c_bool
        self.mime_aliases = library.formatprobe_scan_mime_aliases
        self.mime_aliases.argtypes = [ctypes.c_char_p]
        self.mime_aliases.restype = ctypes.POINTER(ctypes.c_char_p)


@functools.lru_cache(maxsize=None)
def _loaded() -> tuple:
    library, failure = _library.load(
        ENVIRONMENT_VARIABLE, _FILE_NAMES, "formatprobe scan library", _library.companions
    )
    return (_Functions(library), "") if library is not None else (None, failure)


def _functions() -> _Functions:
    functions, failure = _loaded()
    if functions is None:
        raise ScanUnavailableError(failure)
    return functions


def scan_library_path() -> Optional[str]:
    """The file the scan library was loaded from; None when it cannot be loaded."""
    functions, _ = _loaded()
    return functions.path if functions is not None else None


def archives_supported() -> bool:
    """Whether the scan library opens archives (it was built with libarchive). Without it, only
    web archives that are not compressed are opened. Raises ScanUnavailableError when there is
    no scan library."""
    return bool(_functions().archives_supported(None))


def mime_aliases(mime_type: str) -> tuple:
    """The other names of ``mime_type`` (a MIME type the format table answers): its registered
    aliases and the types web servers declare for it ("image/x-ms-bmp" for "image/bmp"), from
    the scan library's one table; empty for a type with none. A record's declared_mismatch is
    False for any of them. Raises ScanUnavailableError when there is no scan library."""
    names = _functions().mime_aliases(mime_type.encode("ascii"))
    aliases = []
    while names[len(aliases)] is not None:
        aliases.append(names[len(aliases)].decode("ascii"))
    return tuple(aliases)


@dataclasses.dataclass(frozen=True)
class Record:
    """The answer for one file, or one member of an archive, of a scan."""

    #: the file's path as the scan found it (str, names not valid in the file system's encoding
    #: decoded as os.fsdecode does); for a member, the path of the file that holds its archive;
    #: None for a descriptor or file object given no name
    path: Optional[str]
    #: None for a loose file; for a member, its name as the archive stores it (a web archive's
    #: record by its WARC-Target-URI), the names of nested archives on the way joined by "#".
    #: Decoded as UTF-8 with "surrogateescape": os.fsencode(member) (or
    #: member.encode("utf-8", "surrogateescape")) gives back the stored bytes exactly
    member: Optional[str]
    #: 0 for a loose file, 1 for a member of it, 2 for a member of an archive among those, ...
    depth: int
    #: what the probe found (formatprobe.Status); Status.UNREADABLE with ``error`` saying why
    status: object
    #: the format's name ("TIFF", ...), or None unless named
    format: Optional[str]
    mime_type: Optional[str]
    #: the matching row of the format table, or -1
    row: int
    #: "extension" or "content", the pass whose row matched, or None
    pass_: Optional[str]
    #: the extension of the name the probe was given, without the dot; None when it has none
    extension: Optional[str]
    #: the extension is one of the format table's and the answer does not list it
    extension_mismatch: bool
    #: a member that is itself an archive and was not opened: it lies past ``depth``
    nested_archive: bool
    #: what this file or member was opened as: "zip", "tar", "7z", "cpio", "ar", "iso9660",
    #: "warc", "arc", with the suffix of each compression ("tar.gz", "warc.gz"), or a
    #: compression alone ("gzip", ...) for a compressed file that holds no archive; None for
    #: anything else. Such a file's status is the probe's (UNKNOWN, as a rule): the command
    #: writes that one as "archive"
    container: Optional[str]
    #: the bytes read from a member, the file's size, or -1 when it was not opened
    size: int
    #: for Status.UNREADABLE, why, in one line; None otherwise
    error: Optional[str]
    #: the operating system's error number of a file that could not be read, or 0
    error_number: int
    #: a web-archive record that held an HTTP response: its status code (200, 404, ...); a
    #: URL's object: the last status its requests got (206, 404, ...; 0 when none answered);
    #: 0 for anything else
    http_status: int
    #: the Content-Type that response declared, or None
    declared_type: Optional[str]
    #: the declared type's media type is not the MIME type of the format named
    declared_mismatch: bool
    #: a web-archive record whose payload is not all there (its writer truncated it, or the HTTP
    #: body ends before its Content-Length): the answer is that of the bytes there
    truncated: bool
    #: how it was truncated, why a response's payload is empty (a response to HEAD), or another
    #: oddity of the record worth knowing; None when there is none
    note: Optional[str]
    #: a web-archive revisit record: no payload of its own, it stands for the capture of
    #: ``refers_to_uri`` at ``refers_to_date`` (None where the record does not say), whose answer
    #: it carries when the scan read that capture (the same file or an earlier one); its status
    #: is UNKNOWN otherwise
    revisit: bool
    refers_to_uri: Optional[str]
    refers_to_date: Optional[str]
    #: a WARC record's WARC-Record-ID (angle brackets kept) and WARC-Date, as its header gives
    #: them, to join it to a CDX(J) index; None for anything else
    warc_record_id: Optional[str]
    warc_date: Optional[str]
    #: the digests asked for with ``hashes=``, by name ("sha256": lowercase hexadecimal) of the
    #: bytes read whole: a loose file's, a member's as its archive gives them, a web-archive
    #: response's payload with its HTTP framing and codings undone. Empty when none were asked
    #: for, and for a record that is UNREADABLE (never a digest of part of the bytes)
    hashes: dict = dataclasses.field(default_factory=dict)
    #: a WARC or ARC record read whole: where it is stored in its web archive (the file, or the
    #: member that holds it), so that ``length`` bytes read from ``offset`` give that record
    #: alone, as CDX indexes give it: for a gzip member per record (.warc.gz), its gzip
    #: member's offset and compressed length. -1 for anything else, and where the place is not
    #: known (a web archive compressed whole, a record written in segments)
    offset: int = -1
    length: int = -1
    #: why a loose file's record is not its probe's answer, for a host that words it itself or
    #: counts it as no fault (its status is UNREADABLE and ``error`` says the same in a line):
    #: the scan library's word for it, such as "link_not_followed" or "directory"; "" for every
    #: other record
    reason: str = ""
    #: a WARC record's WARC-Type ("response", "resource", "revisit", "conversion"; None for an
    #: ARC record and anything else) and the Content-Type of the record itself (its WARC
    #: header's, an ARC record line's)
    warc_type: Optional[str] = None
    record_content_type: Optional[str] = None
    #: the record's WARC-Payload-Digest as declared ("sha1:BASE32"), or None; with
    #: ``payload_digests=True``, the digest of the payload it stores as WARC writers compute it
    #: (None where it could not be computed), and whether the declared one differs
    payload_digest: Optional[str] = None
    payload_digest_computed: Optional[str] = None
    payload_digest_mismatch: bool = False

    @property
    def name(self) -> Optional[str]:
        """The format's name, as Result.name calls it."""
        return self.format

    def __bool__(self) -> bool:
        return self.status == 0  # Status.NAMED


_FIELDS = tuple(field.name for field in dataclasses.fields(Record))
# The fields of a record read through its head alone (see _records_of) that are not set from
# it: the values a plain record has, copied for each record (its ``hashes`` replaced by a
# dictionary of its own). In the Record's order, as a Record's own __dict__ has them.
_PLAIN_RECORD = dict.fromkeys(_FIELDS)
_PLAIN_RECORD.update(
    extension_mismatch=False,
    nested_archive=False,
    http_status=0,
    declared_mismatch=False,
    truncated=False,
    revisit=False,
    offset=-1,
    length=-1,
    reason="",
    payload_digest_mismatch=False,
)
_new_record = object.__new__
_FS_ENCODING = sys.getfilesystemencoding()
_FS_ERRORS = sys.getfilesystemencodeerrors()

# A record is read first through the fields up to its note, and the rest as two byte strings
# around member_ends (which the package does not read): a record that is not a web archive's,
# has no digests and no reason has the same bytes there as a plain one (_PLAIN_TAIL), compared
# at once. Its strings are read from the batch seen as an array of words.
_TAIL_OFFSET = _Record.hashes.offset
_ENDS_OFFSET = _Record.member_ends.offset
_WORD = ctypes.sizeof(ctypes.c_void_p)
_RECORD_HEAD = struct.Struct(
    _RECORD_LAYOUT.format[: _RECORD_LAYOUT.format.index("5P")]
    + f"{_ENDS_OFFSET - _TAIL_OFFSET}s{_WORD}x{_RECORD_LAYOUT.size - _ENDS_OFFSET - _WORD}s"
)
_RECORD_WORDS = _RECORD_LAYOUT.size // _WORD


def _plain_tail() -> tuple:
    record = _Record()
    record.offset = record.length = -1
    raw = bytes(record)
    return raw[_TAIL_OFFSET:_ENDS_OFFSET], raw[_ENDS_OFFSET + _WORD :]


_PLAIN_TAIL = _plain_tail()
# The word of each string of a record, from the record's first.
_WORDS_OF = {
    name: getattr(_Record, name).offset // _WORD
    for name, kind in _Record._fields_
    if kind is ctypes.c_void_p
}
_EXTENSION_WORD = _WORDS_OF["extension"]
_CONTAINER_WORD = _WORDS_OF["container"]
_HASHES_WORD = _TAIL_OFFSET // _WORD
if _RECORD_HEAD.size != _RECORD_LAYOUT.size or _RECORD_LAYOUT.size % _WORD:
    raise ImportError("formatprobe: the scan record's layout is not the one expected")


def _static_text(cache: dict, address: int) -> str:
    # Format names, MIME types and the pass's word: static storage of the probe and scan
    # libraries, one text per address.
    text = cache.get(address)
    if text is None:
        text = cache.setdefault(address, ctypes.string_at(address).decode("ascii"))
    return text


def _small_text(cache: dict, raw: bytes) -> str:
    # Short strings of the handle's storage that repeat (extension, container, error): decoded
    # once per value, the cache bounded by resetting it.
    text = cache.get(raw)
    if text is None:
        if len(cache) > 4096:
            cache.clear()
        text = cache[raw] = raw.decode("utf-8", "surrogateescape")
    return text


def _records_of(
    array, count: int, statuses: tuple, names: dict, texts: dict, reasons: list
) -> list:
    # Most records (a loose file's, a member's) have nothing in the fields from the digests on
    # (no digest, no reason, no web archive's fields) and no error, declared type or note:
    # they are read through the head of the structure alone, their strings through one array
    # of the batch's words, and their other fields are copied from _PLAIN_RECORD. Any other
    # record is read whole by _full_record. Converting records is most of what the
    # interpreter's thread does in a scan of many small files.
    records = []
    append = records.append
    new = _new_record
    size = _RECORD_LAYOUT.size
    address = ctypes.addressof(array)
    data = ctypes.string_at(address, count * size)
    words = (ctypes.c_char_p * (count * _RECORD_WORDS)).from_address(address)
    plain_before, plain_after = _PLAIN_TAIL
    names_get = names.get
    texts_get = texts.get
    copy = dict.copy
    plain = _PLAIN_RECORD
    string_at = ctypes.string_at
    set_attribute = object.__setattr__
    last_path_address, last_raw, last_path = None, None, None
    word = -_RECORD_WORDS
    for (
        path,
        member,
        member_length,
        depth,
        status,
        name,
        mime_type,
        row,
        pass_,
        extension,
        extension_mismatch,
        nested_archive,
        container,
        size_,
        error,
        error_number,
        http_status,
        declared_type,
        declared_mismatch,
        truncated,
        note,
        before_ends,
        after_ends,
    ) in _RECORD_HEAD.iter_unpack(data):
        word += _RECORD_WORDS
        if path:
            if path != last_path_address:
                raw = words[word]
                if raw != last_raw:
                    last_raw, last_path = raw, raw.decode(_FS_ENCODING, _FS_ERRORS)
                last_path_address = path
            path = last_path
        else:
            path = None
        if (
            error
            or declared_type
            or note
            or before_ends != plain_before
            or after_ends != plain_after
        ):
            fields = _RECORD_LAYOUT.unpack_from(data, word * _WORD)
            append(_full_record(fields, path, words, word, statuses, names, texts, reasons))
            continue
        if extension:
            raw = words[word + _EXTENSION_WORD]
            extension = texts_get(raw)
            if extension is None:
                extension = _small_text(texts, raw)
        else:
            extension = None
        values = copy(plain)
        values["path"] = path
        if member:
            values["member"] = string_at(member, member_length).decode("utf-8", "surrogateescape")
        values["depth"] = depth
        values["status"] = statuses[status]
        if name:
            values["format"] = names_get(name) or _static_text(names, name)
        if mime_type:
            values["mime_type"] = names_get(mime_type) or _static_text(names, mime_type)
        values["row"] = row
        if pass_:
            values["pass_"] = names_get(pass_) or _static_text(names, pass_)
        values["extension"] = extension
        if extension_mismatch:
            values["extension_mismatch"] = True
        if nested_archive:
            values["nested_archive"] = True
        if container:
            values["container"] = _small_text(texts, words[word + _CONTAINER_WORD])
        values["size"] = size_
        values["error_number"] = error_number
        if http_status:
            values["http_status"] = http_status
        if declared_mismatch:
            values["declared_mismatch"] = True
        if truncated:
            values["truncated"] = True
        values["hashes"] = {}
        record = new(Record)
        set_attribute(record, "__dict__", values)
        append(record)
    return records


def _full_record(
    fields: tuple,
    path: Optional[str],
    words,
    word: int,
    statuses: tuple,
    names: dict,
    texts: dict,
    reasons: list,
) -> Record:
    # Any record, from its structure's fields, its path already decoded, and the batch's words
    # from the record's first (``word``) to read its strings.
    string_at = ctypes.string_at
    at = _WORDS_OF
    (
        _path,
        member,
        member_length,
        depth,
        status,
        name,
        mime_type,
        row,
        pass_,
        extension,
        extension_mismatch,
        nested_archive,
        container,
        size,
        error,
        error_number,
        http_status,
        declared_type,
        declared_mismatch,
        truncated,
        note,
        *digests,
        revisit,
        refers_to_uri,
        refers_to_date,
        warc_record_id,
        warc_date,
        _member_ends,
        offset,
        length,
        reason,
        warc_type,
        record_content_type,
        payload_digest,
        payload_digest_computed,
        payload_digest_mismatch,
    ) = fields
    # The fields that are None (False, ...) in most records are set only when they are not.
    values = _PLAIN_RECORD.copy()
    values["path"] = path
    if member:
        values["member"] = string_at(member, member_length).decode("utf-8", "surrogateescape")
    values["depth"] = depth
    values["status"] = statuses[status]
    if name:
        values["format"] = _static_text(names, name)
    if mime_type:
        values["mime_type"] = _static_text(names, mime_type)
    values["row"] = row
    if pass_:
        values["pass_"] = _static_text(names, pass_)
    if extension:
        values["extension"] = _small_text(texts, words[word + at["extension"]])
    values["extension_mismatch"] = extension_mismatch
    values["nested_archive"] = nested_archive
    if container:
        values["container"] = _small_text(texts, words[word + at["container"]])
    values["size"] = size
    if error:
        values["error"] = _small_text(texts, words[word + at["error"]])
    values["error_number"] = error_number
    values["http_status"] = http_status
    if declared_type:
        values["declared_type"] = _small_text(texts, words[word + at["declared_type"]])
    values["declared_mismatch"] = declared_mismatch
    values["truncated"] = truncated
    if note:
        raw = words[word + at["note"]]
        values["note"] = raw.decode("utf-8", "surrogateescape")
    values["revisit"] = revisit
    if refers_to_uri:
        raw = words[word + at["refers_to_uri"]]
        values["refers_to_uri"] = raw.decode("utf-8", "surrogateescape")
    if refers_to_date:
        values["refers_to_date"] = _small_text(texts, words[word + at["refers_to_date"]])
    if warc_record_id:
        raw = words[word + at["warc_record_id"]]
        values["warc_record_id"] = raw.decode("utf-8", "surrogateescape")
    if warc_date:
        values["warc_date"] = _small_text(texts, words[word + at["warc_date"]])
    values["hashes"] = (
        {
            HASHES[index]: words[word + _HASHES_WORD + index].decode("ascii")
            for index, address in enumerate(digests)
            if address
        }
        if any(digests)
        else {}
    )
    values["offset"] = offset
    values["length"] = length
    values["reason"] = reasons[reason] if 0 <= reason < len(reasons) else ""
    if warc_type:
        values["warc_type"] = _small_text(texts, words[word + at["warc_type"]])
    if record_content_type:
        values["record_content_type"] = _small_text(texts, words[word + at["record_content_type"]])
    if payload_digest:
        raw = words[word + at["payload_digest"]]
        values["payload_digest"] = raw.decode("ascii", "replace")
    if payload_digest_computed:
        raw = words[word + at["payload_digest_computed"]]
        values["payload_digest_computed"] = raw.decode("ascii")
    values["payload_digest_mismatch"] = payload_digest_mismatch
    record = _new_record(Record)
    object.__setattr__(record, "__dict__", values)
    return record


def _raise_fault(failures: list) -> None:
    # A file object's OSError is a record's reason; anything else (a TypeError of a read that
    # answered text, a KeyboardInterrupt) is the caller's, raised as it would have been.
    for failure in failures:
        if not isinstance(failure, OSError):
            failures.clear()
            raise failure


def _checked_int(value, what: str, least: int, allow_none: bool = True):
    if value is None and allow_none:
        return None
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int{' or None' if allow_none else ''}, "
                        f"not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{what} must be at least {least}")
    return value


def scan(
    source: object,
    archives: bool = True,
    jobs: Optional[int] = None,
    depth: int = DEFAULT_DEPTH,
    archive_byte_limit: Optional[int] = None,
    name: object = None,
    max_inflation_ratio: Optional[int] = None,
    hashes: Iterable[str] = (),
    *,
    timeout: Optional[float] = None,
    connect_timeout: Optional[float] = None,
    retries: Optional[int] = None,
    ca_file: object = None,
    insecure: bool = False,
    s3_endpoint: Optional[str] = None,
    s3_region: Optional[str] = None,
    payload_digests: bool = False,
) -> Iterator[Record]:
    """Scans ``source`` and yields a Record for each file and, with ``archives``, for each
    member of each archive and each record of each web archive, in the order of the input:
    a directory's entries in byte order of their names, an archive's members in the archive's
    order after the archive's own record (a nested archive's own record after its members).

    ``source`` is one of:

    - a path (str or os.PathLike): a file, or a directory, walked;
    - a URL: a str that starts with ``http://``, ``https://`` or ``s3://`` (as
      formatprobe.identify takes it), read with ranged requests, never opened as an archive;
      ``s3://BUCKET/PREFIX/`` gives a record for each key under the prefix. Consecutive URLs
      are read together over up to ``jobs`` connections; a failure is a record whose ``error``
      says why ("HTTP 404", a refused connection...);
    - a list or tuple (or other iterable, read at once) of paths (str, bytes or os.PathLike);
    - an open descriptor (int), which stays open: a regular file is read from its start,
      anything else (a pipe, a socket) from where it stands to its end;
    - a binary file object. One over a regular file is scanned through its descriptor, as its
      path would be; another seekable one (io.BytesIO, ...) is read from its start, as a
      stream when archives are opened and at the offsets the probe asks for otherwise; either
      way its position is restored afterwards. Any other (a socket's makefile, a pipe, a
      response body) is read once, from where it stands to its end, by a thread that feeds
      the scan. A stream whose file object fails ends with one more record saying why;
    - a bytes-like object holding a whole file (an archive in memory), scanned as a file.

    Archives read as streams are read in their order: those that must be read out of order
    (7z) end with a record saying so; give them as paths, descriptors of files or bytes.

    ``name`` gives a descriptor, file object or bytes a path for the records and the
    extension for the probe (a file object's own ``name`` attribute by default).
    ``depth`` levels of archives are opened (1: an archive's members only; a member that is an
    archive past that gets a record with nested_archive set); ``archive_byte_limit`` bytes at
    most are read from one archive's members, past which it ends with an UNREADABLE record
    saying so; and ``max_inflation_ratio`` bytes at most for each byte of the archive (its
    size, or for a stream the bytes taken so far), 1 GiB at least, past which it ends the same
    way as a likely decompression bomb (None: the library's default, 10000; 0: no such limit).
    ``jobs`` threads probe loose files (default: the processors this process may
    run on); the records are the same for every number.

    ``hashes`` names the digests each record carries in ``Record.hashes``: any of "md5",
    "sha1", "sha256", "sha512" and "crc32" (formatprobe.HASHES). With any, each loose file is
    read whole, once, every digest fed from the same reads and the probe from the first of
    them, so answers do not change; a member is hashed from its bytes as its archive gives them,
    a web-archive response from its payload with the HTTP framing and codings undone.

    For URLs, the remote reader's settings (None: the library's defaults): ``timeout``, the
    seconds one object may take, all its requests and retries together; ``connect_timeout``,
    the seconds to connect to a server; ``retries`` of a request answered 429 or 503 or cut
    before an answer; ``ca_file``, a PEM file of certificates to verify servers with instead
    of the system's; ``insecure=True`` accepts any certificate and host name (a test server);
    ``s3_endpoint`` ("http://127.0.0.1:9000") and ``s3_region`` for s3:// URLs, in place of
    AWS_ENDPOINT_URL and AWS_REGION.
    ``payload_digests`` gives each WARC and ARC record ``payload_digest_computed``, the digest
    of its payload as WARC writers compute it for WARC-Payload-Digest ("sha1:BASE32", the
    entity body with the chunked framing undone and the content codings kept), and
    ``payload_digest_mismatch`` where the declared one differs.

    A file that cannot be read, a truncated or corrupt archive, a file object whose reads fail
    are records (Status.UNREADABLE and the reason in ``error``), never exceptions. Raises
    ScanUnavailableError when the scan library cannot be loaded, TypeError or ValueError for
    arguments of the wrong type or value. The scan runs as the iteration asks for records, a
    batch at a time, in memory bounded whatever the number of files or members.
    """
    functions = _functions()
    from . import _default_jobs, _encode_name, _encode_path

    jobs = _checked_int(jobs, "jobs", 1)
    depth = _checked_int(depth, "depth", 1, allow_none=False)
    archive_byte_limit = _checked_int(archive_byte_limit, "archive_byte_limit", 1)
    max_inflation_ratio = _checked_int(max_inflation_ratio, "max_inflation_ratio", 0)
    hash_bits = _hash_bits(hashes)
    options = _Options()
    functions.options_init(options)
    options.flags = (_ARCHIVES if archives else 0) | (_PAYLOAD_DIGESTS if payload_digests else 0)
    options.depth = depth
    options.archive_byte_limit = archive_byte_limit or 0
    if max_inflation_ratio is not None:
        options.max_inflation_ratio = max_inflation_ratio
    options.jobs = jobs if jobs is not None else _default_jobs()
    options.hashes = hash_bits
    _set_remote(
        options,
        RemoteSettings(timeout, connect_timeout, retries, ca_file, insecure, s3_endpoint, s3_region),
    )

    if isinstance(source, (str, os.PathLike)):
        if name is not None:
            raise TypeError("name applies to descriptors, file objects and bytes")
        path = _scan_path(source, "source")
        return _scan(functions, lambda: functions.open_path(path, options), options)
    if isinstance(source, int) and not isinstance(source, bool):
        if source < 0:
            raise ValueError("a descriptor is not negative")
        encoded = _encode_name(name)
        return _scan(functions, lambda: functions.open_fd(source, encoded, options), options)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _scan_bytes(functions, source, _encode_name(name), options)
    if callable(getattr(source, "read", None)):
        if isinstance(source, io.TextIOBase):
            raise TypeError("file objects must be opened in binary mode")
        from . import _default_name

        return _scan_file(functions, source, _default_name(source, name), options)
    if name is not None:
        raise TypeError("name applies to descriptors, file objects and bytes")
    try:
        items = iter(source)
    except TypeError:
        raise TypeError(
            "source must be a path, an iterable of paths, a descriptor, a binary file object or "
            f"a bytes-like object, not {type(source).__name__}"
        ) from None
    paths = [_scan_path(item, "path") for item in items]

    def open_paths():
        array = (ctypes.c_char_p * len(paths))(*paths)
        return functions.open_paths(array, len(paths), options)

    return _scan(functions, open_paths, options)


@dataclasses.dataclass(frozen=True)
class RemoteSettings:
    """The remote reader's settings for URLs, as formatprobe.scan and identify take them."""

    timeout: Optional[float] = None
    connect_timeout: Optional[float] = None
    retries: Optional[int] = None
    ca_file: object = None
    insecure: bool = False
    s3_endpoint: Optional[str] = None
    s3_region: Optional[str] = None


def _milliseconds(value, what: str) -> int:
    if value is None:
        return 0
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise TypeError(f"{what} must be a number of seconds or None, not {type(value).__name__}")
    if not value > 0:
        raise ValueError(f"{what} must be more than 0 seconds")
    return max(1, int(value * 1000))


def _text_setting(value, what: str) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str or None, not {type(value).__name__}")
    encoded = value.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError(f"{what} holds a NUL byte")
    return encoded


def _set_remote(options: _Options, settings: RemoteSettings) -> None:
    """Writes the remote reader's settings into the scan options; the strings are kept by the
    options object until the scan is opened (the library copies them then)."""
    from . import _encode_path

    options.timeout_ms = _milliseconds(settings.timeout, "timeout")
    options.connect_timeout_ms = _milliseconds(settings.connect_timeout, "connect_timeout")
    retries = _checked_int(settings.retries, "retries", 0)
    if retries is not None:
        options.retries = retries
    if not isinstance(settings.insecure, bool):
        raise TypeError("insecure must be a bool")
    if settings.insecure:
        options.flags |= _INSECURE_TLS
    options.ca_file = None if settings.ca_file is None else _encode_path(settings.ca_file, "ca_file")
    options.s3_endpoint = _text_setting(settings.s3_endpoint, "s3_endpoint")
    options.s3_region = _text_setting(settings.s3_region, "s3_region")


def _hash_bits(hashes) -> int:
    """The scan library's bits for the digests named."""
    if isinstance(hashes, (str, bytes)):
        raise TypeError("hashes must be an iterable of names, such as (\"sha256\",)")
    bits = 0
    for name in hashes:
        if name not in HASHES:
            raise ValueError(f"unknown digest {name!r}: one of {', '.join(HASHES)}")
        bits |= 1 << HASHES.index(name)
    return bits


# What the scan library reads as a URL: a scheme and "://".
_LOOKS_LIKE_URL = re.compile(rb"[A-Za-z][A-Za-z0-9+.-]*://")


def _scan_path(source: object, what: str) -> bytes:
    """The bytes the scan library is given for a path or URL: a path that the library would
    read as a URL (a relative one such as "ftp://x", or any os.PathLike spelled so) is given
    as "./PATH"."""
    from . import _encode_path, _is_url

    encoded = _encode_path(source, what)
    if not _is_url(source) and _LOOKS_LIKE_URL.match(encoded):
        encoded = b"./" + encoded
    return encoded


def _is_s3_prefix(source: object) -> bool:
    """Whether ``source`` is an s3:// URL of every key under a prefix (s3://BUCKET/PREFIX/, or
    s3://BUCKET alone) rather than of one key."""
    return (
        isinstance(source, str)
        and source[:5].lower() == "s3://"
        and (source.endswith("/") or "/" not in source[5:])
    )


def listing(prefix: str, remote: Optional[RemoteSettings] = None) -> list:
    """The keys under an S3 prefix (``s3://BUCKET/PREFIX/``) as Records, listed through the scan
    library with none of the objects read: each key's record has its URL as ``path``, status
    UNKNOWN and the size the listing gives; a listing that fails ends with an UNREADABLE record
    of the prefix saying why (no such bucket, 403, a page cut off, ...), after the keys listed
    before. The endpoint and credentials are ``remote``'s (s3_endpoint, s3_region, timeouts,
    retries, TLS) and the environment's, as for scan."""
    if not _is_s3_prefix(prefix):
        raise ValueError(f"{prefix!r} is not an s3://BUCKET/PREFIX/ listing")
    from . import _encode_path

    functions = _functions()
    options = _Options()
    functions.options_init(options)
    _set_remote(options, remote or RemoteSettings())
    encoded = _encode_path(prefix, "source")
    return list(_scan(functions, lambda: functions.open_listing(encoded, options), options))


def _url_results(urls: list, jobs: int, remote: Optional[RemoteSettings] = None) -> list:
    """formatprobe.Result for each URL, in order, read by the scan library."""
    from . import Result, Status, _encode_path

    for url in urls:
        if _is_s3_prefix(url):
            raise ValueError(f"{url!r} lists the objects under a prefix: scan it with formatprobe.scan")
    functions = _functions()
    options = _Options()
    functions.options_init(options)
    options.flags = 0
    options.jobs = jobs
    _set_remote(options, remote or RemoteSettings())
    encoded = [_encode_path(url, "source") for url in urls]

    def open_paths():
        array = (ctypes.c_char_p * len(encoded))(*encoded)
        return functions.open_paths(array, len(encoded), options)

    results = [
        Result(
            status=Status(record.status),
            name=record.format,
            mime_type=record.mime_type,
            row=record.row,
            by_extension=record.pass_ == "extension",
            error=record.error_number,
            size=record.size,
        )
        for record in _scan(functions, open_paths, options)
    ]
    if len(results) != len(urls):
        raise RuntimeError("formatprobe: the scan library gave a record per URL no more")
    return results


def _scan(
    functions: _Functions,
    opener,
    options,
    failures: Optional[list] = None,
    after=None,
    stream_name: Optional[bytes] = None,
):
    # The handle is opened when the iteration starts, so that a scan never iterated holds
    # nothing, and closed when it ends, is closed or is collected.
    failures = [] if failures is None else failures
    handle = None
    try:
        handle = opener()
        if not handle:
            raise MemoryError("formatprobe: the scan could not be opened")
        # The batches' loop is here rather than in a generator of its own: each generator a
        # record passes through costs the interpreter's thread some 14 ns more a record.
        from . import Status

        statuses = tuple(Status)
        names: dict = {}
        texts: dict = {}
        array = (_Record * _BATCH)()
        address = ctypes.addressof(array)
        while True:
            count = functions.next(handle, address, _BATCH)
            _raise_fault(failures)
            if count == 0:
                break
            yield from _records_of(array, count, statuses, names, texts, functions.reasons)
    finally:
        if handle:
            functions.close(handle)
        if after is not None:
            after()
    _raise_fault(failures)
    if stream_name is not None and failures:
        # The scan saw the stream end where its file object failed, which may look like a
        # whole archive: one more record of the stream says why it ended.
        yield _fault_record(stream_name or None, failures[0])


def _fault_text(error: OSError) -> str:
    return f"the file object could not be read: {error.strerror or error}"


def _fault_record(name: Optional[bytes], error: OSError) -> Record:
    from . import Status

    return Record(
        path=name.decode(_FS_ENCODING, _FS_ERRORS) if name is not None else None,
        member=None,
        depth=0,
        status=Status.UNREADABLE,
        format=None,
        mime_type=None,
        row=-1,
        pass_=None,
        extension=None,
        extension_mismatch=False,
        nested_archive=False,
        container=None,
        size=-1,
        error=_fault_text(error),
        error_number=error.errno or _errno.EIO,
        http_status=0,
        declared_type=None,
        declared_mismatch=False,
        truncated=False,
        note=None,
        revisit=False,
        refers_to_uri=None,
        refers_to_date=None,
        warc_record_id=None,
        warc_date=None,
    )


def _seekable(file) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _read(file, count: int) -> bytes:
    chunk = file.read(count)
    if chunk is None:  # a non-blocking file with nothing to read yet
        raise BlockingIOError(_errno.EAGAIN, "nothing to read yet")
    if not isinstance(chunk, (bytes, bytearray, memoryview)):
        raise TypeError(f"file objects must read bytes, not {type(chunk).__name__}")
    # A file object that answers more than it was asked for is broken: nothing of its answer
    # is used.
    if len(chunk) > count:
        raise OSError(_errno.EIO, "the file object read more bytes than it was asked for")
    return chunk


def _scan_bytes(functions: _Functions, data, name: Optional[bytes], options):
    # Bytes held whole are scanned as a file in memory where the system has them, so that
    # archives that must be read out of order (7z, zip by its directory) open as from a file.
    if not hasattr(os, "memfd_create"):
        return _scan_file(functions, io.BytesIO(bytes(data)), name, options)
    descriptor = -1

    def opener():
        nonlocal descriptor
        descriptor = os.memfd_create("formatprobe-scan", os.MFD_CLOEXEC)
        view = memoryview(data)
        if not view.c_contiguous:
            view = memoryview(view.tobytes())
        view = view.cast("B") if view.ndim != 1 or view.format != "B" else view
        while view:
            view = view[os.write(descriptor, view) :]
        return functions.open_fd(descriptor, name, options)

    def after():
        if descriptor >= 0:
            os.close(descriptor)

    return _scan(functions, opener, options, after=after)


def _regular_descriptor(file) -> Optional[int]:
    try:
        descriptor = file.fileno()
        return descriptor if stat.S_ISREG(os.fstat(descriptor).st_mode) else None
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return None


def _scan_file(functions: _Functions, file, name: Optional[bytes], options):
    # A file object over a regular file is scanned through its descriptor, as its path would
    # be; the descriptor's offset moves, and the object's position is restored afterwards.
    descriptor = _regular_descriptor(file)
    if descriptor is not None:
        position = file.tell()
        return _scan(
            functions,
            lambda: functions.open_fd(descriptor, name, options),
            options,
            after=lambda: file.seek(position),
        )
    seekable = _seekable(file)
    # The scan library opens no archives in the bytes of a reader: with archives, a seekable
    # object is streamed from its start instead, as a regular file's descriptor is read.
    if seekable and not options.flags & _ARCHIVES:
        return _scan_seekable(functions, file, name, options)
    return _scan_stream(functions, file, name, options, rewind=seekable)


def _scan_seekable(functions: _Functions, file, name: Optional[bytes], options):
    failures: list = []
    position = file.tell()
    size = file.seek(0, io.SEEK_END)
    file.seek(position)
    if not isinstance(size, int) or isinstance(size, bool) or size < 0:
        raise ValueError("the file object's size is not a byte count")

    def read_at(_context, offset, destination, count):
        try:
            file.seek(offset)
            chunk = _read(file, count)
            ctypes.memmove(destination, bytes(chunk), len(chunk))
            return len(chunk)
        except BaseException as error:  # an exception must not cross the C frames
            failures.append(error)
            return -1

    callback = _library.ReadAt(read_at)
    reader = _library.ReaderRecord(size, None, callback)

    def restore():
        try:
            file.seek(position)
        except (OSError, ValueError):
            pass

    def records():
        # The reader and its callback stay referenced by the opener until the scan is closed.
        for record in _scan(
            functions, lambda: functions.open_reader(reader, name, options), options, failures,
            restore,
        ):
            if failures and record.status == 3:  # Status.UNREADABLE: the file object's own
                record = dataclasses.replace(
                    record,
                    error=_fault_text(failures[0]),
                    error_number=failures[0].errno or _errno.EIO,
                )
            yield record

    return records()


def _scan_stream(functions: _Functions, file, name: Optional[bytes], options, rewind=False):
    # The scan library's own stream path, fed through a pipe by a thread that reads the file
    # object, so that an archive arriving over a socket is read once, as it arrives. With
    # `rewind`, the object is read from its start and its position restored afterwards.
    failures: list = []
    reading = -1
    position = file.tell() if rewind else None

    def feed(writing):
        try:
            if rewind:
                file.seek(0)
            while True:
                chunk = _read(file, _FEED_CHUNK)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    view = view[os.write(writing, view) :]
        except BrokenPipeError:
            pass  # the scan stopped reading: it ended early or was closed
        except BaseException as error:
            failures.append(error)
        finally:
            os.close(writing)

    feeder = None

    def opener():
        nonlocal reading, feeder
        reading, writing = os.pipe()
        feeder = threading.Thread(
            target=feed, args=(writing,), name="formatprobe-feed", daemon=True
        )
        feeder.start()
        return functions.open_fd(reading, name, options)

    def after():
        if reading >= 0:
            os.close(reading)  # a feeder still writing gets EPIPE and stops
        if feeder is not None and feeder.is_alive():
            feeder.join(1.0)  # one blocked reading a stream that never ends is left behind
        if rewind and (feeder is None or not feeder.is_alive()):
            try:
                file.seek(position)
            except (OSError, ValueError):
                pass

    return _scan(functions, opener, options, failures, after, stream_name=name or b"")
