"""Web archives streamed from nginx on loopback against the same files read from the disk, as
whole processes, and the memory a stream takes.

    /usr/bin/python3 bench/remote_containers.py BUILD [--records N] [--rounds N] [--sizes 1,4,16]

BUILD is a Release build with -DFORMATPROBE_BUILD_BENCH=ON (the scan library and
bench/scan_walk.c's formatprobe_scan_walk). Writes, under BUILD/remote-containers-work, a
`.warc.gz` that gives --records records (a warcinfo, then a request and a response for each
capture, each WARC record its own gzip member as crawlers write them, the responses' bodies the
samples; the scan gives a record for the warcinfo and each response), and
copies of it --sizes times as long (the members repeated: a valid web archive of that many
times the records). nginx serves them on a free loopback port, and then:

- throughput: `formatprobe_scan_walk -z FILE` against `formatprobe_scan_walk -z URL`, one
  process each, interleaved round after round, the figure the median of --rounds, as records a
  second of the whole process; and the body bytes nginx sent for each run of the URL
  ($body_bytes_sent), against the file's size;
- memory: the peak resident set of each process (GNU time's %M), for each size, from
  the disk and from nginx, beside that of a process that probes one small URL (what the process
  takes before any stream).

Every run must give the same number of records. Prints Markdown tables.
"""

from __future__ import annotations

import argparse
import gzip
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(SOURCE_DIR, "samples")


def warc_record(kind, uri, block, content_type):
    head = (
        f"WARC/1.0\r\nWARC-Type: {kind}\r\nWARC-Target-URI: {uri}\r\n"
        f"WARC-Date: 2027-01-04T00:00:00Z\r\nContent-Type: {content_type}\r\n"
        f"Content-Length: {len(block)}\r\n\r\n"
    ).encode("ascii")
    return head + block + b"\r\n\r\n"


def write_crawl(path, records):
    """A .warc.gz whose scan gives `records` records: a warcinfo, then a request and a response
    for each of records - 1 captures of the samples in turn (the scan gives no record of a
    request), each WARC record its own gzip member."""
    if os.path.exists(path):
        return
    samples = [(name, open(os.path.join(SAMPLES, name), "rb").read())
               for name in sorted(os.listdir(SAMPLES))]
    with open(path + ".part", "wb") as file:
        file.write(gzip.compress(warc_record("warcinfo", "", b"software: bench\r\n",
                                             "application/warc-fields"), 6, mtime=0))
        written, index = 1, 0
        while written < records:
            name, body = samples[index % len(samples)]
            uri = f"http://example.org/{index}/{name}"
            request = warc_record("request", uri, b"GET /%d/%s HTTP/1.1\r\n\r\n" % (
                index, name.encode()), "application/http; msgtype=request")
            reply = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
            response = warc_record("response", uri, reply, "application/http; msgtype=response")
            file.write(gzip.compress(request, 6, mtime=0) + gzip.compress(response, 6, mtime=0))
            written += 1
            index += 1
    os.rename(path + ".part", path)


def repeated(path, times):
    """`path` `times` times over, as one file (gzip members one after another)."""
    if times == 1:
        return path
    target = path.replace(".warc.gz", f"-x{times}.warc.gz")
    if not os.path.exists(target):
        with open(target + ".part", "wb") as out, open(path, "rb") as source:
            data = source.read()
            for _ in range(times):
                out.write(data)
        os.rename(target + ".part", target)
    return target


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    def __init__(self, root, served):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.prefix = os.path.join(root, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        self.port = free_port()
        self.log = os.path.join(self.prefix, "logs", "access.log")
        with open(os.path.join(self.prefix, "nginx.conf"), "w") as file:
            file.write(
                "daemon off; master_process off; worker_processes 1;\n"
                f"pid {self.prefix}/nginx.pid; error_log {self.prefix}/logs/error.log;\n"
                "events { worker_connections 256; }\n"
                "http {\n"
                "  log_format bench '$status $body_bytes_sent';\n"
                f"  access_log {self.log} bench;\n"
                f"  client_body_temp_path {self.prefix}/body;\n"
                f"  proxy_temp_path {self.prefix}/proxy; fastcgi_temp_path {self.prefix}/fastcgi;\n"
                f"  uwsgi_temp_path {self.prefix}/uwsgi; scgi_temp_path {self.prefix}/scgi;\n"
                "  sendfile on; default_type application/octet-stream;\n"
                f"  server {{ listen 127.0.0.1:{self.port}; root {served}; }}\n"
                "}\n"
            )
        self.process = subprocess.Popen(
            [nginx, "-p", self.prefix, "-c", os.path.join(self.prefix, "nginx.conf")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=1).close()
                break
            except urllib.error.HTTPError:
                break
            except OSError:
                time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{os.path.basename(path)}"

    def body_bytes(self):
        with open(self.log) as file:
            return [int(line.split()[1]) for line in file]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def run(argv, peak_file):
    """(seconds, records, peak resident KiB) of one process. The peak is GNU time's (%M): a
    child that Python starts begins with the interpreter's own pages as its peak, one that
    time(1) forks with that small program's."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *argv],
                          stdout=subprocess.PIPE, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed with {done.returncode}")
    with open(peak_file) as file:
        peak = int(file.read().split()[-1])
    return elapsed, int(done.stdout.split()[0]), peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="1,4,16")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    walk = os.path.join(build, "bench", "formatprobe_scan_walk")
    work = os.path.join(build, "remote-containers-work")
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)
    crawl = os.path.join(served, f"crawl-{arguments.records}.warc.gz")
    write_crawl(crawl, arguments.records)
    shutil.copy(os.path.join(SAMPLES, "scan.tif"), os.path.join(served, "scan.tif"))
    sizes = [int(size) for size in arguments.sizes.split(",")]
    files = {size: repeated(crawl, size) for size in sizes}
    nginx = Nginx(work, served)
    peak = os.path.join(work, "peak.txt")
    try:
        size = os.path.getsize(crawl)
        print(f"{arguments.records} records, {size:,} bytes"
              " (.warc.gz, a gzip member a WARC record)\n")
        disk, remote, sent = [], [], []
        counts = set()
        for _ in range(arguments.rounds):
            seconds, records, _ = run([walk, "-z", crawl], peak)
            disk.append(records / seconds)
            counts.add(records)
            before = len(nginx.body_bytes())
            seconds, records, _ = run([walk, "-z", nginx.url(crawl)], peak)
            remote.append(records / seconds)
            counts.add(records)
            time.sleep(0.1)  # nginx writes its log line once the connection is done
            sent.append(sum(nginx.body_bytes()[before:]))
        if len(counts) != 1:
            raise RuntimeError(f"the runs gave different counts of records: {counts}")
        d, r = statistics.median(disk), statistics.median(remote)
        print("| source | records/s (median) | min | max | nginx / disk |")
        print("|---|---:|---:|---:|---:|")
        print(f"| disk | {d:,.0f} | {min(disk):,.0f} | {max(disk):,.0f} | |")
        print(f"| nginx | {r:,.0f} | {min(remote):,.0f} | {max(remote):,.0f} | {r / d:.2f} |")
        print(f"\n{counts.pop()} records a run; nginx sent {statistics.median(sent):,.0f}"
              f" body bytes a run for a file of {size:,}\n")

        _, _, baseline = run([walk, nginx.url(os.path.join(served, "scan.tif"))], peak)
        print(f"A process that probes one small URL: {baseline:,} KiB peak resident.\n")
        print("| object | records | bytes | disk peak KiB | nginx peak KiB | nginx − one URL |")
        print("|---|---:|---:|---:|---:|---:|")
        for times, path in files.items():
            _, records, disk_kib = run([walk, "-z", path], peak)
            _, remote_records, remote_kib = run([walk, "-z", nginx.url(path)], peak)
            if records != remote_records:
                raise RuntimeError(f"{path}: {records} records from disk, {remote_records} remote")
            print(f"| ×{times} | {records:,} | {os.path.getsize(path):,} | {disk_kib:,} |"
                  f" {remote_kib:,} | {remote_kib - baseline:,} |")
    finally:
        nginx.stop()


if __name__ == "__main__":
    sys.exit(main())
