"""formatprobe.dask.scan over an object store: s3rver on loopback holding web archives and
archives made with real tools, the files then gone from the disk, and a LocalCluster of worker
processes that run in a folder holding none of them and read the objects with the credentials
of their own environment. The rows are those of the same files on disk but for the path; a
worker that dies is replaced and its task gives the same rows; every failure is a row, and no
credential shows in a row or a worker's log."""

from __future__ import annotations

import itertools
import logging
import os
import shutil
import time

import pytest

distributed = pytest.importorskip("distributed")
import formatprobe  # noqa: E402
import formatprobe.dask  # noqa: E402
import listeners  # noqa: E402
from archive_fixtures import make_archives  # noqa: E402
from stores import S3rver, ScriptedStore  # noqa: E402
from test_scan_dask import _frame_rows, _rows  # noqa: E402

# The fixtures stored as objects: web archives plain, gzip and as wget writes them, tars plain
# and compressed, nested ones and broken ones; and, under a prefix of their own, those read out
# of order through ranged requests (see test_archives_read_out_of_order).
OUT_OF_ORDER = ("zip", "7z", "tar.gz in zip", "truncated zip")
KINDS = ("warc", "warc.gz", "warc.zst", "wget crawl", "warc as writers store it", "tar",
         "tar.gz", "tar.zst", "cpio", "odd names", "zip in tar", "warc in tar",
         "truncated warc.gz", "corrupt tar.gz")
BUCKET = "crawl"
PREFIX = f"s3://{BUCKET}/objects/"
# The credentials the workers have, and those of a cluster whose keys the store does not know.
CREDENTIALS = {"AWS_ACCESS_KEY_ID": "S3RVER", "AWS_SECRET_ACCESS_KEY": "S3RVER"}
UNKNOWN = {"AWS_ACCESS_KEY_ID": "AKIAWORKERKEYID77", "AWS_SECRET_ACCESS_KEY": "w0rker-secret-x9"}


def _without_path(rows):
    return [row[1:] for row in rows]


def _as_on_disk(rows):
    """Rows of an object without their path and without the HTTP status of the object's own row
    (that of its ranged GET, where a file on disk has none); its members' stay."""
    return [row[1:9] + ((None,) if row[7] == 0 else row[9:10]) + row[10:] for row in rows]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    """s3rver with each fixture under objects/ (and those read out of order under zips/), the
    rows of the same files on disk by key, and the files then deleted. The endpoint is the
    environment's while the module runs; the client has no credentials (s3rver lists for
    anyone)."""
    root = tmp_path_factory.mktemp("store")
    made = make_archives(str(root / "made"))
    server = S3rver(root / "s3", buckets=(BUCKET,), log=root / "s3rver.log")
    wanted, plain = {}, {}
    for label in KINDS + OUT_OF_ORDER:
        path = made[label]
        key = ("zips/" if label in OUT_OF_ORDER else "objects/") + os.path.basename(path)
        with open(path, "rb") as file:
            server.put(BUCKET, key, file.read())
        url = f"s3://{BUCKET}/{key}"
        wanted[url] = _without_path(_rows(formatprobe.scan(path)))
        plain[url] = _without_path(_rows(formatprobe.scan(path, archives=False)))
    shutil.rmtree(root / "made")
    saved = {key: os.environ.pop(key, None) for key in ("AWS_ENDPOINT_URL", *CREDENTIALS)}
    os.environ["AWS_ENDPOINT_URL"] = server.endpoint
    yield server, wanted, plain
    server.stop()
    for key, value in saved.items():
        os.environ.pop(key, None)
        if value is not None:
            os.environ[key] = value


def _cluster(folder, environment, workers=2):
    """A local cluster of worker processes started from `folder` (their working directory),
    each with `environment` added to its own."""
    here = os.getcwd()
    os.chdir(folder)
    try:
        return formatprobe.dask.local_cluster(
            n_workers=workers, threads_per_worker=1, processes=True, silence_logs=logging.ERROR,
            env=dict(environment),
        )
    finally:
        os.chdir(here)


@pytest.fixture(scope="module")
def client(store, tmp_path_factory):
    folder = tmp_path_factory.mktemp("empty")
    with _cluster(folder, CREDENTIALS) as cluster, distributed.Client(cluster) as client:
        where = client.run(os.getcwd)
        assert set(where.values()) == {str(folder)} and not os.listdir(folder)
        # The store and the cluster, every server of them, on loopback alone.
        found = listeners.assert_only_loopback()
        assert store[0].process.pid in {item.pid for item in found}
        yield client


def test_a_prefix_gives_the_rows_of_the_files_on_disk(store, client):
    _, wanted, _ = store
    objects = sorted(url for url in wanted if "/objects/" in url)
    for partition_size in (None, 1):
        lazy = formatprobe.dask.scan(PREFIX, archives=True, partition_size=partition_size)
        with distributed.get_task_stream(client) as stream:
            frame = client.compute(lazy).result()
        assert list(frame.columns) == list(formatprobe.dask.COLUMNS)
        rows = _frame_rows(frame)
        assert sorted({row[0] for row in rows}) == objects
        for url in objects:
            got = _as_on_disk([row for row in rows if row[0] == url])
            assert got == wanted[url], url
            # Read from the store: the object's own row has the status of its ranged GET.
            assert [row for row in rows if row[0] == url][0][9] == 206, url
        if partition_size == 1:
            assert lazy.npartitions == len(objects)
            assert len({task["worker"] for task in stream.data}) == 2, "one worker did it all"
        else:
            # The fixtures are small: the listing's sizes put them together.
            assert lazy.npartitions < len(objects)
    # A list of keys, plain http:// URLs of the same objects and the prefix again, in order.
    endpoint = os.environ["AWS_ENDPOINT_URL"]
    web = [url.replace("s3://", endpoint + "/") for url in objects[:3]]
    sources = objects[3:5] + web + [PREFIX]
    frame = formatprobe.dask.scan(sources, archives=True).compute()
    order = [path for path, _ in itertools.groupby(frame["path"])]
    assert order == sources[:-1] + objects
    for url, plain in zip(objects[:3], web):
        assert _as_on_disk(_frame_rows(frame[frame["path"] == plain])) == wanted[url]


def test_the_prefix_is_listed_once_here_and_its_objects_read_on_the_workers(store, client):
    server, wanted, _ = store
    objects = [url for url in wanted if "/objects/" in url]

    def settled():
        # s3rver logs a request once it has answered it: the count, once it stops moving.
        seen, still = server.served(), 0
        while still < 3:
            time.sleep(0.05)
            now = server.served()
            still, seen = (still + 1, now) if now == seen else (0, now)
        return seen

    before = settled()
    lazy = formatprobe.dask.scan(PREFIX, archives=True, partition_size=1)
    listed = settled()
    assert listed == {"listings": before["listings"] + 1, "ranges": before["ranges"]}
    rows = client.compute(lazy).result()
    after = settled()
    assert after["listings"] == listed["listings"], "a worker listed the prefix again"
    # Each object read on a worker: its first bytes, then the rest where there is more.
    larger = sum(1 for record in formatprobe._scan.listing(PREFIX) if record.size > 2048)
    assert after["ranges"] - listed["ranges"] >= len(objects) + larger
    assert sorted(set(rows["path"])) == sorted(objects)


def test_without_archives_each_object_is_probed_where_it_is(store, client):
    _, _, plain = store
    objects = sorted(url for url in plain if "/objects/" in url)
    frame = formatprobe.dask.scan(PREFIX, partition_size=4).compute()
    assert list(frame["path"]) == objects
    # The same fields as the files on disk gave, and the status of the ranged GET.
    rows = _without_path(_frame_rows(frame))
    assert [row[:8] + row[9:] for row in rows] == [
        row[:8] + row[9:] for url in objects for row in plain[url]
    ]
    assert (frame["http_status"] == 206).all()


def test_archives_read_out_of_order(store, client):
    """A zip (read by its central directory), a 7z, a tar.gz inside a zip and a cut zip, read
    through ranged requests: their rows are those of the files on disk."""
    _, wanted, _ = store
    urls = sorted(url for url in wanted if "/zips/" in url)
    frame = formatprobe.dask.scan(f"s3://{BUCKET}/zips/", archives=True).compute()
    rows = _frame_rows(frame)
    assert [path for path, _ in itertools.groupby(frame["path"])] == urls
    for url in urls:
        got = _as_on_disk([row for row in rows if row[0] == url])
        assert len(got) > 1 and got == wanted[url], url


class _DieOnce(distributed.WorkerPlugin):
    """Ends the worker process the first time any worker starts a task of scan_partition, once
    `marker` is made; the nanny starts a new worker, and the scheduler runs the task again."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        name = key[0] if isinstance(key, tuple) else key
        if finish == "executing" and "scan_partition" in str(name):
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)


def test_a_worker_that_dies_is_replaced_and_its_task_gives_the_same_rows(
        store, tmp_path, client):
    _, wanted, _ = store
    objects = sorted(url for url in wanted if "/objects/" in url)
    marker = tmp_path / "died"
    client.register_worker_plugin(_DieOnce(str(marker)), name="die-once")
    try:
        frame = client.compute(
            formatprobe.dask.scan(PREFIX, archives=True, partition_size=1)).result()
    finally:
        client.unregister_worker_plugin("die-once")
    assert marker.exists(), "no worker died: the test tested nothing"
    rows = _frame_rows(frame)
    for url in objects:
        assert _as_on_disk([row for row in rows if row[0] == url]) == wanted[url], url
    client.wait_for_workers(2)


def test_failures_are_rows_and_the_run_goes_on(store, client, tmp_path):
    server, wanted, _ = store
    good = sorted(url for url in wanted if "/objects/" in url)[0]
    endpoint = server.endpoint
    scripted = ScriptedStore()
    try:
        sources = [
            f"s3://{BUCKET}/objects/absent.warc.gz",  # 404
            "s3://no-such-bucket/crawl/",  # the listing's 404
            f"{endpoint}/{BUCKET}/objects/absent.tar",  # 404 over plain HTTP
            f"{scripted.endpoint}/moved/a.warc.gz",  # to ftp://
            good,
        ]
        frame = formatprobe.dask.scan(sources, archives=True).compute()
        first = {}
        for row in frame.itertuples(index=False):
            first.setdefault(row.path, row)
        assert list(first) == sources
        errors = [first[source].error for source in sources]
        assert errors[0] == "HTTP 404 (NoSuchKey)"
        assert errors[1] == "listing: HTTP 404 (NoSuchBucket)"
        assert errors[2].startswith("HTTP 404")
        assert errors[3].startswith("HTTP 302: redirected to ftp://"), errors[3]
        assert "only http and https" in errors[3]
        assert first[good].status == "unknown" and first[good].error is None
        assert [first[source].status for source in sources[:4]] == ["unreadable"] * 4

        # Listings through the scripted store, named as the endpoint in place of the
        # environment's: one cut off, one refused for want of credentials.
        cut = formatprobe.dask.scan(["s3://cut/", "s3://private/x/", "s3://late/"],
                                    s3_endpoint=scripted.endpoint).compute()
        # The keys of the page before a cut are rows (each missing here), then the cut's.
        assert list(cut["path"]) == ["s3://cut/", "s3://private/x/", "s3://late/a.warc.gz",
                                     "s3://late/b.warc.gz", "s3://late/"]
        errors = list(cut["error"])
        assert errors[0].startswith("listing: page 1 was cut off"), errors[0]
        assert errors[1] == (
            "listing: HTTP 403 (AccessDenied); the request was anonymous: AWS_ACCESS_KEY_ID and "
            "AWS_SECRET_ACCESS_KEY are not set")
        assert errors[2:4] == ["HTTP 404", "HTTP 404"]
        assert errors[4].startswith("listing: page 2 was cut off"), errors[4]
    finally:
        scripted.stop()

    # Workers with no credentials, against a store that refuses anonymous requests, which the
    # workers are told of by the scan's s3_endpoint: the row says why.
    scripted = ScriptedStore()
    try:
        with _cluster(tmp_path, {}, workers=1) as cluster, \
                distributed.Client(cluster) as other:
            frame = other.compute(formatprobe.dask.scan(
                ["s3://private/a.warc.gz"], archives=True, s3_endpoint=scripted.endpoint,
                retries=0, timeout=20)).result()
    finally:
        scripted.stop()
    assert list(frame["error"]) == [
        "HTTP 403 (AccessDenied); the request was anonymous: AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY are not set"]
    with pytest.raises(ValueError, match="timeout"):
        formatprobe.dask.scan(PREFIX, timeout=-1)

    # A URL's user information is sent to its host and shown nowhere: not in the row's path,
    # not in its error.
    plain = good.replace("s3://", endpoint + "/")
    with_user = plain.replace("http://", "http://reader:pa55-never-shown@")
    frame = formatprobe.dask.scan([with_user], archives=True).compute()
    assert set(frame["path"]) == {plain}
    assert "pa55-never-shown" not in frame.to_csv() and "reader:" not in frame.to_csv()

    # Workers whose keys the store does not know: every object a 403 row, and the keys in no
    # row and no log line.
    with _cluster(tmp_path, UNKNOWN, workers=1) as cluster, distributed.Client(cluster) as other:
        frame = other.compute(formatprobe.dask.scan(PREFIX, archives=True)).result()
        logs = str(other.get_worker_logs()) + str(other.get_scheduler_logs())
    objects = sorted(url for url in wanted if "/objects/" in url)
    assert list(frame["path"]) == objects
    assert set(frame["error"]) == {"HTTP 403 (InvalidAccessKeyId)"}
    assert set(frame["http_status"]) == {403}
    text = frame.to_csv() + logs
    for secret in UNKNOWN.values():
        assert secret not in text


# Listed sizes, and the partitions scan makes of them with archives and no partition_size:
# each object alone but runs of small ones, which go together while they hold less than
# DEFAULT_PARTITION_BYTES and number at most DEFAULT_PARTITION_SIZE; a path or URL of unknown
# size alone; a failed listing's record alone.
MIB = 1 << 20
PARTITION_CASES = {
    "large ones alone": ([5 * MIB, MIB, 3 * MIB], [1, 1, 1]),
    "small ones together": ([MIB // 4] * 9, [4, 4, 1]),
    "up to the limit, not past it": ([MIB // 2, MIB // 2, 1, MIB - 1], [2, 2]),
    "a large one between small ones": ([10, 10, 2 * MIB, 10], [2, 1, 1]),
    "empty objects count": ([0] * (formatprobe.dask.DEFAULT_PARTITION_SIZE + 1),
                            [formatprobe.dask.DEFAULT_PARTITION_SIZE, 1]),
    "unknown sizes alone": ([10, "path", 10, 10], [1, 1, 2]),
    "a failed listing alone": ([10, "failed", 10], [1, 1, 1]),
}


@pytest.mark.parametrize("case", sorted(PARTITION_CASES))
def test_listed_objects_are_partitioned_by_their_sizes(case):
    sizes, lengths = PARTITION_CASES[case]
    failed = formatprobe.Record(*([None] * len(formatprobe._scan._FIELDS)))
    items = [
        f"/local/{number}" if size == "path" else failed if size == "failed"
        else formatprobe.dask._Listed(f"s3://b/{number}", size)
        for number, size in enumerate(sizes)
    ]
    partitions = formatprobe.dask._partitions(items, None, True)
    assert [len(part) for part in partitions] == lengths
    assert [item for part in partitions for item in part] == items
    # Given a partition_size the sizes do not matter: that many each, a failed listing alone.
    if not any(item is failed for item in items):
        assert [len(part) for part in formatprobe.dask._partitions(items, 2, True)] == [
            len(items[start:start + 2]) for start in range(0, len(items), 2)]
