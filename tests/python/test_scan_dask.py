"""formatprobe.dask.scan with archives on a LocalCluster of worker processes: a task per file,
and every row of every archive and web archive fixture the same as formatprobe.scan's and the
command's."""

from __future__ import annotations

import logging
import os

import pytest

distributed = pytest.importorskip("distributed")
import formatprobe  # noqa: E402
import formatprobe.dask  # noqa: E402
import pandas  # noqa: E402
from archive_fixtures import (  # noqa: E402
    command_archive_records,
    command_view,
    expected_command_view,
    make_archives,
)
from conftest import sample_paths  # noqa: E402


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return make_archives(str(tmp_path_factory.mktemp("archives")))


@pytest.fixture(scope="module")
def client():
    with formatprobe.dask.local_cluster(
        n_workers=2, threads_per_worker=1, processes=True, silence_logs=logging.ERROR
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def _rows(records):
    """Records as the frame's rows."""
    return [
        (
            record.path,
            record.member,
            record.status.label,
            record.format,
            record.mime_type,
            record.error,
            record.size if record.size >= 0 else None,
            record.depth,
            record.container,
            record.http_status or None,
            record.declared_type,
            record.declared_mismatch if record.declared_type is not None else None,
            record.truncated,
            record.note,
            record.warc_record_id,
            record.warc_date,
            record.offset if record.offset >= 0 else None,
            record.length if record.length >= 0 else None,
            record.payload_digest,
        )
        for record in records
    ]


def _frame_rows(frame):
    return [
        tuple(None if value is pandas.NA else value for value in row)
        for row in frame.itertuples(index=False, name=None)
    ]


@pytest.mark.parametrize("depth", [1, 4])
def test_every_archive_is_a_task_and_its_rows_are_the_scans(client, made, depth):
    paths = sorted(made.values())
    lazy = formatprobe.dask.scan(paths, archives=True, depth=depth)
    assert lazy.npartitions == len(paths)
    with distributed.get_task_stream(client) as stream:
        frame = client.compute(lazy).result()
    assert list(frame.columns) == list(formatprobe.dask.COLUMNS)
    expected = [record for path in paths for record in formatprobe.scan(path, depth=depth)]
    assert _frame_rows(frame) == _rows(expected)
    assert len({task["worker"] for task in stream.data}) == 2, "the files stayed on one worker"
    if depth == 1:
        # ... and those are the command's, file by file.
        for path in paths:
            rows = frame[frame["path"] == path]
            records = [r for r in expected if r.path == path]
            view = expected_command_view(records)
            command = command_view(command_archive_records(path))
            assert view == command, path
            assert [row.member for row in rows.itertuples()] == [r.member for r in records]


def test_a_folder_of_web_archives_by_a_pattern(client, made):
    folder = os.path.dirname(made["warc"])
    frame = formatprobe.dask.scan(os.path.join(folder, "*.warc*"), archives=True).compute()
    warcs = sorted(path for path in made.values() if ".warc" in os.path.basename(path))
    assert sorted(set(frame["path"])) == warcs
    counts = frame[frame["depth"] == 1]["format"].value_counts()
    assert counts["TIFF"] > 0 and counts["PNG"] > 0


def test_loose_paths_without_archives_are_probed_as_before(client, made):
    paths = sample_paths() + [made["zip"]]
    frame = formatprobe.dask.scan(paths, partition_size=8).compute()
    assert list(frame["path"]) == paths
    assert frame["member"].isna().all() and (frame["depth"] == 0).all()
    assert frame["container"].isna().all()
    assert list(frame["format"]) == [r.name for r in formatprobe.identify_many(paths)]
    empty = formatprobe.dask.scan([], archives=True).compute()
    assert len(empty) == 0 and empty.dtypes.equals(frame.dtypes)


def test_digests_are_columns_of_every_row(client, tmp_path):
    import subprocess

    (tmp_path / "a.bin").write_bytes(os.urandom(100000))
    (tmp_path / "b.txt").write_bytes(b"b\n")
    subprocess.run(["zip", "-q", str(tmp_path / "c.zip"), "a.bin", "b.txt"], cwd=tmp_path, check=True)
    expected = {
        name: subprocess.run(["sha256sum", str(tmp_path / name)], capture_output=True, text=True,
                             check=True).stdout.split()[0]
        for name in ("a.bin", "b.txt", "c.zip")
    }
    for archives in (False, True):
        frame = formatprobe.dask.scan(
            str(tmp_path / "*"), client=client, archives=archives, hashes=("sha256", "md5")
        ).compute()
        assert list(frame.columns) == [*formatprobe.dask.COLUMNS, "md5", "sha256"]
        assert len(frame) == (5 if archives else 3)
        for row in frame.itertuples(index=False):
            name = row.member if isinstance(row.member, str) else os.path.basename(row.path)
            assert row.sha256 == expected[name], row
            assert len(row.md5) == 32
    plain = formatprobe.dask.scan(str(tmp_path / "*"), client=client).compute()
    assert list(plain.columns) == list(formatprobe.dask.COLUMNS)
    with pytest.raises(ValueError, match="unknown digest"):
        formatprobe.dask.scan(str(tmp_path / "*"), hashes=("sha3",))
