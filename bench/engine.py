"""The scan library's engine of loose files against the command's, as whole processes.

    /usr/bin/python3 bench/engine.py BUILD [--files N] [--dirs N] [--rounds N] [--jobs 1,8]
                     [--only NAMES] [--python-before DIR]

BUILD is a Release build with -DFORMATPROBE_BUILD_BENCH=ON (the command, the scan library and
bench/scan_walk.c's formatprobe_scan_walk). Writes, under BUILD/engine-work, a tree of --files
small files (PNG, GIF, JPEG, TIFF, text and unknown bytes; no archive among them) in --dirs
directories, warm in the page cache, and times, the variants interleaved round after round,
each figure the median of --rounds:

- root:      `formatprobe -r -j J TREE` (the command, output thrown away) and
             `formatprobe_scan_walk -j J TREE` (the scan API alone, records counted);
- operands:  the same over the --dirs directories as operands (TREE/d000 ... TREE/d049);
- archives:  the same with -z (the scan with FORMATPROBE_SCAN_ARCHIVES);
- python:    `formatprobe.scan(TREE, archives=False, jobs=J)` in a fresh interpreter, the
             whole process, and the time of its loop alone as the child measures it.

With --python-before DIR (a copy of bindings/python from another commit, such as one made with
`git worktree add` or `git archive`), that package's scan is timed too, interleaved with this
one's. Every variant must give the same number of records. Prints Markdown tables.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The first bytes of each kind of file, padded with the same noise to a few hundred bytes.
HEADS = [
    (".png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00\x00\x00"),
    (".gif", b"GIF89a\x10\x00\x10\x00\x80\x00\x00"),
    (".jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"),
    (".tif", b"II*\x00\x08\x00\x00\x00"),
    (".txt", b"plain words and lines\n"),
    (".dat", b"\x13\x37\x00\x01noise"),
]


def write_tree(root, files, dirs):
    marker = root + f".complete-{files}-{dirs}"
    if os.path.exists(marker):
        return
    os.makedirs(root, exist_ok=True)
    state = 12345
    for index in range(files):
        directory = os.path.join(root, "d%03d" % (index % dirs))
        os.makedirs(directory, exist_ok=True)
        extension, head = HEADS[index % len(HEADS)]
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        size = 64 + state % 900
        with open(os.path.join(directory, "f%06d%s" % (index, extension)), "wb") as file:
            file.write((head + bytes((state >> (8 * (i % 8))) & 0xFF for i in range(size)))[:size])
    open(marker, "w").close()


PYTHON_CHILD = """
import sys, time
sys.path.insert(0, sys.argv[1])
import formatprobe
start = time.perf_counter()
count = sum(1 for _ in formatprobe.scan(sys.argv[2], archives=False, jobs=int(sys.argv[3])))
print(count, time.perf_counter() - start)
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--files", type=int, default=50_000)
    parser.add_argument("--dirs", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--jobs", default="1,8")
    parser.add_argument("--only", default="root,operands,archives,python")
    parser.add_argument("--python-before", metavar="DIR")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    tool = os.path.join(build, "formatprobe")
    walk = os.path.join(build, "bench", "formatprobe_scan_walk")
    tree = os.path.join(build, "engine-work", "tree")
    write_tree(tree, arguments.files, arguments.dirs)
    operands = [os.path.join(tree, "d%03d" % d) for d in range(arguments.dirs)]
    jobs = [int(j) for j in arguments.jobs.split(",")]
    only = set(arguments.only.split(","))
    env = dict(os.environ)
    env.setdefault("FORMATPROBE_LIBRARY", os.path.join(build, "libformatprobe.so.1"))
    env.setdefault("FORMATPROBE_SCAN_LIBRARY", os.path.join(build, "scan", "libformatprobe_scan.so.1"))
    python_dir = os.path.join(SOURCE_DIR, "bindings", "python")

    variants = {}  # name -> command line
    for j in jobs:
        if "root" in only:
            variants[f"command -r, one root, -j {j}"] = [tool, "-r", "-j", str(j), tree]
            variants[f"scan API, one root, -j {j}"] = [walk, "-j", str(j), tree]
        if "operands" in only:
            variants[f"command -r, {arguments.dirs} operands, -j {j}"] = [tool, "-r", "-j", str(j), *operands]
            variants[f"scan API, {arguments.dirs} operands, -j {j}"] = [walk, "-j", str(j), *operands]
        if "archives" in only:
            variants[f"command -r -z, one root, -j {j}"] = [tool, "-r", "-z", "-j", str(j), tree]
            variants[f"scan API -z, one root, -j {j}"] = [walk, "-z", "-j", str(j), tree]
        if "python" in only:
            variants[f"Python scan, one root, jobs={j}"] = [
                sys.executable, "-c", PYTHON_CHILD, python_dir, tree, str(j)]
            if arguments.python_before:
                variants[f"Python scan before, one root, jobs={j}"] = [
                    sys.executable, "-c", PYTHON_CHILD, os.path.abspath(arguments.python_before),
                    tree, str(j)]

    def run(argv):
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.PIPE, env=env, check=False)
        elapsed = time.perf_counter() - start
        out = done.stdout
        if argv[0] == tool:
            return elapsed, out.count(b"\n"), None
        if argv[0] == walk:
            return elapsed, int(out.split()[0]), None
        count, inner = out.split()
        return elapsed, int(count), float(inner)

    times = {name: [] for name in variants}
    inner = {name: [] for name in variants}
    for name, argv in variants.items():  # warm up, and check the counts
        _, count, _ = run(argv)
        if count != arguments.files:
            sys.exit(f"{name}: {count} records for {arguments.files} files")
    for round_number in range(arguments.rounds):
        print(f"round {round_number + 1} of {arguments.rounds}", file=sys.stderr)
        for name, argv in variants.items():
            elapsed, _, loop = run(argv)
            times[name].append(elapsed)
            if loop is not None:
                inner[name].append(loop)

    load = open("/proc/loadavg").read().split()[:3]
    print(f"{arguments.files} files in {arguments.dirs} directories, warm; medians of "
          f"{arguments.rounds} interleaved rounds; load after: {' '.join(load)}\n")
    print("| run | seconds | files/s |")
    print("|---|---|---|")
    for name in variants:
        seconds = statistics.median(times[name])
        line = f"| {name} | {seconds:.4f} | {arguments.files / seconds:,.0f} |"
        if inner[name]:
            loop = statistics.median(inner[name])
            line = f"| {name} (loop alone: {loop:.4f} s, {arguments.files / loop:,.0f}/s) | {seconds:.4f} | {arguments.files / seconds:,.0f} |"
        print(line)


if __name__ == "__main__":
    main()
