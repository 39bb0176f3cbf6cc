"""formatprobe.dask.scan over an s3rver prefix of web archives, with 1 to 4 workers.

    /usr/bin/python3 bench/dask_s3.py BUILD S3RVER_JS [--objects 64] [--records 2000]
                     [--rounds 3] [--workers 1,2,3,4]

BUILD is a build of the libraries (a Release one for figures that mean something); S3RVER_JS
is s3rver's bin/s3rver.js (the remote tests install it in BUILD/tests/remote/npm). Writes, under
BUILD/dask-s3-work, --objects `.warc.gz` files whose scans give --records records each (as
bench/remote_containers.py writes them), stores them in a bucket of s3rver started on a free
loopback port (with OpenSSL's legacy provider, as Node 20 needs for its listings), and deletes
nothing: the objects are read from the store alone. Then, round after round and the worker
counts in turn, starts a LocalCluster of N worker processes of one thread each (its start not
timed) and times

    formatprobe.dask.scan("s3://bench/crawl/", archives=True).compute()

the listing on the client included. The same prefix through formatprobe.scan in this process,
without Dask, is the reference. Every run must give the same number of rows. Prints a Markdown
table of the medians.
"""

from __future__ import annotations

import argparse
import logging
import os
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bindings", "python"))
sys.path.insert(0, HERE)

from remote_containers import free_port, write_crawl  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("s3rver")
    parser.add_argument("--objects", type=int, default=64)
    parser.add_argument("--records", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", default="1,2,3,4")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    os.environ.setdefault("FORMATPROBE_LIBRARY", os.path.join(build, "libformatprobe.so.1"))
    os.environ.setdefault("FORMATPROBE_SCAN_LIBRARY",
                          os.path.join(build, "scan", "libformatprobe_scan.so.1"))
    import distributed
    import formatprobe
    import formatprobe.dask

    work = os.path.join(build, "dask-s3-work")
    os.makedirs(os.path.join(work, "s3"), exist_ok=True)
    crawl = os.path.join(work, f"crawl-{arguments.records}.warc.gz")
    write_crawl(crawl, arguments.records)
    port = free_port()
    endpoint = f"http://127.0.0.1:{port}"
    server = subprocess.Popen(
        ["node", "--openssl-legacy-provider", arguments.s3rver, "--directory",
         os.path.join(work, "s3"), "--address", "127.0.0.1", "--port", str(port), "--silent",
         "--configure-bucket", "bench"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(400):
            try:
                urllib.request.urlopen(f"{endpoint}/bench", timeout=1).close()
                break
            except urllib.error.HTTPError:
                break
            except OSError:
                time.sleep(0.05)
        with open(crawl, "rb") as file:
            data = file.read()
        for number in range(arguments.objects):
            request = urllib.request.Request(
                f"{endpoint}/bench/crawl/crawl-{number:03d}.warc.gz", data=data, method="PUT")
            urllib.request.urlopen(request, timeout=60).close()
        os.environ.update(AWS_ENDPOINT_URL=endpoint, AWS_ACCESS_KEY_ID="S3RVER",
                          AWS_SECRET_ACCESS_KEY="S3RVER")
        prefix = "s3://bench/crawl/"
        print(f"{arguments.objects} objects of {len(data):,} bytes, {arguments.records:,} records"
              f" each, in s3rver on loopback; {os.cpu_count()} processors, load average"
              f" {os.getloadavg()[0]:.1f} at the start\n")

        start = time.perf_counter()
        reference = sum(1 for _ in formatprobe.scan(prefix, archives=True))
        reference_seconds = time.perf_counter() - start

        counts = [int(count) for count in arguments.workers.split(",")]
        seconds = {count: [] for count in counts}
        partitions = None
        for round_number in range(arguments.rounds):
            order = counts[round_number % len(counts):] + counts[: round_number % len(counts)]
            for count in order:
                with formatprobe.dask.local_cluster(
                    n_workers=count, threads_per_worker=1, processes=True,
                    silence_logs=logging.ERROR,
                ) as cluster, distributed.Client(cluster) as client:
                    client.wait_for_workers(count)
                    start = time.perf_counter()
                    frame = formatprobe.dask.scan(prefix, archives=True)
                    rows = len(client.compute(frame).result())
                    seconds[count].append(time.perf_counter() - start)
                    partitions = frame.npartitions
                if rows != reference:
                    raise RuntimeError(f"{count} workers gave {rows} rows, the scan {reference}")
        print(f"{reference:,} rows a run, {partitions} tasks; formatprobe.scan in one process,"
              f" no Dask: {reference_seconds:.2f} s ({reference / reference_seconds:,.0f} rows/s)"
              "\n")
        print("| workers | seconds (median) | min | max | rows/s | speed-up over 1 worker |")
        print("|---:|---:|---:|---:|---:|---:|")
        one = statistics.median(seconds[counts[0]])
        for count in counts:
            median = statistics.median(seconds[count])
            print(f"| {count} | {median:.2f} | {min(seconds[count]):.2f} |"
                  f" {max(seconds[count]):.2f} | {reference / median:,.0f} | {one / median:.2f} |")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":  # the workers import this file again
    sys.exit(main())
