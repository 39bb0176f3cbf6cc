"""The command's survey options as a user runs them: --hash against the system's own tools
(sha256sum and friends, 7z's CRC32) over loose files, members of archives the archivers made,
a web-archive payload, a FIFO and the standard input, with the answers of a run without it."""

from __future__ import annotations

import json
import os
import subprocess
import threading

import pytest

from conftest import TOOL

ALL = ("md5", "sha1", "sha256", "sha512", "crc32")
SUMS = {"md5": "md5sum", "sha1": "sha1sum", "sha256": "sha256sum", "sha512": "sha512sum"}


def tool_digest(algorithm: str, path: str) -> str:
    if algorithm == "crc32":
        out = subprocess.run(["7z", "h", "-scrcCRC32", path], check=True, capture_output=True, text=True).stdout
        line = next(line for line in out.splitlines() if "for data:" in line)
        return line.split(":")[1].strip().lower()
    # From the standard input: the tool's line then holds no name to escape.
    with open(path, "rb") as data:
        return subprocess.run([SUMS[algorithm]], stdin=data, check=True, capture_output=True,
                              text=True).stdout.split()[0]


def run_json(*arguments, cwd=None, stdin=None):
    run = subprocess.run([TOOL, "--json", *arguments], cwd=cwd, input=stdin, capture_output=True, check=False)
    assert run.returncode in (0, 1, 3), run.stderr
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


def chunked_warc(body: bytes) -> bytes:
    half = len(body) // 2
    http = (
        b"HTTP/1.1 200 OK\r\nContent-Type: image/tiff\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"%x\r\n" % half + body[:half] + b"\r\n"
        + b"%x\r\n" % (len(body) - half) + body[half:] + b"\r\n0\r\n\r\n"
    )
    return (
        b"WARC/1.0\r\nWARC-Type: response\r\nWARC-Record-ID: <urn:uuid:1>\r\n"
        b"WARC-Target-URI: http://example.test/scan.tif\r\n"
        b"Content-Type: application/http; msgtype=response\r\n"
        b"Content-Length: %d\r\n\r\n" % len(http) + http + b"\r\n\r\n"
    )


@pytest.fixture(scope="module")
def deposit(tmp_path_factory):
    from conftest import SAMPLES_DIR

    root = tmp_path_factory.mktemp("deposit")
    loose = root / "loose"
    (loose / "sub").mkdir(parents=True)
    (loose / "big.bin").write_bytes(os.urandom((5 << 20) + 3))
    (loose / "sub" / "scan.tif").write_bytes((open(os.path.join(SAMPLES_DIR, "scan.tif"), "rb")).read())
    (loose / "empty").write_bytes(b"")
    (loose / "sub" / "note.txt").write_bytes(b"a note\n" * 1000)
    archives = root / "archives"
    archives.mkdir()
    subprocess.run(["zip", "-q", "-r", str(archives / "a.zip"), "."], cwd=loose, check=True)
    subprocess.run(["bsdtar", "-czf", str(archives / "a.tar.gz"), "."], cwd=loose, check=True)
    subprocess.run(["7z", "a", "-bd", str(archives / "a.7z"), "."], cwd=loose, check=True, capture_output=True)
    (archives / "w.warc").write_bytes(chunked_warc((loose / "sub" / "scan.tif").read_bytes()))
    return root


def without_digests(records):
    return [{key: value for key, value in record.items() if key not in ALL} for record in records]


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_every_digest_is_the_tools(deposit, jobs):
    hashed = run_json("-r", "-z", "-j", jobs, "--hash", ",".join(ALL), "loose", "archives", cwd=deposit)
    plain = run_json("-r", "-z", "-j", jobs, "loose", "archives", cwd=deposit)
    assert without_digests(hashed) == plain
    loose = deposit / "loose"
    expected = {}
    for directory, _, files in os.walk(loose):
        for name in files:
            path = os.path.join(directory, name)
            expected[os.path.relpath(path, loose)] = {a: tool_digest(a, path) for a in ALL}
    members = 0
    for record in hashed:
        if "member" in record:
            if record["path"].endswith(".warc"):
                key = "sub/scan.tif"
            else:
                key = record["member"].removeprefix("./")
            if key not in expected:
                continue  # a directory's entry
            members += 1
            assert {a: record[a] for a in ALL} == expected[key], record
        else:
            path = str(deposit / record["path"])
            assert {a: record[a] for a in ALL} == {a: tool_digest(a, path) for a in ALL}, record
    # Four files in each of three archives, and the web archive's one response.
    assert members == 13


def test_only_the_asked_digests_and_csv_columns(deposit):
    records = run_json("--hash", "sha256", "loose/empty", "loose/missing", cwd=deposit)
    assert records[0]["sha256"] == tool_digest("sha256", str(deposit / "loose" / "empty"))
    assert "md5" not in records[0] and "crc32" not in records[0]
    # A path that could not be read has its field, null: never a digest of nothing.
    assert records[1]["status"] == "error" and records[1]["sha256"] is None
    csv = subprocess.run([TOOL, "--csv", "--hash", "crc32,md5", "loose/empty", "loose/missing"], cwd=deposit,
                         capture_output=True, text=True).stdout.splitlines()
    assert csv[0].endswith(",extension_mismatch,warc_record_id,warc_date,offset,length,md5,crc32")
    assert csv[1].endswith(",d41d8cd98f00b204e9800998ecf8427e,00000000")
    assert csv[2].endswith(",,")
    plain = subprocess.run([TOOL, "--csv", "loose/empty"], cwd=deposit, capture_output=True, text=True).stdout
    assert plain.splitlines()[0].endswith(",extension_mismatch,warc_record_id,warc_date,offset,length")


def test_a_fifo_and_the_standard_input(deposit, tmp_path):
    big = deposit / "loose" / "big.bin"
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as out, open(big, "rb") as source:
            out.write(source.read())

    writer = threading.Thread(target=feed)
    writer.start()
    (record,) = run_json("--hash", "sha256", str(fifo))
    writer.join()
    assert record["size"] == big.stat().st_size
    assert record["sha256"] == tool_digest("sha256", str(big))
    (record,) = run_json("--hash", "sha1", "-", stdin=big.read_bytes())
    assert record["sha1"] == tool_digest("sha1", str(big))


def test_bytes_not_all_read_give_no_digest():
    # A procfs file says it holds no bytes, and holds some: its size changed as it was read.
    (record,) = run_json("--hash", "sha256", "/proc/self/status")
    assert record["status"] == "error"
    assert "changed size" in record["error"]
    assert record["sha256"] is None


def test_unknown_digest_is_a_usage_error():
    run = subprocess.run([TOOL, "--hash", "sha256,blake3", "x"], capture_output=True, text=True)
    assert run.returncode == 2
    assert "blake3" in run.stderr and "sha512" in run.stderr


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """The command's HTTP service on a free loopback port, stopped after the module."""
    import time

    port_file = tmp_path_factory.mktemp("serve") / "port"
    process = subprocess.Popen(
        [TOOL, "--serve", "127.0.0.1:0", "--port-file", str(port_file), "--no-access-log", "-j", "2"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 20
    while not (port_file.exists() and port_file.read_text().strip()):
        assert process.poll() is None and time.monotonic() < deadline, "the service did not start"
        time.sleep(0.05)
    yield f"http://127.0.0.1:{port_file.read_text().strip()}"
    process.terminate()
    process.wait(20)


def post(url: str, body: bytes, content_type: str = "application/octet-stream"):
    import urllib.error
    import urllib.request

    request = urllib.request.Request(url, data=body, method="POST", headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def test_the_service_hashes_the_body_as_it_streams(service, deposit):
    big = deposit / "loose" / "big.bin"
    status, text = post(f"{service}/identify?name=big.bin&hash=sha256,crc32", big.read_bytes())
    assert status == 200, text
    record = json.loads(text)
    assert record["sha256"] == tool_digest("sha256", str(big))
    assert record["crc32"] == tool_digest("crc32", str(big))
    assert "md5" not in record
    # Without hash=, no digest fields.
    assert "sha256" not in json.loads(post(f"{service}/identify", big.read_bytes())[1])
    # Each file part of a multipart body has its own.
    tif = deposit / "loose" / "sub" / "scan.tif"
    boundary = "b0undary"
    body = b"".join(
        b"--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"%s\"\r\n\r\n%s\r\n"
        % (boundary.encode(), path.name.encode(), path.read_bytes())
        for path in (tif, big)
    ) + b"--%s--\r\n" % boundary.encode()
    status, text = post(f"{service}/identify?hash=md5", body, f"multipart/form-data; boundary={boundary}")
    assert status == 200, text
    assert [json.loads(line)["md5"] for line in text.splitlines()] == [
        tool_digest("md5", str(tif)),
        tool_digest("md5", str(big)),
    ]
    # An archive's members, as the scan reads them.
    status, text = post(f"{service}/identify?archives=1&hash=sha1&name=a.zip", (deposit / "archives" / "a.zip").read_bytes())
    assert status == 200, text
    members = {json.loads(line).get("member"): json.loads(line)["sha1"] for line in text.splitlines()}
    assert members["sub/scan.tif"] == tool_digest("sha1", str(tif))
    assert members[None] == tool_digest("sha1", str(deposit / "archives" / "a.zip"))
    # The head-and-tail form holds no whole file to hash; an unknown digest is refused.
    assert post(f"{service}/identify?size=5000000&hash=md5", b"x" * 2072)[0] == 400
    status, text = post(f"{service}/identify?hash=whirlpool", b"x")
    assert status == 400 and "whirlpool" in text


DROID_COLUMNS = [
    "ID", "PARENT_ID", "URI", "FILE_PATH", "NAME", "METHOD", "STATUS", "SIZE", "TYPE", "EXT",
    "LAST_MODIFIED", "EXTENSION_MISMATCH", "SHA256_HASH", "FORMAT_COUNT", "PUID", "MIME_TYPE",
    "FORMAT_NAME", "FORMAT_VERSION",
]


@pytest.fixture(scope="module")
def droid_tree(tmp_path_factory):
    from conftest import SAMPLES_DIR

    root = tmp_path_factory.mktemp("droid") / "deposit"
    (root / "photos" / "2024").mkdir(parents=True)
    (root / "empty folder").mkdir()
    odd = ["comma, here.tif", 'a "quoted" name.tif', "line\nbreak.tif", "café ñ 廣州.png"]
    for name in odd:
        (root / "photos" / name).write_bytes(open(os.path.join(SAMPLES_DIR, "scan.tif"), "rb").read())
    (root / "photos" / "2024" / "dot.png").write_bytes(open(os.path.join(SAMPLES_DIR, "dot.png"), "rb").read())
    (root / "notes.txt").write_bytes(b"notes\n")
    inner = tmp_path_factory.mktemp("inner")
    (inner / "scan.tif").write_bytes(open(os.path.join(SAMPLES_DIR, "scan.tif"), "rb").read())
    (inner / "noise.bin").write_bytes(os.urandom(100))
    subprocess.run(["zip", "-q", str(inner / "inner.zip"), "scan.tif", "noise.bin"], cwd=inner, check=True)
    subprocess.run(["bsdtar", "-cf", str(root / "bundle.tar"), "inner.zip"], cwd=inner, check=True)
    return root, odd


def read_droid(*arguments, cwd=None):
    import csv
    import io

    run = subprocess.run([TOOL, "--droid", *arguments], cwd=cwd, capture_output=True, check=False)
    assert run.returncode in (0, 1, 3), run.stderr
    text = run.stdout.decode("utf-8")
    # Every field quoted, rows ended by CR LF: as DROID writes them.
    assert text.startswith('"ID","PARENT_ID","URI"') and text.endswith('"\r\n')
    return list(csv.reader(io.StringIO(text, newline="")))


def quote(path: str) -> str:
    """A path as a URI's path keeps it (RFC 3986): sub-delimiters, ":" and "@" as they are."""
    from urllib.parse import quote as percent

    return percent(path, safe="/!$&'()*+,;=:@~")


def test_droid_rows_for_folders_files_containers_and_members(droid_tree):
    root, odd = droid_tree
    rows = read_droid("-r", "-z", "--hash", "sha256", str(root))
    assert rows[0] == DROID_COLUMNS
    records = [dict(zip(rows[0], row)) for row in rows[1:]]
    assert all(len(row) == 18 for row in rows)
    by_id = {record["ID"]: record for record in records}
    assert len(by_id) == len(records)
    # Every parent is a row before or after, a folder or a container.
    for record in records:
        if record["PARENT_ID"]:
            assert by_id[record["PARENT_ID"]]["TYPE"] in ("Folder", "Container"), record
    folders = {record["FILE_PATH"]: record for record in records if record["TYPE"] == "Folder"}
    assert set(folders) == {str(root), str(root / "photos"), str(root / "photos" / "2024")}
    assert folders[str(root)]["PARENT_ID"] == ""
    assert folders[str(root)]["URI"] == "file:" + quote(str(root)) + "/"
    assert folders[str(root / "photos")]["SIZE"] == "" and folders[str(root / "photos")]["FORMAT_COUNT"] == ""
    files = {record["FILE_PATH"]: record for record in records if record["URI"].startswith("file:")}
    for name in odd:
        record = files[str(root / "photos" / name)]
        assert record["NAME"] == name  # a comma, a quote, a line break and UTF-8, read back whole
        assert record["PARENT_ID"] == folders[str(root / "photos")]["ID"]
        assert record["URI"] == "file:" + quote(str(root / "photos" / name))
        assert record["FORMAT_NAME"] == "TIFF" and record["PUID"] == "fmt/353" and record["METHOD"] == "Signature"
        assert record["SHA256_HASH"] == tool_digest("sha256", str(root / "photos" / name))
        assert record["FORMAT_COUNT"] == "1" and record["STATUS"] == "Done" and record["TYPE"] == "File"
    assert files[str(root / "photos" / "café ñ 廣州.png")]["EXTENSION_MISMATCH"] == "true"
    # PNG has several registry entries (its versions): no PUID.
    png = files[str(root / "photos" / "2024" / "dot.png")]
    assert png["FORMAT_NAME"] == "PNG" and png["PUID"] == "" and png["MIME_TYPE"] == "image/png"
    notes = files[str(root / "notes.txt")]
    assert (notes["METHOD"], notes["FORMAT_COUNT"], notes["PUID"], notes["FORMAT_NAME"]) == ("", "0", "", "")
    assert len(notes["LAST_MODIFIED"]) == 19 and notes["LAST_MODIFIED"][10] == "T"
    # A zip inside a tar: the tar a container in its folder, the zip a container in the tar, its
    # members in the zip.
    tar = files[str(root / "bundle.tar")]
    assert tar["TYPE"] == "Container" and tar["PARENT_ID"] == folders[str(root)]["ID"]
    members = {record["URI"]: record for record in records if not record["URI"].startswith("file:")}
    tar_uri = "file:" + quote(str(root / "bundle.tar"))
    inner = members["tar:" + tar_uri + "!/inner.zip"]
    assert inner["TYPE"] == "Container" and inner["PARENT_ID"] == tar["ID"]
    assert inner["FILE_PATH"] == "tar:" + str(root / "bundle.tar") + "!/inner.zip"
    scan = members["zip:tar:" + tar_uri + "!/inner.zip!/scan.tif"]
    assert scan["PARENT_ID"] == inner["ID"] and scan["FORMAT_NAME"] == "TIFF" and scan["NAME"] == "scan.tif"
    assert scan["SHA256_HASH"] == files[str(root / "photos" / odd[0])]["SHA256_HASH"]
    assert members["zip:tar:" + tar_uri + "!/inner.zip!/noise.bin"]["PARENT_ID"] == inner["ID"]


def test_droid_without_digests_and_with_errors(droid_tree, tmp_path):
    root, _ = droid_tree
    rows = read_droid(str(root / "notes.txt"), str(tmp_path / "missing.tif"))
    assert rows[0][12] == "HASH"
    notes, missing = (dict(zip(rows[0], row)) for row in rows[1:])
    assert notes["PARENT_ID"] == "" and notes["HASH"] == ""
    assert missing["STATUS"] == "Not found" and missing["SIZE"] == "" and missing["FORMAT_COUNT"] == ""
    run = subprocess.run([TOOL, "--droid", "--json", "x"], capture_output=True, text=True)
    assert run.returncode == 2 and "--droid" in run.stderr


def test_the_references_survey_recipe_runs_as_written(tmp_path):
    import re
    import shutil

    from conftest import SAMPLES_DIR, SOURCE_DIR

    text = open(os.path.join(SOURCE_DIR, "docs", "formatprobe.md"), encoding="utf-8").read()
    recipe = re.search(r"<!-- survey recipe -->\n```sh\n(.*?)```", text, re.DOTALL).group(1)
    shutil.copytree(SAMPLES_DIR, tmp_path / "samples")
    (tmp_path / "build").mkdir()
    os.symlink(TOOL, tmp_path / "build" / "formatprobe")
    run = subprocess.run(["bash", "-c", recipe], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    count, first, second = run.stdout.splitlines()
    files = len(os.listdir(SAMPLES_DIR))
    # One of the samples opens as an (empty) tar: its TYPE is Container, not File.
    assert count.startswith(f"{files + 1} rows, {files - 1} files, ")
    assert first == second.strip('"') and len(first) == 64
    page = (tmp_path / "survey.html").read_text(encoding="utf-8")
    assert "<h2>Formats by count</h2>" in page and "--droid" in page
