"""formatprobe.scan and formatprobe.dask.scan over web archives, printed as Markdown.

    /usr/bin/python3 bench/python_scan_bench.py BUILD [--records N] [--rounds N]
                     [--files N] [--file-records N] [--workers 1,2,4] [--no-dask]

BUILD is a build directory with the probe library, the scan library and the command. Writes,
in a temporary directory, a WARC file of --records HTTP responses (each the reply that carried
one of the samples, as crawlers write it), plain and gzip record by record, and --files WARC
files of --file-records responses each. Measures, each as the median of the rounds:

- records per second of formatprobe.scan over each WARC file against the command
  (formatprobe -z --json, and -z) on the same file, the same records;
- formatprobe.dask.scan(..., archives=True) over the --files files on a LocalCluster of each
  number of --workers worker processes (one thread each), the cluster already started: records
  per second, and the scaling from the fewest workers to the most.
"""

from __future__ import annotations

import argparse
import gzip
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def median_time(function, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def responses(count, offset=0):
    samples_dir = os.path.join(SOURCE_DIR, "samples")
    samples = []
    for name in sorted(os.listdir(samples_dir)):
        with open(os.path.join(samples_dir, name), "rb") as file:
            samples.append((name, file.read()))
    for index in range(offset, offset + count):
        name, body = samples[index % len(samples)]
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        yield (
            b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Target-URI: http://example.org/%d/%s\r\n"
            b"Content-Type: application/http; msgtype=response\r\n"
            b"Content-Length: %d\r\n\r\n" % (index, name.encode(), len(reply))
        ) + reply + b"\r\n\r\n"


def write_warc(path, count, offset=0, compressed=False):
    with open(path, "wb") as file:
        for record in responses(count, offset):
            file.write(gzip.compress(record, compresslevel=1, mtime=0) if compressed else record)


def command_lines(tool, path, *options):
    run = subprocess.run([tool, "-z", *options, path], stdout=subprocess.PIPE, check=False)
    return run.stdout.count(b"\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=64)
    parser.add_argument("--file-records", type=int, default=20_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--no-dask", action="store_true")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    os.environ.setdefault("FORMATPROBE_LIBRARY", os.path.join(build, "libformatprobe.so.1"))
    os.environ.setdefault(
        "FORMATPROBE_SCAN_LIBRARY", os.path.join(build, "scan", "libformatprobe_scan.so.1")
    )
    sys.path.insert(0, os.path.join(SOURCE_DIR, "bindings", "python"))
    import formatprobe

    tool = os.path.join(build, "formatprobe")
    with tempfile.TemporaryDirectory() as scratch:
        print(f"## formatprobe.scan over a WARC of {arguments.records} HTTP responses\n")
        print("| file | command -z --json rec/s | command -z rec/s | scan rec/s | scan / json |")
        print("|---|---|---|---|---|")
        for compressed in (False, True):
            path = os.path.join(scratch, "crawl.warc" + (".gz" if compressed else ""))
            write_warc(path, arguments.records, compressed=compressed)
            count = sum(1 for _ in formatprobe.scan(path))
            assert command_lines(tool, path, "--json") == count
            json_time = median_time(
                lambda: command_lines(tool, path, "--json", "-j", "1"), arguments.rounds
            )
            plain_time = median_time(lambda: command_lines(tool, path, "-j", "1"), arguments.rounds)
            scan_time = median_time(
                lambda: sum(1 for _ in formatprobe.scan(path, jobs=1)), arguments.rounds
            )
            print(
                f"| {os.path.basename(path)} | {count / json_time:,.0f} | "
                f"{count / plain_time:,.0f} | {count / scan_time:,.0f} | "
                f"{json_time / scan_time:.2f}x |"
            )
        if arguments.no_dask:
            return
        import distributed

        import formatprobe.dask

        folder = os.path.join(scratch, "crawls")
        os.makedirs(folder)
        for index in range(arguments.files):
            write_warc(
                os.path.join(folder, f"crawl-{index:03}.warc.gz"),
                arguments.file_records,
                offset=index,
                compressed=True,
            )
        total = arguments.files * (arguments.file_records + 1)
        pattern = os.path.join(folder, "*.warc.gz")
        print(
            f"\n## formatprobe.dask.scan over {arguments.files} WARC files of "
            f"{arguments.file_records} responses ({total} records)\n"
        )
        print("| workers | seconds | records/s | against the fewest |")
        print("|---|---|---|---|")
        first = None
        for workers in [int(number) for number in arguments.workers.split(",")]:
            with formatprobe.dask.local_cluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                silence_logs=logging.ERROR,
            ) as cluster, distributed.Client(cluster) as client:
                client.wait_for_workers(workers)

                def run():
                    frame = formatprobe.dask.scan(pattern, archives=True, jobs=1)
                    assert len(frame) == total

                run()  # warm: the workers import pandas and the package
                seconds = median_time(run, max(1, arguments.rounds // 2))
                rate = total / seconds
                first = first or rate
                print(f"| {workers} | {seconds:.2f} | {rate:,.0f} | {rate / first:.2f}x |")


if __name__ == "__main__":
    main()
