"""What formatprobe.scan spends turning the scan library's records into Records, per record.

    /usr/bin/python3 bench/python_records.py BUILD [PACKAGE_DIR ...]

BUILD is a build directory with the probe library and the scan library. Fetches one batch of
records from the scan library, once for loose files (256 small files written in a temporary
directory) and once for the records of a WARC file of 256 HTTP responses, and times the
package's conversion of that batch alone (the best of 30), in nanoseconds a record, for the
package in bindings/python and for each PACKAGE_DIR given (a copy of bindings/python from
another commit), each in its own interpreter.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import ctypes, inspect, os, sys, time
sys.path.insert(0, sys.argv[1])
import formatprobe
from formatprobe import _scan

functions = _scan._functions()
statuses = tuple(formatprobe.Status)


def per_record(path, archives):
    options = _scan._Options()
    functions.options_init(options)
    options.flags = 1 if archives else 0
    options.jobs = 1
    handle = functions.open_path(path.encode(), options)
    array = (_scan._Record * 256)()
    count = functions.next(handle, ctypes.addressof(array), 256)
    # The caches' arguments, as many as this copy of the package takes.
    caches = len(inspect.signature(_scan._records_of).parameters) - 4
    best = None
    for _ in range(30):
        start = time.perf_counter()
        _scan._records_of(array, count, statuses, *[{} for _ in range(caches)], functions.reasons)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    functions.close(handle)
    return count, best / count * 1e9


print(*per_record(sys.argv[2], False), *per_record(sys.argv[3], True))
"""


def write_inputs(root):
    png = open(os.path.join(SOURCE_DIR, "samples", "dot.png"), "rb").read()
    tree = os.path.join(root, "tree")
    os.mkdir(tree)
    for index in range(256):
        with open(os.path.join(tree, "f%03d.png" % index), "wb") as file:
            file.write(png)
    warc = os.path.join(root, "crawl.warc")
    with open(warc, "wb") as file:
        for index in range(256):
            body = (
                f"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {len(png)}\r\n\r\n"
            ).encode("ascii") + png
            file.write(
                (
                    "WARC/1.0\r\nWARC-Type: response\r\n"
                    f"WARC-Target-URI: http://example.org/{index}.png\r\n"
                    "WARC-Date: 2024-01-02T03:04:05Z\r\n"
                    f"WARC-Record-ID: <urn:uuid:{index}>\r\n"
                    "Content-Type: application/http; msgtype=response\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n"
                ).encode("ascii")
                + body
                + b"\r\n\r\n"
            )
    return tree, warc


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    env = dict(os.environ)
    env.setdefault("FORMATPROBE_LIBRARY", os.path.join(build, "libformatprobe.so.1"))
    env.setdefault("FORMATPROBE_SCAN_LIBRARY", os.path.join(build, "scan", "libformatprobe_scan.so.1"))
    packages = [os.path.join(SOURCE_DIR, "bindings", "python")] + [
        os.path.abspath(path) for path in sys.argv[2:]]
    with tempfile.TemporaryDirectory() as root:
        tree, warc = write_inputs(root)
        print("| package | loose files: records | ns a record | WARC: records | ns a record |")
        print("|---|---|---|---|---|")
        for package in packages:
            out = subprocess.run([sys.executable, "-c", CHILD, package, tree, warc], env=env,
                                 stdout=subprocess.PIPE, check=True, text=True).stdout.split()
            loose_count, loose, warc_count, in_warc = out
            print(f"| {package} | {loose_count} | {float(loose):.0f} | {warc_count} | "
                  f"{float(in_warc):.0f} |")


if __name__ == "__main__":
    main()
