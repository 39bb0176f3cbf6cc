"""The Python binding's throughput, printed as Markdown.

    /usr/bin/python3 bench/python_bench.py BUILD TREE [--rounds N] [--jobs 1,4,8] [--no-dask]

BUILD is a build directory with the library, the command and the no-op library
(-DFORMATPROBE_BUILD_BENCH=ON, target formatprobe_bench_noop); TREE a directory written by
formatprobe_make_tree. Measures, each as the median of the rounds:

- identify_many over every file of the tree against the command given the same list
  (--files-from), at each thread count;
- identify on bytes (calls per second over the files' first bytes) against a bare ctypes call of
  a C function with the same arguments that does nothing: the binding's floor;
- formatprobe.dask.scan of the tree on a LocalCluster of 4 worker processes, the cluster
  already started.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time


def median_time(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def tree_paths(tree):
    paths = []
    for directory, directories, files in os.walk(tree):
        directories.sort()
        paths += [os.path.join(directory, name) for name in sorted(files)]
    return [path for path in paths if not path.endswith("manifest.tsv")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("tree")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--jobs", default="1,2,4,8")
    parser.add_argument("--no-dask", action="store_true")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    os.environ["FORMATPROBE_LIBRARY"] = os.path.join(build, "libformatprobe.so.1")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bindings", "python"))
    import formatprobe

    rounds = arguments.rounds
    paths = tree_paths(arguments.tree)
    listing = b"".join(os.fsencode(path) + b"\0" for path in paths)
    tool = os.path.join(build, "formatprobe")
    print(f"{len(paths)} files, {rounds} rounds, {os.cpu_count()} processors\n")

    # identify_many against the command, the same list, the same threads; the batch entry
    # point as the library chooses (io_uring where it can) and one path after another.
    print(
        "| threads | command files/s | identify_many files/s | ratio "
        "| identify_many, FORMATPROBE_NO_URING=1 | ratio |"
    )
    print("|---|---|---|---|---|---|")
    for jobs in [int(value) for value in arguments.jobs.split(",")]:
        expected = subprocess.run(
            [tool, "--json", "-j", str(jobs), "-0", "--files-from", "-"],
            input=listing,
            stdout=subprocess.PIPE,
            check=False,
        ).stdout.count(b'"format": null')
        got = sum(not result for result in formatprobe.identify_many(paths, jobs=jobs))
        assert got == expected, (got, expected)

        def command():
            subprocess.run(
                [tool, "-j", str(jobs), "-0", "--files-from", "-"],
                input=listing,
                stdout=subprocess.DEVNULL,
                check=False,
            )

        def binding():
            os.environ.pop("FORMATPROBE_NO_URING", None)
            for _ in formatprobe.identify_many(paths, jobs=jobs):
                pass

        def sequential():
            os.environ["FORMATPROBE_NO_URING"] = "1"
            for _ in formatprobe.identify_many(paths, jobs=jobs):
                pass
            del os.environ["FORMATPROBE_NO_URING"]

        # Interleaved, so that all three see the same machine.
        times = {command: [], binding: [], sequential: []}
        for _ in range(rounds):
            for function, measured in times.items():
                measured.append(median_time(function, 1))
        rate = {function: len(paths) / statistics.median(measured)
                for function, measured in times.items()}
        print(
            f"| {jobs} | {rate[command]:,.0f} | {rate[binding]:,.0f} "
            f"| {rate[binding] / rate[command]:.2f} | {rate[sequential]:,.0f} "
            f"| {rate[sequential] / rate[command]:.2f} |"
        )

    # identify on bytes against the bare call.
    contents = []
    for path in paths[:4000]:
        with open(path, "rb") as file:
            contents.append((file.read(4096), os.path.basename(path)))
    noop = ctypes.CDLL(os.path.join(build, "bench", "libformatprobe_bench_noop.so"))
    noop = noop.formatprobe_bench_noop
    noop.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_void_p]
    noop.restype = ctypes.c_int
    identify = formatprobe.identify
    names = [(data, os.fsencode(name)) for data, name in contents]

    def bare():
        record = formatprobe._library.ResultRecord()
        for data, name in names:
            noop(data, len(data), name, ctypes.byref(record))

    def without_name():
        for data, _ in contents:
            identify(data)

    def with_name():
        for data, name in contents:
            identify(data, name=name)

    print("\n| identify on bytes | calls/s | ns per call |")
    print("|---|---|---|")
    for label, function in (
        ("bare ctypes call of a no-op C function (floor)", bare),
        ("identify(data)", without_name),
        ("identify(data, name=...)", with_name),
    ):
        seconds = median_time(function, rounds) / len(contents)
        print(f"| {label} | {1 / seconds:,.0f} | {seconds * 1e9:,.0f} |")

    if arguments.no_dask:
        return
    import distributed

    import formatprobe.dask

    print("\n| Dask scan, LocalCluster of 4 worker processes | files/s |")
    print("|---|---|")
    for threads, jobs in ((1, 1), (2, 2), (4, 4)):
        with formatprobe.dask.local_cluster(
            n_workers=4,
            threads_per_worker=threads,
            processes=True,
        ) as cluster, distributed.Client(cluster) as client:
            client.run(lambda: __import__("formatprobe"))

            def scan():
                frame = formatprobe.dask.scan(paths, partition_size=2000, jobs=jobs)
                assert len(client.compute(frame).result()) == len(paths)

            scan()
            seconds = median_time(scan, max(3, rounds // 2))
        print(
            f"| {threads} thread(s) per worker, identify_many jobs={jobs} | "
            f"{len(paths) / seconds:,.0f} |"
        )


if __name__ == "__main__":
    main()
