"""URLs in formatprobe.identify, identify_many and scan, against nginx started on a free
loopback port for this module: every sample over HTTP answers as its file, URLs and paths mixed
keep their order, failures are results and records, and nginx is asked at most twice per
object."""

from __future__ import annotations

import errno
import os
import pathlib
import shutil
import subprocess
import time
import urllib.request

import pytest

from archive_fixtures import _free_port
from conftest import SAMPLES_DIR
from stores import S3rver

import formatprobe

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
SAMPLES = sorted(os.listdir(SAMPLES_DIR))


class Site:
    def __init__(self, root: str, folder: str = SAMPLES_DIR):
        self.prefix = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"))
        self.port = _free_port()
        self.log = os.path.join(self.prefix, "logs", "access.log")
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as file:
            file.write(
                "daemon off; master_process off; worker_processes 1;\n"
                f"pid {self.prefix}/nginx.pid; error_log {self.prefix}/logs/error.log;\n"
                "events { worker_connections 256; }\n"
                "http {\n"
                "  log_format probe '$status \"$request\" $body_bytes_sent';\n"
                f"  access_log {self.log} probe;\n"
                f"  client_body_temp_path {self.prefix}/body;\n"
                f"  proxy_temp_path {self.prefix}/proxy; fastcgi_temp_path {self.prefix}/fastcgi;\n"
                f"  uwsgi_temp_path {self.prefix}/uwsgi; scgi_temp_path {self.prefix}/scgi;\n"
                "  default_type application/octet-stream;\n"
                f"  server {{ listen 127.0.0.1:{self.port}; location /samples/ "
                f"{{ alias {folder}/; }} }}\n"
                "}\n"
            )
        self.process = subprocess.Popen(
            [NGINX, "-p", self.prefix, "-c", os.path.join(self.prefix, "nginx.conf")],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        for _ in range(200):
            try:
                urllib.request.urlopen(self.url("dot.png"), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not start")

    def bodies(self) -> list:
        """Each request's target and the body bytes nginx sent for it."""
        with open(self.log) as file:
            return [(line.split('"')[1].split()[1], int(line.rsplit(" ", 1)[1]))
                    for line in file if '"' in line]

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/samples/{name}"

    def requests(self) -> list:
        with open(self.log) as file:
            return [line.split('"')[1].split()[1] for line in file if '"' in line]

    def requests_since(self, before: int, targets: int) -> list:
        """The log's requests from the `before`th on, once they name `targets` objects and no
        line has come for a moment, or after five seconds. nginx writes a line when it is done
        with a connection, which may be after the client has its answer and has gone."""
        deadline = time.monotonic() + 5
        seen, still = [], 0
        while time.monotonic() < deadline:
            now = self.requests()[before:]
            still = still + 1 if len(now) == len(seen) else 0
            seen = now
            if len(set(seen)) >= targets and still >= 3:
                break
            time.sleep(0.05)
        return seen

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if NGINX is None:
        pytest.skip("needs nginx to serve the samples")
    served = Site(str(tmp_path_factory.mktemp("remote")))
    yield served
    served.stop()


def local(name: str) -> str:
    return os.path.join(SAMPLES_DIR, name)


def test_every_sample_over_http_answers_as_its_file(site):
    def asked_of(run):
        """Runs `run` and answers how many requests nginx had for each object meanwhile."""
        before = len(site.requests())
        run()
        asked: dict = {}
        for target in site.requests_since(before, len(SAMPLES)):
            asked[target] = asked.get(target, 0) + 1
        assert len(asked) == len(SAMPLES)
        assert max(asked.values()) <= 2, asked

    def one_by_one():
        for name in SAMPLES:
            assert formatprobe.identify(site.url(name)) == formatprobe.identify(local(name)), name

    def many():
        results = list(formatprobe.identify_many([site.url(name) for name in SAMPLES], jobs=4))
        assert results == [formatprobe.identify(local(name)) for name in SAMPLES]

    def scanned():
        records = list(formatprobe.scan([site.url(name) for name in SAMPLES]))
        assert [record.path for record in records] == [site.url(name) for name in SAMPLES]
        for record, name in zip(records, SAMPLES):
            want = formatprobe.identify(local(name))
            assert (record.format, record.row, record.size) == (want.name, want.row, want.size)
            # As the command's JSON says: the range was answered.
            assert record.http_status == 206, (name, record.http_status)

    for run in (one_by_one, many, scanned):
        asked_of(run)


@pytest.mark.parametrize("jobs", [1, 3, 16], ids=lambda jobs: f"jobs{jobs}")
def test_urls_and_paths_mixed_keep_their_order(site, jobs):
    sources, wanted = [], []
    for number, name in enumerate(SAMPLES * 3):
        run = number % 7
        if run in (0, 2, 3):
            sources.append(f"{site.url(name)}?n={number}")
        else:
            sources.append(local(name))
        wanted.append(formatprobe.identify(local(name)))
    assert list(formatprobe.identify_many(sources, jobs=jobs)) == wanted
    records = list(formatprobe.scan(sources, archives=False, jobs=jobs))
    assert [record.path for record in records] == sources
    assert [record.format for record in records] == [result.name for result in wanted]


def test_failures_are_results_and_records(site):
    refused = f"http://127.0.0.1:{_free_port()}/scan.tif"
    missing = site.url("no-such-file.tif")
    gone = formatprobe.identify(missing)
    assert gone.status is formatprobe.Status.UNREADABLE and gone.error == errno.ENOENT
    assert formatprobe.identify(refused).error == errno.ECONNREFUSED
    results = list(formatprobe.identify_many([missing, local("scan.tif"), refused]))
    assert [result.error for result in results] == [errno.ENOENT, 0, errno.ECONNREFUSED]
    assert results[1].name == "TIFF"
    records = list(formatprobe.scan([missing, refused, local("scan.tif")]))
    assert records[0].error.startswith("HTTP 404") and records[0].error_number == errno.ENOENT
    assert records[1].error_number == errno.ECONNREFUSED and records[1].error
    assert [record.http_status for record in records] == [404, 0, 0]
    assert records[2].format == "TIFF"
    with pytest.raises(ValueError):
        formatprobe.identify("s3://bucket/prefix/")


def _fields(record):
    return (record.member, record.depth, record.status, record.format, record.row,
            record.size, record.container, record.error, record.note)


def _seeking_archives(folder: pathlib.Path) -> list:
    """A zip, and a 7z and an ISO 9660 image where 7z and genisoimage are installed, of samples
    and 2 MB of noise, in `folder`; their names."""
    inputs = folder / "in"
    inputs.mkdir()
    for name in ("scan.tif", "photo.jpg", "layers.psd", "notes.txt"):
        shutil.copy(local(name), inputs / name)
    (inputs / "noise.bin").write_bytes(os.urandom(2000000))
    subprocess.run(["zip", "-q", "-r", str(folder / "files.zip"), "."], cwd=inputs, check=True)
    made = ["files.zip"]
    if shutil.which("7z"):
        subprocess.run(["7z", "a", "-bd", "-bso0", str(folder / "files.7z"), "."], cwd=inputs,
                       check=True)
        made.append("files.7z")
    if shutil.which("genisoimage"):
        subprocess.run(["genisoimage", "-quiet", "-R", "-o", str(folder / "files.iso"),
                        str(inputs)], check=True)
        made.append("files.iso")
    shutil.rmtree(inputs)
    return made


def test_zip_7z_and_iso_at_urls_give_the_records_of_their_files(tmp_path):
    """scan("http://.../files.zip", archives=True): a zip read by its central directory, a 7z
    and an ISO image, through ranged GETs, give the records of the same files on disk; nginx
    sends at most the object's size (and the probe's tail) in all."""
    if NGINX is None or shutil.which("zip") is None:
        pytest.skip("needs nginx and zip")
    served = tmp_path / "served"
    served.mkdir()
    names = _seeking_archives(served)
    shutil.copy(local("dot.png"), served / "dot.png")  # what Site waits for
    site = Site(str(tmp_path / "site"), str(served))
    try:
        for name in names:
            wanted = [_fields(r) for r in formatprobe.scan([str(served / name)], archives=True)]
            assert len(wanted) > 4, wanted
            before = len(site.bodies())
            records = list(formatprobe.scan(site.url(name), archives=True))
            assert [_fields(r) for r in records] == wanted, name
            assert records[0].path == site.url(name) and records[0].http_status == 206
            site.requests_since(before, 1)
            sent = sum(body for _, body in site.bodies()[before:])
            assert sent <= (served / name).stat().st_size + 24, (name, sent)
    finally:
        site.stop()


def test_a_path_spelled_as_a_url_is_a_path(tmp_path, monkeypatch):
    # "http://x.tif" names the file x.tif in a directory "http:" once written as a Path.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "http:").mkdir()
    shutil.copy(local("scan.tif"), tmp_path / "http:" / "x.tif")
    (tmp_path / "ftp:").mkdir()
    shutil.copy(local("scan.tif"), tmp_path / "ftp:" / "y.tif")
    assert formatprobe.identify(pathlib.Path("http://x.tif")).name == "TIFF"
    assert list(formatprobe.identify_many([pathlib.Path("http://x.tif")]))[0].name == "TIFF"
    # Another scheme is no URL here: a path, for the scan library as for the probe.
    assert formatprobe.identify("ftp://y.tif").name == "TIFF"
    records = list(formatprobe.scan(["ftp://y.tif", pathlib.Path("http://x.tif")]))
    assert [record.format for record in records] == ["TIFF", "TIFF"]


@pytest.fixture(scope="module")
def bucket(tmp_path_factory):
    """s3rver on a free loopback port, with the samples under py/; the endpoint and the
    credentials in the environment while the module's tests run."""
    server = S3rver(tmp_path_factory.mktemp("s3"), buckets=("samples",))
    try:
        for name in SAMPLES:
            with open(local(name), "rb") as file:
                server.put("samples", f"py/{name}", file.read())
        saved = {key: os.environ.get(key) for key in ("AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID",
                                                      "AWS_SECRET_ACCESS_KEY")}
        os.environ.update(AWS_ENDPOINT_URL=server.endpoint, AWS_ACCESS_KEY_ID="S3RVER",
                          AWS_SECRET_ACCESS_KEY="S3RVER")
        yield "s3://samples/py/"
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
    finally:
        server.stop()


def test_s3_keys_and_prefixes(bucket):
    for name in SAMPLES:
        assert formatprobe.identify(bucket + name) == formatprobe.identify(local(name)), name
    keys = [bucket + name for name in SAMPLES]
    assert list(formatprobe.identify_many(keys, jobs=4)) == [
        formatprobe.identify(local(name)) for name in SAMPLES
    ]
    records = list(formatprobe.scan([bucket, local("scan.tif")]))
    assert [record.path for record in records] == keys + [local("scan.tif")]
    for record, name in zip(records, SAMPLES):
        want = formatprobe.identify(local(name))
        assert (record.format, record.row, record.size) == (want.name, want.row, want.size), name
    with pytest.raises(ValueError):
        formatprobe.identify(bucket)
    missing = formatprobe.identify(bucket + "absent.tif")
    assert missing.status is formatprobe.Status.UNREADABLE and missing.error == errno.ENOENT


def test_s3_prefix_of_archives_with_the_files_moved_away(bucket, tmp_path):
    """scan("s3://bucket/prefix/", archives=True) over archives made by tar, gzip and zip, the
    files then gone from the disk: every record is the one the same file gave on disk, path
    aside."""
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("scan.tif", "photo.jpg", "layers.psd"):
        shutil.copy(local(name), folder / name)
    (folder / "noise.bin").write_bytes(os.urandom(100000))
    subprocess.run(["tar", "cf", str(tmp_path / "files.tar"), "-C", str(folder), "."], check=True)
    subprocess.run(["gzip", "-k", str(tmp_path / "files.tar")], check=True)
    prefix = bucket.replace("/py/", "/archives/")
    endpoint = os.environ["AWS_ENDPOINT_URL"]

    def fields(record):
        return (record.member, record.depth, record.status, record.format, record.row,
                record.size, record.container, record.error, record.note)

    names = ["files.tar", "files.tar.gz"]
    if shutil.which("zip"):
        subprocess.run(["zip", "-q", "-r", str(tmp_path / "files.zip"), "."], cwd=folder,
                       check=True)
        names.append("files.zip")
    wanted = {}
    for name in names:
        path = tmp_path / name
        wanted[name] = [fields(r) for r in formatprobe.scan([str(path)], archives=True)]
        assert len(wanted[name]) > 4, wanted[name]
        request = urllib.request.Request(f"{endpoint}/samples/archives/{name}",
                                         data=path.read_bytes(), method="PUT")
        urllib.request.urlopen(request, timeout=10).close()
        path.unlink()
    records = list(formatprobe.scan(prefix, archives=True))
    for name in names:
        got = [fields(r) for r in records if r.path == prefix + name]
        assert got == wanted[name], name
    assert records[0].http_status == 206


class _SilentServer:
    """A loopback listener that takes connections and never answers, and counts them."""

    def __init__(self):
        import socket

        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}/{path}"

    def close(self):
        self.listener.close()


def test_remote_settings_reach_the_reader():
    server = _SilentServer()
    try:
        # Without a timeout of its own the reader would wait its default minute for the answer.
        result = formatprobe.identify(server.url("silent.png"), timeout=0.3, retries=0)
        assert result.status == formatprobe.Status.UNREADABLE
        assert result.error == errno.ETIMEDOUT
        (record,) = formatprobe.scan([server.url("silent.png")], timeout=0.3, retries=0)
        assert record.error_number == errno.ETIMEDOUT, record.error
        # s3:// goes to the endpoint given, not to the one of the environment.
        (record,) = formatprobe.scan(
            "s3://bucket/key.png", s3_endpoint=server.url("")[:-1], timeout=0.3, retries=0
        )
        assert record.error_number == errno.ETIMEDOUT, record.error
    finally:
        server.close()
    with pytest.raises(ValueError):
        formatprobe.scan(["http://127.0.0.1:1/x"], timeout=0)
    with pytest.raises(TypeError):
        formatprobe.scan(["http://127.0.0.1:1/x"], insecure="yes")
    with pytest.raises(TypeError):
        formatprobe.identify("http://127.0.0.1:1/x", s3_endpoint=5)
