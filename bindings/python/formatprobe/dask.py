"""Probing many files with Dask's distributed scheduler.

::

    from distributed import Client
    import formatprobe.dask

    if __name__ == "__main__":  # the workers are processes that import this file again
        with formatprobe.dask.local_cluster(n_workers=4) as cluster, Client(cluster):
            frame = formatprobe.dask.scan("/archive/**/*")
            print(frame["format"].value_counts().compute())

The paths are split into partitions; each worker probes its partitions with
formatprobe.identify_many and answers a pandas DataFrame, and the partitions together are a
Dask DataFrame with the columns of COLUMNS: ``path``, ``member``, ``status``, ``format``,
``mime_type``, ``error``, ``size``, ``depth`` and ``container``.

With ``archives=True`` the members of archives (zip, tar, 7z, cpio, ...) and the records of
web archives (WARC, plain or compressed) are rows too: each file is then a task of its own,
scanned on a worker with formatprobe.scan, so that a WARC file of a million records is one
partition of a million rows, and a folder of WARC files spreads over the workers a file at a
time.

Objects in a store need no shared disk: ``scan("s3://crawl/2027/", archives=True)`` lists the
prefix here, once, reading none of its objects, and each worker reads the objects of its tasks
from the store with the endpoint and credentials of its own environment; the rows are those of
the same files on disk, with the object's URL as ``path``. http:// and https:// URLs and
s3://BUCKET/KEY go in lists among paths.

local_cluster starts a LocalCluster on this machine that listens on 127.0.0.1 only and serves
no dashboard. On a real cluster give ``Client("tcp://scheduler:8786")`` instead: the code is
the same, but every worker must see local files under the same paths (a shared or network file
system) and must have this package and the shared library installed.
"""

from __future__ import annotations

import dataclasses
import functools
import glob as _glob
import os
from typing import TYPE_CHECKING, Iterable, Optional, Union

import dask
import dask.dataframe
import pandas

import formatprobe

if TYPE_CHECKING:
    import distributed

__all__ = [
    "COLUMNS",
    "LOOPBACK",
    "local_cluster",
    "probe_partition",
    "scan",
    "scan_partition",
]

# The columns of every partition, in order, with their types. `member` is None for a loose
# file, else the member's name in its archive (formatprobe.Record.member). `error` is the
# operating system's text for the error of an unreadable source, as the command's own error
# field gives it ("No such file or directory", "Permission denied", "Is a directory"), or the
# reason an archive or member could not be read through, None for every other status; `size`
# is Result.size, missing (pandas.NA) where the source was not opened. `depth` is 0 for a
# loose file, 1 for a member of it and so on; `container` what a file or member was opened
# as ("zip", "tar.gz", "warc.gz", ...), None for anything else and without archives. A
# web-archive record that held an HTTP response has its `http_status` (missing otherwise; a
# URL's object has the last status its requests got) and the Content-Type it declared in
# `declared_type`, with `declared_mismatch` true where that is not the MIME type of the format
# named (missing where no type was declared). `truncated` is true for a web-archive record whose
# payload is not all there (its answer is that of the bytes there), and `note` says how, or why a
# response's payload is empty; None for anything else. A WARC or ARC record has its
# `warc_record_id` and `warc_date` (WARC records), and where it is stored in its web archive,
# `offset` and `length` (Record.offset and Record.length), missing where that is not known,
# and its `payload_digest` as declared (WARC-Payload-Digest, "sha1:BASE32"), None where none is.
_DTYPES = {
    "path": object,
    "member": object,
    "status": object,
    "format": object,
    "mime_type": object,
    "error": object,
    "size": "Int64",
    "depth": "int64",
    "container": object,
    "http_status": "Int64",
    "declared_type": object,
    "declared_mismatch": "boolean",
    "truncated": "boolean",
    "note": object,
    "warc_record_id": object,
    "warc_date": object,
    "offset": "Int64",
    "length": "Int64",
    "payload_digest": object,
}

#: The columns of every partition, in order.
COLUMNS = tuple(_DTYPES)

#: How many paths a partition holds when scan is not told.
DEFAULT_PARTITION_SIZE = 5000
#: ... and with archives opened: a file per task.
DEFAULT_ARCHIVE_PARTITION_SIZE = 1
#: The listed bytes under which the keys of an S3 prefix are taken together in one task when
#: archives are opened and scan is given no partition_size.
DEFAULT_PARTITION_BYTES = 1 << 20

#: The address local_cluster's servers listen on.
LOOPBACK = "127.0.0.1"


@functools.lru_cache(maxsize=None)
def _without_dashboard(server: type) -> type:
    """``server`` (distributed's Nanny or Worker) made to start its worker without a dashboard:
    LocalCluster turns a worker's dashboard on with any worker_dashboard_address, and a worker
    needs one (127.0.0.1) to keep its HTTP server off the other interfaces."""

    def __init__(self, *arguments, **options):
        options["dashboard"] = False
        server.__init__(self, *arguments, **options)

    return type(f"{server.__name__}WithoutDashboard", (server,), {"__init__": __init__})


def local_cluster(**options) -> distributed.LocalCluster:
    """A distributed.LocalCluster on this machine whose scheduler, nannies and workers listen
    on 127.0.0.1 only, with no dashboard.

    ``options`` go to LocalCluster (``n_workers``, ``threads_per_worker``, ``processes``,
    ``silence_logs``, ...). LocalCluster binds its scheduler and workers to 127.0.0.1 itself
    (``host`` chooses otherwise), but distributed starts an HTTP server in the scheduler and
    in every worker even without a dashboard (health and metrics), on every interface unless
    given an address: here they take 127.0.0.1 and a port of the system's choosing. An address
    given in ``options`` is used as given: ``dashboard_address="127.0.0.1:8787"`` serves the
    scheduler's dashboard there.

    With worker processes (the default), the calling program must start the cluster under
    ``if __name__ == "__main__":``, since each worker process imports it again."""
    import distributed

    if "dashboard_address" not in options:
        options["dashboard_address"] = f"{LOOPBACK}:0"
        options["scheduler_kwargs"] = {"dashboard": False, **options.get("scheduler_kwargs", {})}
    if "worker_dashboard_address" not in options and "worker_class" not in options:
        options["worker_dashboard_address"] = f"{LOOPBACK}:0"
        processes = options.get("processes", True)
        server = distributed.Nanny if processes else distributed.Worker
        options["worker_class"] = _without_dashboard(server)
    return distributed.LocalCluster(**options)


def _dtypes(hashes: tuple = ()) -> dict:
    # The digests asked for are columns after the others, named as formatprobe.HASHES names
    # them, in that order: lowercase hexadecimal, None where a record has none.
    return {**_DTYPES, **{name: object for name in formatprobe.HASHES if name in hashes}}


def _meta(hashes: tuple = ()) -> pandas.DataFrame:
    return pandas.DataFrame(
        {name: pandas.Series(dtype=kind) for name, kind in _dtypes(hashes).items()}
    )


def _error_text(error: int) -> Optional[str]:
    return os.strerror(error) if error else None


def probe_partition(paths: list, jobs: Optional[int] = None) -> pandas.DataFrame:
    """Probes ``paths`` on this machine and answers a DataFrame with one row per path, in
    order: the path as text, the status's label ("named", "unknown", "empty", "unreadable"),
    the format's name and its MIME type (None where there is none), the operating system's
    text of the error that made the source unreadable (None otherwise), and the source's size
    as the probe saw it (missing where it was not opened)."""
    results = list(formatprobe.identify_many(paths, jobs=jobs))
    if not results:
        return _meta()
    columns = {
        "path": [os.fsdecode(os.fspath(path)) for path in paths],
        "member": [None] * len(results),
        "status": [result.status.label for result in results],
        "format": [result.name for result in results],
        "mime_type": [result.mime_type for result in results],
        "error": [_error_text(result.error) for result in results],
        "size": [result.size if result.size >= 0 else None for result in results],
        "depth": [0] * len(results),
        "container": [None] * len(results),
        "http_status": [None] * len(results),
        "declared_type": [None] * len(results),
        "declared_mismatch": [None] * len(results),
        "truncated": [False] * len(results),
        "note": [None] * len(results),
        "warc_record_id": [None] * len(results),
        "warc_date": [None] * len(results),
        "offset": [None] * len(results),
        "length": [None] * len(results),
        "payload_digest": [None] * len(results),
    }
    return pandas.DataFrame(columns, columns=list(COLUMNS)).astype(_DTYPES)


def scan_partition(
    paths: list,
    jobs: Optional[int] = None,
    depth: int = formatprobe._scan.DEFAULT_DEPTH,
    archive_byte_limit: Optional[int] = None,
    hashes: tuple = (),
    archives: bool = True,
    remote: Optional[formatprobe._scan.RemoteSettings] = None,
) -> pandas.DataFrame:
    """Scans ``paths`` (paths or URLs) on this machine with formatprobe.scan, archives opened
    (unless ``archives`` is false), and answers a DataFrame with a row per file, object and
    member, in the scan's order, with the columns of probe_partition and one more for each
    digest in ``hashes`` (formatprobe.HASHES' names). A URL's objects are read from here, with
    ``remote``'s settings (formatprobe.scan's timeout, retries, ca_file, s3_endpoint, ...) and
    this process's credentials (AWS_ACCESS_KEY_ID, ...) and endpoint (AWS_ENDPOINT_URL)."""
    hashes = tuple(name for name in formatprobe.HASHES if name in hashes)
    settings = dataclasses.asdict(remote) if remote is not None else {}
    records = formatprobe.scan(
        list(paths),
        archives=archives,
        jobs=jobs,
        depth=depth,
        archive_byte_limit=archive_byte_limit,
        hashes=hashes,
        **settings,
    )
    return _frame(records, hashes)


def _frame(records: Iterable, hashes: tuple = ()) -> pandas.DataFrame:
    """The rows of formatprobe.Records, with a column for each digest of ``hashes``."""
    dtypes = _dtypes(hashes)
    # The columns are filled as the records come, so that a partition of a million records
    # holds its columns and not a million records as well.
    columns = {name: [] for name in dtypes}
    digests = [(name, columns[name].append) for name in hashes]
    (
        path,
        member,
        status,
        format_,
        mime_type,
        error,
        size,
        depth_,
        container,
        http_status,
        declared_type,
        declared_mismatch,
        truncated,
        note,
        warc_record_id,
        warc_date,
        offset,
        length,
        payload_digest,
    ) = (columns[name].append for name in COLUMNS)
    for record in records:
        path(record.path)
        member(record.member)
        status(record.status.label)
        format_(record.format)
        mime_type(record.mime_type)
        error(record.error)
        size(record.size if record.size >= 0 else None)
        depth_(record.depth)
        container(record.container)
        http_status(record.http_status or None)
        declared_type(record.declared_type)
        declared_mismatch(record.declared_mismatch if record.declared_type is not None else None)
        truncated(record.truncated)
        note(record.note)
        warc_record_id(record.warc_record_id)
        warc_date(record.warc_date)
        offset(record.offset if record.offset >= 0 else None)
        length(record.length if record.length >= 0 else None)
        payload_digest(record.payload_digest)
        for name, append in digests:
            append(record.hashes.get(name))
    if not columns["path"]:
        return _meta(hashes)
    return pandas.DataFrame(columns, columns=list(dtypes)).astype(dtypes)


def _paths(source: Union[str, bytes, "os.PathLike[str]", Iterable]) -> list:
    """A glob pattern (expanded here, recursively for "**", files only), one URL, or a list of
    paths and URLs."""
    if isinstance(source, (bytearray, memoryview)):
        raise TypeError(
            f"source must be a glob pattern, a URL or an iterable of paths, not "
            f"{type(source).__name__}"
        )
    if formatprobe._is_url(source):
        return [source]
    if isinstance(source, (str, bytes, os.PathLike)):
        pattern = os.fspath(source)
        return sorted(
            path for path in _glob.iglob(pattern, recursive=True) if not os.path.isdir(path)
        )
    return list(source)


class _Listed:
    """An object of a listed S3 prefix: its URL and the size its listing gives."""

    __slots__ = ("url", "size")

    def __init__(self, url: str, size: int):
        self.url, self.size = url, size


def _expanded(paths: list, remote: formatprobe._scan.RemoteSettings) -> list:
    """``paths`` with each S3 prefix replaced by its keys (as _Listed), listed here, once, with
    none of the objects read; a listing that failed leaves its error record (a
    formatprobe.Record) in its place, after the keys it listed."""
    expanded = []
    for path in paths:
        if not formatprobe._scan._is_s3_prefix(path):
            expanded.append(path)
            continue
        for record in formatprobe._scan.listing(path, remote):
            if record.status == formatprobe.Status.UNREADABLE:
                expanded.append(record)
            else:
                expanded.append(_Listed(record.path, record.size))
    return expanded


def _partitions(items: list, partition_size: Optional[int], archives: bool) -> list:
    """``items`` cut into partitions, in order. Given a partition_size, that many items each.
    Otherwise DEFAULT_PARTITION_SIZE without archives, and with them a file or object a
    partition, but that the keys of a listing whose sizes say they are small are taken together:
    up to DEFAULT_PARTITION_SIZE of them while they hold at most DEFAULT_PARTITION_BYTES
    together. A failed listing's record is a partition of its own."""
    partitions: list = []
    if partition_size is None and not archives:
        partition_size = DEFAULT_PARTITION_SIZE
    current: list = []
    held = 0

    def close():
        nonlocal current, held
        if current:
            partitions.append(current)
        current, held = [], 0

    for item in items:
        if isinstance(item, formatprobe.Record):
            close()
            partitions.append([item])
            continue
        if partition_size is not None:
            current.append(item)
            if len(current) >= partition_size:
                close()
            continue
        size = item.size if isinstance(item, _Listed) else -1
        if size < 0 or size >= DEFAULT_PARTITION_BYTES:
            close()
            partitions.append([item])
            continue
        if held + size > DEFAULT_PARTITION_BYTES or len(current) >= DEFAULT_PARTITION_SIZE:
            close()
        current.append(item)
        held += size
    close()
    return partitions


def scan(
    source: Union[str, bytes, "os.PathLike[str]", Iterable],
    client=None,
    partition_size: Optional[int] = None,
    jobs: Optional[int] = None,
    archives: bool = False,
    depth: int = formatprobe._scan.DEFAULT_DEPTH,
    archive_byte_limit: Optional[int] = None,
    hashes: Iterable[str] = (),
    timeout: Optional[float] = None,
    connect_timeout: Optional[float] = None,
    retries: Optional[int] = None,
    ca_file: object = None,
    insecure: bool = False,
    s3_endpoint: Optional[str] = None,
    s3_region: Optional[str] = None,
) -> dask.dataframe.DataFrame:
    """A Dask DataFrame of the probes of ``source``: a glob pattern (str, bytes or os.PathLike,
    expanded on this machine, so the workers must see the same paths), one URL, or an iterable
    of paths and URLs (http://, https://, s3://BUCKET/KEY). An S3 prefix (s3://BUCKET/PREFIX/,
    given alone or in the list) is listed here, once, none of its objects read, and each key
    under it takes its place as s3://BUCKET/KEY; a listing that fails is a row of the prefix,
    status "unreadable" and the reason in ``error``, after the keys it listed. Each object is
    read on the worker whose task holds it, with that worker's endpoint and credentials
    (AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, ... of its environment): the
    workers need no shared disk, and its rows are those of the same file on disk but for
    ``path``, the object's URL.

    Each partition holds ``partition_size`` sources in the order given (default
    DEFAULT_PARTITION_SIZE) and is probed on one worker by probe_partition with ``jobs``
    threads (default: the worker's processors), or by scan_partition where it holds URLs (one
    ranged GET of each object's first bytes, over ``jobs`` connections). With ``archives``, each
    partition holds one file or object by default, but that the keys of a listing smaller
    than DEFAULT_PARTITION_BYTES are taken together while they hold at most that many bytes
    (and number at most DEFAULT_PARTITION_SIZE), and is scanned by scan_partition, with a row
    for the file and one for each of its members, nested archives opened to ``depth`` levels
    and at most ``archive_byte_limit`` bytes read from one archive (as formatprobe.scan takes
    them); give a larger ``partition_size`` for a source of many small files. The DataFrame is lazy:
    ``.compute()`` or any other reduction runs the probes, on ``client``'s cluster when one is
    given (``client.compute(frame)`` works too), otherwise on Dask's current scheduler. A task
    depends on nothing but its sources and options, so one whose worker died is run again
    elsewhere by the scheduler and gives the same rows.

    ``hashes`` (any of formatprobe.HASHES) adds a column for each digest, of every file and
    member read whole (as formatprobe.scan's ``hashes``): each partition is then scanned by
    scan_partition, archives opened or not as ``archives`` says.

    ``timeout``, ``connect_timeout``, ``retries``, ``ca_file``, ``insecure``, ``s3_endpoint``
    and ``s3_region`` are the remote reader's settings, as formatprobe.scan takes them: they
    apply to the listing here and to every worker's reads (``ca_file`` names a file that each
    worker reads where it runs). Credentials are never passed: each process takes its own from
    its environment.
    """
    hashes = tuple(hashes)
    formatprobe._scan._hash_bits(hashes)  # an unknown name: said here, not on every worker
    hashes = tuple(name for name in formatprobe.HASHES if name in hashes)
    if partition_size is not None and (not isinstance(partition_size, int) or partition_size < 1):
        raise ValueError("partition_size must be a positive int")
    remote = formatprobe._scan.RemoteSettings(
        timeout, connect_timeout, retries, ca_file, insecure, s3_endpoint, s3_region
    )
    # Settings of the wrong type or value: said here, not on every worker.
    formatprobe._scan._set_remote(formatprobe._scan._Options(), remote)
    paths = _paths(source)
    if archives or hashes or any(formatprobe._is_url(path) for path in paths):
        formatprobe._scan._functions()  # no scan library: said here, not on every worker
    partitions = []
    for part in _partitions(_expanded(paths, remote), partition_size, archives):
        if isinstance(part[0], formatprobe.Record):
            # The record of a listing that failed: its row, made here.
            partitions.append(dask.delayed(_frame(part, hashes)))
            continue
        part = [item.url if isinstance(item, _Listed) else item for item in part]
        if archives or hashes or any(formatprobe._is_url(item) for item in part):
            partitions.append(
                dask.delayed(scan_partition, pure=True)(
                    part, jobs, depth, archive_byte_limit, hashes, archives, remote
                )
            )
        else:
            partitions.append(dask.delayed(probe_partition, pure=True)(part, jobs))
    if not partitions:
        return dask.dataframe.from_pandas(_meta(hashes), npartitions=1)
    frame = dask.dataframe.from_delayed(partitions, meta=_meta(hashes), verify_meta=False)
    if client is not None:
        frame = client.persist(frame)
    return frame
