"""Names the format of an image or movie file from its first bytes.

A thin binding of the formatprobe shared library through ctypes::

    import formatprobe

    result = formatprobe.identify("scan.tif")
    if result:
        print(result.name, result.mime_type)         # TIFF image/tiff

    formatprobe.identify(data, name="upload.pic")    # bytes in memory; the name's extension
                                                     # decides between look-alike formats
    with open("clip.mov", "rb") as file:
        formatprobe.identify(file)                   # a binary file object

    for path, result in zip(paths, formatprobe.identify_many(paths)):
        ...

    for record in formatprobe.scan("deposit"):         # a tree, with the members of its
        print(record.path, record.member, record.format)  # archives and web archives

The library keeps no state and takes no locks, so every function here may be called from any
number of threads at once; the calls into the library release the GIL. A file that cannot be
read is a result (status UNREADABLE, with the operating system's error number), never an
exception: exceptions are raised only for arguments of the wrong type or value.
"""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import enum
import errno as _errno
import functools
import io
import itertools
import os
import struct
import sys
from typing import Iterable, Iterator, Optional, Union

from . import _library

__all__ = [
    "Format",
    "HASHES",
    "Record",
    "Result",
    "ScanUnavailableError",
    "Status",
    "formats",
    "identify",
    "identify_many",
    "library_path",
    "mime_aliases",
    "scan",
    "version",
]

PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
NameType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", None]

#: The file the shared library was loaded from (or the name the loader resolved).
library_path: Optional[str] = _library.path


class Status(enum.IntEnum):
    """What a probe found; the values are the library's ``formatprobe_status``."""

    NAMED = 0  #: a row of the format table matched: see Result.name
    UNKNOWN = 1  #: bytes were read and no row matched
    EMPTY = 2  #: the source holds no bytes
    UNREADABLE = 3  #: not opened, not a file that can be probed, or the first read failed
    INVALID_ARGUMENT = 4  #: the library refused its arguments; nothing was read

    @property
    def label(self) -> str:
        """The library's short English name of the status: "named", "unknown", "empty",
        "unreadable" or "invalid argument"."""
        return _status_label(self.value)

    @property
    def command_label(self) -> str:
        """The word the formatprobe command (and the service) writes in JSON and CSV for this
        status: the label, but "error" where the label is "unreadable" (or "invalid
        argument"), as the command has always written it. For joining Python's results with
        the command's output."""
        return "error" if self in (Status.UNREADABLE, Status.INVALID_ARGUMENT) else self.label


@functools.lru_cache(maxsize=None)
def _status_label(value: int) -> str:
    return _library.status_name(value).decode("ascii")


@dataclasses.dataclass(frozen=True)
class Result:
    """The answer for one source. True in a boolean context when the source was named."""

    #: what the probe found
    status: Status
    #: the format table's name ("TIFF", "QuickTime", ...), or None unless status is NAMED
    name: Optional[str]
    #: the customary MIME type of that name, or None where none is customary
    mime_type: Optional[str]
    #: the matching row's index in the format table (0 to 54), or -1
    row: int
    #: True when the row matched in the extension pass, False in the content pass or unnamed
    by_extension: bool
    #: for UNREADABLE, the operating system's error number (errno.ENOENT, ...); 0 otherwise
    error: int
    #: the source's size in bytes as the probe saw it (a file's size; 0 for a pipe or device,
    #: and for a non-seekable file object), or -1 when the source was not opened
    size: int

    def __bool__(self) -> bool:
        return self.status is Status.NAMED


@dataclasses.dataclass(frozen=True)
class Format:
    """One of the names the format table answers."""

    name: str
    #: the extensions that choose this name's rows first, in capitals, in table order
    extensions: tuple
    mime_type: Optional[str]
    #: one line of English
    description: str
    #: the first row of the format table that answers this name
    first_row: int


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _library.version().decode("ascii")


@functools.lru_cache(maxsize=None)
def formats() -> tuple:
    """Every name the format table answers, as Format records, in the order of their first
    row."""
    records = []
    for index in range(_library.format_count()):
        record = _library.format_at(index).contents
        extensions = []
        for position in itertools.count():
            extension = record.extensions[position]
            if extension is None:
                break
            extensions.append(extension.decode("ascii"))
        records.append(
            Format(
                name=record.name.decode("ascii"),
                extensions=tuple(extensions),
                mime_type=record.mime_type.decode("ascii") if record.mime_type else None,
                description=record.description.decode("utf-8"),
                first_row=record.first_row,
            )
        )
    return tuple(records)


# A result is determined by its status, row, pass, error and size. Everything but the size
# is shared by every probe that answers the same, and is decoded once, into a template of the
# result's fields; each result is then a new object filled from its template, which costs far
# less than the dataclass's own __init__. Results of size -1 (not opened) or 0 (empty, a pipe)
# come back often and are few: those are shared instances. The cache holds at most
# (kinds of answer) x 2 entries, whatever the sizes of the files probed.
_templates: dict = {}
_shared: dict = {}
_new_result = object.__new__


def _template(status, name, mime_type, row, by_extension, error) -> dict:
    key = (status, row, by_extension, error)
    found = _templates.get(key)
    if found is None:
        found = _templates.setdefault(
            key,
            {
                "status": Status(status),
                "name": ctypes.string_at(name).decode("ascii") if name else None,
                "mime_type": ctypes.string_at(mime_type).decode("ascii") if mime_type else None,
                "row": row,
                "by_extension": by_extension,
                "error": error,
            },
        )
    return found


def _result_of(status, name, mime_type, row, by_extension, error, size) -> Result:
    if size <= 0:
        key = (status, row, by_extension, error, size)
        found = _shared.get(key)
        if found is None:
            fields = _template(status, name, mime_type, row, by_extension, error)
            found = _shared.setdefault(key, Result(**fields, size=size))
        return found
    fields = _templates.get((status, row, by_extension, error))
    if fields is None:
        fields = _template(status, name, mime_type, row, by_extension, error)
    result = _new_result(Result)
    state = result.__dict__
    state.update(fields)
    state["size"] = size
    return result


def _result(record: _library.ResultRecord, error: Optional[int] = None) -> Result:
    # The common case inline, without reading the two strings: a kind already seen.
    status, row, by_extension, size = record.status, record.row, record.by_extension, record.size
    if error is None:
        error = record.error
    if size > 0:
        fields = _templates.get((status, row, by_extension, error))
        if fields is not None:
            result = _new_result(Result)
            state = result.__dict__
            state.update(fields)
            state["size"] = size
            return result
    return _result_of(status, record.name, record.mime_type, row, by_extension, error, size)


# The records of a whole array at once, as tuples (status, name, mime_type, row, by_extension,
# error, size): far cheaper than a ctypes object per element.
_unpack_records = struct.Struct("@iPPi?iq").iter_unpack
if struct.calcsize("@iPPi?iq") != ctypes.sizeof(_library.ResultRecord):
    raise ImportError("formatprobe: the result record's layout is not the one expected")


def _results_of(records) -> list:
    results = []
    append = results.append
    templates = _templates.get
    new = _new_result
    for status, name, mime_type, row, by_extension, error, size in _unpack_records(records):
        fields = templates((status, row, by_extension, error)) if size > 0 else None
        if fields is None:
            append(_result_of(status, name, mime_type, row, by_extension, error, size))
            continue
        result = new(Result)
        state = result.__dict__
        state.update(fields)
        state["size"] = size
        append(result)
    return results


_FS_ENCODING = sys.getfilesystemencoding()
_FS_ERRORS = sys.getfilesystemencodeerrors()


def _encode_path(path: object, what: str) -> bytes:
    """The bytes of a str, bytes or os.PathLike path, as the operating system takes them."""
    if type(path) is str:  # the common case first, without os.fsencode's own checks
        encoded = path.encode(_FS_ENCODING, _FS_ERRORS)
    elif isinstance(path, bytes):
        encoded = path
    elif isinstance(path, str):
        encoded = os.fsencode(path)
    elif isinstance(path, os.PathLike):
        encoded = os.fsencode(os.fspath(path))
    else:
        raise TypeError(f"{what} must be str, bytes or os.PathLike, not {type(path).__name__}")
    if b"\0" in encoded:
        raise ValueError(f"{what} holds a NUL byte")
    return encoded


def _encode_name(name: object) -> Optional[bytes]:
    return None if name is None else _encode_path(name, "name")


# A str that starts with one of these (in any case) is a URL, read by the scan library's remote
# reader; any other source, an os.PathLike of any spelling included, is a path.
_URL_SCHEMES = ("http://", "https://", "s3://")


def _is_url(source: object) -> bool:
    return isinstance(source, str) and source[:8].lower().startswith(_URL_SCHEMES)


def _identify_urls(urls: list, jobs: int, remote: object = None) -> list:
    """The Results of URLs, one each and in order, through the scan library."""
    from ._scan import _url_results

    return _url_results(urls, jobs, remote)


def _remote_settings(**settings) -> object:
    """The remote reader's settings given to identify or identify_many, checked when a URL
    is read (formatprobe.scan documents them)."""
    from ._scan import RemoteSettings

    return RemoteSettings(**settings)


def identify(
    source: object,
    name: NameType = None,
    *,
    timeout: Optional[float] = None,
    connect_timeout: Optional[float] = None,
    retries: Optional[int] = None,
    ca_file: object = None,
    insecure: bool = False,
    s3_endpoint: Optional[str] = None,
    s3_region: Optional[str] = None,
) -> Result:
    """Probes one source and answers its Result.

    ``source`` is one of:

    - a path: ``str`` or ``os.PathLike`` (whose ``__fspath__`` may answer str or bytes). The
      file is opened, probed and closed; its own name's extension is used, so ``name`` must be
      None.
    - a URL: a ``str`` that starts with ``http://``, ``https://`` or ``s3://`` (the scheme in
      any case). The object's first 2048 bytes are read with one ranged request, its last 24
      with a second only when the probe asks for them, through the scan library's remote
      reader (ScanUnavailableError when it cannot be loaded); ``size`` is the server's, an
      object that cannot be read is UNREADABLE with an error number (ENOENT for HTTP 404 and
      410, EACCES for 401 and 403, ECONNREFUSED, ETIMEDOUT, EPROTO, EIO...; formatprobe.scan
      gives the reason in words). A file whose path is spelled so is given as
      ``pathlib.Path``. An ``s3://BUCKET/PREFIX/`` listing names many objects: give it to
      formatprobe.scan (here it raises ValueError).
    - a bytes-like object (``bytes``, ``bytearray``, ``memoryview``, ``mmap``, ...) holding the
      whole file. A plain ``bytes`` object is always the file's contents, never a path: give a
      bytes path as ``os.fsdecode(path)`` or through identify_many.
    - a binary file object. When it is seekable, its size is taken from seeking to its end and
      the probe reads what it needs at the offsets it chooses (at most the first 2048 bytes and
      the last 24); its position is restored afterwards. When it is not (a pipe, a socket), it is
      read from where it stands to its end, and consumed, and probed by the rule the command's
      '-' follows: its first 2048 bytes, its last 24 and the count of bytes read, as a file of
      those bytes would be (without the scan library, only its first 2048 bytes are read, and
      probed without a size). Either way, ``name`` defaults to the object's ``name`` attribute when that
      is a str or bytes path.

    ``name`` (a file name or path, never opened) supplies the extension for bytes and file
    objects. The keyword arguments set the remote reader for a URL, as formatprobe.scan takes
    them (``timeout`` and ``connect_timeout`` in seconds, ``retries``, ``ca_file``,
    ``insecure``, ``s3_endpoint``, ``s3_region``). Raises TypeError for a source or name of
    another type, ValueError for one that holds a NUL byte; anything else, a missing file
    included, is a Result.
    """
    if type(source) is bytes:
        record = _library.ResultRecord()
        _library.identify_memory(source, len(source), _encode_name(name), record)
        return _result(record)
    if isinstance(source, (str, os.PathLike)):
        if name is not None:
            raise TypeError("name applies to bytes and file objects; a path's own name is used")
        if _is_url(source):
            remote = _remote_settings(
                timeout=timeout,
                connect_timeout=connect_timeout,
                retries=retries,
                ca_file=ca_file,
                insecure=insecure,
                s3_endpoint=s3_endpoint,
                s3_region=s3_region,
            )
            return _identify_urls([source], 1, remote)[0]
        record = _library.ResultRecord()
        _library.identify_path(_encode_path(source, "source"), record)
        return _result(record)
    try:
        view = memoryview(source)
    except TypeError:
        view = None
    if view is not None:
        with view:
            return _identify_buffer(view, _encode_name(name))
    if callable(getattr(source, "read", None)):
        return _identify_file(source, name)
    raise TypeError(
        "source must be a path (str or os.PathLike), a bytes-like object or a binary file "
        f"object, not {type(source).__name__}"
    )


def _identify_buffer(view: memoryview, name: Optional[bytes]) -> Result:
    record = _library.ResultRecord()
    size = view.nbytes
    if size == 0:
        _library.identify_memory(None, 0, name, record)
        return _result(record)
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    flat = view.cast("B") if view.format != "B" or view.ndim != 1 else view
    if not flat.readonly:
        data = (ctypes.c_char * size).from_buffer(flat)
        _library.identify_memory(data, size, name, record)
        return _result(record)
    # A read-only buffer has no address ctypes can hand out: the probe takes the few bytes it
    # asks for through a reader, and the rest is never copied.

    def read_at(_context, offset, destination, count):
        chunk = flat[offset : offset + count]
        ctypes.memmove(destination, bytes(chunk), len(chunk))
        return len(chunk)

    callback = _library.ReadAt(read_at)
    reader = _library.ReaderRecord(size, None, callback)
    _library.identify_reader(reader, name, record)
    return _result(record)


def _default_name(file: object, name: NameType) -> Optional[bytes]:
    if name is not None:
        return _encode_name(name)
    own = getattr(file, "name", None)
    if isinstance(own, (str, bytes)) and own and b"\0" not in os.fsencode(own):
        return os.fsencode(own)
    return None


def _seekable(file: object) -> bool:
    try:
        return bool(file.seekable())
    except (AttributeError, OSError, ValueError):
        return False


def _identify_file(file, name: NameType) -> Result:
    if isinstance(file, io.TextIOBase):
        raise TypeError("file objects must be opened in binary mode")
    encoded_name = _default_name(file, name)
    if _seekable(file):
        return _identify_seekable(file, encoded_name)
    return _identify_stream(file, encoded_name)


def _read_bytes(file, count: int) -> bytes:
    chunk = file.read(count)
    if chunk is None:  # a non-blocking file with nothing to read yet
        raise BlockingIOError(_errno.EAGAIN, "nothing to read yet")
    if not isinstance(chunk, (bytes, bytearray)):
        raise TypeError(f"file objects must read bytes, not {type(chunk).__name__}")
    return chunk


def _identify_seekable(file, name: Optional[bytes]) -> Result:
    failure: list = []

    def read_at(_context, offset, destination, count):
        try:
            file.seek(offset)
            chunk = _read_bytes(file, count)
            # The destination holds exactly `count` bytes: a file object that answers more
            # than it was asked for is broken, and nothing of its answer is copied.
            if len(chunk) > count:
                raise OSError(_errno.EIO, "the file object read more bytes than it was asked for")
            ctypes.memmove(destination, chunk, len(chunk))
            return len(chunk)
        except BaseException as error:  # an exception must not cross the C frames
            failure.append(error)
            return -1

    record = _library.ResultRecord()
    try:
        position = file.tell()
        size = file.seek(0, io.SEEK_END)
    except OSError as error:
        return _unreadable(error)
    if not isinstance(size, int) or isinstance(size, bool) or size < 0:
        file.seek(position)
        return _unreadable(OSError(_errno.EIO, "the file object's size is not a byte count"))
    try:
        callback = _library.ReadAt(read_at)
        reader = _library.ReaderRecord(size, None, callback)
        _library.identify_reader(reader, name, record)
    finally:
        file.seek(position)
    for error in failure:
        if not isinstance(error, OSError):
            raise error
    if record.status == Status.UNREADABLE and failure and failure[0].errno:
        return _result(record, failure[0].errno)
    return _result(record)


def _identify_stream(file, name: Optional[bytes]) -> Result:
    # A stream is judged by the scan library's rule for streams, which the command's '-' and a
    # scan of a pipe follow too: read to its end, its first bytes, its last ones and their
    # count probed as a file of those bytes would be.
    try:
        records = list(scan(file, archives=False, name=name))
    except ScanUnavailableError:
        return _identify_stream_head(file, name)
    # A file object that failed gives one more record, saying why, after the stream's own.
    record = records[-1]
    return Result(
        status=Status(record.status),
        name=record.format,
        mime_type=record.mime_type,
        row=record.row,
        by_extension=record.pass_ == "extension",
        error=record.error_number if record.status == Status.UNREADABLE else 0,
        size=record.size,
    )


def _identify_stream_head(file, name: Optional[bytes]) -> Result:
    """Without the scan library: the stream's first bytes alone, without a size."""
    try:
        chunks = []
        wanted = _library.MAX_HEAD_BYTES
        while wanted > 0:
            chunk = _read_bytes(file, wanted)
            if not chunk:
                break
            chunks.append(chunk[:wanted])  # a read that answers more than asked keeps no more
            wanted -= len(chunk)
    except OSError as error:
        return _unreadable(error)
    head = b"".join(chunks)
    # The library's own stream path, fed the same bytes: a pipe that holds them (it takes far
    # more than 2048 bytes without blocking) and then ends.
    reading, writing = os.pipe()
    try:
        os.write(writing, head)
        os.close(writing)
        writing = -1
        record = _library.ResultRecord()
        _library.identify_fd(reading, name, record)
        return _result(record)
    finally:
        os.close(reading)
        if writing >= 0:
            os.close(writing)


def _unreadable(error: OSError) -> Result:
    record = _library.ResultRecord()
    record.status = Status.UNREADABLE
    record.row = -1
    record.error = error.errno or _errno.EIO
    record.size = -1  # nothing of the source was read
    return _result(record)


# How many paths one task of identify_many probes at most: enough that the pool's cost and the
# GIL's handovers vanish beside the probes (a task holds the GIL only to hand over its paths and
# read its results), few enough that results come soon. Fewer paths than a task per thread are
# shared evenly, down to _SMALLEST_CHUNK each.
_CHUNK = 1024
_SMALLEST_CHUNK = 16


def _probe_chunk(encoded: list, flags: int = 0) -> list:
    records = (_library.ResultRecord * len(encoded))()
    if _library.identify_paths is not None:
        paths = (ctypes.c_char_p * len(encoded))(*encoded)
        _library.identify_paths(paths, len(encoded), records, flags)
    else:
        identify_path = _library.identify_path
        for path, record in zip(encoded, records):
            identify_path(path, record)
    return _results_of(records)


def _default_jobs() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def identify_many(paths: Iterable[PathType], jobs: Optional[int] = None) -> Iterator[Result]:
    """Probes every path of ``paths`` (str, bytes or os.PathLike; here bytes are paths) and
    yields their Results in the same order.

    ``jobs`` threads probe at once (default: the processors this process may run on; 1 probes
    on the calling thread). The library's batch entry point is used where the loaded library
    has one, plain calls otherwise; both answer exactly what identify gives each path.
    ``paths`` is read lazily, a few chunks ahead of what has been yielded, so it may be a
    generator over millions of paths. A path of the wrong type raises TypeError when the
    iteration reaches it; so does, at once, a single str, bytes, bytearray or os.PathLike
    given as ``paths`` itself.

    A str that starts with ``http://``, ``https://`` or ``s3://`` is a URL, as identify takes
    it: each run of consecutive URLs is read through the scan library over up to ``jobs``
    connections, kept for up to ``1024 * jobs`` URLs at a time, their Results in order among
    the paths'.
    """
    if isinstance(paths, (str, bytes, bytearray, memoryview, os.PathLike)):
        raise TypeError(
            f"identify_many takes an iterable of paths, not one {type(paths).__name__} (which "
            "would be probed a character at a time): pass a list, identify_many([path]), or "
            "call identify(path)"
        )
    if jobs is None:
        jobs = _default_jobs()
    elif not isinstance(jobs, int) or isinstance(jobs, bool):
        raise TypeError(f"jobs must be an int or None, not {type(jobs).__name__}")
    elif jobs < 1:
        raise ValueError("jobs must be at least 1")
    return _identify_many(iter(paths), jobs)


def _chunks(paths: Iterator, jobs: int) -> Iterator[list]:
    while True:
        window = [_encode_path(path, "path") for path in itertools.islice(paths, jobs * _CHUNK)]
        if not window:
            return
        size = _CHUNK
        if len(window) < jobs * _CHUNK:
            size = max(_SMALLEST_CHUNK, -(-len(window) // jobs))
        for start in range(0, len(window), size):
            yield window[start : start + size]


def _identify_many(paths: Iterator, jobs: int) -> Iterator[Result]:
    for urls, group in itertools.groupby(paths, _is_url):
        if not urls:
            yield from _identify_paths(group, jobs)
            continue
        while True:
            window = list(itertools.islice(group, jobs * _CHUNK))
            if not window:
                break
            yield from _identify_urls(window, jobs)


def _identify_paths(paths: Iterator, jobs: int) -> Iterator[Result]:
    if jobs == 1:
        for chunk in _chunks(paths, 1):
            yield from _probe_chunk(chunk)
        return
    # Imported here: concurrent.futures (and the logging it imports) is a seventh of the
    # package's import time, and only this needs it.
    import concurrent.futures

    flags = _library.BATCH_MANY_THREADS if jobs >= _library.MANY_THREADS else 0
    with concurrent.futures.ThreadPoolExecutor(jobs, thread_name_prefix="formatprobe") as pool:
        pending: collections.deque = collections.deque()
        chunks = _chunks(paths, jobs)
        try:
            for chunk in chunks:
                pending.append(pool.submit(_probe_chunk, chunk, flags))
                if len(pending) >= 2 * jobs:
                    yield from pending.popleft().result()
            for future in pending:
                yield from future.result()
        finally:
            for future in pending:
                future.cancel()


# The scan of trees, descriptors, file objects and archives, through the scan library, which is
# loaded on the first call of scan.
from ._scan import HASHES, Record, ScanUnavailableError, mime_aliases, scan  # noqa: E402
