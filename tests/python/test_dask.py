"""formatprobe.dask.scan on a real LocalCluster of several worker processes: the samples and a
generated tree of 20,000 files, every answer against the command's; the errors and sizes of
the frame; and the cluster of local_cluster listening on loopback only, without a dashboard."""

from __future__ import annotations

import errno
import logging
import os
import random
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

import pytest

distributed = pytest.importorskip("distributed")
import formatprobe  # noqa: E402
import formatprobe.dask  # noqa: E402
import listeners  # noqa: E402
import pandas  # noqa: E402
from conftest import command_records, read, sample_paths  # noqa: E402

TREE_FILES = 20_000
WORKERS = 3


def _write_tree(root, count):
    """`count` files in 40 directories made from the samples: whole, cut or padded to sizes
    from 0 to 8 KiB, under their own extension, another of the table's or none, plus noise."""
    rng = random.Random(13)
    samples = [(os.path.splitext(path)[1], read(path)) for path in sample_paths()]
    extensions = sorted(
        {"." + ext.lower() for record in formatprobe.formats() for ext in record.extensions}
    )
    for directory in range(40):
        os.makedirs(os.path.join(root, f"d{directory:02}"))
    for index in range(count):
        extension, data = rng.choice(samples)
        shape = rng.randrange(5)
        size = rng.choice((0, 1, 511, 512, 513, 526, rng.randrange(8192)))
        if shape == 1:
            data = data[:size]
        elif shape == 2:
            data = data + rng.randbytes(max(0, size - len(data)))
        elif shape == 3 and len(data) > 24:
            data = data[:-24] + rng.randbytes(size) + data[-24:]
        elif shape == 4:
            data = rng.randbytes(size)
        extension = rng.choice((extension, extension, rng.choice(extensions), ""))
        path = os.path.join(root, f"d{index % 40:02}", f"f{index}{extension}")
        with open(path, "wb") as file:
            file.write(data)


@pytest.fixture(scope="module")
def cluster():
    with formatprobe.dask.local_cluster(
        n_workers=WORKERS,
        threads_per_worker=2,
        processes=True,
        silence_logs=logging.ERROR,
    ) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client


def _check(frame, expected_paths):
    assert list(frame.columns) == list(formatprobe.dask.COLUMNS)
    assert sorted(frame["path"]) == sorted(expected_paths)
    records = dict(zip(expected_paths, command_records(expected_paths)))
    wrong = [
        (row.path, records[row.path]["format"], row.format)
        for row in frame.itertuples()
        if row.format != records[row.path]["format"]
    ]
    assert not wrong, f"{len(wrong)} of {len(frame)} differ, e.g. {wrong[:5]}"
    sizes = [
        (row.path, records[row.path]["size"], row.size)
        for row in frame.itertuples()
        if row.size != records[row.path]["size"]
    ]
    assert not sizes, f"{len(sizes)} sizes of {len(frame)} differ, e.g. {sizes[:5]}"
    assert str(frame["size"].dtype) == "Int64"
    mime_types = {record.name: record.mime_type for record in formatprobe.formats()}
    for row in frame.itertuples():
        assert (row.status == "named") == (row.format is not None)
        assert row.mime_type == mime_types.get(row.format)
        assert row.error is None


def test_scan_of_the_samples_on_a_local_cluster(client):
    paths = sample_paths()
    frame = formatprobe.dask.scan(paths, client=client, partition_size=8).compute()
    assert list(frame["path"]) == paths
    _check(frame, paths)


def test_scan_of_a_generated_tree_spreads_over_the_workers(client, tmp_path):
    root = str(tmp_path / "tree")
    _write_tree(root, TREE_FILES)
    lazy = formatprobe.dask.scan(os.path.join(root, "**", "*"), partition_size=1000)
    assert lazy.npartitions == TREE_FILES // 1000
    with distributed.get_task_stream(client) as stream:
        frame = client.compute(lazy).result()
    _check(frame, [os.path.join(root, f"d{i % 40:02}", name) for i, name in _names(root)])
    statuses = set(frame["status"])
    assert {"named", "unknown", "empty"} <= statuses, statuses
    workers = {task["worker"] for task in stream.data}
    assert len(workers) > 1, f"every partition ran on {workers}"


def _names(root):
    for directory in sorted(os.listdir(root)):
        for name in sorted(os.listdir(os.path.join(root, directory))):
            yield int(directory[1:]), name


def test_scan_of_nothing_is_an_empty_frame():
    frame = formatprobe.dask.scan([]).compute()
    assert len(frame) == 0 and list(frame.columns) == list(formatprobe.dask.COLUMNS)
    # The frame's declared types are those of a partition that holds rows.
    assert frame.dtypes.equals(formatprobe.dask.probe_partition(sample_paths()[:2]).dtypes)


# Sources that cannot be probed, each with the error the frame names; the text is the
# operating system's, as the command's error field gives it.
UNREADABLE = {
    "missing": (lambda root: os.path.join(root, "missing.png"), errno.ENOENT),
    "directory": (lambda root: root, errno.EISDIR),
    "under a file": (lambda root: os.path.join(_file(root, "plain"), "x.png"), errno.ENOTDIR),
    "symbolic link loop": (lambda root: _loop(root), errno.ELOOP),
}


def _file(root, name, data=b"II*\0" + bytes(600)):
    path = os.path.join(root, name)
    with open(path, "wb") as file:
        file.write(data)
    return path


def _loop(root):
    path = os.path.join(root, "loop.png")
    os.symlink("loop.png", path)
    return path


def test_unreadable_sources_name_their_errors_and_have_no_size(client, tmp_path):
    root = str(tmp_path)
    cases = {case: make(root) for case, (make, _) in UNREADABLE.items()}
    named = _file(root, "scan.tif")
    paths = [*cases.values(), named, _file(root, "empty.png", b"")]
    frame = formatprobe.dask.scan(paths, client=client, partition_size=2).compute()
    rows = {row.path: row for row in frame.itertuples()}
    for case, path in cases.items():
        row = rows[path]
        assert (row.status, row.error) == ("unreadable", os.strerror(UNREADABLE[case][1])), case
        assert row.size is pandas.NA, case
    assert len({rows[path].error for path in cases.values()}) == len(cases)
    assert (rows[named].status, rows[named].format, rows[named].size) == ("named", "TIFF", 604)
    assert (rows[paths[-1]].status, rows[paths[-1]].error, rows[paths[-1]].size) == (
        "empty",
        None,
        0,
    )


# Probes a file that the process may not read and prints the frame's error and size; run as
# nobody when the test runs as root, whom permissions do not stop. The package is imported
# first: its sources may lie where nobody may not read (a checkout in root's home).
DENIED = """
import os, sys
import formatprobe.dask
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
row = formatprobe.dask.probe_partition([sys.argv[1]]).iloc[0]
print(row["status"], "|", row["error"], "|", row["size"])
"""


def test_a_file_that_may_not_be_read_is_permission_denied():
    # In a directory of its own under the shared temporary directory, which anyone may pass
    # through (pytest's own are root's alone): the file's mode is what refuses.
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o755)
        path = _file(directory, "locked.tif")
        os.chmod(path, 0)
        run = subprocess.run(
            [sys.executable, "-c", DENIED, path], capture_output=True, text=True, check=False
        )
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == f"unreadable | {os.strerror(errno.EACCES)} | <NA>"
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def test_scan_refuses_a_bytearray_and_takes_a_bytes_pattern():
    with pytest.raises(TypeError):
        formatprobe.dask.scan(bytearray(b"samples/*"))
    pattern = os.fsencode(sample_paths()[0])  # a pattern that matches one file
    frame = formatprobe.dask.scan(pattern).compute()
    assert list(frame["path"]) == [sample_paths()[0]]


# --- the cluster on loopback -----------------------------------------------------------------


def test_the_cluster_and_its_workers_listen_on_loopback_only(cluster, client):
    # Every server of the cluster is up: the scheduler, each nanny and each worker, each with
    # its HTTP server.
    client.wait_for_workers(WORKERS)
    found = listeners.assert_only_loopback()
    worker_pids = set(client.run(os.getpid).values())
    assert len(worker_pids) == WORKERS
    assert {item.pid for item in found} >= worker_pids | {os.getpid()}
    assert len([item for item in found if item.pid in worker_pids]) >= 2 * WORKERS


def _http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def test_the_cluster_serves_no_dashboard(cluster, client):
    # distributed keeps an HTTP server in the scheduler (its health page), on loopback here;
    # a dashboard would answer /status there (or a page saying it needs bokeh).
    port = cluster.scheduler.services["dashboard"].port
    assert _http_status(f"http://127.0.0.1:{port}/health") == 200
    assert _http_status(f"http://127.0.0.1:{port}/status") == 404
    for worker in client.run(lambda dask_worker: dask_worker._dashboard).values():
        assert worker is False


def test_an_address_the_caller_gives_is_used():
    with formatprobe.dask.local_cluster(
        n_workers=1, processes=False, dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR
    ) as cluster:
        port = cluster.scheduler.services["dashboard"].port
        assert _http_status(f"http://127.0.0.1:{port}/status") == 200
        listeners.assert_only_loopback()
