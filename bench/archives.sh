#!/usr/bin/env bash
# Members per second: formatprobe -z reading archives as streams, against extracting them with
# bsdtar and probing the tree. Not a timed test: it prints what it measures.
#
#   bench/archives.sh TOOL [MEMBERS]
#
# TOOL is a built formatprobe; MEMBERS (default 50000) small files of three formats, 1 to 20 KB
# each, are stored in a tar, a tar.gz, a zip (deflated) and a zip (stored), in a temporary
# directory that is removed afterwards. Each way is timed warm (the archive read once before).
set -euo pipefail
tool=$(realpath "$1")
members=${2:-50000}
command -v bsdtar >/dev/null || { echo "bsdtar is needed (libarchive-tools)" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is needed" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

/usr/bin/python3 - "$members" <<'PY'
import os, random, sys
random.seed(1)
heads = [bytes.fromhex('49492a000800000000000000'), bytes.fromhex('89504e470d0a1a0a0000000d49484452'),
         bytes.fromhex('ffd8ffe000104a46494600')]
os.makedirs('src', exist_ok=True)
for i in range(int(sys.argv[1])):
    kind = i % 3
    folder = 'src/d%03d' % (i // 1000)
    os.makedirs(folder, exist_ok=True)
    with open('%s/f%06d.%s' % (folder, i, ('tif', 'png', 'jpg')[kind]), 'wb') as f:
        f.write(heads[kind] + random.randbytes(random.randint(1000, 20000)))
PY
tar cf a.tar src
gzip -1 -c a.tar > a.tgz
zip -qr a.zip src
zip -qr0 stored.zip src
rm -rf src

seconds() {  # the wall time of a command, in seconds, whatever its exit status
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
extract_and_probe() {
  rm -rf x && mkdir x
  bsdtar -xf "$1" -C x
  "$tool" -r x || true
  rm -rf x
}

printf '%-12s %10s %14s %14s %24s %14s\n' archive size members "-z (s)" "bsdtar -x + -r (s)" "speed-up"
for archive in a.tar a.tgz a.zip stored.zip; do
  cat "$archive" >/dev/null
  count=$( ("$tool" -z --members-only -b "$archive" || true) | wc -l)
  scan=$(seconds "$tool" -z --members-only "$archive")
  extract=$(seconds extract_and_probe "$archive")
  awk -v name="$archive" -v size="$(stat -c %s "$archive")" -v n="$count" -v s="$scan" \
    -v e="$extract" 'BEGIN { printf "%-12s %9.0fM %14d %8.2f %5.0fk/s %15.2f %5.0fk/s %13.1fx\n",
      name, size / 1048576, n, s, n / s / 1000, e, n / e / 1000, e / s }'
done
