"""formatprobe.scan(..., hashes=...): each record's digests against sha256sum and md5sum over
loose files, members of a zip and a tar.gz made by the archivers, and a stream from a pipe;
none on an unreadable record; the answers the same as without digests."""

from __future__ import annotations

import os
import subprocess

import pytest

import formatprobe


def _tool(tool: str, path: str) -> str:
    return subprocess.run([tool, path], check=True, capture_output=True, text=True).stdout.split()[0]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("hash")
    files = root / "files"
    files.mkdir()
    (files / "big.bin").write_bytes(os.urandom((3 << 20) + 1))
    (files / "small.txt").write_bytes(b"hello\n")
    (files / "empty").write_bytes(b"")
    subprocess.run(["zip", "-q", "-r", str(root / "a.zip"), "."], cwd=files, check=True)
    subprocess.run(["bsdtar", "-czf", str(root / "a.tar.gz"), "."], cwd=files, check=True)
    return root


def test_loose_files_and_members_match_the_tools(tree):
    files = tree / "files"
    expected = {
        name: {"sha256": _tool("sha256sum", str(files / name)), "md5": _tool("md5sum", str(files / name))}
        for name in os.listdir(files)
    }
    plain = list(formatprobe.scan(str(tree), archives=True))
    hashed = list(formatprobe.scan(str(tree), archives=True, hashes=("sha256", "md5"), jobs=2))
    assert [(r.path, r.member, r.status, r.format, r.size) for r in hashed] == [
        (r.path, r.member, r.status, r.format, r.size) for r in plain
    ]
    assert all(r.hashes == {} for r in plain)
    members = 0
    for record in hashed:
        name = os.path.basename(record.member or record.path)
        if name in expected:
            assert record.hashes == expected[name], record
            members += record.member is not None
        else:
            # The archives' own records: their files' digests.
            assert record.hashes["sha256"] == _tool("sha256sum", record.path)
    assert members == 6  # three files in each archive


def test_stream_from_a_pipe(tree):
    data = (tree / "files" / "big.bin").read_bytes()
    read_end, write_end = os.pipe()
    writer = subprocess.Popen(["cat", str(tree / "files" / "big.bin")], stdout=write_end)
    os.close(write_end)
    try:
        (record,) = formatprobe.scan(read_end, name="big.bin", hashes=("sha512", "crc32"))
    finally:
        os.close(read_end)
        writer.wait()
    assert record.size == len(data)
    assert record.hashes["sha512"] == _tool("sha512sum", str(tree / "files" / "big.bin"))
    assert set(record.hashes) == {"sha512", "crc32"}


def test_unreadable_has_no_digest(tree):
    (record,) = formatprobe.scan("/proc/self/status", hashes=formatprobe.HASHES)
    assert record.status == formatprobe.Status.UNREADABLE
    assert record.hashes == {}
    (missing,) = formatprobe.scan(str(tree / "nothing"), hashes=("sha1",))
    assert missing.hashes == {}


def test_names_are_checked():
    with pytest.raises(ValueError, match="unknown digest"):
        list(formatprobe.scan(".", hashes=("sha3",)))
    with pytest.raises(TypeError):
        list(formatprobe.scan(".", hashes="sha256"))
    assert formatprobe.HASHES == tuple(
        formatprobe._scan._functions().hash_name(i).decode() for i in range(len(formatprobe.HASHES))
    )
