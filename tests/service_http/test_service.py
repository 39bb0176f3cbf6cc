"""The HTTP service end to end: formatprobe --serve started on a free loopback port, driven
with curl, http.client and raw sockets, its answers compared with the command's --json."""

import base64
import gzip
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tarfile
import tempfile
import threading
import time
import urllib.parse
import uuid
import sys
import zlib

import pytest

sys.path.insert(0, os.path.join(os.environ["FORMATPROBE_SOURCE_DIR"], "tests", "support"))
from zip_names import LYING_NAMES, write_flagged_utf8_zip  # noqa: E402

TOOL = os.environ["FORMATPROBE_TOOL"]


def _sanitized(program):
    """Whether `program` was built with a sanitizer, whose runtime holds freed memory back (a
    resident size says nothing of the service's own then)."""
    run = subprocess.run(["ldd", program], capture_output=True, text=True, check=False)
    return any(name in run.stdout for name in ("libasan", "libtsan", "libubsan"))


SANITIZED = _sanitized(TOOL)
SAMPLES = os.environ["FORMATPROBE_SAMPLES"]
SOURCE = os.environ["FORMATPROBE_SOURCE_DIR"]
HEAD, TAIL = 2048, 24


class Server:
    """formatprobe --serve on 127.0.0.1 (or `host`), port 0, until stop()."""

    def __init__(self, *options, host="127.0.0.1"):
        self.host = host
        self.directory = tempfile.mkdtemp(prefix="formatprobe-serve-")
        port_file = os.path.join(self.directory, "port")
        self.log_path = os.path.join(self.directory, "log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [TOOL, "--serve", (f"[{host}]" if ":" in host else host) + ":0", "--port-file",
             port_file, *options],
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            assert self.process.poll() is None, self.read_log()
            assert time.monotonic() < deadline, "the service did not start"
            time.sleep(0.01)
        with open(port_file) as text:
            self.port = int(text.read())

    def connection(self, timeout=10):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def socket(self, timeout=10):
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def url(self, target):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{target}"

    def request(self, method, target, body=None, headers=None):
        connection = self.connection()
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def healthy(self):
        return self.request("GET", "/healthz")[0] == 200

    def resident_bytes(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def metrics(self):
        status, _, body = self.request("GET", "/metrics")
        assert status == 200
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
        return values

    def wait_for_open_connections(self, count):
        """Until the service counts `count` connections open (the /metrics one among them):
        it sees a client's close a moment after the client made it."""
        deadline = time.monotonic() + 5
        while self.metrics()["formatprobe_http_connections_open"] != count:
            assert time.monotonic() < deadline, "connections left open"
            time.sleep(0.02)

    def read_log(self):
        self.log.flush()
        with open(self.log_path, "rb") as text:
            return text.read().decode(errors="replace")

    def stop(self):
        """SIGTERM: the service must exit 0, soon."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=15)
        finally:
            if self.process.poll() is None:
                self.process.kill()
            self.log_text = self.read_log()
            self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)
        return code


@pytest.fixture
def server():
    running = Server("--read-timeout", "2000", "--idle-timeout", "5000")
    yield running
    assert running.stop() == 0


def sample_names():
    return sorted(os.listdir(SAMPLES))


def command_records(names, directory=SAMPLES):
    """The command's --json records, by file name, for files named as given in `directory`."""
    output = subprocess.run([TOOL, "--json", *names], cwd=directory, capture_output=True,
                            check=False).stdout
    return [json.loads(line) for line in output.decode().splitlines()]


def read_sample(name):
    with open(os.path.join(SAMPLES, name), "rb") as data:
        return data.read()


def head_and_tail(data):
    """The head-and-tail form's body: the first min(N, 2048) bytes, then the last
    min(24, max(0, N - 2048))."""
    head = data[:HEAD]
    tail_length = min(TAIL, max(0, len(data) - HEAD))
    return head + (data[len(data) - tail_length:] if tail_length else b"")


def multipart(files, boundary=None, fields=()):
    boundary = boundary or "formatprobe-" + uuid.uuid4().hex
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                 .encode() + value + b"\r\n")
    for name, data in files:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                 f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                 .encode() + data + b"\r\n")
    body += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


def edge_files(directory):
    """Files about the head and tail's edges, written to `directory`: empty, one byte, and
    sizes around 2048 and 2072, made of a sample's bytes and padding."""
    base = read_sample("scan.tif")
    made = {"empty.tif": b"", "one.bin": b"\x00"}
    for size in (2047, 2048, 2049, 2071, 2072, 2073, 100000):
        made[f"padded{size}.tif"] = (base + bytes(range(256)) * 400)[:size]
    for name, data in made.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)
    return made


# --- The answers, in every form, against the command's ---------------------------------------


def test_raw_bodies_answer_the_command_records_for_every_sample(server):
    expected = command_records(sample_names())
    assert len(expected) == len(sample_names())
    for name, record in zip(sample_names(), expected):
        data = read_sample(name)
        for method in ("PUT", "POST"):
            status, headers, body = server.request(method, f"/identify?name={name}", data)
            assert status == 200, body
            assert headers["Content-Type"] == "application/json"
            assert json.loads(body) == record, name
        # The name from Content-Disposition when the query has none.
        status, _, body = server.request(
            "POST", "/identify", data,
            {"Content-Disposition": f"attachment; filename=\"{name}\""})
        assert json.loads(body) == record, name


def test_curl_raw_head_and_tail_and_multipart_answer_the_command_records(server, tmp_path):
    made = edge_files(tmp_path)
    for name in sample_names():
        shutil.copy(os.path.join(SAMPLES, name), tmp_path / name)
    names = sorted(made) + sample_names()
    expected = command_records(names, directory=tmp_path)
    for name, record in zip(names, expected):
        path = tmp_path / name
        raw = subprocess.run(["curl", "-sS", "--fail", "--data-binary", f"@{path}",
                              server.url(f"/identify?name={name}")],
                             capture_output=True, check=True).stdout
        assert json.loads(raw) == record, name
        # The README's recipe: the first 2048 bytes and the last 24 of any file, with its size.
        size = os.path.getsize(path)
        recipe = (f"{{ head -c 2048 '{path}'; [ {size} -gt 2048 ] && "
                  f"tail -c $(( {size} - 2048 < 24 ? {size} - 2048 : 24 )) '{path}'; }} | "
                  f"curl -sS --fail --data-binary @- "
                  f"'{server.url(f'/identify?size={size}&name={name}')}'")
        sent = subprocess.run(["sh", "-c", recipe], capture_output=True, check=True).stdout
        assert json.loads(sent) == record, name
        # The Python form of the same rule, through http.client.
        status, _, body = server.request(
            "POST", f"/identify?size={size}&name={name}", head_and_tail(path.read_bytes()))
        assert status == 200 and json.loads(body) == record, name
    # Every file as a part of one multipart body, through curl's -F.
    arguments = []
    for name in names:
        arguments += ["-F", f"file=@{tmp_path / name};filename={name}"]
    lines = subprocess.run(["curl", "-sS", "--fail", *arguments, "-F", "note=not a file",
                            server.url("/identify")], capture_output=True, check=True).stdout
    assert [json.loads(line) for line in lines.decode().splitlines()] == expected


def test_names_with_quotes_and_letters_beyond_ascii_come_back_as_the_files_names(server,
                                                                               tmp_path):
    """curl's -F (which escapes a quote as %22), curl -T to /identify/ (curl appends the file's
    name to the path), and Content-Disposition's filename* (RFC 8187): each record's path is
    the file's own name, as the command writes it."""
    names = ['q"uo t\u00e9.png', "caf\u00e9 100%.png", "plain.png"]
    for name in names:
        shutil.copy(os.path.join(SAMPLES, "dot.png"), tmp_path / name)
    expected = command_records(names, directory=tmp_path)
    for name, record in zip(names, expected):
        # -F's syntax: the name quoted, its quote escaped; curl sends that quote as %22.
        escaped = name.replace('"', '\\"')
        parted = subprocess.run(["curl", "-sS", "--fail", "-F",
                                 f"file=@{name};filename=\"{escaped}\"",
                                 server.url("/identify")], cwd=tmp_path, capture_output=True,
                                check=True).stdout
        assert json.loads(parted) == record, name
        put = subprocess.run(["curl", "-sS", "--fail", "-T", name, server.url("/identify/")],
                             cwd=tmp_path, capture_output=True, check=True).stdout
        assert json.loads(put) == record, name
        quoted = urllib.parse.quote(name, safe="")
        status, _, body = server.request(
            "POST", "/identify", (tmp_path / name).read_bytes(),
            {"Content-Disposition": f"attachment; filename=\"fallback.bin\"; "
                                    f"filename*=UTF-8''{quoted}"})
        assert status == 200 and json.loads(body) == record, name
    # ?name= still comes first; a path with nothing after /identify/ is /identify.
    status, _, body = server.request("PUT", "/identify/a.jpg?name=b.png",
                                     read_sample("dot.png"))
    assert status == 200 and json.loads(body)["path"] == "b.png"
    status, _, body = server.request("PUT", "/identify/", read_sample("dot.png"))
    assert status == 200 and json.loads(body)["path"] is None


def test_multipart_through_http_client_answers_each_file_part_in_order(server):
    names = sample_names()
    files = [(name, read_sample(name)) for name in names]
    # The content holds the start of a delimiter, which must not end the part.
    tricky = b"\r\n--formatprobe-boundar\r\n--formatprobe-boundarX\r\r\n-\r\n--" * 100
    files.append(("tricky.bin", tricky))
    expected = command_records(names)
    content_type, body = multipart(files, boundary="formatprobe-boundary", fields=[("a", b"text")])
    status, headers, answer = server.request("POST", "/identify", body,
                                             {"Content-Type": content_type})
    assert status == 200, answer
    lines = [json.loads(line) for line in answer.decode().splitlines()]
    assert lines[:-1] == expected
    assert lines[-1]["path"] == "tricky.bin" and lines[-1]["size"] == len(tricky)
    # Chunked, in pieces of 7 bytes: the same lines.
    connection = server.connection()
    connection.request("POST", "/identify", body=(body[i:i + 7] for i in range(0, len(body), 7)),
                       headers={"Content-Type": content_type}, encode_chunked=True)
    response = connection.getresponse()
    assert response.status == 200
    assert response.read() == answer
    connection.close()


def test_multipart_answers_are_streamed_as_parts_end(server):
    content_type, body = multipart([("scan.tif", read_sample("scan.tif")),
                                    ("photo.jpg", read_sample("photo.jpg"))], boundary="b0")
    # Up to the second part's content: the first part has ended, the body has not.
    first = body[: body.index(b"\xff\xd8")]
    rest = body[len(first):]
    with server.socket() as connection:
        connection.sendall(b"POST /identify HTTP/1.1\r\nHost: x\r\nContent-Type: " +
                           content_type.encode() + b"\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           b"%x\r\n" % len(first) + first + b"\r\n")
        received = b""
        while b"TIFF" not in received:
            piece = connection.recv(4096)
            assert piece, "the connection closed before the first line"
            received += piece
        assert received.startswith(b"HTTP/1.1 200")
        assert b"Transfer-Encoding: chunked" in received and b"JPEG" not in received
        connection.sendall(b"%x\r\n" % len(rest) + rest + b"\r\n0\r\n\r\n")
        while not received.endswith(b"0\r\n\r\n"):
            piece = connection.recv(4096)
            assert piece
            received += piece
        assert b"JPEG" in received and b"Connection: close" not in received


def dechunk(body):
    """The content of a chunked body, checking its framing."""
    content = b""
    while True:
        size_line, _, body = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            assert body == b"\r\n", body
            return content
        assert body[size:size + 2] == b"\r\n", body
        content, body = content + body[:size], body[size + 2:]


@pytest.mark.parametrize("version", ["HTTP/1.1", "HTTP/1.0"])
def test_a_streamed_answer_is_chunked_to_http_1_1_and_bare_lines_to_http_1_0(server, version):
    content_type, body = multipart([("scan.tif", read_sample("scan.tif")),
                                    ("photo.jpg", read_sample("photo.jpg"))], boundary="b1")
    # Up to the second part's content: the first line is streamed before the body has ended.
    first = body[: body.index(b"\xff\xd8")]
    with server.socket() as connection:
        connection.sendall(f"POST /identify {version}\r\nHost: x\r\nContent-Type: "
                           f"{content_type}\r\nContent-Length: {len(body)}\r\n\r\n".encode() +
                           first)
        received = b""
        while b"TIFF" not in received:
            piece = connection.recv(4096)
            assert piece, "the connection closed before the first line"
            received += piece
        assert b"JPEG" not in received
        connection.sendall(body[len(first):])
        if version == "HTTP/1.1":
            while not received.endswith(b"\r\n0\r\n\r\n"):
                piece = connection.recv(4096)
                assert piece
                received += piece
        else:
            while piece := connection.recv(4096):
                received += piece
    head, _, content = received.partition(b"\r\n\r\n")
    head = head.decode().lower()
    assert head.startswith(f"{version.lower()} 200")
    assert "content-type: application/x-ndjson" in head
    if version == "HTTP/1.1":
        assert "transfer-encoding: chunked" in head and "connection: close" not in head
        content = dechunk(content)
    else:
        # No chunks and no length: the answer ends where the connection does.
        assert "chunked" not in head and "content-length" not in head
    assert [json.loads(line)["format"] for line in content.splitlines()] == ["TIFF", "JPEG"]


def test_each_form_of_answer_has_its_content_type(server):
    data = read_sample("scan.tif")
    content_type, body = multipart([("scan.tif", data)])
    cases = [
        ("raw", "/identify", data, {}, "application/json"),
        ("head and tail", f"/identify?size={len(data)}", head_and_tail(data), {},
         "application/json"),
        ("multipart, whole", "/identify", body, {"Content-Type": content_type},
         "application/x-ndjson"),
        ("raw, plain", "/identify", data, {"Accept": "text/plain"}, "text/plain"),
        ("multipart, plain", "/identify", body,
         {"Content-Type": content_type, "Accept": "text/plain"}, "text/plain"),
        ("no such path", "/nowhere", None, {}, "application/json"),
    ]
    for name, target, payload, headers, expected in cases:
        method = "GET" if payload is None else "POST"
        status, answer_headers, answer = server.request(method, target, payload, headers)
        assert answer_headers["Content-Type"].split(";")[0] == expected, (name, status, answer)


def test_accept_text_plain_answers_the_bare_mime_type(server):
    cases = [("scan.tif", "image/tiff"), ("noise.bin", "application/octet-stream"),
             ("photo.jpg", "image/jpeg")]
    for name, mime in cases:
        data = read_sample(name)
        status, headers, body = server.request("POST", f"/identify?name={name}", data,
                                               {"Accept": "text/plain"})
        assert (status, body) == (200, mime.encode() + b"\n")
        assert headers["Content-Type"].startswith("text/plain")
        status, _, body = server.request("POST", f"/identify?size={len(data)}&name={name}",
                                         head_and_tail(data), {"Accept": "text/plain"})
        assert body == mime.encode() + b"\n"
    # JSON when it comes first.
    _, _, body = server.request("POST", "/identify", b"x",
                                {"Accept": "application/json, text/plain"})
    assert json.loads(body)["status"] == "unknown"
    content_type, body = multipart([(n, read_sample(n)) for n, _ in cases])
    _, _, answer = server.request("POST", "/identify", body,
                                  {"Content-Type": content_type, "Accept": "text/plain"})
    assert answer.decode().splitlines() == [mime for _, mime in cases]


def test_names_that_are_not_utf8_are_written_as_the_command_writes_them(server, tmp_path):
    data = read_sample("scan.tif")
    names = [b"caf\xe9.tif", b"tab\tand \"quote\".tif", "\u00e9t\u00e9.TIF".encode()]
    for name in names:
        (tmp_path / os.fsdecode(name)).write_bytes(data)
    expected = command_records([os.fsdecode(name) for name in names], directory=tmp_path)
    for name, record in zip(names, expected):
        status, _, body = server.request("POST", "/identify?name=" + urllib.parse.quote(name), data)
        assert status == 200 and json.loads(body) == record, name


def test_large_body_keeps_the_size_and_tail(server):
    # frame.yuv is named by its size; a body of many MiB is counted, not kept.
    data = read_sample("frame.yuv")
    expected = command_records(["frame.yuv"])[0]
    status, _, body = server.request("POST", "/identify?name=frame.yuv", data)
    assert json.loads(body) == expected
    status, _, body = server.request("POST", f"/identify?size={len(data)}&name=frame.yuv",
                                     head_and_tail(data))
    assert json.loads(body) == expected


# --- The other endpoints --------------------------------------------------------------------


def test_formats_lists_the_table(server):
    status, headers, body = server.request("GET", "/formats")
    assert status == 200 and headers["Content-Type"] == "application/json"
    formats = json.loads(body)
    names = [entry["name"] for entry in formats]
    assert len(names) == 34 and len(set(names)) == 34
    tiff = next(entry for entry in formats if entry["name"] == "TIFF")
    assert tiff["mime_type"] == "image/tiff" and "TIF" in tiff["extensions"]
    status, headers, body = server.request("HEAD", "/formats")
    assert status == 200 and body == b"" and int(headers["Content-Length"]) > 1000
    # Each entry is written as the command's --list-formats --json writes it, to the byte.
    listed = subprocess.run([TOOL, "--list-formats", "--json"], capture_output=True,
                            check=True).stdout.decode().splitlines()
    status, _, body = server.request("GET", "/formats")
    assert sorted(body.decode().strip("[]\n").split(",\n")) == sorted(listed)


def test_metrics_count_requests_answers_bytes_and_latency(server):
    server.request("POST", "/identify?name=scan.tif", read_sample("scan.tif"))
    server.request("POST", "/identify", read_sample("noise.bin"))
    server.request("GET", "/nowhere")
    # A request is counted once its answer is written, which its client may read a moment
    # before: the counts are waited for.
    deadline = time.monotonic() + 5
    polls = 0  # earlier /metrics requests, counted too once answered
    while True:
        metrics = server.metrics()
        if metrics.get("formatprobe_http_request_duration_seconds_count", 0) >= 3 + polls:
            break
        assert time.monotonic() < deadline, metrics
        polls += 1
        time.sleep(0.01)
    assert metrics['formatprobe_http_requests_total{endpoint="/identify",status="200"}'] == 2
    assert metrics['formatprobe_http_requests_total{endpoint="other",status="404"}'] == 1
    assert metrics['formatprobe_answers_total{answer="TIFF"}'] == 1
    assert metrics['formatprobe_answers_total{answer="unknown"}'] == 1
    assert metrics["formatprobe_http_received_body_bytes_total"] == 14 + 31
    # The three, and the earlier polls (this one is answered after it was written).
    assert metrics["formatprobe_http_request_duration_seconds_count"] == 3 + polls
    assert metrics['formatprobe_http_request_duration_seconds_bucket{le="+Inf"}'] == 3 + polls
    server.wait_for_open_connections(1)  # the /metrics request's own


def test_healthz_and_keep_alive_over_one_connection(server):
    connection = server.connection()
    connection.connect()
    sock = connection.sock
    for _ in range(3):
        connection.request("GET", "/healthz")
        response = connection.getresponse()
        assert response.status == 200 and json.loads(response.read()) == {"status": "ok"}
        connection.request("POST", "/identify?name=scan.tif", body=read_sample("scan.tif"))
        response = connection.getresponse()
        assert response.getheader("Connection") is None
        assert json.loads(response.read())["format"] == "TIFF"
        content_type, body = multipart([("scan.tif", read_sample("scan.tif"))])
        connection.request("POST", "/identify", body=body, headers={"Content-Type": content_type})
        response = connection.getresponse()
        assert json.loads(response.read())["format"] == "TIFF"
    assert connection.sock is sock  # never reconnected
    connection.close()
    server.wait_for_open_connections(1)


# --- Errors, each with its JSON body ---------------------------------------------------------

ERRORS = [
    # (name, method, target, headers, body, status)
    ("unknown_path", "GET", "/identify/x", {}, None, 404),
    ("get_identify", "GET", "/identify", {}, None, 405),
    ("post_formats", "POST", "/formats", {"Content-Length": "0"}, None, 405),
    ("gzip_body", "POST", "/identify", {"Content-Encoding": "gzip"}, b"x", 415),
    ("multipart_mixed", "POST", "/identify", {"Content-Type": "multipart/mixed; boundary=a"},
     b"x", 415),
    ("no_boundary", "POST", "/identify", {"Content-Type": "multipart/form-data"}, b"x", 400),
    ("bad_boundary", "POST", "/identify",
     {"Content-Type": "multipart/form-data; boundary=\"\""}, b"x", 400),
    ("boundary_not_in_body", "POST", "/identify",
     {"Content-Type": "multipart/form-data; boundary=zz"}, b"--yy\r\n\r\nabc\r\n--yy--\r\n", 400),
    ("junk_after_delimiter", "POST", "/identify",
     {"Content-Type": "multipart/form-data; boundary=zz"}, b"--zzjunk\r\n\r\n", 400),
    ("size_short_body", "POST", "/identify?size=5000", {}, b"x" * 2071, 400),
    ("size_long_body", "POST", "/identify?size=10", {}, b"x" * 11, 400),
    ("size_not_a_number", "POST", "/identify?size=12a", {}, b"x", 400),
    ("size_too_large", "POST", "/identify?size=99999999999999999999", {}, b"x", 400),
    ("bad_escape", "POST", "/identify?name=%zz", {}, b"x", 400),
    ("nul_in_name", "POST", "/identify?name=a%00b", {}, b"x", 400),
    ("archives-with-size", "POST", "/identify?archives=1&size=1", {}, b"x", 400),
    ("too_large", "POST", "/identify", {}, b"x" * 70000, 413),
]


@pytest.fixture(scope="module")
def limited_server():
    running = Server("--max-body-bytes", "65536", "--read-timeout", "2000")
    yield running
    assert running.stop() == 0


@pytest.mark.parametrize("case", ERRORS, ids=[case[0] for case in ERRORS])
def test_errors_answer_their_status_with_a_json_body(limited_server, case):
    _, method, target, headers, body, expected = case
    status, answer_headers, answer = limited_server.request(method, target, body, headers)
    assert status == expected, answer
    assert answer_headers["Content-Type"] == "application/json"
    error = json.loads(answer)
    assert error["status"] == expected and error["error"]
    if expected == 405:
        assert answer_headers["Allow"] in ("POST, PUT", "GET, HEAD")
    assert limited_server.healthy()


def test_a_chunked_body_past_the_limit_is_413(limited_server):
    connection = limited_server.connection()
    connection.request("POST", "/identify", body=(b"x" * 10000 for _ in range(10)),
                       encode_chunked=True)
    response = connection.getresponse()
    assert response.status == 413 and json.loads(response.read())["status"] == 413
    connection.close()


def raw_exchange(server, data, shutdown=True, timeout=10):
    """Sends `data` on a new connection and answers everything read until the server closes."""
    with server.socket(timeout) as connection:
        connection.sendall(data)
        if shutdown:
            connection.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            try:
                piece = connection.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            received += piece
        return received


MALFORMED = [
    ("garbage_line", b"GARBAGE\r\n\r\n", b"400"),
    ("no_target", b"GET HTTP/1.1\r\n\r\n", b"400"),
    ("bad_version", b"GET /healthz HTTP/2.7\r\n\r\n", b"400"),
    ("no_length", b"POST /identify HTTP/1.1\r\nHost: a\r\n\r\n", b"411"),
    ("field_without_colon", b"GET /healthz HTTP/1.1\r\nHost x\r\n\r\n", b"400"),
    ("control_in_field", b"GET /healthz HTTP/1.1\r\nHost: a\x01b\r\n\r\n", b"400"),
    ("two_lengths", b"POST /identify HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     b"400"),
    ("bad_length", b"POST /identify HTTP/1.1\r\nContent-Length: -1\r\n\r\n", b"400"),
    ("target_not_a_path", b"GET healthz HTTP/1.1\r\n\r\n", b"400"),
    ("ends_in_header", b"GET /healthz HTTP/1.1\r\nHost: a", b"400"),
    ("truncated_chunked", b"POST /identify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"64\r\n0123456789", b"400"),
    ("bad_chunk_size", b"POST /identify HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"zz\r\nabc\r\n0\r\n\r\n", b"400"),
    ("truncated_multipart", b"POST /identify HTTP/1.1\r\nContent-Type: multipart/form-data; "
     b"boundary=q\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n--q\r\n\r\n0\r\n\r\n", b"400"),
]


@pytest.mark.parametrize("case", MALFORMED, ids=[case[0] for case in MALFORMED])
def test_malformed_requests_are_answered_and_others_still_served(server, case):
    name, data, status = case
    answer = raw_exchange(server, data)
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    # Closed after the answer, unless the request was read in whole.
    read_in_whole = name in ("no_length", "truncated_multipart")
    assert (b"\r\nConnection: close\r\n" in answer) != read_in_whole
    body = answer.split(b"\r\n\r\n", 1)[1]
    assert json.loads(body)["status"] == int(status)
    assert server.healthy()


FRAMING = [
    ("xchunked", [b"Transfer-Encoding: xchunked"], b"400"),
    ("chunked_then_identity", [b"Transfer-Encoding: chunked, identity"], b"400"),
    ("identity", [b"Transfer-Encoding: identity"], b"400"),
    ("chunked_twice", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], b"400"),
    ("chunked_and_a_length", [b"Transfer-Encoding: chunked", b"Content-Length: 5"], b"400"),
    ("gzip_then_chunked", [b"Transfer-Encoding: gzip, chunked"], b"501"),
    ("gzip_field_then_chunked_field", [b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"],
     b"501"),
]


@pytest.mark.parametrize("target", ["/identify?name=a.png", "/healthz"])
@pytest.mark.parametrize("case", FRAMING, ids=[case[0] for case in FRAMING])
def test_a_body_whose_framing_is_not_read_closes_the_connection_unanswered_past_it(server, case,
                                                                                  target):
    """What follows such a header is never taken for a request of its own: one answer, then
    the connection closes, whatever the body holds (here, a request of its own)."""
    _, fields, status = case
    smuggled = b"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"
    body = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
    answer = raw_exchange(server, b"POST " + target.encode() + b" HTTP/1.1\r\nHost: a\r\n" +
                          b"".join(field + b"\r\n" for field in fields) + b"\r\n" + body +
                          smuggled, shutdown=False)
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    assert answer.count(b"HTTP/1.1 ") == 1, answer
    assert b"\r\nConnection: close\r\n" in answer
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["status"] == int(status)


def test_a_gzip_transfer_coded_png_is_refused_not_probed_coded(server):
    coded = gzip.compress(read_sample("dot.png"))
    answer = raw_exchange(server, b"POST /identify HTTP/1.1\r\nHost: a\r\n"
                          b"Transfer-Encoding: gzip, chunked\r\n\r\n" +
                          b"%x\r\n" % len(coded) + coded + b"\r\n0\r\n\r\n", shutdown=False)
    assert answer.startswith(b"HTTP/1.1 501 "), answer
    assert b"unknown" not in answer


def test_a_header_section_past_the_limit_is_431():
    running = Server("--max-header-bytes", "1024")
    try:
        answer = raw_exchange(running, b"GET /healthz HTTP/1.1\r\nX-Long: " + b"a" * 2000 +
                              b"\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 431"), answer
        status, _, _ = running.request("GET", "/healthz", headers={"X-Short": "a" * 500})
        assert status == 200
        content_type, body = multipart([("a.tif", b"x")])
        body = body.replace(b"Content-Type: application/octet-stream",
                            b"X-Long: " + b"a" * 2000)
        status, _, answer = running.request("POST", "/identify", body,
                                            {"Content-Type": content_type})
        assert status == 431 and json.loads(answer)["status"] == 431
    finally:
        assert running.stop() == 0


def test_pipelined_requests_are_answered_in_order(server):
    data = read_sample("scan.tif")
    requests = (b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n" +
                b"POST /identify?name=scan.tif HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n"
                % len(data) + data +
                b"GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n" +
                b"PUT /identify HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
                b"GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    with server.socket() as connection:
        connection.sendall(requests)
        reader = connection.makefile("rb")

        class OneReader:
            """One buffered reader for all the responses, which none of them closes."""

            def makefile(self, *_):
                return self

            def __getattr__(self, name):
                return getattr(reader, name)

            def close(self):
                pass

        statuses = []
        bodies = []
        for _ in range(5):
            response = http.client.HTTPResponse(OneReader())
            response.begin()
            statuses.append(response.status)
            bodies.append(response.read())
    assert statuses == [200, 200, 404, 200, 200]
    assert json.loads(bodies[1])["format"] == "TIFF"
    assert json.loads(bodies[3])["size"] == 3


def test_expect_100_continue_is_answered_before_the_body_or_refused_at_once(limited_server):
    data = read_sample("scan.tif")
    with limited_server.socket() as connection:
        connection.sendall(b"POST /identify?name=scan.tif HTTP/1.1\r\nHost: a\r\n"
                           b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(data))
        assert connection.recv(4096) == b"HTTP/1.1 100 Continue\r\n\r\n"
        connection.sendall(data)
        assert b'"format": "TIFF"' in connection.recv(4096)
    # Too large for the limit: refused without the 100, so the client never sends the body.
    with limited_server.socket() as connection:
        connection.sendall(b"POST /identify HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                           b"Content-Length: 100000000\r\n\r\n")
        assert connection.recv(4096).startswith(b"HTTP/1.1 413")


def test_http_1_0_clients_get_whole_answers_and_a_closed_connection(server):
    data = read_sample("scan.tif")
    answer = raw_exchange(server, b"POST /identify?name=scan.tif HTTP/1.0\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(data) + data, shutdown=False)
    assert answer.startswith(b"HTTP/1.0 200") and b'"format": "TIFF"' in answer
    # A multipart answer streamed without chunks: it ends where the connection does.
    content_type, body = multipart([("scan.tif", data), ("photo.jpg", read_sample("photo.jpg"))])
    answer = raw_exchange(server, b"POST /identify HTTP/1.0\r\nContent-Type: " +
                          content_type.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body) +
                          body, shutdown=False)
    head, lines = answer.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.0 200") and b"chunked" not in head
    assert [json.loads(line)["format"] for line in lines.splitlines()] == ["TIFF", "JPEG"]


# --- Slow, idle, departing and many clients ---------------------------------------------------


def trickle(running, start, data, outcome, name):
    """Sends `start` at once, then `data` one byte a second until the service closes the
    connection; records how long that took and what was read."""
    with running.socket() as connection:
        connection.sendall(start)
        connection.settimeout(1)
        started = time.monotonic()
        received = None
        for byte in data:
            try:
                connection.send(bytes([byte]))
                received = connection.recv(65536)
                break
            except socket.timeout:
                continue
            except OSError:
                received = b""
                break
        outcome[name] = (received, time.monotonic() - started)


def test_a_client_sending_one_byte_a_second_is_cut_off_and_others_are_served():
    running = Server("--read-timeout", "3000", "--idle-timeout", "10000")
    try:
        outcome = {}
        header = b"GET /healthz HTTP/1.1\r\nHost: " + b"a" * 30 + b"\r\n\r\n"
        slow = [threading.Thread(target=trickle, args=(running, b"G", header, outcome, "header")),
                threading.Thread(target=trickle, args=(
                    running, b"POST /identify HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
                    b"x" * 30, outcome, "body"))]
        for thread in slow:
            thread.start()
        # Meanwhile the service answers others at once.
        time.sleep(0.5)
        for _ in range(10):
            started = time.monotonic()
            assert running.healthy()
            assert time.monotonic() - started < 1
        for thread in slow:
            thread.join()
        # Closed, unanswered: the header as soon as it falls below the minimum rate (a second,
        # then 256 bytes a second), the body once the read timeout has passed.
        received, seconds = outcome["header"]
        assert received == b"" and seconds < 2, (received, seconds)
        received, seconds = outcome["body"]
        assert received == b"" and 2 < seconds < 8, (received, seconds)
    finally:
        assert running.stop() == 0


def test_an_idle_connection_is_closed_after_the_idle_timeout():
    running = Server("--idle-timeout", "500")
    try:
        with running.socket() as connection:
            started = time.monotonic()
            assert connection.recv(1) == b""
            assert 0.3 < time.monotonic() - started < 3
    finally:
        assert running.stop() == 0


def test_a_client_that_disconnects_mid_body_leaves_the_service_serving(server):
    for _ in range(20):
        with server.socket() as connection:
            connection.sendall(b"POST /identify HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" +
                               b"x" * 5000)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
    assert server.healthy()
    server.wait_for_open_connections(1)


def test_two_thousand_idle_connections_and_the_service_still_answers():
    running = Server("--max-connections", "4000", "--max-connections-per-client", "4000",
                     "--idle-timeout", "60000")
    connections = []
    try:
        for _ in range(2000):
            connections.append(running.socket())
        before = time.monotonic()
        assert running.healthy()
        assert time.monotonic() - before < 2
        deadline = time.monotonic() + 10
        while running.metrics()["formatprobe_http_connections_open"] < 2001:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        # Each idle connection holds little: a few KiB, not a body's buffer (a sanitized
        # build's runtime adds its own bookkeeping to each).
        if not SANITIZED:
            assert running.resident_bytes() < 64 * 1024 * 2000
        for connection in connections[:100]:
            connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
        for connection in connections[:100]:
            assert connection.recv(4096).startswith(b"HTTP/1.1 200")
    finally:
        for connection in connections:
            connection.close()
        assert running.stop() == 0


def test_past_the_connection_limit_new_connections_are_answered_503():
    running = Server("--max-connections", "3", "--idle-timeout", "60000")
    held = []
    try:
        for _ in range(3):
            held.append(running.socket())
            held[-1].sendall(b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
            assert held[-1].recv(4096).startswith(b"HTTP/1.1 200")
        answer = raw_exchange(running, b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 503"), answer
        assert b"\r\nRetry-After: 1\r\n" in answer
        assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["status"] == 503
        held.pop().close()
        deadline = time.monotonic() + 5
        while True:
            answer = raw_exchange(running, b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
            if answer.startswith(b"HTTP/1.1 200"):
                break
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        for connection in held:
            connection.close()
        assert running.stop() == 0


def socket_from(running, source, timeout=10):
    """A connection to the service from the loopback address `source`."""
    return socket.create_connection(("127.0.0.1", running.port), timeout=timeout,
                                    source_address=(source, 0))


def test_a_header_sent_in_pieces_at_a_fair_rate_is_read_and_a_trickle_is_cut_off():
    running = Server("--read-timeout", "20000")
    try:
        with running.socket() as connection:
            for piece in (b"GET /healthz HT", b"TP/1.1\r\nHost: a\r\n", b"\r\n"):
                connection.sendall(piece)
                time.sleep(0.3)
            assert connection.recv(4096).startswith(b"HTTP/1.1 200")
        outcome = {}
        trickle(running, b"G", b"ET /healthz HTTP/1.1\r\n" + b"X: y\r\n" * 10, outcome, "t")
        received, seconds = outcome["t"]
        # Far before the read timeout of 20 s.
        assert received == b"" and seconds < 3, (received, seconds)
    finally:
        assert running.stop() == 0


def test_slowloris_from_one_address_leaves_other_addresses_served():
    """One address holds its limit of connections with headers it never ends (each at the
    minimum rate's edge); past its limit it is answered 503 saying why. Another address is
    served throughout, and the first is again once its headers were cut off."""
    running = Server("--max-connections-per-client", "20", "--idle-timeout", "60000",
                     "--read-timeout", "60000")
    held = []
    try:
        for _ in range(20):
            held.append(socket_from(running, "127.0.0.1"))
            held[-1].sendall(b"GET /healthz HTTP/1.1\r\n")
        answer = raw_exchange(running, b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
        assert answer.startswith(b"HTTP/1.1 503"), answer
        assert b"\r\nRetry-After: 1\r\n" in answer
        assert b"this client address" in answer
        with socket_from(running, "127.0.0.2") as other:
            other.sendall(b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
            assert other.recv(4096).startswith(b"HTTP/1.1 200")
        # The held headers fall below the minimum rate and are closed: the address is free.
        deadline = time.monotonic() + 10
        while True:
            answer = raw_exchange(running, b"GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n")
            if answer.startswith(b"HTTP/1.1 200"):
                break
            assert time.monotonic() < deadline, answer
            time.sleep(0.1)
        assert all(connection.recv(1) == b"" for connection in held)
    finally:
        for connection in held:
            connection.close()
        assert running.stop() == 0


def test_a_huge_body_streams_through_in_flat_memory(server):
    gib = int(os.environ.get("FORMATPROBE_HUGE_BODY_GIB", "5"))
    size = gib << 30
    piece = read_sample("frame.yuv")[:65536] + b"\0" * (1 << 20)
    piece = piece[: 1 << 20]
    server.request("POST", "/identify", piece)  # the buffers of a first body
    before = server.resident_bytes()
    connection = server.connection(timeout=120)
    connection.putrequest("POST", "/identify?name=huge.yuv")
    connection.putheader("Content-Length", str(size))
    connection.endheaders()
    peak = before
    for i in range(size >> 20):
        connection.send(piece)
        if i % 256 == 0:
            peak = max(peak, server.resident_bytes())
    response = connection.getresponse()
    record = json.loads(response.read())
    connection.close()
    assert record["size"] == size and record["path"] == "huge.yuv"
    if not SANITIZED:
        assert peak - before < 4 << 20, (before, peak)
        assert server.resident_bytes() - before < 4 << 20


# --- Operation -------------------------------------------------------------------------------


def test_sigterm_finishes_the_request_in_flight_and_exits_0():
    running = Server()
    data = read_sample("scan.tif")
    idle = running.socket()
    connection = running.connection()
    connection.putrequest("POST", "/identify?name=scan.tif")
    connection.putheader("Content-Length", str(len(data)))
    connection.endheaders()
    connection.send(data[:5])
    time.sleep(0.2)
    running.process.send_signal(signal.SIGTERM)
    time.sleep(0.2)
    # No new connection is taken, the idle one is closed, the one in flight is answered.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", running.port), timeout=2).recv(1)
    assert idle.recv(1) == b""
    connection.send(data[5:])
    response = connection.getresponse()
    assert response.status == 200 and json.loads(response.read())["format"] == "TIFF"
    assert response.getheader("Connection") == "close"
    assert running.process.wait(timeout=10) == 0
    idle.close()
    running.stop()


def test_a_port_in_use_fails_at_once_with_a_clear_message():
    running = Server()
    try:
        started = time.monotonic()
        second = subprocess.run([TOOL, "--serve", f"127.0.0.1:{running.port}"], capture_output=True,
                                timeout=10)
        assert second.returncode == 1
        assert time.monotonic() - started < 5
        assert f"cannot listen on 127.0.0.1:{running.port}".encode() in second.stderr
        assert b"in use" in second.stderr
    finally:
        assert running.stop() == 0


def test_access_log_has_a_line_per_request_unless_turned_off():
    running = Server()
    running.request("POST", "/identify?name=scan.tif", read_sample("scan.tif"))
    running.request("GET", "/nowhere")
    assert running.stop() == 0
    lines = [line for line in running.log_text.splitlines() if '"' in line]
    assert len(lines) == 2
    assert '"POST /identify?name=scan.tif HTTP/1.1" 200 14 ' in lines[0]
    assert '"GET /nowhere HTTP/1.1" 404 0 ' in lines[1]
    quiet = Server("--no-access-log")
    quiet.request("GET", "/healthz")
    assert quiet.stop() == 0
    assert quiet.log_text == ""


def shell_block(document, heading):
    """The first ```sh block after `heading` in one of the source tree's documents."""
    with open(os.path.join(SOURCE, document), encoding="utf-8") as text:
        content = text.read()
    start = content.index(heading + "\n")
    opening = content.index("```sh\n", start) + len("```sh\n")
    return content[opening:content.index("```", opening)]


def command_lines(*arguments, directory=SAMPLES):
    return subprocess.run([TOOL, *arguments], cwd=directory, capture_output=True,
                          check=False).stdout.decode()


def scanned_lines(name, directory):
    """The command's -z --json lines of an archive in the service's order: the members, then
    the archive's own record."""
    lines = command_lines("-z", "--json", name, directory=directory).splitlines(keepends=True)
    return "".join(lines[1:] + lines[:1])


@pytest.mark.parametrize("document, heading, expected", [
    ("README.md", "## Service", lambda d: command_lines("--json", "scan.tif", directory=d)),
    ("docs/service.md", "## Recipes", lambda d: (
        command_lines("--json", "scan.tif", directory=d) +
        command_lines("-b", "--mime-type", "scan.tif", directory=d) +
        command_lines("--json", "scan.tif", "photo.jpg", directory=d) +
        scanned_lines("deposit.zip", d) + command_lines("--json", "frame.yuv", directory=d))),
], ids=["readme", "guide"])
def test_the_documents_curl_recipes_answer_as_the_command(server, tmp_path, document, heading,
                                                          expected):
    if shutil.which("curl") is None or shutil.which("zip") is None:
        pytest.skip("curl or zip is not installed")
    for name in sample_names():
        shutil.copy(os.path.join(SAMPLES, name), tmp_path / name)
    subprocess.run(["zip", "-q", "deposit.zip", "scan.tif", "photo.jpg", "notes.txt"],
                   cwd=tmp_path, check=True)
    recipe = shell_block(document, heading)
    # The test's own service stands for the one the recipe starts, on its port.
    lines = [line for line in recipe.splitlines() if not line.startswith("formatprobe --serve")]
    assert "8080" in recipe
    script = "\n".join(lines).replace("8080", str(server.port))
    ran = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=tmp_path,
                         capture_output=True, timeout=60, check=False)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.decode() == expected(tmp_path)


@pytest.mark.parametrize("arguments, message", [
    (["--serve", "0", "scan.tif"], "--serve takes no paths"),
    (["--serve", "0", "--json"], "--json does not go with --serve"),
    (["--serve", "0", "-z"], "--archives does not go with --serve"),
    (["--serve", "0", "-E"], "-E does not go with --serve"),
    (["--serve", "0", "--timeout", "5"], "--timeout does not go with --serve"),
    (["--serve", "localhost:0"], "--serve takes [ADDRESS:]PORT"),
    (["--serve", "[127.0.0.1]:0"], "--serve takes [ADDRESS:]PORT"),
    (["--serve", "70000"], "--serve takes [ADDRESS:]PORT"),
    (["--serve", "0", "--max-header-bytes", "2000000"], "--max-header-bytes takes a number"),
    (["--serve", "0", "--idle-timeout", "0"], "--idle-timeout takes a number"),
    (["--serve", "0", "-j", "0"], "the number of jobs"),
    (["--port-file", "p", "scan.tif"], "--port-file is for the service, and no --serve"),
    (["--no-access-log", "scan.tif"], "--no-access-log is for the service, and no --serve"),
], ids=["paths", "json", "archives", "short-only", "url-timeout", "host-name", "ipv4-in-brackets", "port",
        "header-limit", "timeout", "jobs", "port-file-alone", "access-log-alone"])
def test_serve_with_what_it_does_not_take_is_a_usage_error(arguments, message):
    ran = subprocess.run([TOOL, *arguments], cwd=SAMPLES, capture_output=True, timeout=10,
                         check=False)
    assert ran.returncode == 2
    assert ran.stdout == b""
    assert message in ran.stderr.decode(), ran.stderr


def test_serve_takes_its_threads_from_jobs_and_answers_as_the_command():
    running = Server("-j", "2", "--max-connections", "8")
    try:
        status, _, body = running.request("POST", "/identify?name=scan.tif",
                                          read_sample("scan.tif"))
        assert status == 200
        assert body.decode() == command_lines("--json", "scan.tif")
    finally:
        assert running.stop() == 0


def make_archives(directory):
    """A zip (zip), a tar and a gzip-compressed tar (bsdtar) of some samples, and the web
    archives of the fuzz seeds (wget's WARC form), by name."""
    members = ["scan.tif", "photo.jpg", "dot.png", "frame.yuv", "notes.txt"]
    for name in members:
        shutil.copy(os.path.join(SAMPLES, name), directory / name)
    made = []
    if shutil.which("zip"):
        subprocess.run(["zip", "-q", "-X", "deposit.zip", *members], cwd=directory, check=True)
        made.append("deposit.zip")
    if shutil.which("bsdtar"):
        subprocess.run(["bsdtar", "-cf", "deposit.tar", *members], cwd=directory, check=True)
        subprocess.run(["bsdtar", "-czf", "deposit.tgz", *members], cwd=directory, check=True)
        made += ["deposit.tar", "deposit.tgz"]
    for name in ("web.warc", "web.warc.gz", "archives-in-records.warc"):
        shutil.copy(os.path.join(SOURCE, "fuzz", "corpus", "archive_scan", name), directory / name)
        made.append(name)
    return made


def scan_answer(server, name, data, chunked=False):
    connection = server.connection()
    try:
        body = iter([data[i:i + 3000] for i in range(0, len(data), 3000)]) if chunked else data
        connection.request("POST", f"/identify?archives=1&name={urllib.parse.quote(name)}",
                           body=body, encode_chunked=chunked)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


def test_archives_are_scanned_member_by_member_as_the_command_scans_them(server, tmp_path):
    made = make_archives(tmp_path)
    if not {"deposit.zip", "deposit.tar"} <= set(made):
        pytest.skip("zip or bsdtar is not installed")
    for name in made:
        command = subprocess.run([TOOL, "-z", "--json", name], cwd=tmp_path, capture_output=True,
                                 check=False).stdout.decode().splitlines(keepends=True)
        assert len(command) > 2, name
        for chunked in (False, True):
            status, kind, body = scan_answer(server, name, (tmp_path / name).read_bytes(),
                                             chunked)
            assert status == 200 and kind == "application/x-ndjson", (name, body)
            # The members as the command writes them, in order; the body's own record, known
            # once it has streamed through, comes last rather than first.
            assert body.decode().splitlines(keepends=True) == command[1:] + command[:1], name
    # The archives a crawled site served, stored in records, are opened: their members come
    # before each record's own, named URI#MEMBER.
    status, _, body = scan_answer(server, "archives-in-records.warc",
                                  (tmp_path / "archives-in-records.warc").read_bytes())
    members = [json.loads(line).get("member") for line in body.decode().splitlines()]
    assert members[:3] == ["http://example.com/files/zipped.zip#scan.tif",
                           "http://example.com/files/zipped.zip#dot.png",
                           "http://example.com/files/zipped.zip"], members
    assert "http://example.com/coded.zip#dot.png" in members


def test_zip_names_flagged_utf8_that_are_not_come_back_as_stored(server, tmp_path):
    # The body is read as a stream, where the archive library gives such names none: each
    # member keeps its stored bytes (in member_bytes), in a zip and in a tar holding it, as the
    # command gives them for the file.
    data = [read_sample(name) for name in ("dot.png", "scan.tif", "dot.png")]
    write_flagged_utf8_zip(tmp_path / "names.zip", list(zip(LYING_NAMES, data)))
    with tarfile.open(tmp_path / "names.tar", "w") as tar:
        tar.add(tmp_path / "names.zip", arcname="names.zip")
    for name, prefix in (("names.zip", b""), ("names.tar", b"names.zip#")):
        command = subprocess.run([TOOL, "-z", "--json", name], cwd=tmp_path,
                                 capture_output=True, check=False).stdout.decode()
        command = command.splitlines(keepends=True)
        for chunked in (False, True):
            status, _, body = scan_answer(server, name, (tmp_path / name).read_bytes(), chunked)
            assert status == 200, body
            assert body.decode().splitlines(keepends=True) == command[1:] + command[:1], name
            stored = []
            for line in body.decode().splitlines():
                record = json.loads(line)
                if "member_path" in record or ("member" in record and not prefix):
                    stored.append(base64.b64decode(record["member_bytes"])
                                  if "member_bytes" in record else record["member"].encode())
            assert stored == [prefix + raw for raw in LYING_NAMES], (name, stored)


def test_a_body_that_is_no_archive_gets_its_own_record_alone(server):
    status, _, body = scan_answer(server, "scan.tif", read_sample("scan.tif"))
    assert status == 200
    assert body.decode() == command_lines("--json", "scan.tif")


def test_an_archive_past_the_archive_byte_limit_ends_with_a_record_saying_so(tmp_path):
    if not shutil.which("bsdtar"):
        pytest.skip("bsdtar is not installed")
    (tmp_path / "big.bin").write_bytes(b"\0" * 300000)
    shutil.copy(os.path.join(SAMPLES, "scan.tif"), tmp_path / "scan.tif")
    subprocess.run(["bsdtar", "-cf", "big.tar", "big.bin", "scan.tif"], cwd=tmp_path, check=True)
    running = Server("--max-archive-bytes", "100000")
    try:
        status, _, body = scan_answer(running, "big.tar", (tmp_path / "big.tar").read_bytes())
        assert status == 200
        records = [json.loads(line) for line in body.decode().splitlines()]
        assert all(record.get("member") != "scan.tif" for record in records), records
        assert any(record["status"] == "error" and "more than 100000 bytes" in record["error"]
                   for record in records), records
        # The service goes on serving.
        assert running.healthy()
    finally:
        assert running.stop() == 0


@pytest.mark.parametrize("target, headers", [
    ("/identify?archives=1&size=100", {}),
    ("/identify?archives=1", {"Content-Type": "multipart/form-data; boundary=x"}),
], ids=["head-and-tail", "multipart"])
def test_archives_do_not_go_with_the_head_and_tail_form_or_multipart(server, target, headers):
    status, _, body = server.request("POST", target, b"x" * 100, headers)
    assert status == 400 and json.loads(body)["status"] == 400


def test_a_huge_archive_streams_through_in_flat_memory_and_clients_that_leave_free_the_scan(
        server):
    """The tar is written by Python's tarfile, the one archive here that is not a tool's."""
    # A tar whose one member is 512 MiB of zeros, made as it is sent: it is never on disk.
    member = 512 << 20
    info = tarfile.TarInfo("huge.bin")
    info.size = member
    header = info.tobuf(format=tarfile.USTAR_FORMAT)
    assert len(header) == 512
    total = 512 + member + 1024

    def pieces():
        yield header
        block = b"\0" * (1 << 20)
        for _ in range(member >> 20):
            yield block
        yield b"\0" * 1024

    before = server.resident_bytes()
    connection = server.connection(timeout=120)
    connection.putrequest("POST", "/identify?archives=1&name=huge.tar")
    connection.putheader("Content-Length", str(total))
    connection.endheaders()
    for piece in pieces():
        connection.send(piece)
    response = connection.getresponse()
    records = [json.loads(line) for line in response.read().decode().splitlines()]
    connection.close()
    assert [record.get("member") for record in records] == ["huge.bin", None], records
    assert records[0]["size"] == member and records[1]["size"] == total
    if not SANITIZED:
        assert server.resident_bytes() - before < 32 << 20
    # Clients that leave in the middle of an archive body: their scans end, and the service
    # goes on serving.
    for _ in range(20):
        with server.socket() as leaving:
            leaving.sendall(b"POST /identify?archives=1 HTTP/1.1\r\nContent-Length: 10000000"
                            b"\r\n\r\n" + header + b"\0" * 100000)
    assert server.healthy()
    server.wait_for_open_connections(1)


def long_gzip_stream():
    """2 KB of gzip holding five gzip members of 200 MB of one letter each: 1 GB, within the
    inflation limit, and a second or more of decompressing, without a record, once the body
    is read."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    letters = b"A" * (1 << 20)
    member = b"".join(packer.compress(letters) for _ in range(200)) + packer.flush()
    return gzip.compress(member * 5, 9)


def in_a_warc_record(body):
    """`body` as the payload of a WARC resource record, as a crawl stores a file it fetched."""
    return (b"WARC/1.1\r\nWARC-Type: resource\r\nWARC-Target-URI: http://example.org/a.gz\r\n"
            b"Content-Type: application/gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
            + body + b"\r\n\r\n")


STORED = [pytest.param(lambda body: body, id="as-it-is"),
          pytest.param(in_a_warc_record, id="in-a-warc-record")]


def send_archive(running, body, declared):
    connection = running.socket()
    connection.sendall(b"POST /identify?archives=1 HTTP/1.1\r\nHost: a\r\nContent-Length: %d"
                       b"\r\n\r\n" % declared + body)
    return connection


@pytest.mark.parametrize("stored", STORED)
def test_endless_members_in_uploads_that_leave_early_or_whole_free_every_thread_and_slot(stored):
    """Bodies cut short (the answer's 400 stops the scan) and whole bodies whose client then
    leaves (its close stops the scan): none holds an I/O thread, a scan thread or a slot.
    The same with the stream stored in a web archive's record, opened as a nested archive."""
    running = Server("-j", "2", "--max-connections", "6")
    try:
        # Scans that run for seconds unless stopped (a member that declares more than it holds
        # now ends at once, so it no longer makes a long scan).
        bomb = stored(long_gzip_stream())
        for declared in (len(bomb) + 1000, len(bomb)):
            for _ in range(8):
                send_archive(running, bomb, declared).close()
            time.sleep(0.3)
            assert running.healthy()
            running.wait_for_open_connections(1)
        # Each scan stopped: the service goes back to no CPU to speak of.
        ticks = os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{running.process.pid}/stat") as stat:
            before = sum(int(x) for x in stat.read().rsplit(")", 1)[1].split()[11:13])
        time.sleep(1)
        with open(f"/proc/{running.process.pid}/stat") as stat:
            after = sum(int(x) for x in stat.read().rsplit(")", 1)[1].split()[11:13])
        assert (after - before) / ticks < 0.5, "scans still running"
    finally:
        assert running.stop() == 0


@pytest.mark.parametrize("stored", STORED)
def test_a_scan_that_gives_no_record_within_the_read_timeout_is_stopped_and_says_so(stored):
    running = Server("--read-timeout", "300")
    try:
        body = stored(long_gzip_stream())
        with send_archive(running, body, len(body)) as waiting:
            waiting.settimeout(20)
            answer = b""
            while not answer.endswith(b"0\r\n\r\n"):
                piece = waiting.recv(65536)
                assert piece, answer
                answer += piece
        # The chunks' lines, each a JSON record.
        lines = [json.loads(line) for line in answer.split(b"\n") if line.startswith(b"{")]
        assert lines[-1] == {"error": "the archive scan gave no record for 300 ms: stopped",
                             "status": 500}
        assert any("cancelled" in (line.get("error") or "") for line in lines[:-1]), lines
        assert running.healthy()
    finally:
        assert running.stop() == 0


def test_sigterm_ends_the_service_within_its_drain_time_whatever_its_scans_do():
    """Scans that never end and clients that wait for them: the requests in flight get the
    read timeout to end, then their connections are closed and the process exits 0."""
    running = Server("--read-timeout", "3000", "-j", "2")
    body = long_gzip_stream()
    clients = [send_archive(running, body, len(body)) for _ in range(4)]
    try:
        time.sleep(0.5)
        started = time.monotonic()
        running.process.send_signal(signal.SIGTERM)
        assert running.process.wait(timeout=10) == 0
        assert time.monotonic() - started < 8
    finally:
        for client in clients:
            client.close()
        # A service that did not end is not left behind to spin.
        if running.process.poll() is None:
            running.process.kill()
            running.process.wait()
        running.stop()


# --- The page for people ---------------------------------------------------------------------


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_get_slash_is_a_self_contained_page_and_no_page_turns_it_off(host):
    running = Server(host=host)
    try:
        status, headers, body = running.request("GET", "/")
        assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
        # Nothing fetched from elsewhere: the policy allows the page's own origin alone, and
        # the page names no other.
        assert "default-src 'none'" in headers["Content-Security-Policy"]
        assert "connect-src 'self'" in headers["Content-Security-Policy"]
        page = body.decode()
        assert "http://" not in page and "https://" not in page and "//" + "cdn" not in page
        assert 'src="' not in page and "<link" not in page
        # Its figures are the code's.
        assert f"const HEAD = {HEAD}, TAIL = {TAIL};" in page
        header = subprocess.run([TOOL, "--csv", os.path.join(SAMPLES, "dot.png")],
                                capture_output=True, text=True, check=True).stdout.splitlines()[0]
        assert f'const CSV_COLUMNS = "{header}".split(",");' in page
        status, headers, _ = running.request("HEAD", "/")
        assert status == 200 and int(headers["Content-Length"]) == len(body)
        assert running.request("POST", "/", b"x")[0] == 405
    finally:
        assert running.stop() == 0
    running = Server("--no-page", host=host)
    try:
        assert running.request("GET", "/")[0] == 404
        assert running.healthy()
    finally:
        assert running.stop() == 0
