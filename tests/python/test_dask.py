"""formatprobe.dask.scan on a real LocalCluster of several worker processes: the samples and a
generated tree of 20,000 files, every answer against the command's."""

from __future__ import annotations

import logging
import os
import random

import pytest

distributed = pytest.importorskip("distributed")
import formatprobe  # noqa: E402
import formatprobe.dask  # noqa: E402
from conftest import command_answers, read, sample_paths  # noqa: E402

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
def client():
    with distributed.LocalCluster(
        n_workers=WORKERS,
        threads_per_worker=2,
        processes=True,
        dashboard_address=None,
        silence_logs=logging.ERROR,
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def _check(frame, expected_paths):
    assert list(frame.columns) == list(formatprobe.dask.COLUMNS)
    assert sorted(frame["path"]) == sorted(expected_paths)
    answers = dict(zip(expected_paths, command_answers(expected_paths)))
    wrong = [
        (row.path, answers[row.path], row.format)
        for row in frame.itertuples()
        if row.format != answers[row.path]
    ]
    assert not wrong, f"{len(wrong)} of {len(frame)} differ, e.g. {wrong[:5]}"
    mime_types = {record.name: record.mime_type for record in formatprobe.formats()}
    for row in frame.itertuples():
        assert (row.status == "named") == (row.format is not None)
        assert row.mime_type == mime_types.get(row.format)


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
