#!/usr/bin/env bash
# The survey's figures (docs/performance.md): formatprobe -r --hash sha256 against
# find -print0 | xargs -0 -P J -n 1 sha256sum over a warm tree of large files, whole processes,
# the two interleaved, at -j 1 and 8 (-n 1: without it xargs hands every file to one sha256sum,
# and -P has nothing to run at once); and the system calls per file of a walk with and without
# --hash. Not a timed test: it prints what it measures.
#
#   bench/survey.sh TOOL [FILES] [MIB]
#
# TOOL is a built formatprobe; FILES (default 64) files of MIB MiB each (default 16) of bytes
# no compressor shrinks are written under TMPDIR (a tmpfs such as /dev/shm keeps them warm and
# off the disk) and removed afterwards. Each figure is the median of ROUNDS (default 5) runs.
set -euo pipefail
tool=$(realpath "$1")
files=${2:-64}
mib=${3:-16}
rounds=${ROUNDS:-5}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tree"
for ((i = 0; i < files; i++)); do
  head -c $((mib << 20)) /dev/urandom > "$scratch/tree/file$i.bin"
done
# Warm: each file read once before anything is timed.
cat "$scratch"/tree/* > /dev/null

seconds() {  # the wall-clock seconds of a command line, as a decimal
  local start end
  start=$(date +%s.%N)
  bash -c "$1" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

total_mib=$((files * mib))
echo "tree: $files files of $mib MiB ($total_mib MiB), warm"
for jobs in 1 8; do
  ours=() theirs=()
  for ((r = 0; r < rounds; r++)); do
    # Interleaved: one run of each in turn, so that both meet the same machine.
    ours+=("$(seconds "'$tool' -r -j $jobs --hash sha256 '$scratch/tree'")")
    theirs+=("$(seconds "find '$scratch/tree' -type f -print0 | xargs -0 -P $jobs -n 1 sha256sum")")
  done
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf -- '-j %s: formatprobe --hash sha256 %.3f s (%.0f MiB/s), sha256sum %.3f s (%.0f MiB/s): %.2f times its speed\n' \
    "$jobs" "$a" "$(echo "$total_mib / $a" | bc -l)" "$b" "$(echo "$total_mib / $b" | bc -l)" \
    "$(echo "$b / $a" | bc -l)"
done

# System calls per file: a walk of small files, without and with --hash.
mkdir "$scratch/small"
for ((i = 0; i < 2000; i++)); do printf 'II*\0\10\0\0\0%08d' "$i" > "$scratch/small/f$i.tif"; done
if command -v strace > /dev/null; then
  for hash in "" "--hash sha256"; do
    calls=$(strace -f -c -o "$scratch/calls" "$tool" -r -j 1 $hash "$scratch/small" > /dev/null; \
      awk '$NF == "total" { print $(NF-2) }' "$scratch/calls")
    printf 'system calls per file, 2000 files, -j 1 %s: %.2f\n' "${hash:-(no --hash)}" \
      "$(echo "$calls / 2000" | bc -l)"
  done
fi
