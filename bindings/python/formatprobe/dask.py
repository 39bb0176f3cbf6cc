"""Probing many files with Dask's distributed scheduler.

::

    from distributed import Client, LocalCluster
    import formatprobe.dask

    with LocalCluster(n_workers=4) as cluster, Client(cluster) as client:
        frame = formatprobe.dask.scan("/archive/**/*", client=client)
        print(frame["format"].value_counts().compute())

The paths are split into partitions; each worker probes its partitions with
formatprobe.identify_many and answers a pandas DataFrame, and the partitions together are a
Dask DataFrame with the columns ``path``, ``status``, ``format`` and ``mime_type``. On a real
cluster give ``Client("tcp://scheduler:8786")`` instead of a LocalCluster: the code is the
same, but every worker must see the files under the same paths (a shared or network file
system) and must have this package and the shared library installed.
"""

from __future__ import annotations

import glob as _glob
import os
from typing import Iterable, Optional, Union

import dask
import dask.dataframe
import pandas

import formatprobe

__all__ = ["COLUMNS", "probe_partition", "scan"]

#: The columns of every partition, in order.
COLUMNS = ("path", "status", "format", "mime_type")

#: How many paths a partition holds when scan is not told.
DEFAULT_PARTITION_SIZE = 5000


def _meta() -> pandas.DataFrame:
    return pandas.DataFrame({column: pandas.Series(dtype=object) for column in COLUMNS})


def probe_partition(paths: list, jobs: Optional[int] = None) -> pandas.DataFrame:
    """Probes ``paths`` on this machine and answers a DataFrame with one row per path, in
    order: the path as text, the status's label ("named", "unknown", "empty", "unreadable"),
    the format's name and its MIME type (None where there is none)."""
    results = formatprobe.identify_many(paths, jobs=jobs)
    rows = [
        (
            os.fsdecode(os.fspath(path)),
            result.status.label,
            result.name,
            result.mime_type,
        )
        for path, result in zip(paths, results)
    ]
    frame = pandas.DataFrame.from_records(rows, columns=list(COLUMNS))
    return frame.astype(object) if len(frame) else _meta()


def _paths(source: Union[str, "os.PathLike[str]", Iterable]) -> list:
    """A glob pattern (expanded here, recursively for "**", files only) or a list of paths."""
    if isinstance(source, (str, os.PathLike)):
        pattern = os.fspath(source)
        return sorted(
            path for path in _glob.iglob(pattern, recursive=True) if not os.path.isdir(path)
        )
    return list(source)


def scan(
    source: Union[str, "os.PathLike[str]", Iterable],
    client=None,
    partition_size: int = DEFAULT_PARTITION_SIZE,
    jobs: Optional[int] = None,
) -> dask.dataframe.DataFrame:
    """A Dask DataFrame of the probes of ``source``: a glob pattern (a str or os.PathLike,
    expanded on this machine, so the workers must see the same paths) or an iterable of paths.

    Each partition holds ``partition_size`` paths in the order given and is probed on one
    worker by probe_partition with ``jobs`` threads (default: the worker's processors). The
    DataFrame is lazy: ``.compute()`` or any other reduction runs the probes, on ``client``'s
    cluster when one is given (``client.compute(frame)`` works too), otherwise on Dask's
    current scheduler."""
    if not isinstance(partition_size, int) or partition_size < 1:
        raise ValueError("partition_size must be a positive int")
    paths = _paths(source)
    partitions = [
        dask.delayed(probe_partition, pure=True)(paths[start : start + partition_size], jobs)
        for start in range(0, len(paths), partition_size)
    ]
    if not partitions:
        return dask.dataframe.from_pandas(_meta(), npartitions=1)
    frame = dask.dataframe.from_delayed(partitions, meta=_meta(), verify_meta=False)
    if client is not None:
        frame = client.persist(frame)
    return frame
