"""formatprobe.scan: its records against the command's for every archive and web archive made
by real tools, broken ones included; trees, lists, descriptors, sockets and file objects as
sources; hostile file objects; and the package without the scan library."""

from __future__ import annotations

import base64
import dataclasses
import errno
import io
import json
import os
import re
import socket
import subprocess
import sys
import tarfile
import threading
import zlib

import pytest

import formatprobe
from archive_fixtures import (
    BROKEN,
    LABELS,
    command_archive_records,
    command_view,
    expected_command_view,
    http_response,
    make_archives,
    warc_record,
)
from conftest import SAMPLES_DIR, TOOL, read, sample_paths
from zip_names import LYING_NAMES, write_flagged_utf8_zip


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return make_archives(str(tmp_path_factory.mktemp("archives")))


def _open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.fixture
def no_leaks():
    """Fails a test that leaves a descriptor open or a feeding thread running."""
    before = _open_descriptors()
    yield
    feeders = [thread for thread in threading.enumerate() if thread.name == "formatprobe-feed"]
    for thread in feeders:
        thread.join(5)
    assert not [thread for thread in feeders if thread.is_alive()], "a feeder still runs"
    assert _open_descriptors() == before


@pytest.mark.parametrize("depth", [1, 4])
@pytest.mark.parametrize("label", LABELS)
def test_the_records_of_each_archive_are_the_commands(made, label, depth):
    path = made[label]
    records = list(formatprobe.scan(path, depth=depth))
    assert expected_command_view(records) == command_view(command_archive_records(path, depth))
    assert records[0].depth == 0 and records[0].member is None
    assert all(record.path == path for record in records)
    if label in BROKEN:
        faults = [record for record in records if record.status is formatprobe.Status.UNREADABLE]
        assert faults and all(record.error for record in faults), records[-3:]
    else:
        assert records[0].container is not None
        assert all(record.error is None for record in records)


def test_web_archive_records_as_writers_store_them_are_read_and_noted(made):
    records = {r.member: r for r in formatprobe.scan(made["warc as writers store it"]) if r.member}
    h2 = records["http://example.org/h2.tif"]
    assert (h2.format, h2.http_status, h2.truncated, h2.error) == ("TIFF", 200, False, None)
    head = records["http://example.org/head.tif"]
    assert head.status is formatprobe.Status.EMPTY and not head.truncated
    assert "HEAD" in head.note
    for name in ("http://example.org/cut.tif", "file:///notes/cut.tif"):
        cut = records[name]
        assert (cut.format, cut.truncated, cut.error) == ("TIFF", True, None), cut
        assert "truncated by its writer" in cut.note


@pytest.mark.parametrize("label", ["wget crawl", "warc"])
def test_each_web_archive_records_offset_and_length_read_it_back_alone(made, label):
    data = read(made[label])
    records = [r for r in formatprobe.scan(made[label]) if r.member]
    assert records
    for record in records:
        assert record.offset >= 0 and record.length > 0, record
        stored = data[record.offset : record.offset + record.length]
        if label == "wget crawl":
            # One gzip member, and nothing after it.
            inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
            stored = inflater.decompress(stored)
            assert inflater.eof and not inflater.unused_data, record
        assert stored.startswith(b"WARC/") and stored.endswith(b"\r\n\r\n"), record
        # That one record: its type once, its target URI and record id (where it has one).
        assert stored.count(b"\r\nWARC-Type: ") == 1, record
        assert re.search(rb"\r\nWARC-Target-URI: <?" + re.escape(record.member.encode()) + rb">?\r\n",
                         stored), record
        if record.warc_record_id is not None:
            assert f"WARC-Record-ID: {record.warc_record_id}\r\n".encode() in stored, record


def test_the_payload_digests_wget_declared_verify(made):
    data = read(made["wget crawl"])
    records = [r for r in formatprobe.scan(made["wget crawl"], payload_digests=True) if r.member]
    assert records
    for record in records:
        stored = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(
            data[record.offset : record.offset + record.length]
        )
        declared = re.search(rb"\r\nWARC-Payload-Digest: (\S+)\r\n", stored)
        assert record.payload_digest == (declared[1].decode() if declared else None), record
        assert record.payload_digest_computed.startswith("sha1:"), record
        assert not record.payload_digest_mismatch, record
        assert record.warc_type in ("response", "resource"), record
    assert any(r.payload_digest for r in records)
    # Not asked for: the declared digests alone.
    for record in formatprobe.scan(made["wget crawl"]):
        assert record.payload_digest_computed is None and not record.payload_digest_mismatch


def test_a_declared_alias_of_the_answers_mime_type_is_no_mismatch(tmp_path):
    assert "image/x-ms-bmp" in formatprobe.mime_aliases("image/bmp")
    assert formatprobe.mime_aliases("text/html") == ()
    bmp = read(os.path.join(os.path.dirname(sample_paths()[0]), "icon.bmp"))
    path = tmp_path / "crawl.warc"
    path.write_bytes(
        b"".join(
            warc_record("response", f"http://example.org/{n}.bmp", http_response(bmp, declared))
            for n, declared in enumerate(("image/x-ms-bmp", "image/png"))
        )
    )
    records = [r for r in formatprobe.scan(str(path)) if r.member]
    assert [(r.format, r.declared_mismatch) for r in records] == [("BMP", False), ("BMP", True)]


def _dot_png():
    return read(os.path.join(os.path.dirname(sample_paths()[0]), "dot.png"))


def _deflate_bomb(segments):
    """A PNG's first bytes then zeros, 16 MiB times `segments`, deflated three times: a few
    hundred bytes. The zeros are deflated once and repeated (after a full flush deflate's output
    is the same for the same input)."""
    png = _dot_png()[:33]
    segment = 16 << 20
    packer = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    first = packer.compress(png + bytes(segment - len(png))) + packer.flush(zlib.Z_FULL_FLUSH)
    repeated = packer.compress(bytes(segment)) + packer.flush(zlib.Z_FULL_FLUSH)
    layer = first + repeated * (segments - 1) + packer.flush(zlib.Z_FINISH)
    return zlib.compress(zlib.compress(layer, 9), 9)


def test_a_payload_bomb_in_a_web_archive_stops_at_the_archive_byte_limit(tmp_path):
    bomb = _deflate_bomb(64)  # 1 GiB
    response = (
        b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate, deflate, deflate\r\n"
        b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb
    )
    path = tmp_path / "bomb.warc"
    path.write_bytes(
        warc_record("response", "http://example.org/bomb.png", response)
        + warc_record("resource", "file:///after.png", _dot_png(), "image/png")
    )
    records = list(formatprobe.scan(str(path), archive_byte_limit=8_000_000))
    assert [r.member for r in records] == [None, "http://example.org/bomb.png", "file:///after.png"]
    stopped = records[1]
    assert (stopped.format, stopped.size, stopped.error) == ("PNG", 2048, None)
    assert "decoding stopped after 8000000 bytes" in stopped.note
    assert records[2].format == "PNG"


def test_an_archive_stored_in_a_web_archive_record_is_opened_as_it_is_on_disk(made, no_leaks):
    """A zip, a gzip-coded and chunked tar.gz and a zip holding a tar.gz, stored as records'
    payloads, give the members the same archives give on disk, each named URI#MEMBER, from a
    path and from a socket alike; the record itself is the archive's."""
    path = made["archives in warc"]
    file, thread = _serve(read(path))
    with file:
        streamed = list(formatprobe.scan(file, name="served.warc"))
    thread.join()
    records = list(formatprobe.scan(path))
    assert _members(streamed) == _members(records)
    # Read through the library's callbacks (from the thread its records are read on), a file
    # object in memory, the bytes themselves and a stream that gives a byte at a time alike.
    for source in (io.BytesIO(read(path)), read(path), Hostile(read(path), "dribble", 0)):
        assert _members(list(formatprobe.scan(source, name="served.warc"))) == _members(records)
    by_member = {r.member: r for r in records if r.member}
    for uri, label in (("http://example.org/files/samples.zip", "zip"),
                       ("http://example.org/files/samples.tar.gz", "tar.gz"),
                       ("http://example.org/files/nested.zip", "tar.gz in zip")):
        on_disk = [r for r in formatprobe.scan(made[label]) if r.depth > 0]
        assert len(on_disk) >= 2
        for member in on_disk:
            inner = by_member[uri + "#" + member.member]
            assert inner.depth == member.depth + 1
            assert dataclasses.replace(inner, path=None, member=None, depth=0) == \
                dataclasses.replace(member, path=None, member=None, depth=0)
        own = next(iter(formatprobe.scan(made[label])))
        record = by_member[uri]
        assert (record.container, record.size, record.error, record.nested_archive) == (
            own.container, os.path.getsize(made[label]), None, False)
    shallow = list(formatprobe.scan(path, depth=1))
    assert [r.member for r in shallow if r.member] == [
        "http://example.org/files/samples.zip", "http://example.org/files/samples.tar.gz",
        "http://example.org/files/nested.zip"]
    assert all(r.nested_archive for r in shallow if r.member)


def _groups(records):
    groups = []
    for record in records:
        if groups and groups[-1][0].path == record.path:
            groups[-1].append(record)
        else:
            groups.append([record])
    return groups


def test_a_walked_directory_is_the_commands_walk(made):
    directory = os.path.dirname(made["zip"])
    records = list(formatprobe.scan(directory, depth=1, jobs=4))
    run = subprocess.run(
        [TOOL, "-r", "-z", "--depth=1", "--json", directory], stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, check=False,
    )
    import json

    expected = [json.loads(line) for line in run.stdout.decode().splitlines()]
    view = [line for group in _groups(records) for line in expected_command_view(group)]
    assert view == command_view(expected)
    assert sorted({record.path for record in records}) == sorted(made.values())
    assert list(formatprobe.scan(directory, depth=1, jobs=1)) == records


def test_loose_files_answer_what_identify_answers():
    paths = sample_paths() + ["/nonexistent/x.png", os.path.join(sample_paths()[0], "x.png")]
    records = list(formatprobe.scan(paths, archives=False))
    assert [record.path for record in records] == paths
    for record, result in zip(records, formatprobe.identify_many(paths, jobs=1)):
        assert (record.status, record.format, record.mime_type, record.row, record.size) == (
            result.status, result.name, result.mime_type, result.row, result.size
        )
        assert (record.pass_ == "extension") == result.by_extension
        assert record.error_number == result.error and record.depth == 0
        assert (record.error is not None) == (result.status is formatprobe.Status.UNREADABLE)
    assert records[-2].error_number == errno.ENOENT and records[-2].error
    with pytest.raises(dataclasses.FrozenInstanceError):
        records[0].format = "TIFF"


def test_nested_archives_open_to_the_depth_asked(made):
    shallow = list(formatprobe.scan(made["zip in tar"], depth=1))
    assert [(r.member, r.nested_archive) for r in shallow[1:]] == [
        ("samples.zip", True), ("samples.cpio", True)
    ]
    deep = list(formatprobe.scan(made["zip in tar"]))
    inner = [record for record in deep if record.depth == 2]
    members = sorted(os.path.basename(path) for path in sample_paths())
    assert sorted(r.member for r in inner) == sorted(
        f"{archive}#{name}" for archive in ("samples.zip", "samples.cpio") for name in members
    )
    # A nested archive's own record follows its members, with what it was opened as.
    zip_record = next(record for record in deep if record.member == "samples.zip")
    assert zip_record.container == "zip" and not zip_record.nested_archive
    assert deep.index(zip_record) > deep.index(inner[0])
    warc = list(formatprobe.scan(made["warc in tar"], depth=2))
    assert {r.container for r in warc if r.member == "crawl.warc.gz"} == {"warc.gz"}
    assert len([r for r in warc if r.depth == 2]) == 22
    # A response's HTTP status and declared type come with its record; a resource has none.
    responses = [r for r in warc if r.depth == 2 and r.http_status]
    assert len(responses) == 20 and all(r.http_status == 200 for r in responses)
    assert all(r.declared_type is not None for r in responses)
    assert {r.declared_mismatch for r in responses} == {True, False}
    resource = [r for r in warc if (r.member or "").endswith("photo.jpg?x=1#frag")]
    assert [(r.http_status, r.declared_type) for r in resource] == [(0, None)]


def test_member_names_come_back_as_stored(made):
    members = [r.member for r in formatprobe.scan(made["odd names"]) if r.member]
    assert sorted(m.encode("utf-8", "surrogateescape") for m in members) == [
        b"./bad\xff\nname.tif",
        b"./" + b"n" * 196 + b".png",
    ]


def _stored_names(records, prefix=b""):
    """The member names of `records` as bytes, `prefix` (an outer archive's name and "#")
    taken off; a member named by the prefix alone (a name lost) as b""."""
    names = []
    for record in records:
        member = record.member
        if member is None:
            continue
        stored = member.encode("utf-8", "surrogateescape")
        if stored.startswith(prefix) and (prefix or stored):
            names.append(stored[len(prefix):])
        elif not stored:
            names.append(b"")
    return names


def _command_names(arguments, cwd, stdin=None, prefix=b""):
    run = subprocess.run([TOOL, "-z", "--json", *arguments], cwd=cwd, stdin=stdin,
                         capture_output=True, check=False)
    records = [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]
    names = []
    for record in records:
        if "member" not in record:
            continue
        stored = (base64.b64decode(record["member_bytes"]) if "member_bytes" in record
                  else record["member"].encode("utf-8"))
        if stored.startswith(prefix) and stored != prefix.rstrip(b"#"):
            names.append(stored[len(prefix):])
    return names


def test_zip_names_flagged_utf8_that_are_not_keep_their_bytes_every_way(tmp_path):
    # Each member keeps the name its headers store (once the empty name, read from a stream),
    # from a file, a pipe, a file object read once, bytes, and as a member of a tar; the
    # command the same from a file, its standard input and a tar.
    data = [read(os.path.join(SAMPLES_DIR, n)) for n in ("dot.png", "scan.tif", "dot.png")]
    zip_path = tmp_path / "names.zip"
    write_flagged_utf8_zip(zip_path, list(zip(LYING_NAMES, data)))
    with tarfile.open(tmp_path / "names.tar", "w") as tar:
        tar.add(zip_path, arcname="names.zip")
    whole = zip_path.read_bytes()
    expected = list(LYING_NAMES)

    def piped():
        reading, writing = os.pipe()
        feeder = threading.Thread(target=lambda: (os.write(writing, whole), os.close(writing)))
        feeder.start()
        try:
            return list(formatprobe.scan(reading))
        finally:
            feeder.join()
            os.close(reading)

    ways = {
        "path": lambda: list(formatprobe.scan(str(zip_path))),
        "bytes": lambda: list(formatprobe.scan(whole)),
        "pipe": piped,
        # A byte at a time: the names are found among the bytes already handed on.
        "file object read once": lambda: list(formatprobe.scan(Hostile(whole, "dribble", 0))),
    }
    for way, records in ways.items():
        assert _stored_names(records()) == expected, way
    tar_records = list(formatprobe.scan(str(tmp_path / "names.tar")))
    assert _stored_names(tar_records, b"names.zip#") == expected
    assert _command_names(["names.zip"], tmp_path) == expected
    with open(zip_path, "rb") as stdin:
        assert _command_names(["-"], tmp_path, stdin=stdin) == expected
    assert _command_names(["names.tar"], tmp_path, prefix=b"names.zip#") == expected


def test_the_options_struct_matches_the_library():
    # The library's defaults land in the fields the binding reads: a field out of place or
    # missing reads as something else.
    from formatprobe import _scan

    options = _scan._Options()
    _scan._functions().options_init(options)
    assert (options.flags, options.depth, options.archive_byte_limit, options.jobs) == (
        0,
        _scan.DEFAULT_DEPTH,
        0,
        1,
    )
    assert options.max_inflation_ratio == 10000


def test_the_byte_limit_ends_an_archive_with_a_reason(made):
    records = list(formatprobe.scan(made["tar"], archive_byte_limit=4096))
    faults = [r for r in records if r.status is formatprobe.Status.UNREADABLE]
    # The member that passed the limit, and the archive's own record saying that its listing
    # stopped there.
    assert len(faults) == 2 and all("4096 bytes" in fault.error for fault in faults), faults
    assert "listing stopped after" in faults[-1].error and faults[-1].member is None
    # Nothing of the archive after it.
    assert all(r.depth == 0 for r in records[records.index(faults[0]) + 1 :])
    assert len(records) < len(list(formatprobe.scan(made["tar"])))


def _members(records):
    return [dataclasses.replace(r, path=None) for r in records if r.depth > 0]


def test_a_descriptor_is_scanned_as_its_path_and_stays_open(made, no_leaks):
    descriptor = os.open(made["zip"], os.O_RDONLY)
    try:
        records = list(formatprobe.scan(descriptor, name="deposit.zip"))
        os.fstat(descriptor)
    finally:
        os.close(descriptor)
    expected = list(formatprobe.scan(made["zip"]))
    assert [r.path for r in records] == ["deposit.zip"] * len(expected)
    assert _members(records) == _members(expected)


def _serve(data, chunk=4096):
    """A socket's reading end as a file object, the other end sending `data` from a thread."""
    reading, sending = socket.socketpair()

    def send():
        with sending:
            try:
                for start in range(0, len(data), chunk):
                    sending.sendall(data[start : start + chunk])
            except (BrokenPipeError, ConnectionResetError):
                pass  # the reader stopped early

    thread = threading.Thread(target=send)
    thread.start()
    file = reading.makefile("rb")
    reading.close()
    return file, thread


STREAMED = ["zip", "tar.gz", "tar.zst", "cpio", "warc", "warc.gz", "warc.zst"]


@pytest.mark.parametrize("label", STREAMED)
def test_an_archive_arriving_over_a_socket_gives_the_members_of_its_file(made, label, no_leaks):
    data = read(made[label])
    file, thread = _serve(data)
    with file:
        records = list(formatprobe.scan(file, name=os.path.basename(made[label])))
    thread.join()
    expected = list(formatprobe.scan(made[label]))
    assert _members(records) == _members(expected)
    own = [r for r in records if r.depth == 0]
    assert own[-1].size == len(data) and own[-1].container == expected[0].container


def test_an_archive_that_must_be_read_out_of_order_says_so_over_a_stream(made, no_leaks):
    file, thread = _serve(read(made["7z"]))
    with file:
        records = list(formatprobe.scan(file, name="samples.7z"))
    thread.join()
    assert [(r.status, r.container) for r in records] == [(formatprobe.Status.UNREADABLE, "7z")]
    assert "seek" in records[0].error
    # The same bytes held whole are a file in memory.
    assert _members(list(formatprobe.scan(read(made["7z"])))) == _members(
        list(formatprobe.scan(made["7z"]))
    )


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda path: open(path, "rb"), id="open file"),
        pytest.param(lambda path: io.BytesIO(read(path)), id="bytes io"),
    ],
)
def test_a_seekable_file_object_is_scanned_whole_and_keeps_its_position(made, make, no_leaks):
    with make(made["tar.gz"]) as file:
        file.seek(100)
        records = list(formatprobe.scan(file, name="x.tar.gz"))
        assert file.tell() == 100
    assert _members(records) == _members(list(formatprobe.scan(made["tar.gz"])))
    assert _members(list(formatprobe.scan(read(made["tar.gz"])))) == _members(records)


class Hostile(io.RawIOBase):
    """A stream whose reads misbehave once `good` bytes were served: `how` is "more" (answers
    more than asked), "dribble" (a byte at a time, all along), "oserror", "valueerror", "text",
    "none" (nothing to read yet)."""

    def __init__(self, data, how, good, seekable=False):
        self.data, self.how, self.good, self.position = data, how, good, 0
        self._seekable = seekable

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    def seek(self, offset, whence=io.SEEK_SET):
        if not self._seekable:
            raise io.UnsupportedOperation("seek")
        self.position = offset if whence == io.SEEK_SET else len(self.data) + offset
        return self.position

    def tell(self):
        return self.position

    def read(self, count=-1):
        if self.how == "dribble":
            count = min(count, 1)
        elif self.position >= self.good:
            if self.how == "more":
                return bytes(count + 100)
            if self.how == "oserror":
                raise OSError(errno.ECONNRESET, "Connection reset by peer")
            if self.how == "valueerror":
                raise ValueError("a fault of the caller's own")
            if self.how == "text":
                return "text"
            if self.how == "none":
                return None
        chunk = self.data[self.position : self.position + min(count, 3000)]
        self.position += len(chunk)
        return chunk


@pytest.mark.parametrize("how", ["more", "oserror", "none"])
@pytest.mark.parametrize("seekable", [False, True], ids=["stream", "seekable"])
def test_a_file_object_whose_reads_fail_gives_records_with_reasons(made, how, seekable, no_leaks):
    data = read(made["zip"])
    reason = {"more": "more bytes than", "oserror": "reset by peer", "none": "nothing to read"}[how]
    records = list(formatprobe.scan(Hostile(data, how, 5000, seekable), name="x.zip"))
    # The zip's members before the fault all came through; the central directory did not,
    # which the stream alone would not tell: the last record says it.
    assert records[-1].status is formatprobe.Status.UNREADABLE and records[-1].depth == 0
    assert reason in records[-1].error and records[-1].path == "x.zip"
    assert records[-1].error_number == {"more": errno.EIO, "oserror": errno.ECONNRESET,
                                        "none": errno.EAGAIN}[how]
    whole = list(formatprobe.scan(made["zip"]))
    came = _members(records)
    assert came and came == _members(whole)[: len(came)]
    # Without archives a seekable object is read where the probe asks, through a reader that
    # copies nothing of an answer longer than asked.
    # A stream read from the start fails at once: its own record is that of no bytes, and one
    # more says why.
    one = list(formatprobe.scan(Hostile(data, how, 0, seekable), archives=False, name="x.zip"))
    assert one[-1].status is formatprobe.Status.UNREADABLE and reason in one[-1].error
    assert len(one) == (1 if seekable else 2)


@pytest.mark.parametrize(
    "how,raised", [("valueerror", ValueError), ("text", TypeError)], ids=["valueerror", "text"]
)
@pytest.mark.parametrize("seekable", [False, True], ids=["stream", "seekable"])
def test_a_file_object_raising_what_is_not_an_oserror_raises_it(made, how, raised, seekable,
                                                                no_leaks):
    data = read(made["zip"])
    with pytest.raises(raised):
        list(formatprobe.scan(Hostile(data, how, 5000, seekable), name="x.zip"))
    with pytest.raises(raised):
        list(formatprobe.scan(Hostile(data, how, 0, seekable), archives=False, name="x.zip"))


def test_a_stream_read_a_byte_at_a_time_gives_every_member(made, no_leaks):
    data = read(made["warc.gz"])
    records = list(formatprobe.scan(Hostile(data, "dribble", 0), name="crawl.warc.gz"))
    assert _members(records) == _members(list(formatprobe.scan(made["warc.gz"])))


def test_a_scan_left_early_closes_everything(made, no_leaks):
    data = read(made["warc"]) * 40
    file, thread = _serve(data)
    with file:
        records = formatprobe.scan(file, name="crawl.warc")
        assert next(records).depth == 1
        records.close()
    thread.join(10)
    # Never iterated: nothing was opened.
    formatprobe.scan(Hostile(data, "dribble", 0), name="x.warc")


@pytest.mark.parametrize(
    "arguments,raised",
    [
        pytest.param({"depth": 0}, ValueError, id="depth 0"),
        pytest.param({"depth": "2"}, TypeError, id="depth text"),
        pytest.param({"jobs": 0}, ValueError, id="jobs 0"),
        pytest.param({"jobs": True}, TypeError, id="jobs bool"),
        pytest.param({"archive_byte_limit": 0}, ValueError, id="limit 0"),
        pytest.param({"max_inflation_ratio": -1}, ValueError, id="ratio -1"),
        pytest.param({"max_inflation_ratio": 2.5}, TypeError, id="ratio float"),
        pytest.param({"source": 2.5}, TypeError, id="float source"),
        pytest.param({"source": -1}, ValueError, id="negative descriptor"),
        pytest.param({"name": "x.zip"}, TypeError, id="name of a path"),
        pytest.param({"source": io.StringIO("text")}, TypeError, id="text file"),
        pytest.param({"source": ["a\0b"]}, ValueError, id="NUL in a path"),
    ],
)
def test_wrong_arguments_raise_at_the_call(arguments, raised):
    arguments = {"source": sample_paths()[0], **arguments}
    with pytest.raises(raised):
        formatprobe.scan(**arguments)


def test_without_the_scan_library_identify_works_and_scan_says_why():
    program = (
        "import formatprobe\n"
        "assert formatprobe.identify('samples/scan.tif').name == 'TIFF'\n"
        "try:\n"
        "    formatprobe.scan('samples')\n"
        "except formatprobe.ScanUnavailableError as error:\n"
        "    print(error)\n"
    )
    environment = dict(os.environ, FORMATPROBE_SCAN_LIBRARY="/nonexistent/libformatprobe_scan.so")
    run = subprocess.run(
        [sys.executable, "-c", program], cwd=os.environ["FORMATPROBE_SOURCE_DIR"],
        env=environment, capture_output=True, text=True, check=False,
    )
    assert run.returncode == 0, run.stderr
    assert "/nonexistent/libformatprobe_scan.so" in run.stdout
    assert "FORMATPROBE_SCAN_LIBRARY" in run.stdout


def test_scans_on_many_threads_at_once_give_each_its_own_records(made):
    paths = [made[label] for label in ("zip", "warc.gz", "zip in tar", "truncated zip")]
    expected = [list(formatprobe.scan(path)) for path in paths]
    answers = {}

    def run(index):
        answers[index] = [list(formatprobe.scan(path)) for path in paths[index % 4 :]]

    threads = [threading.Thread(target=run, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(answers[index] == expected[index % 4 :] for index in range(8))


def test_paths_that_are_not_valid_in_the_file_systems_encoding_come_back_as_os_fsdecode(tmp_path):
    name = os.path.join(os.fsencode(tmp_path), b"caf\xe9.png")
    with open(name, "wb") as file:
        file.write(read(os.path.join(os.path.dirname(sample_paths()[0]), "dot.png")))
    records = list(formatprobe.scan(str(tmp_path)))
    assert [(r.path, r.format) for r in records] == [(os.fsdecode(name), "PNG")]
    # Given back as bytes, the path is the same file.
    again = list(formatprobe.scan(r.path for r in records))
    assert [(r.path, r.format) for r in again] == [(os.fsdecode(name), "PNG")]


def test_a_fifo_named_as_a_path_is_waited_for_and_read_as_the_command_reads_it(tmp_path, no_leaks):
    # Its writer holds it open before the scan starts and writes a little later: the scan waits
    # and names it, between the paths around it, as the command does.
    (tmp_path / "a.tif").write_bytes(read(os.path.join(SAMPLES_DIR, "scan.tif")))
    png = read(os.path.join(SAMPLES_DIR, "dot.png"))
    fifo = tmp_path / "slow"
    os.mkfifo(fifo)
    paths = [str(tmp_path / "a.tif"), str(fifo), str(tmp_path / "a.tif")]
    for jobs in (1, 4):
        writing = os.open(fifo, os.O_RDWR)

        def write_later():
            threading.Event().wait(0.3)
            os.write(writing, png)
            os.close(writing)

        writer = threading.Thread(target=write_later)
        writer.start()
        records = list(formatprobe.scan(paths, jobs=jobs))
        writer.join()
        assert [(os.path.basename(r.path), r.format) for r in records] == [
            ("a.tif", "TIFF"), ("slow", "PNG"), ("a.tif", "TIFF")]
        writing = os.open(fifo, os.O_RDWR)
        writer = threading.Thread(target=write_later)
        writer.start()
        line = subprocess.run([TOOL, "--json", str(fifo)], capture_output=True, text=True,
                              check=True).stdout
        writer.join()
        assert '"format": "PNG"' in line


def test_records_say_why_they_are_not_a_probes_answer(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "notes.txt").write_bytes(b"plain words\n")
    os.symlink("d", tmp_path / "to-d")
    os.mkfifo(tmp_path / "fifo")
    reasons = {
        os.path.basename(record.path): (record.reason, record.status)
        for record in formatprobe.scan(str(tmp_path), archives=False)
    }
    assert reasons["notes.txt"][0] == ""
    assert reasons["to-d"] == ("directory_link", formatprobe.Status.UNREADABLE)
    assert reasons["fifo"] == ("not_regular", formatprobe.Status.UNREADABLE)


# Every field of the records of one mixed scan, as the package gave them before its conversion
# of records was made faster: a loose file, an archive and its members, a web archive and its
# response (with its WARC fields and digests), a path that does not exist and a URL that
# refuses the connection; the digests' scan, and the same records with none asked for.
_PINNED_RECORDS = """\
Record(path='TMP/a.png', member=None, depth=0, status=<Status.NAMED: 0>, format='PNG', mime_type='image/png', row=52, pass_='extension', extension='png', extension_mismatch=False, nested_archive=False, container=None, size=29, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': 'f7a93f4b3e6d74a5439940e1d616cd0b', 'crc32': '35da23bb'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/g.jpg', member=None, depth=0, status=<Status.NAMED: 0>, format='PNG', mime_type='image/png', row=52, pass_='content', extension='jpg', extension_mismatch=True, nested_archive=False, container=None, size=29, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': 'f7a93f4b3e6d74a5439940e1d616cd0b', 'crc32': '35da23bb'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/b.zip', member=None, depth=0, status=<Status.UNKNOWN: 1>, format=None, mime_type=None, row=-1, pass_=None, extension='zip', extension_mismatch=False, nested_archive=False, container='zip', size=225, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': '1194aa8ee544678a8e064fdefda80abb', 'crc32': '87061641'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/b.zip', member='c.png', depth=1, status=<Status.NAMED: 0>, format='PNG', mime_type='image/png', row=52, pass_='extension', extension='png', extension_mismatch=False, nested_archive=False, container=None, size=29, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': 'f7a93f4b3e6d74a5439940e1d616cd0b', 'crc32': '35da23bb'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/b.zip', member='d.txt', depth=1, status=<Status.UNKNOWN: 1>, format=None, mime_type=None, row=-1, pass_=None, extension='txt', extension_mismatch=False, nested_archive=False, container=None, size=6, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': '993ed7d20d5f775dc558eb129f5a6c20', 'crc32': 'd6a8b486'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/e.warc', member=None, depth=0, status=<Status.UNKNOWN: 1>, format=None, mime_type=None, row=-1, pass_=None, extension='warc', extension_mismatch=False, nested_archive=False, container='warc', size=371, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={'md5': 'edf3936c026a0fb4d4abea738c1f067b', 'crc32': '64b083e3'}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/e.warc', member='http://example.org/c.png', depth=1, status=<Status.NAMED: 0>, format='PNG', mime_type='image/png', row=52, pass_='extension', extension='png', extension_mismatch=False, nested_archive=False, container=None, size=29, error=None, error_number=0, http_status=200, declared_type='image/gif', declared_mismatch=True, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id='<urn:uuid:0000-1>', warc_date='2024-01-02T03:04:05Z', hashes={'md5': 'f7a93f4b3e6d74a5439940e1d616cd0b', 'crc32': '35da23bb'}, offset=0, length=371, reason='', warc_type='response', record_content_type='application/http; msgtype=response', payload_digest='sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', payload_digest_computed='sha1:HD3RKVHRYJFMKQQRHMIMBIHGRFNRKQOZ', payload_digest_mismatch=True)
Record(path='TMP/missing.jpg', member=None, depth=0, status=<Status.UNREADABLE: 3>, format=None, mime_type=None, row=-1, pass_=None, extension='jpg', extension_mismatch=False, nested_archive=False, container=None, size=-1, error='No such file or directory', error_number=2, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='http://127.0.0.1:PORT/f.png', member=None, depth=0, status=<Status.UNREADABLE: 3>, format=None, mime_type=None, row=-1, pass_=None, extension='png', extension_mismatch=False, nested_archive=False, container=None, size=-1, error="Failed to connect to 127.0.0.1 port PORT after N ms: Couldn't connect to server", error_number=111, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
"""


_PINNED_NESTED = """\
Record(path='TMP/h.zip', member=None, depth=0, status=<Status.UNKNOWN: 1>, format=None, mime_type=None, row=-1, pass_=None, extension='zip', extension_mismatch=False, nested_archive=False, container='zip', size=333, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
Record(path='TMP/h.zip', member='b.zip', depth=1, status=<Status.UNKNOWN: 1>, format=None, mime_type=None, row=-1, pass_=None, extension='zip', extension_mismatch=False, nested_archive=True, container=None, size=225, error=None, error_number=0, http_status=0, declared_type=None, declared_mismatch=False, truncated=False, note=None, revisit=False, refers_to_uri=None, refers_to_date=None, warc_record_id=None, warc_date=None, hashes={}, offset=-1, length=-1, reason='', warc_type=None, record_content_type=None, payload_digest=None, payload_digest_computed=None, payload_digest_mismatch=False)
"""


def _mixed_scan_sources(root, port):
    png = read(os.path.join(SAMPLES_DIR, "dot.png"))
    inside = root / "in"
    inside.mkdir()
    (inside / "c.png").write_bytes(png)
    (inside / "d.txt").write_bytes(b"words\n")
    for name in ("c.png", "d.txt"):
        os.utime(inside / name, (1700000000, 1700000000))
    # -X leaves out the owner, and TZ the zone, that would change the archive's bytes.
    subprocess.run(["zip", "-X", "-q", "../b.zip", "c.png", "d.txt"], cwd=inside, check=True,
                   env={**os.environ, "TZ": "UTC"})
    (root / "a.png").write_bytes(png)
    (root / "g.jpg").write_bytes(png)  # an extension that the answer does not list
    os.utime(root / "b.zip", (1700000000, 1700000000))
    subprocess.run(["zip", "-X", "-q", "h.zip", "b.zip"], cwd=root, check=True,
                   env={**os.environ, "TZ": "UTC"})
    block = http_response(png, "image/gif")
    (root / "e.warc").write_bytes(
        (
            "WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.org/c.png\r\n"
            "WARC-Date: 2024-01-02T03:04:05Z\r\nWARC-Record-ID: <urn:uuid:0000-1>\r\n"
            "WARC-Payload-Digest: sha1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n"
            "Content-Type: application/http; msgtype=response\r\n"
            f"Content-Length: {len(block)}\r\n\r\n"
        ).encode("ascii")
        + block
        + b"\r\n\r\n"
    )
    return [str(root / name) for name in ("a.png", "g.jpg", "b.zip", "e.warc", "missing.jpg")] + [
        f"http://127.0.0.1:{port}/f.png"
    ]


def test_every_field_of_a_mixed_scans_records_is_as_pinned(tmp_path):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]  # closed again: connections to it are refused
    sources = _mixed_scan_sources(tmp_path, port)

    def shown(record):
        text = repr(record).replace(str(tmp_path), "TMP").replace(f":{port}", ":PORT")
        return re.sub(r"port \d+ after \d+ ms", "port PORT after N ms", text)

    for jobs in (1, 4):
        hashed = list(formatprobe.scan(sources, jobs=jobs, hashes=("md5", "crc32"),
                                       payload_digests=True))
        assert "".join(shown(record) + "\n" for record in hashed) == _PINNED_RECORDS
        # An archive in an archive, past the depth asked for.
        nested = list(formatprobe.scan(str(tmp_path / "h.zip"), jobs=jobs, depth=1))
        assert "".join(shown(record) + "\n" for record in nested) == _PINNED_NESTED
        plain = list(formatprobe.scan(sources, jobs=jobs))
        assert plain == [
            dataclasses.replace(record, hashes={}, payload_digest_computed=None,
                                payload_digest_mismatch=False)
            for record in hashed
        ]
        for record in hashed + plain:
            # Each record's attributes are its fields, in their order, and of their own types.
            assert list(vars(record)) == list(formatprobe._scan._FIELDS)
            for field in dataclasses.fields(record):
                value = getattr(record, field.name)
                assert value is None or type(value) in (str, int, bool, dict,
                                                        formatprobe.Status), field.name
