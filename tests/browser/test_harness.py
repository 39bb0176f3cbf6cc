"""The harness itself, on a small page served by Python's http.server on loopback: files set
on an input reach the page (names, sizes and bytes as the browser reads them), the text is
dumped, the requests are listed, and the screenshot is a drawn PNG."""

import http.server
import threading

import pytest

import browser

PAGE = b"""<!doctype html><meta charset="utf-8"><title>harness</title>
<input type="file" id="files" multiple>
<ul id="out"></ul>
<script>
document.getElementById("files").addEventListener("change", async (event) => {
  for (const file of event.target.files) {
    const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
    const li = document.createElement("li");
    li.textContent = file.name + " " + file.size + " " +
        Array.from(head, (b) => b.toString(16).padStart(2, "0")).join("");
    document.getElementById("out").appendChild(li);
    await fetch("/echo", {method: "POST", body: file.slice(0, 3)});
  }
});
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    posted = []  # the body sizes of the POSTs, in order
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def do_POST(self):
        Handler.posted.append(len(self.rfile.read(int(self.headers["Content-Length"]))))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *arguments):
        pass


@pytest.fixture
def site():
    Handler.posted = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


def test_files_set_on_an_input_reach_the_page_and_the_text_and_screenshot_are_written(
        site, tmp_path):
    names = ["a.bin", 'q"uo t\u00e9.txt']
    for index, name in enumerate(names):
        (tmp_path / name).write_bytes(bytes([0xCA, 0xFE, index, 0x00]) + b"x" * (100 * index))
    text, shot = tmp_path / "text.txt", tmp_path / "shot.png"
    result = browser.drive(site, [
        {"files": "#files", "paths": [str(tmp_path / name) for name in names]},
        {"waitFor": "#out li", "count": 2},
        {"evaluate": "document.querySelectorAll('#out li').length", "into": str(tmp_path / "n")},
    ], text=str(text), screenshot=str(shot))
    assert (tmp_path / "n").read_text() == "2"
    lines = text.read_text().splitlines()
    assert lines == ["a.bin 4 cafe0000", 'q"uo t\u00e9.txt 104 cafe0100'], lines
    posted = [request["url"] for request in result["requests"] if request["method"] == "POST"]
    assert posted == [site + "echo"] * 2, result["requests"]
    assert Handler.posted == [3, 3]
    assert browser.drawn(str(shot))


def test_a_wait_that_is_never_met_fails_with_the_drivers_reason(site):
    with pytest.raises(AssertionError, match="the browser driver failed"):
        browser.drive(site, [{"waitFor": "#out li", "count": 1}], timeout_ms=1000)
