"""The command's survey options as a user runs them: --hash against the system's own tools
(sha256sum and friends, 7z's CRC32) over loose files, members of archives the archivers made,
a web-archive payload, a FIFO and the standard input, with the answers of a run without it."""

from __future__ import annotations

import json
import os
import subprocess
import threading

import pytest

from conftest import TOOL

ALL = ("md5", "sha1", "sha256", "sha512", "crc32")
SUMS = {"md5": "md5sum", "sha1": "sha1sum", "sha256": "sha256sum", "sha512": "sha512sum"}


def tool_digest(algorithm: str, path: str) -> str:
    if algorithm == "crc32":
        out = subprocess.run(["7z", "h", "-scrcCRC32", path], check=True, capture_output=True, text=True).stdout
        line = next(line for line in out.splitlines() if "for data:" in line)
        return line.split(":")[1].strip().lower()
    return subprocess.run([SUMS[algorithm], path], check=True, capture_output=True, text=True).stdout.split()[0]


def run_json(*arguments, cwd=None, stdin=None):
    run = subprocess.run([TOOL, "--json", *arguments], cwd=cwd, input=stdin, capture_output=True, check=False)
    assert run.returncode in (0, 1, 3), run.stderr
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


def chunked_warc(body: bytes) -> bytes:
    half = len(body) // 2
    http = (
        b"HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"%x\r\n" % half + body[:half] + b"\r\n"
        + b"%x\r\n" % (len(body) - half) + body[half:] + b"\r\n0\r\n\r\n"
    )
    return (
        b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:1>\r\n"
        b"WARC-Target-URI: http://example.test/scan.tif\r\n"
        b"Content-Type: application/http; msgtype=response\r\n"
        b"Content-Length: %d\r\n\r\n" % len(http) + http + b"\r\n\r\n"
    )


@pytest.fixture(scope="module")
def deposit(tmp_path_factory):
    from conftest import SAMPLES_DIR

    root = tmp_path_factory.mktemp("deposit")
    loose = root / "loose"
    (loose / "sub").mkdir(parents=True)
    (loose / "big.bin").write_bytes(os.urandom((5 << 20) + 3))
    (loose / "sub" / "scan.tif").write_bytes((open(os.path.join(SAMPLES_DIR, "scan.tif"), "rb")).read())
    (loose / "empty").write_bytes(b"")
    (loose / "sub" / "note.txt").write_bytes(b"a note\n" * 1000)
    archives = root / "archives"
    archives.mkdir()
    subprocess.run(["zip", "-q", "-r", str(archives / "a.zip"), "."], cwd=loose, check=True)
    subprocess.run(["bsdtar", "-czf", str(archives / "a.tar.gz"), "."], cwd=loose, check=True)
    subprocess.run(["7z", "a", "-bd", str(archives / "a.7z"), "."], cwd=loose, check=True, capture_output=True)
    (archives / "w.warc").write_bytes(chunked_warc((loose / "sub" / "scan.tif").read_bytes()))
    return root


def without_digests(records):
    return [{key: value for key, value in record.items() if key not in ALL} for record in records]


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_every_digest_is_the_tools(deposit, jobs):
    hashed = run_json("-r", "-z", "-j", jobs, "--hash", ",".join(ALL), "loose", "archives", cwd=deposit)
    plain = run_json("-r", "-z", "-j", jobs, "loose", "archives", cwd=deposit)
    assert without_digests(hashed) == plain
    loose = deposit / "loose"
    expected = {}
    for directory, _, files in os.walk(loose):
        for name in files:
            path = os.path.join(directory, name)
            expected[os.path.relpath(path, loose)] = {a: tool_digest(a, path) for a in ALL}
    members = 0
    for record in hashed:
        if "member" in record:
            if record["path"].endswith(".warc"):
                key = "sub/scan.tif"
            else:
                key = record["member"].removeprefix("./")
            if key not in expected:
                continue  # a directory's entry
            members += 1
            assert {a: record[a] for a in ALL} == expected[key], record
        else:
            path = str(deposit / record["path"])
            assert {a: record[a] for a in ALL} == {a: tool_digest(a, path) for a in ALL}, record
    # Four files in each of three archives, and the web archive's one response.
    assert members == 13


def test_only_the_asked_digests_and_csv_columns(deposit):
    records = run_json("--hash", "sha256", "loose/empty", "loose/missing", cwd=deposit)
    assert records[0]["sha256"] == tool_digest("sha256", str(deposit / "loose" / "empty"))
    assert "md5" not in records[0] and "crc32" not in records[0]
    # A path that could not be read has its field, null: never a digest of nothing.
    assert records[1]["status"] == "error" and records[1]["sha256"] is None
    csv = subprocess.run([TOOL, "--csv", "--hash", "crc32,md5", "loose/empty", "loose/missing"], cwd=deposit,
                         capture_output=True, text=True).stdout.splitlines()
    assert csv[0].endswith(",extension_mismatch,md5,crc32")
    assert csv[1].endswith(",d41d8cd98f00b204e9800998ecf8427e,00000000")
    assert csv[2].endswith(",,")
    plain = subprocess.run([TOOL, "--csv", "loose/empty"], cwd=deposit, capture_output=True, text=True).stdout
    assert plain.splitlines()[0].endswith(",extension_mismatch")


def test_a_fifo_and_the_standard_input(deposit, tmp_path):
    big = deposit / "loose" / "big.bin"
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as out, open(big, "rb") as source:
            out.write(source.read())

    writer = threading.Thread(target=feed)
    writer.start()
    (record,) = run_json("--hash", "sha256", str(fifo))
    writer.join()
    assert record["size"] == big.stat().st_size
    assert record["sha256"] == tool_digest("sha256", str(big))
    (record,) = run_json("--hash", "sha1", "-", stdin=big.read_bytes())
    assert record["sha1"] == tool_digest("sha1", str(big))


def test_bytes_not_all_read_give_no_digest():
    # A procfs file says it holds no bytes, and holds some: its size changed as it was read.
    (record,) = run_json("--hash", "sha256", "/proc/self/status")
    assert record["status"] == "error"
    assert "changed size" in record["error"]
    assert record["sha256"] is None


def test_unknown_digest_is_a_usage_error():
    run = subprocess.run([TOOL, "--hash", "sha256,blake3", "x"], capture_output=True, text=True)
    assert run.returncode == 2
    assert "blake3" in run.stderr and "sha512" in run.stderr
