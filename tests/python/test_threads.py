"""Many threads at once give the answers one thread gives: identify from 16 threads, and
identify_many with every number of jobs and both of its ways of probing."""

from __future__ import annotations

import itertools
import os
import threading

import pytest

import formatprobe
from formatprobe import _library

THREADS = 16
CALLS = 10_000


def _inputs(edge_tree):
    """Paths and bytes in turn, so that both the file service and the memory way are run."""
    inputs = []
    for path, data in edge_tree.files:
        inputs.append(("path", path))
        inputs.append(("bytes", (data, path)))
    return inputs


def _probe(kind, value):
    return formatprobe.identify(value) if kind == "path" else formatprobe.identify(*value)


def test_sixteen_threads_answer_what_one_thread_answers(edge_tree):
    inputs = _inputs(edge_tree)
    expected = [_probe(kind, value) for kind, value in inputs]
    assert len({result.name for result in expected}) > 20
    barrier = threading.Barrier(THREADS)
    failures = []

    def work(offset):
        barrier.wait()
        wrong = 0
        for call in range(CALLS):
            index = (offset * 7919 + call) % len(inputs)
            if _probe(*inputs[index]) != expected[index]:
                wrong += 1
        if wrong:
            failures.append((offset, wrong))

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, f"threads that got other answers (thread, calls): {failures}"


@pytest.mark.parametrize("jobs", [1, 2, 16], ids=lambda jobs: f"jobs{jobs}")
def test_identify_many_yields_identifys_answers_in_order(edge_tree, jobs):
    paths = [path for path, _ in edge_tree.files] + ["missing.png", os.fsencode(edge_tree.root)]
    expected = [formatprobe.identify(os.fsdecode(path)) for path in paths]
    # A generator, read lazily: identify_many must not need the length.
    assert list(formatprobe.identify_many((path for path in paths), jobs=jobs)) == expected


def test_identify_many_of_nothing_yields_nothing():
    assert list(formatprobe.identify_many([])) == []


def test_identify_many_reads_its_paths_only_a_few_chunks_ahead(edge_tree):
    total = 200_000
    taken = 0

    def paths():
        nonlocal taken
        for path in itertools.islice(itertools.cycle(edge_tree.files), total):
            taken += 1
            yield path[0]

    results = formatprobe.identify_many(paths(), jobs=2)
    first = next(results)
    assert first == formatprobe.identify(edge_tree.files[0][0])
    assert taken < total // 10, f"{taken} of {total} paths read before the first result"
    results.close()


@pytest.mark.parametrize("batch", [False, True], ids=["plain calls", "batch entry point"])
def test_both_ways_of_identify_many_agree(edge_tree, monkeypatch, batch):
    if batch and _library.identify_paths is None:
        pytest.skip("the loaded library has no formatprobe_identify_paths")
    if not batch:
        monkeypatch.setattr(_library, "identify_paths", None)
    paths = [path for path, _ in edge_tree.files]
    expected = [formatprobe.identify(path) for path in paths]
    assert list(formatprobe.identify_many(paths, jobs=4)) == expected
