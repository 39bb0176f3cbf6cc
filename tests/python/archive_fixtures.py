"""Archives and web archives made with real tools from the samples, for the scan tests: every
kind the scan opens, nested ones, broken ones, and a web archive that wget wrote crawling the
samples served by nginx on loopback, with the command's records of each as the reference.

make_archives(root) answers {label: path}; command_archive_records(path) the command's JSON
records of one file with archives opened; expected_command_view(records) the same from a
Python scan (one level of archives, which is what the command opens)."""

from __future__ import annotations

import base64
import json
import os
import shutil
import subprocess

import pytest

from conftest import TOOL, read, sample_paths

TOOLS = ("zip", "bsdtar", "cpio", "7z", "gzip", "zstd")
# The fixtures make_archives makes, and those of them that are broken.
BROKEN = (
    "truncated zip",
    "corrupt tar.gz",
    "corrupt start of tar.gz",
    "truncated warc.gz",
    "negative length warc",
    "non-numeric length warc",
    "huge length warc",
)
LABELS = (
    "zip",
    "tar",
    "tar.gz",
    "tar.zst",
    "cpio",
    "7z",
    "odd names",
    "zip in tar",
    "tar.gz in zip",
    "warc",
    "warc.gz",
    "warc.zst",
    "warc in tar",
    "wget crawl",
    "warc as writers store it",
    "archives in warc",
) + BROKEN


def _run(command, cwd):
    subprocess.run(command, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL)


def warc_record(kind, uri, block, content_type="application/http; msgtype=response", length=None):
    head = (
        f"WARC/1.0\r\nWARC-Type: {kind}\r\nWARC-Target-URI: {uri}\r\n"
        f"Content-Type: {content_type}\r\n"
        f"Content-Length: {len(block) if length is None else length}\r\n\r\n"
    ).encode("ascii")
    return head + block + b"\r\n\r\n"


def http_response(body, content_type="application/octet-stream"):
    return (
        f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode("ascii") + body


def crawl_records(count, samples=None, host="example.org"):
    """`count` WARC records: a warcinfo, then a request and a response for each sample in
    turn, the response's body the sample's bytes."""
    samples = samples or [(os.path.basename(path), read(path)) for path in sample_paths()]
    records = [warc_record("warcinfo", "", b"software: tests\r\n", "application/warc-fields")]
    index = 0
    while len(records) < count:
        name, data = samples[index % len(samples)]
        uri = f"http://{host}/{index}/{name}"
        records.append(warc_record("request", uri, b"GET / HTTP/1.1\r\n\r\n",
                                   "application/http; msgtype=request"))
        records.append(warc_record("response", uri, http_response(data)))
        index += 1
    return records[:count]


def make_archives(root):
    """Every fixture under `root`; skips when one of TOOLS is missing."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"needs {', '.join(missing)} to make the archives")
    files = os.path.join(root, "files")
    os.makedirs(files)
    for path in sample_paths():
        shutil.copy(path, files)
    names = " ".join(sorted(os.listdir(files)))
    out = os.path.join(root, "out")
    os.makedirs(out)
    made = {}

    def make(label, file_name, command, cwd=files):
        _run(command.replace("@", os.path.join(out, file_name)), cwd)
        made[label] = os.path.join(out, file_name)

    make("zip", "samples.zip", f"zip -q -X @ {names}")
    make("tar", "samples.tar", f"bsdtar -cf @ {names}")
    make("tar.gz", "samples.tar.gz", f"bsdtar -czf @ {names}")
    make("tar.zst", "samples.tar.zst", f"bsdtar --zstd -cf @ {names}")
    make("cpio", "samples.cpio", f"ls {names} | cpio --quiet -o -H newc > @")
    make("7z", "samples.7z", f"7z a -bd -bso0 @ {names}")
    # A member with a newline and a byte that is not UTF-8 in its name, and one of 200 bytes.
    odd = os.path.join(root, "odd")
    os.makedirs(odd)
    with open(os.path.join(os.fsencode(odd), b"bad\xff\nname.tif"), "wb") as file:
        file.write(read(os.path.join(files, "scan.tif")))
    with open(os.path.join(odd, "n" * 196 + ".png"), "wb") as file:
        file.write(read(os.path.join(files, "dot.png")))
    make("odd names", "odd.tar", "bsdtar -cf @ .", cwd=odd)
    # Nested: a zip and a web archive in a tar, a tar.gz in a zip.
    make("zip in tar", "nested.tar", f"bsdtar -cf @ -C {out} samples.zip samples.cpio")
    make("tar.gz in zip", "nested.zip", f"zip -q -X -j @ {made['tar.gz']} {files}/dot.png")
    # Web archives: plain, gzip record by record (as crawlers write them), zstd whole.
    records = crawl_records(41)
    records.append(warc_record("response", "http://example.org/plain.tif", read(
        os.path.join(files, "scan.tif")), "image/tiff"))  # no HTTP header block
    records.append(warc_record("resource", "file:///notes/photo.jpg?x=1#frag", read(
        os.path.join(files, "photo.jpg")), "image/jpeg"))
    warc = os.path.join(out, "crawl.warc")
    with open(warc, "wb") as file:
        file.write(b"".join(records))
    made["warc"] = warc
    with open(os.path.join(out, "crawl.warc.gz"), "wb") as file:
        for record in records:
            file.write(subprocess.run(["gzip", "-nc"], input=record, stdout=subprocess.PIPE,
                                      check=True).stdout)
    made["warc.gz"] = os.path.join(out, "crawl.warc.gz")
    make("warc.zst", "crawl.warc.zst", f"zstd -q -c {warc} > @")
    make("warc in tar", "warcs.tar", f"bsdtar -cf @ -C {out} crawl.warc.gz")
    crawled = os.path.join(out, "wget-crawl.warc.gz")
    shutil.move(crawl_with_wget(os.path.join(root, "wget"), files), crawled)
    made["wget crawl"] = crawled
    # Responses as writers other than strict HTTP/1.x ones store them: an HTTP/2 status line,
    # a HEAD request's answer, a body cut short, a record its writer truncated.
    tiff = read(os.path.join(files, "scan.tif"))
    odd = [
        warc_record("response", "http://example.org/h2.tif",
                    b"HTTP/2 200\ncontent-type: image/tiff\n\n" + tiff),
        warc_record("request", "http://example.org/head.tif", b"HEAD /head.tif HTTP/1.1\r\n\r\n",
                    "application/http; msgtype=request"),
        warc_record("response", "http://example.org/head.tif",
                    b"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n"),
        warc_record("response", "http://example.org/cut.tif",
                    b"HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + tiff),
        warc_record("resource", "file:///notes/cut.tif", tiff, "image/tiff").replace(
            b"WARC-Type: resource\r\n", b"WARC-Type: resource\r\nWARC-Truncated: length\r\n"),
    ]
    _write(out, "odd.warc", b"".join(odd), made, "warc as writers store it")
    # Archives a crawled site served, stored as records' payloads: a zip as it came, a tar.gz
    # gzip-coded in chunks, and a zip holding a tar.gz as a resource.
    coded = subprocess.run(["gzip", "-nc"], input=read(made["tar.gz"]), stdout=subprocess.PIPE,
                           check=True).stdout
    chunked = b"".join(b"%x\r\n" % len(coded[at : at + 4000]) + coded[at : at + 4000] + b"\r\n"
                       for at in range(0, len(coded), 4000)) + b"0\r\n\r\n"
    served = [
        warc_record("response", "http://example.org/files/samples.zip",
                    http_response(read(made["zip"]), "application/zip")),
        warc_record("response", "http://example.org/files/samples.tar.gz",
                    b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n" + chunked),
        warc_record("resource", "http://example.org/files/nested.zip",
                    read(made["tar.gz in zip"]), "application/zip"),
    ]
    _write(out, "served.warc", b"".join(served), made, "archives in warc")
    # Broken ones.
    whole = read(made["zip"])
    _write(out, "cut.zip", whole[: len(whole) // 2], made, "truncated zip")
    whole = read(made["tar.gz"])
    middle = len(whole) // 2
    _write(out, "corrupt.tar.gz", whole[:middle] + b"\xff" * 64 + whole[middle + 64 :], made,
           "corrupt tar.gz")
    _write(out, "corrupt-start.tar.gz", whole[:12] + b"\xff" * 64 + whole[76:], made,
           "corrupt start of tar.gz")
    whole = read(made["warc.gz"])
    _write(out, "cut.warc.gz", whole[: len(whole) * 2 // 3], made, "truncated warc.gz")
    good = warc_record("resource", "http://example.org/a.png",
                       read(os.path.join(files, "dot.png")), "image/png")
    bad = (
        good
        + warc_record("resource", "http://example.org/negative.png", b"abc", length=-3)
        + good
    )
    _write(out, "negative.warc", bad, made, "negative length warc")
    _write(out, "word.warc", good + warc_record("resource", "http://x/y.png", b"abc",
                                                length="12x"), made, "non-numeric length warc")
    _write(out, "huge.warc", good + warc_record("resource", "http://x/y.png", b"abc",
                                                length=10**30), made, "huge length warc")
    assert tuple(made) == LABELS
    return made


def _write(directory, name, data, made, label):
    path = os.path.join(directory, name)
    with open(path, "wb") as file:
        file.write(data)
    made[label] = path


def command_archive_records(path, depth=1):
    """The command's JSON records of `path` with archives opened to `depth` levels: the file's,
    then its members'."""
    run = subprocess.run(
        [TOOL, "-z", f"--depth={depth}", "--json", "-j", "2", path],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        check=False,
    )
    assert run.returncode in (0, 1, 3), f"the command failed with status {run.returncode}"
    return [json.loads(line) for line in run.stdout.decode("utf-8").splitlines()]


def _member_bytes(record):
    if "member" not in record:
        return None
    if "member_bytes" in record:
        return base64.b64decode(record["member_bytes"])
    return record["member"].encode("utf-8")


def command_view(records):
    """The command's records reduced to what every surface gives."""
    return [
        {
            "path": record["path"],
            "member": _member_bytes(record),
            # The command's word for an unreadable source is still its own.
            "status": "unreadable" if record["status"] == "error" else record["status"],
            "format": record["format"],
            "mime_type": record["mime_type"],
            "row": record["row"],
            "pass": record["pass"],
            "extension": record["extension"],
            "extension_mismatch": record["extension_mismatch"],
            "size": record["size"],
            "nested_archive": record.get("nested_archive", False),
            "container": record.get("container"),
            "http_status": record.get("http_status", 0),
            "declared_type": record.get("declared_type"),
            "declared_mismatch": record.get("declared_mismatch", False),
            "truncated": record.get("truncated", False),
            "note": record.get("note"),
            "refers_to_uri": record.get("refers_to_uri"),
            "warc_record_id": record.get("warc_record_id"),
            "warc_date": record.get("warc_date"),
            "offset": record.get("offset"),
            "length": record.get("length"),
            "payload_digest": record.get("payload_digest"),
            "refers_to_date": record.get("refers_to_date"),
            "error": record.get("error"),
        }
        for record in records
    ]


def expected_command_view(records):
    """What the command writes for a Python scan of one file, at the same depth: the file's own
    record first, carrying the reason of an archive that ended with a fault (the scan's record
    of the archive's end, at depth 0 after its members), then the members."""
    if not records:
        return []
    first, *rest = records
    own = _view(first)
    members = []
    for record in rest:
        if record.depth == 0:
            assert record.status.label == "unreadable", record
            own.update(status="unreadable", format=None, mime_type=None, row=None)
            own["error"] = record.error
            own["pass"] = None
        else:
            members.append(_view(record))
    return [own] + members


def _view(record):
    return {
        "path": record.path,
        "member": None
        if record.member is None
        else record.member.encode("utf-8", "surrogateescape"),
        # An archive that no row names is one the command calls so, and a revisit a revisit.
        "status": "revisit"
        if record.revisit
        else "archive"
        if record.container is not None and record.status.label == "unknown"
        else record.status.label,
        "format": record.format,
        "mime_type": record.mime_type,
        "row": record.row if record.row >= 0 else None,
        "pass": record.pass_,
        "extension": record.extension,
        "extension_mismatch": record.extension_mismatch,
        "size": record.size if record.size >= 0 else None,
        "nested_archive": record.nested_archive,
        "container": record.container,
        "http_status": record.http_status,
        "declared_type": record.declared_type,
        "declared_mismatch": record.declared_mismatch,
        "truncated": record.truncated,
        "note": record.note,
        "refers_to_uri": record.refers_to_uri,
        "warc_record_id": record.warc_record_id,
        "warc_date": record.warc_date,
        "offset": record.offset if record.offset >= 0 else None,
        "length": record.length if record.length >= 0 else None,
        "payload_digest": record.payload_digest,
        "refers_to_date": record.refers_to_date,
        "error": record.error,
    }


def _free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def crawl_with_wget(root, site):
    """A web archive written by wget crawling `site`, a directory served by nginx on a free
    loopback port for the crawl only. Skips when nginx or wget is missing."""
    import time
    import urllib.request

    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                      else None)
    if nginx is None or shutil.which("wget") is None:
        pytest.skip("needs nginx and wget to crawl a site")
    prefix = os.path.join(root, "nginx")
    os.makedirs(os.path.join(prefix, "logs"))
    port = _free_port()
    with open(os.path.join(prefix, "nginx.conf"), "w") as file:
        file.write(
            "daemon off; master_process off; worker_processes 1;\n"
            f"pid {prefix}/nginx.pid; error_log {prefix}/logs/error.log;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            f"  access_log off; client_body_temp_path {prefix}/body;\n"
            f"  proxy_temp_path {prefix}/proxy; fastcgi_temp_path {prefix}/fastcgi;\n"
            f"  uwsgi_temp_path {prefix}/uwsgi; scgi_temp_path {prefix}/scgi;\n"
            "  types { image/tiff tif; image/png png; image/jpeg jpg; }\n"
            "  default_type application/octet-stream;\n"
            f"  server {{ listen 127.0.0.1:{port}; root {site}; autoindex on; }}\n"
            "}\n"
        )
    server = subprocess.Popen(
        [nginx, "-p", prefix, "-c", os.path.join(prefix, "nginx.conf")],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        url = f"http://127.0.0.1:{port}/"
        for _ in range(100):
            try:
                urllib.request.urlopen(url, timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        crawl = os.path.join(root, "crawl")
        subprocess.run(
            ["wget", "-q", "-r", "-np", "-e", "robots=off", f"--warc-file={crawl}",
             "--no-warc-keep-log", "-P", os.path.join(root, "mirror"), url],
            check=False,
        )
    finally:
        server.terminate()
        server.wait(10)
    assert os.path.exists(crawl + ".warc.gz")
    return crawl + ".warc.gz"
