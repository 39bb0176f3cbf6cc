#!/usr/bin/env bash
# Many archives at once: formatprobe -z over ARCHIVES tar.gz files of MEMBERS small members each
# (default 8 of 2,000), at -j 1 and -j 8, whole-process wall time and peak resident memory, the
# median of RUNS runs (default 11). With a second TOOL (another build), the two are run by turns,
# so that both see the same load. Not a timed test: it prints what it measures.
#
#   bench/archives_many.sh TOOL [OTHER_TOOL] [ARCHIVES] [MEMBERS] [RUNS]
set -euo pipefail
tools=("$(realpath "$1")")
if [ -n "${2:-}" ]; then tools+=("$(realpath "$2")"); fi
archives=${3:-8}
members=${4:-2000}
runs=${5:-11}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
/usr/bin/python3 - "$archives" "$members" <<'PY'
import os, random, sys, tarfile
random.seed(1)
heads = [bytes.fromhex('89504e470d0a1a0a0000000d49484452'), bytes.fromhex('ffd8ffe000104a46494600')]
os.makedirs('a', exist_ok=True)
for n in range(int(sys.argv[1])):
    with tarfile.open('a/%02d.tar.gz' % n, 'w:gz') as tar:
        for i in range(int(sys.argv[2])):
            path = 'm/f%05d.%s' % (i, ('png', 'jpg')[i % 2])
            with open('one', 'wb') as f:
                f.write(heads[i % 2] + random.randbytes(random.randint(100, 2000)))
            tar.add('one', arcname=path)
PY
cat a/* >/dev/null
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf '%-6s %-4s %10s %14s %8s\n' tool -j seconds "peak KiB" lines
for jobs in 1 8; do
  declare -A times=() peaks=()
  for ((run = 0; run < runs; run++)); do
    for t in "${!tools[@]}"; do
      start=$(date +%s.%N)
      peak=$( { /usr/bin/time -f '%M' "${tools[$t]}" -z -j "$jobs" a/* >/dev/null || true; } 2>&1 | tail -n 1)
      end=$(date +%s.%N)
      times[$t]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') "
      peaks[$t]+="$peak "
    done
  done
  for t in "${!tools[@]}"; do
    lines=$( ("${tools[$t]}" -z -j "$jobs" a/* || true) | wc -l)
    median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
    printf '%-6s %-4s %10s %14s %8s\n' "$((t + 1))" "$jobs" "$(echo "${times[$t]}" | median)" \
      "$(echo "${peaks[$t]}" | median)" "$lines"
  done
done
