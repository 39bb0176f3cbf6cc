#!/usr/bin/env bash
# Members per second: formatprobe -z reading archives as streams, against the floor (libarchive
# alone reading every member's data and doing nothing with it: bsdtar -xO to /dev/null; for the
# WARC, reading the file) and
# against extracting them with bsdtar and probing the tree; then the peak memory of a scan of
# one member of 4 GiB, and of a tar of very many empty members (MANY, default 2000000, which
# takes about a minute to write). Not a timed test: it prints what it measures.
#
#   [JOBS=N] [MANY=N] bench/archives.sh TOOL [MEMBERS]
#
# TOOL is a built formatprobe; MEMBERS (default 50000) small files of three formats, 1 to 20 KB
# each, are stored in a tar, a tar.gz, a zip (deflated) and a zip (stored), and as HTTP
# responses in a WARC (stored plain, and gzip-encoded and chunked as a server with gzip on sends
# them), in a temporary directory that is removed afterwards. Each way is timed
# warm (the archive read once before), at -j 1 (JOBS=N for -j N).
set -euo pipefail
tool=$(realpath "$1")
members=${2:-50000}
jobs=${JOBS:-1}  # the -j of every run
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
# The same files as the HTTP responses of a web crawl, one WARC record each.
with open('a.warc', 'wb') as warc:
    for root, _, names in sorted(os.walk('src')):
        for name in sorted(names):
            with open(os.path.join(root, name), 'rb') as f:
                body = f.read()
            http = b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body
            uri = 'http://example.org/%s/%s' % (os.path.basename(root), name)
            head = ('WARC/1.0\r\nWARC-Type: response\r\nWARC-Date: 2026-01-01T00:00:00Z\r\n'
                    'WARC-Record-ID: <urn:uuid:00000000-0000-4000-8000-%012x>\r\n'
                    'WARC-Target-URI: %s\r\n'
                    'Content-Type: application/http; msgtype=response\r\n'
                    'Content-Length: %d\r\n\r\n' % (warc.tell(), uri, len(http))).encode()
            warc.write(head + http + b'\r\n\r\n')
# The same responses as a server with gzip on sends them: gzip-encoded, and chunked.
import gzip
with open('a.warc', 'rb') as plain, open('coded.warc', 'wb') as coded:
    for root, _, names in sorted(os.walk('src')):
        for name in sorted(names):
            with open(os.path.join(root, name), 'rb') as f:
                body = gzip.compress(f.read(), compresslevel=1, mtime=0)
            chunks = b''.join(b'%x\r\n' % len(body[i:i + 8192]) + body[i:i + 8192] + b'\r\n'
                              for i in range(0, len(body), 8192)) + b'0\r\n\r\n'
            http = (b'HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n'
                    b'Transfer-Encoding: chunked\r\n\r\n' + chunks)
            uri = 'http://example.org/%s/%s' % (os.path.basename(root), name)
            head = ('WARC/1.0\r\nWARC-Type: response\r\nWARC-Date: 2026-01-01T00:00:00Z\r\n'
                    'WARC-Record-ID: <urn:uuid:00000000-0000-4000-8000-%012x>\r\n'
                    'WARC-Target-URI: %s\r\n'
                    'Content-Type: application/http; msgtype=response\r\n'
                    'Content-Length: %d\r\n\r\n' % (coded.tell(), uri, len(http))).encode()
            coded.write(head + http + b'\r\n\r\n')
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

printf '%-12s %8s %9s %18s %18s %10s %22s\n' archive size members "-z" "floor (bsdtar -xO)" \
  "-z/floor" "bsdtar -x + -r"
for archive in a.tar a.tgz a.zip stored.zip a.warc coded.warc; do
  cat "$archive" >/dev/null
  count=$( ("$tool" -j "$jobs" -z --members-only -b "$archive" || true) | wc -l)
  scan=$(seconds "$tool" -j "$jobs" -z --members-only "$archive")
  # libarchive's own WARC reader gives up on this file after a few hundred records ("Bad
  # record header"), so the WARC's floor is reading its bytes.
  # (The floor of decoding coded.warc's payloads alone is formatprobe_web_decode's.)
  if [ "${archive##*.}" = warc ]; then floor=$(seconds cat "$archive"); else
    floor=$(seconds bsdtar -xOf "$archive"); fi
  extract=0
  [ "${archive##*.}" = warc ] || extract=$(seconds extract_and_probe "$archive")
  awk -v name="$archive" -v size="$(stat -c %s "$archive")" -v n="$count" -v s="$scan" \
    -v f="$floor" -v e="$extract" 'BEGIN { mb = size / 1048576
      printf "%-12s %7.0fM %9d %6.2fs %4.0fk/s %4.0fMB/s %6.2fs %4.0fk/s %10.2f", name, mb, n, s,
        n / s / 1000, mb / s, f, n / f / 1000, s / f
      if (e > 0) printf " %6.2fs %4.0fk/s\n", e, n / e / 1000; else printf "      (bsdtar cannot)\n" }'
done

# One member of 4 GiB (sparse on disk and in the tar), read through whole: the peak resident
# memory against a scan of the small tar.
if truncate -s 4G huge.bin 2>/dev/null && printf 'II*\0' | dd of=huge.bin conv=notrunc 2>/dev/null &&
  tar -cSf huge.tar huge.bin 2>/dev/null; then
  rm -f huge.bin
  peak() { /usr/bin/time -f %M "$tool" -j "$jobs" -z --members-only "$1" 2>&1 >/dev/null | tail -n 1; }
  echo
  echo "peak resident memory: one 4 GiB member $(peak huge.tar) KiB, the small tar $(peak a.tar) KiB"
else
  echo "peak memory of a 4 GiB member: not measured (no sparse file or tar -S here)"
fi

# Very many members: the peak resident memory of -z over a tar of MANY small members, which
# does not grow with their number.
many=${MANY:-2000000}
/usr/bin/python3 - "$many" <<'PY'
import io, sys, tarfile
t = tarfile.open('many.tar', 'w', format=tarfile.GNU_FORMAT)
data = b'II*\x00\x08\x00\x00\x00' + bytes(8)
for i in range(int(sys.argv[1])):
    info = tarfile.TarInfo('d%04d/member-%07d.tif' % (i // 1000, i))
    info.size = len(data)
    t.addfile(info, io.BytesIO(data))
t.close()
PY
start=$(date +%s.%N)
peak_many=$( { /usr/bin/time -f %M "$tool" -j "$jobs" -z --members-only -b many.tar >/dev/null; } 2>&1 |
  tail -n 1)
end=$(date +%s.%N)
awk -v n="$many" -v p="$peak_many" -v a="$start" -v b="$end" 'BEGIN {
  printf "peak resident memory: a tar of %d members %d KiB (%.2fs, %.0fk members/s)\n", n, p,
    b - a, n / (b - a) / 1000 }'
rm -f many.tar
