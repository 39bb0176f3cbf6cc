#!/usr/bin/env bash
# Writes the seed corpora of fuzz_warc and fuzz_archive_scan, made as the scan tests make their
# fixtures: the samples stored by the archivers (nested ones among them) and web archives of
# their HTTP responses. Run by hand from the source tree; the output is committed.
#
#   fuzz/make_scan_corpus.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
warc="$root/fuzz/corpus/warc"
archives="$root/fuzz/corpus/archive_scan"
mkdir -p "$warc" "$archives"
cd "$scratch"
cp "$root/samples/scan.tif" "$root/samples/dot.png" "$root/samples/composition.omf" .
printf '' > empty.dat

record() {  # TYPE URI CONTENT-TYPE FILE: one WARC record of FILE's bytes
  printf 'WARC/1.1\r\nWARC-Type: %s\r\nWARC-Target-URI: %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n' \
    "$1" "$2" "$3" "$(stat -c %s "$4")"
  cat "$4"
  printf '\r\n\r\n'
}
{ printf 'HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\n\r\n'; cat scan.tif; } > http.bin
{
  record warcinfo '' application/warc-fields empty.dat
  record response 'http://example.com/scan.tif?x=1' 'application/http; msgtype=response' http.bin
  record resource 'file:///dot.png' image/png dot.png
  record request 'http://example.com/' 'application/http; msgtype=request' empty.dat
} > web.warc
cp web.warc "$warc/records.warc"
head -c 300 web.warc > "$warc/truncated.warc"
sed 's/^Content-Length: [0-9]*/Content-Length: -5/' web.warc > "$warc/negative-length.warc"
sed 's/^Content-Length: [0-9]*/Content-Length: 99999999999999999999/' web.warc > "$warc/huge-length.warc"
record response 'http://example.com/bare' 'application/http; msgtype=response' scan.tif \
  > "$warc/no-http-header.warc"

tar cf "$archives/plain.tar" scan.tif dot.png composition.omf empty.dat
tar czf "$archives/plain.tgz" scan.tif dot.png
zip -q "$archives/deflated.zip" scan.tif dot.png composition.omf
zip -q zipped.zip scan.tif dot.png && tar cf "$archives/zip-in-tar.tar" zipped.zip web.warc
tar czf inner.tgz scan.tif && zip -q "$archives/tgz-in-zip.zip" inner.tgz dot.png
printf 'scan.tif\ndot.png\n' | cpio -o -H newc --quiet > "$archives/newc.cpio"
ar rc "$archives/members.a" scan.tif dot.png
gzip -c web.warc > "$archives/web.warc.gz"
zstd -q -c web.warc > "$archives/web.warc.zst"
cp web.warc "$archives/web.warc"
head -c 300 "$archives/deflated.zip" > "$archives/truncated.zip"

# Records whose payloads are archives, opened as nested ones: a zip as a resource, a tar.gz as a
# response, a zip sent chunked under a gzip coding, and a WARC file as a resource; and the same
# zip in an ARC record.
gzip -nc zipped.zip > zipped.zip.gz
{
  printf 'HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n'
  printf '%x\r\n' "$(stat -c %s zipped.zip.gz)"; cat zipped.zip.gz; printf '\r\n0\r\n\r\n'
} > coded-zip.bin
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' "$(stat -c %s inner.tgz)"; cat inner.tgz; } \
  > tgz.bin
{
  record resource 'http://example.com/files/zipped.zip' application/zip zipped.zip
  record response 'http://example.com/files/inner.tgz' 'application/http; msgtype=response' tgz.bin
  record response 'http://example.com/coded.zip' 'application/http; msgtype=response' coded-zip.bin
  record resource 'http://example.com/crawl.warc' application/warc web.warc
} > nested.warc
cp nested.warc "$warc/archives-in-records.warc"
cp nested.warc "$archives/archives-in-records.warc"
head -c 1500 nested.warc > "$archives/archive-in-record-cut.warc"
{ printf 'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' "$(stat -c %s zipped.zip)"; cat zipped.zip; } \
  > zip.bin
version=$'1 0 formatprobe\nURL IP-address Archive-date Content-type Archive-length\n'
{
  printf 'filedesc://seed.arc 0.0.0.0 20240101000000 text/plain %d\n%s\n' "${#version}" "$version"
  printf 'http://example.com/zipped.zip 127.0.0.1 20240101000000 application/zip %d\n' \
    "$(stat -c %s zip.bin)"
  cat zip.bin; printf '\n'
} > "$archives/zip-in-record.arc"

# The zip directory reader's seeds: zip files as the archivers write them (zip64, streamed with
# data descriptors, after a program's bytes, with a comment), and entries that share bytes.
directory="$root/fuzz/corpus/zip_directory"
mkdir -p "$directory"
cp "$archives/deflated.zip" "$archives/truncated.zip" "$directory/"
zip -q -fz "$directory/zip64.zip" scan.tif dot.png
zip -q - scan.tif dot.png > "$directory/streamed.zip"
{ printf 'a program before the archive'; cat "$archives/deflated.zip"; } > "$directory/after-bytes.zip"
cp "$archives/deflated.zip" commented.zip && echo 'a comment' | zip -qz commented.zip
cp commented.zip "$directory/commented.zip"
# The first entry's directory record names the second's local header too.
/usr/bin/python3 - "$archives/deflated.zip" "$directory/overlapping.zip" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
end = data.rfind(b"PK\x05\x06")
start = struct.unpack_from("<I", data, end + 16)[0]
second = data.find(b"PK\x01\x02", start + 46)
struct.pack_into("<I", data, start + 42, struct.unpack_from("<I", data, second + 42)[0])
open(sys.argv[2], "wb").write(data)
PY
