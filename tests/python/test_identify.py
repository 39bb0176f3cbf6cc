"""formatprobe.identify against the command, for every way a source can be given, over the
samples and the edge cases around the probe's reads; then statuses and misuse."""

from __future__ import annotations

import dataclasses
import errno
import io
import json
import mmap
import os
import pathlib
import socket
import subprocess
import threading

import pytest

import formatprobe
from conftest import TOOL, command_answer_for_stream, read, sample_paths

# Each way in: how the test hands a file (its path and bytes) to identify. `named` ways carry
# the file's name, so they answer what the command answers for the path; the others have only
# the bytes, and answer what the command answers for a twin without an extension.
WAYS_WITH_NAME = {
    "str path": lambda path, data: formatprobe.identify(path),
    "pathlib path": lambda path, data: formatprobe.identify(pathlib.Path(path)),
    "bytes path through fspath": lambda path, data: formatprobe.identify(_BytesPath(path)),
    "bytes and name": lambda path, data: formatprobe.identify(data, name=path),
    "bytearray and name": lambda path, data: formatprobe.identify(bytearray(data), name=path),
    "read-only memoryview and name": lambda path, data: formatprobe.identify(
        memoryview(data), name=os.path.basename(path)
    ),
    "BytesIO and name": lambda path, data: formatprobe.identify(io.BytesIO(data), name=path),
    "open file": lambda path, data: _with_open(path, formatprobe.identify),
    "unbuffered open file": lambda path, data: _with_open(path, formatprobe.identify, 0),
}
WAYS_WITHOUT_NAME = {
    "bytes": lambda data: formatprobe.identify(data),
    "bytearray": lambda data: formatprobe.identify(bytearray(data)),
    "BytesIO": lambda data: formatprobe.identify(io.BytesIO(data)),
}


class _BytesPath:
    """An os.PathLike whose path is bytes, as os.scandir(bytes) gives them."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


def _with_open(path, probe, buffering=-1):
    with open(path, "rb", buffering=buffering) as file:
        return probe(file)


@pytest.mark.parametrize("way", sorted(WAYS_WITH_NAME))
def test_named_sources_agree_with_the_command(edge_tree, way):
    probe = WAYS_WITH_NAME[way]
    wrong = [
        (path, answer, result)
        for (path, data), answer in zip(edge_tree.files, edge_tree.answers)
        if (result := probe(path, data)).name != answer
    ]
    assert not wrong, f"{len(wrong)} of {len(edge_tree.files)} differ, e.g. {wrong[:3]}"


@pytest.mark.parametrize("way", sorted(WAYS_WITHOUT_NAME))
def test_bytes_without_a_name_agree_with_a_twin_without_extension(edge_tree, way):
    probe = WAYS_WITHOUT_NAME[way]
    wrong = [
        (path, answer, result)
        for (path, data), answer in zip(edge_tree.files, edge_tree.bare_answers)
        if (result := probe(data)).name != answer
    ]
    assert not wrong, f"{len(wrong)} of {len(edge_tree.files)} differ, e.g. {wrong[:3]}"


def test_the_tree_exercises_both_passes_and_every_status(edge_tree):
    # Without this the agreement above could hold over files that are all unknown.
    results = [formatprobe.identify(path) for path, _ in edge_tree.files]
    assert {result.status for result in results} >= {
        formatprobe.Status.NAMED,
        formatprobe.Status.UNKNOWN,
        formatprobe.Status.EMPTY,
    }
    assert {result.by_extension for result in results if result} == {True, False}
    assert len({result.name for result in results if result}) >= 30


def _pipe_file(data):
    """A non-seekable binary file object reading `data` from a pipe that then ends."""
    reading, writing = os.pipe()
    os.write(writing, data)
    os.close(writing)
    return open(reading, "rb")


STREAM_LIMIT = 32 * 1024  # what the pipe of the command's standard input takes at once


def test_non_seekable_streams_agree_with_the_command_reading_a_pipe():
    from conftest import EDGE_SIZES, reshaped

    noise = bytes(range(256)) * 32
    cases = []
    for path in sample_paths():
        data = read(path)[:STREAM_LIMIT]
        cases.append((os.path.basename(path), data))
        for size in EDGE_SIZES:
            cases += [
                (f"{os.path.basename(path)} {shape} {size}", shaped)
                for shape, shaped in reshaped(data, size, noise).items()
            ]
    wrong = []
    for label, data in cases:
        with _pipe_file(data) as stream:
            assert not stream.seekable()
            result = formatprobe.identify(stream)
        answer = command_answer_for_stream(data)
        if result.name != answer:
            wrong.append((label, answer, result))
    assert not wrong, f"{len(wrong)} of {len(cases)} differ, e.g. {wrong[:3]}"


def test_a_stream_is_judged_by_its_end_and_its_count_as_the_same_bytes_seekable():
    # The OMF row looks at a file's last 24 bytes: a stream read to its end shows them, and its
    # count of bytes is its size, so the sample is OMF from memory, from a file and from a pipe,
    # as it is to the command's '-'.
    data = read(os.path.join(formatprobe_samples(), "composition.omf"))
    assert formatprobe.identify(data).name == "OMF"
    with _pipe_file(data) as stream:
        result = formatprobe.identify(stream)
    assert (result.name, result.size) == ("OMF", len(data))
    assert command_answer_for_stream(data) == "OMF"


def formatprobe_samples():
    from conftest import SAMPLES_DIR

    return SAMPLES_DIR


def test_a_stream_is_read_to_its_end():
    data = read(os.path.join(formatprobe_samples(), "scan.tif")) + bytes(5000)
    with _pipe_file(data) as stream:
        result = formatprobe.identify(stream)
        assert (result.name, result.size) == ("TIFF", len(data))
        assert stream.read() == b""


def test_a_socket_is_a_stream():
    left, right = socket.socketpair()
    with left, right:
        right.sendall(read(os.path.join(formatprobe_samples(), "dot.png")))
        right.shutdown(socket.SHUT_WR)
        with left.makefile("rb") as stream:
            assert formatprobe.identify(stream).name == "PNG"


def test_a_file_objects_position_is_restored():
    with open(os.path.join(formatprobe_samples(), "picture.pict"), "rb") as file:
        file.seek(100)
        assert formatprobe.identify(file).name == "PICT"
        assert file.tell() == 100
    buffer = io.BytesIO(b"junk" + read(os.path.join(formatprobe_samples(), "dot.png")))
    buffer.seek(3)
    assert formatprobe.identify(buffer).status is formatprobe.Status.UNKNOWN
    assert buffer.tell() == 3


def test_a_read_only_mapping_is_probed_in_place(tmp_path):
    path = tmp_path / "scan.tif"
    path.write_bytes(read(os.path.join(formatprobe_samples(), "scan.tif")) + bytes(100_000))
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as view:
        assert formatprobe.identify(view, name="scan.tif").name == "TIFF"


def test_a_buffer_of_wider_items_counts_its_bytes():
    import array

    data = read(os.path.join(formatprobe_samples(), "dot.png"))
    padded = data + bytes(-len(data) % 4)
    words = array.array("I", padded)
    assert formatprobe.identify(words).name == formatprobe.identify(padded).name == "PNG"
    assert formatprobe.identify(memoryview(padded)[::2]) == formatprobe.identify(padded[::2])


# --- statuses and the result record ---------------------------------------------------------


def test_missing_unreadable_and_special_files_are_results(tmp_path):
    missing = formatprobe.identify(tmp_path / "missing.png")
    assert (missing.status, missing.error) == (formatprobe.Status.UNREADABLE, errno.ENOENT)
    directory = formatprobe.identify(tmp_path)
    assert (directory.status, directory.error) == (formatprobe.Status.UNREADABLE, errno.EISDIR)
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    assert formatprobe.identify(empty).status is formatprobe.Status.EMPTY
    assert formatprobe.identify(b"").status is formatprobe.Status.EMPTY
    assert formatprobe.identify(io.BytesIO()).status is formatprobe.Status.EMPTY
    for result in (missing, directory, formatprobe.identify(empty)):
        assert not result
        assert (result.name, result.mime_type, result.row, result.by_extension) == (
            None,
            None,
            -1,
            False,
        )


def test_command_labels_are_the_words_of_the_commands_records(edge_tree, tmp_path):
    # The one word the command writes differently ("error" for "unreadable") joins by
    # command_label; every other status's label is the command's word as it is.
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    paths = [path for path, _ in edge_tree.files[:200]]
    paths += [str(empty), str(tmp_path / "missing.png"), str(tmp_path)]
    results = [formatprobe.identify(path) for path in paths]
    run = subprocess.run([TOOL, "--json", "--", *paths], capture_output=True, check=False)
    assert run.returncode == 3, run.stderr  # some path could not be read
    words = [json.loads(line)["status"] for line in run.stdout.decode("utf-8").splitlines()]
    # A directory, unreadable to the probe (EISDIR), is the command's "directory", as file(1)
    # names it, and no fault.
    labels = ["directory" if result.error == errno.EISDIR else result.status.command_label
              for result in results]
    assert labels == words
    assert {"named", "unknown", "empty", "error", "directory"} <= set(words)
    for result, word in zip(results, words):
        assert result.status.label == word or (result.status.label, word) in (
            ("unreadable", "error"), ("unreadable", "directory"))


def _bytes_only(probe):
    return lambda path, data: probe(data)


# Every way in, and identify_many's batch: (path, bytes) -> Result.
SIZED_WAYS = {
    **WAYS_WITH_NAME,
    **{f"{way} without a name": _bytes_only(probe) for way, probe in WAYS_WITHOUT_NAME.items()},
    "identify_many": lambda path, data: next(formatprobe.identify_many([path], jobs=1)),
}


@pytest.mark.parametrize("way", sorted(SIZED_WAYS))
def test_every_result_carries_its_own_sources_size(edge_tree, way):
    # Results of one kind share everything but their size: each must still have its own.
    probe = SIZED_WAYS[way]
    wrong = [
        (path, len(data), result.size)
        for path, data in edge_tree.files
        if (result := probe(path, data)).size != len(data)
    ]
    assert not wrong, f"{len(wrong)} of {len(edge_tree.files)} differ, e.g. {wrong[:3]}"


def test_identify_many_gives_each_path_its_size_in_every_chunk(edge_tree):
    paths = [path for path, _ in edge_tree.files]
    sizes = [len(data) for _, data in edge_tree.files]
    assert len(set(sizes)) > 30
    for jobs in (1, 3):
        assert [result.size for result in formatprobe.identify_many(paths, jobs=jobs)] == sizes


class _FailingSeek(io.BytesIO):
    def seek(self, offset, whence=io.SEEK_SET):
        raise OSError(errno.ESTALE, "the share is gone")


SIZES_OF_SOURCES_NOT_READ_AS_FILES = {
    # what the probe saw: nothing opened is -1, a pipe has no size of its own
    "missing path": (lambda tmp: formatprobe.identify(tmp / "missing.png"), -1),
    "directory": (lambda tmp: formatprobe.identify(tmp), -1),
    "empty file": (lambda tmp: formatprobe.identify(_written(tmp / "e.png", b"")), 0),
    "empty bytes": (lambda tmp: formatprobe.identify(b""), 0),
    # A stream's size is the count of its bytes, read to its end.
    "pipe file object": (lambda tmp: _probe_closed(_pipe_file(b"II*\0" + bytes(600))), 604),
    "file object that fails to seek": (
        lambda tmp: formatprobe.identify(_FailingSeek(b"II*\0" + bytes(600))),
        -1,
    ),
}


def _written(path, data):
    path.write_bytes(data)
    return path


def _probe_closed(file):
    with file:
        return formatprobe.identify(file)


@pytest.mark.parametrize("case", sorted(SIZES_OF_SOURCES_NOT_READ_AS_FILES))
def test_the_size_of_a_source_not_opened_or_without_one(tmp_path, case):
    probe, size = SIZES_OF_SOURCES_NOT_READ_AS_FILES[case]
    assert probe(tmp_path).size == size


def test_results_are_equal_and_hash_alike_by_value_size_included():
    tiff = b"II*\0" + bytes(600)
    first, again, longer = (formatprobe.identify(data) for data in (tiff, tiff, tiff + b"\0"))
    assert first == again and hash(first) == hash(again)
    assert (first.name, first.row) == (longer.name, longer.row) and first != longer
    assert len({first, again, longer}) == 2
    assert first == formatprobe.Result(**dataclasses.asdict(first))
    assert dataclasses.replace(first, size=len(tiff) + 1) == longer
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.size = 0


def test_sizes_do_not_grow_the_cache_of_results():
    tiff = b"II*\0" + bytes(600)
    formatprobe.identify(tiff)
    before = len(formatprobe._templates) + len(formatprobe._shared)
    sizes = {formatprobe.identify(tiff + bytes(extra)).size for extra in range(2000)}
    assert len(sizes) == 2000
    assert len(formatprobe._templates) + len(formatprobe._shared) == before


def test_a_file_object_that_fails_to_read_is_unreadable_with_its_error():
    class Failing(io.RawIOBase):
        def readable(self):
            return True

        def seekable(self):
            return True

        def seek(self, offset, whence=0):
            return 1000 if whence == io.SEEK_END else offset

        def tell(self):
            return 0

        def readinto(self, buffer):
            raise OSError(errno.ESTALE, "the share is gone")

    result = formatprobe.identify(Failing())
    assert (result.status, result.error) == (formatprobe.Status.UNREADABLE, errno.ESTALE)


def test_named_results_carry_the_records_of_their_names():
    records = {record.name: record for record in formatprobe.formats()}
    for path in sample_paths():
        result = formatprobe.identify(path)
        if not result:
            continue
        record = records[result.name]
        assert result.mime_type == record.mime_type, path
        assert result.row >= record.first_row, path
        assert result.error == 0
        extension = os.path.splitext(path)[1][1:].upper()
        if result.by_extension:
            assert extension in record.extensions, path


def test_results_are_frozen_and_true_only_when_named():
    result = formatprobe.identify(os.path.join(formatprobe_samples(), "scan.tif"))
    assert result and result.status is formatprobe.Status.NAMED
    with pytest.raises(AttributeError):
        result.name = "PNG"
    assert not formatprobe.identify(b"no format at all")


# --- misuse ----------------------------------------------------------------------------------


class _NotAPath:
    pass


MISUSE = {
    "int source": (TypeError, lambda: formatprobe.identify(3)),
    "None source": (TypeError, lambda: formatprobe.identify(None)),
    "float source": (TypeError, lambda: formatprobe.identify(1.5)),
    "object source": (TypeError, lambda: formatprobe.identify(_NotAPath())),
    "list source": (TypeError, lambda: formatprobe.identify([b"\x89PNG"])),
    "text file": (TypeError, lambda: formatprobe.identify(io.StringIO("P6\n"))),
    "int name": (TypeError, lambda: formatprobe.identify(b"data", name=7)),
    "name with a path": (TypeError, lambda: formatprobe.identify("a.png", name="b.tif")),
    "NUL in a path": (ValueError, lambda: formatprobe.identify("a\0.png")),
    "NUL in a name": (ValueError, lambda: formatprobe.identify(b"data", name="a\0.png")),
    "int in identify_many": (TypeError, lambda: list(formatprobe.identify_many(["a", 1]))),
    "not iterable": (TypeError, lambda: formatprobe.identify_many(42)),
    # one path given as the whole argument: each of its characters would be probed
    "str as identify_many's paths": (TypeError, lambda: formatprobe.identify_many("samples")),
    "bytes as identify_many's paths": (TypeError, lambda: formatprobe.identify_many(b"a.png")),
    "bytearray as identify_many's paths": (
        TypeError,
        lambda: formatprobe.identify_many(bytearray(b"a.png")),
    ),
    "pathlib path as identify_many's paths": (
        TypeError,
        lambda: formatprobe.identify_many(pathlib.Path("samples")),
    ),
    "str jobs": (TypeError, lambda: formatprobe.identify_many([], jobs="4")),
    "zero jobs": (ValueError, lambda: formatprobe.identify_many([], jobs=0)),
}


@pytest.mark.parametrize("case", sorted(MISUSE))
def test_misuse_raises(case):
    expected, call = MISUSE[case]
    with pytest.raises(expected):
        call()


def test_one_path_given_to_identify_many_says_to_pass_a_list():
    with pytest.raises(TypeError, match=r"pass a list"):
        formatprobe.identify_many("samples/scan.tif")


def test_a_file_object_reading_text_raises_type_error():
    class TextReader(io.RawIOBase):
        def seekable(self):
            return True

        def seek(self, offset, whence=0):
            return 10 if whence == io.SEEK_END else offset

        def tell(self):
            return 0

        def read(self, count=-1):
            return "P6 1 1 255"

    with pytest.raises(TypeError):
        formatprobe.identify(TextReader())


def test_identify_from_threads_while_a_stream_blocks():
    # A stream whose writer is slow holds up only its own call.
    reading, writing = os.pipe()
    data = read(os.path.join(formatprobe_samples(), "dot.png"))
    with open(reading, "rb") as stream:
        answers = {}
        thread = threading.Thread(
            target=lambda: answers.update(stream=formatprobe.identify(stream))
        )
        thread.start()
        assert formatprobe.identify(data).name == "PNG"
        os.write(writing, data)
        os.close(writing)
        thread.join(30)
    assert answers["stream"].name == "PNG"


class _Hostile(io.RawIOBase):
    """A seekable file object over `data` that misbehaves as `way` says."""

    def __init__(self, data, way):
        self.data, self.way, self.position = data, way, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        if whence == io.SEEK_END:
            self.position = len(self.data) + offset
            return "big" if self.way == "size not a number" else self.position
        self.position = offset
        return offset

    def tell(self):
        return self.position

    def read(self, count=-1):
        start = self.position
        if self.way.startswith("reads more by "):
            extra = int(self.way.rsplit(" ", 1)[1])
            return self.data[start : start + count] + b"\xff" * extra
        if self.way == "reads one byte at a time":
            return self.data[start : start + 1]
        if self.way == "raises ValueError":
            raise ValueError("the wrapper is broken")
        if self.way == "reads the wrong place":
            return self.data[:count]
        return self.data[start : start + count]


TIFF = b"II*\0" + bytes(600)

# How a hostile or broken file object fails: the status and error it must give, never a write
# past the probe's buffer (the ASAN stage of CI runs these against a sanitized library).
HOSTILE = {
    "reads more by 1": (formatprobe.Status.UNREADABLE, errno.EIO),
    "reads more by 4096": (formatprobe.Status.UNREADABLE, errno.EIO),
    "reads more by 65536": (formatprobe.Status.UNREADABLE, errno.EIO),
    "reads one byte at a time": (formatprobe.Status.NAMED, 0),
    "reads the wrong place": (formatprobe.Status.NAMED, 0),
    "size not a number": (formatprobe.Status.UNREADABLE, errno.EIO),
}


@pytest.mark.parametrize("way", sorted(HOSTILE))
def test_a_hostile_file_object_is_a_result_and_never_overruns(way):
    status, error = HOSTILE[way]
    result = formatprobe.identify(_Hostile(TIFF, way))
    assert (result.status, result.error) == (status, error)
    if status is formatprobe.Status.NAMED:
        assert result.name == "TIFF"


def test_a_hostile_file_objects_own_exception_is_raised():
    with pytest.raises(ValueError, match="broken"):
        formatprobe.identify(_Hostile(TIFF, "raises ValueError"))


def test_a_stream_that_reads_more_than_asked_is_unreadable_as_a_seekable_one_is():
    class Greedy(io.RawIOBase):
        def readable(self):
            return True

        def read(self, count=-1):
            return b"II*\0" + bytes(70000)

    result = formatprobe.identify(Greedy())
    assert (result.status, result.error) == (formatprobe.Status.UNREADABLE, errno.EIO)
