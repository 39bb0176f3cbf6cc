"""What the Python tests share: the command's answers, the samples, and a tree of edge cases.

CTest hands the tests their inputs through the environment (see CMakeLists.txt): the library
the package loads, the command whose answers are the reference, and the source tree."""

from __future__ import annotations

import json
import os
import random
import subprocess
import sys

import pytest

SOURCE_DIR = os.environ["FORMATPROBE_SOURCE_DIR"]
# The helpers every kind of test shares (the listener check, ...).
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
SAMPLES_DIR = os.path.join(SOURCE_DIR, "samples")
TOOL = os.environ["FORMATPROBE_TOOL"]
LIBRARY = os.environ["FORMATPROBE_LIBRARY"]

# Sizes around the probe's reads: its first 512 bytes, the 14 after them that the picture rows
# read, its 2048-byte limit.
EDGE_SIZES = (1, 511, 512, 513, 525, 526, 527, 2047, 2048, 2049, 4096)


def command_answers(paths, jobs=4):
    """The command's format for each path, in order (None where it names none)."""
    return [record["format"] for record in command_records(paths, jobs)]


def command_records(paths, jobs=4):
    """The command's JSON record for each path, in order."""
    listing = b"".join(os.fsencode(path) + b"\0" for path in paths)
    run = subprocess.run(
        [TOOL, "--json", "-j", str(jobs), "-0", "--files-from", "-"],
        input=listing,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    assert run.returncode in (0, 1), f"the command failed with status {run.returncode}"
    lines = run.stdout.decode("utf-8").splitlines()
    answers = [json.loads(line) for line in lines]
    assert [answer["path"] for answer in answers] == [os.fsdecode(path) for path in paths]
    return answers


def command_answer_for_stream(data):
    """The command's format for `data` read from a pipe (its standard input, '-') that already
    holds all of it and then ends. `data` must fit in a pipe's buffer."""
    reading, writing = os.pipe()
    try:
        written = os.write(writing, data)
        assert written == len(data)
        os.close(writing)
        writing = -1
        run = subprocess.run(
            [TOOL, "--json", "-"],
            stdin=reading,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            check=False,
        )
    finally:
        os.close(reading)
        if writing >= 0:
            os.close(writing)
    return json.loads(run.stdout)["format"]


def sample_paths():
    return sorted(os.path.join(SAMPLES_DIR, name) for name in os.listdir(SAMPLES_DIR))


def read(path):
    with open(path, "rb") as file:
        return file.read()


def reshaped(data, size, noise):
    """`data` brought to `size` bytes in two ways: cut or padded with noise at the end, and
    padded in the middle so that its last 24 bytes stay its last (the rows that read a file's
    end)."""
    if len(data) >= size:
        cut = data[:size]
        return {"cut": cut, "middle": data[: size - 24] + data[-24:] if size >= 48 else cut}
    padding = noise[: size - len(data)]
    middle = data[:-24] + padding + data[-24:] if len(data) >= 24 else data + padding
    return {"cut": data + padding, "middle": middle}


class EdgeTree:
    """Files made from every sample: the sample itself, each size of EDGE_SIZES cut, padded at
    the end or in the middle, and the sample's bytes under every extension of the format
    table and under none. `files` lists (path, bytes); `bare` gives each file's twin without
    an extension (the same bytes, no name to choose rows), and `answers`/`bare_answers` are
    the command's for both."""

    def __init__(self, root, extensions):
        self.root = root
        self.files = []
        self.bare = []
        noise = random.Random(20261224).randbytes(8192)
        os.makedirs(os.path.join(root, "named"))
        os.makedirs(os.path.join(root, "bare"))
        contents = []
        for path in sample_paths():
            data = read(path)
            # Named after the whole sample name, which is unique where its stem may not be.
            stem = os.path.basename(path)
            extension = os.path.splitext(stem)[1]
            contents.append((stem, extension, data))
            contents.append((f"{stem}-empty{extension}", extension, b""))
            for size in EDGE_SIZES:
                for shape, shaped in reshaped(data, size, noise).items():
                    contents.append((f"{stem}-{shape}{size}{extension}", extension, shaped))
            for other in extensions:
                contents.append((f"{stem}-as.{other}", f".{other}", data))
        for index, (name, extension, data) in enumerate(contents):
            path = os.path.join(root, "named", name)
            twin = os.path.join(root, "bare", str(index))
            for where in (path, twin):
                with open(where, "wb") as file:
                    file.write(data)
            self.files.append((path, data))
            self.bare.append(twin)
        self.answers = command_answers([path for path, _ in self.files])
        self.bare_answers = command_answers(self.bare)


@pytest.fixture(scope="session")
def edge_tree(tmp_path_factory):
    import formatprobe

    extensions = {ext.lower() for record in formatprobe.formats() for ext in record.extensions}
    return EdgeTree(str(tmp_path_factory.mktemp("edges")), sorted(extensions))


@pytest.fixture(scope="session")
def python():
    return sys.executable
