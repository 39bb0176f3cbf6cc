"""Object stores for the Python tests, each on a free loopback port and stopped after:

- S3rver: s3rver from the build tree (FORMATPROBE_S3RVER; installed by the remote tests), started
  with OpenSSL's legacy provider, with which Node 20 makes its listings' continuation tokens.
- ScriptedStore: a small HTTP server (Python's http.server) for what no real store does on
  purpose: a listing page cut off part way, a redirect to another scheme, a bucket that refuses
  anonymous requests.
"""

from __future__ import annotations

import http.server
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from archive_fixtures import _free_port

S3RVER = os.environ.get("FORMATPROBE_S3RVER", "")
# s3rver's line for a request answered 206: its time, and its body's size ("11b", "2.1kb").
ANSWERED_RANGE = re.compile(r" 206 [\d.]+m?s [\d.]+[kmg]?b$")


class S3rver:
    """s3rver serving `root` on a free loopback port, with `buckets` made; skips the test when
    s3rver or node is missing."""

    def __init__(self, root: str, buckets=("samples",), log=None):
        if not os.path.exists(S3RVER) or shutil.which("node") is None:
            pytest.skip("s3rver is not installed in the build tree (see remote.install_s3rver)")
        self.port = _free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.log = log
        command = ["node", "--openssl-legacy-provider", S3RVER, "--directory", str(root),
                   "--address", "127.0.0.1", "--port", str(self.port)]
        if log is None:
            command.append("--silent")
        for bucket in buckets:
            command += ["--configure-bucket", bucket]
        output = open(log, "wb") if log is not None else subprocess.DEVNULL
        self.process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
        if log is not None:
            output.close()
        for _ in range(400):
            try:
                urllib.request.urlopen(f"{self.endpoint}/{buckets[0]}", timeout=1).close()
                return
            except urllib.error.HTTPError:
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("s3rver did not start")

    def served(self) -> dict:
        """With a log: how many listing pages and ranged GETs of objects (answered 206) s3rver
        has logged so far, a line each once it has answered. (Its lines give neither the method
        nor the whole path; every read of the remote reader is ranged, and a listing page or a
        PUT is answered 200.)"""
        with open(self.log, encoding="utf-8", errors="replace") as file:
            lines = [re.sub(r"\x1b\[[0-9;]*m", "", line).rstrip() for line in file]
        return {
            "listings": sum(1 for line in lines if line.startswith("info: Fetched bucket")),
            "ranges": sum(1 for line in lines if ANSWERED_RANGE.search(line)),
        }

    def put(self, bucket: str, key: str, data: bytes):
        request = urllib.request.Request(f"{self.endpoint}/{bucket}/{urllib.request.quote(key)}",
                                         data=data, method="PUT")
        urllib.request.urlopen(request, timeout=30).close()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *arguments):
        pass

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):  # noqa: N802 (http.server's name)
        path, _, query = self.path.partition("?")
        listing = "list-type=2" in query
        if path.startswith("/late") and listing and "continuation-token" not in query:
            # The first page of a listing whose second page is cut off.
            return self._answer(200, b'<?xml version="1.0"?><ListBucketResult><Name>late</Name>'
                                     b"<IsTruncated>true</IsTruncated>"
                                     b"<NextContinuationToken>page-2</NextContinuationToken>"
                                     b"<Contents><Key>a.warc.gz</Key><Size>10</Size></Contents>"
                                     b"<Contents><Key>b.warc.gz</Key><Size>10</Size></Contents>"
                                     b"</ListBucketResult>")
        if path.startswith("/cut") or (path.startswith("/late") and listing):
            # A listing page that promises more than it sends, then the connection closes.
            page = (b'<?xml version="1.0"?><ListBucketResult><Name>cut</Name>'
                    b"<IsTruncated>false</IsTruncated><Contents><Key>a.warc.gz</Key>")
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(page) + 4000))
            self.end_headers()
            self.wfile.write(page)
            self.wfile.flush()
            self.close_connection = True
            return
        if path.startswith("/private"):
            if "Authorization" in self.headers:
                return self._answer(200, b'<?xml version="1.0"?><ListBucketResult>'
                                         b"<IsTruncated>false</IsTruncated></ListBucketResult>")
            # A listing or an object alike: refused to anyone who does not sign.
            return self._answer(403, b'<?xml version="1.0"?><Error><Code>AccessDenied</Code>'
                                     b"<Message>Access Denied</Message></Error>")
        if path.startswith("/moved"):
            return self._answer(302, headers=[("Location", f"ftp://127.0.0.1:21{path}")])
        self._answer(404)


class ScriptedStore:
    """Answers GET /cut... with a listing page cut off, /late... with a listing page of two keys
    whose second page is cut off, /private... with 403 AccessDenied unless the request is
    signed, /moved/... with a redirect to ftp://, anything else with 404."""

    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
