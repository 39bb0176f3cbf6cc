#!/usr/bin/python3
"""Peak resident memory and time of `formatprobe -b -r` over large trees it makes itself.

    bench/walk_memory.py COMMAND SCRATCH [--files N] [--jobs 1,8]

Makes, under SCRATCH (kept for later runs when it is already there): one directory of N empty
files (default 1,000,000), and a tree of N empty files in directories of 1,000; then runs the
command over each at every thread count, one at a time, and prints a Markdown table of the
seconds and of the peak resident memory (the kernel's maximum resident set size of the command,
as GNU time reports it).
The names of the one directory alone are also given: the walk's memory there is those names
and about six bytes an entry beside them (a type byte, a NUL and a four-byte place). So is the
peak of a walk of an empty directory at each thread count, what the process holds before it
walks anything (its libraries' pages among them), and each peak above it.
"""

import argparse
import os
import subprocess
import sys
import time

TIME = "/usr/bin/time"  # GNU time (Debian's `time`)


def make(root, files, per_directory):
    done = os.path.join(root, ".made")
    if os.path.exists(done):
        return
    os.makedirs(root, exist_ok=True)
    for index in range(files):
        directory = root
        if per_directory is not None:
            directory = os.path.join(root, "%04d" % (index // per_directory))
        if per_directory is not None and index % per_directory == 0:
            os.makedirs(directory, exist_ok=True)
        open(os.path.join(directory, "file%07d.tif" % index), "wb").close()
    open(done, "wb").close()


def run(command, jobs, root):
    start = time.monotonic()
    # The peak of the command alone, as GNU time reports it of its child. A child of this
    # interpreter would not do: Linux carries the largest resident set of the process image it
    # replaced (the interpreter's copy, about 11 MiB) over into the command's.
    out = subprocess.run(
        [TIME, "-f", "%M", command, "-b", "-r", "-j", str(jobs), root],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )
    if out.returncode not in (0, 1):
        sys.exit(f"walk_memory: {command} failed: {out.stderr}")
    return time.monotonic() - start, int(out.stderr.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("scratch")
    parser.add_argument("--files", type=int, default=1_000_000)
    parser.add_argument("--jobs", default="1,8")
    options = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"walk_memory: needs GNU time at {TIME} (Debian: apt-get install time)")
    wide = os.path.join(options.scratch, "one-directory")
    tree = os.path.join(options.scratch, "tree")
    empty = os.path.join(options.scratch, "empty")
    make(wide, options.files, None)
    make(tree, options.files, 1000)
    os.makedirs(empty, exist_ok=True)
    jobs = [int(j) for j in options.jobs.split(",")]
    idle = {j: min(run(options.command, j, empty)[1] for _ in range(3)) for j in jobs}
    names = sum(len("file%07d.tif" % i) + 1 for i in range(options.files))
    print(f"{options.files:,} files; the one directory's names take {names / 2**20:.1f} MiB; "
          "an empty directory's walk peaks at "
          + ", ".join(f"{idle[j] / 1024:.1f} MiB at -j {j}" for j in jobs) + "\n")
    print("| tree | -j | seconds | files/s | peak resident MiB | above an empty walk MiB |")
    print("|---|---|---|---|---|---|")
    for label, root in (("one directory", wide), ("directories of 1,000", tree)):
        for j in jobs:
            seconds, peak = run(options.command, j, root)
            print(f"| {label} | {j} | {seconds:.2f} | {options.files / seconds:,.0f} | "
                  f"{peak / 1024:.1f} | {(peak - idle[j]) / 1024:.1f} |")


if __name__ == "__main__":
    main()
