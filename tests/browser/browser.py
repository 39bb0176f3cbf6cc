"""The browser harness from Python: drive_page.js run with a plan, and the reasons a test must
skip. Tests import it with tests/browser on their path, and take its places from the
environment that tests/browser/CMakeLists.txt gives them (FORMATPROBE_BROWSER_MODULES,
FORMATPROBE_CHROMIUM)."""

import json
import struct
import zlib
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "drive_page.js")


def missing():
    """Why the browser tests cannot run here, or None."""
    chromium = os.environ.get("FORMATPROBE_CHROMIUM", "/usr/bin/chromium")
    if not os.access(chromium, os.X_OK):
        return f"chromium is not installed ({chromium})"
    if shutil.which("node") is None:
        return "node is not installed"
    modules = os.environ.get("FORMATPROBE_BROWSER_MODULES", "")
    if not os.path.exists(os.path.join(modules, "puppeteer-core", "package.json")):
        return "puppeteer-core is not installed (npm could not install it)"
    return None


def drive(url, steps, text=None, screenshot=None, html=None, timeout_ms=30000):
    """Runs the plan; answers the driver's JSON (console lines, requests made). Raises with the
    driver's error when it fails."""
    plan = {"chromium": os.environ.get("FORMATPROBE_CHROMIUM", "/usr/bin/chromium"),
            "modules": os.environ["FORMATPROBE_BROWSER_MODULES"], "url": url, "steps": steps,
            "timeoutMs": timeout_ms, "text": text, "screenshot": screenshot, "html": html}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
        json.dump(plan, file)
    try:
        run = subprocess.run(["node", DRIVER, file.name], capture_output=True, text=True,
                             timeout=timeout_ms / 1000 * (len(steps) + 2) + 60, check=False)
    finally:
        os.unlink(file.name)
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {"ok": False, "error": run.stderr}
    if not result.get("ok"):
        raise AssertionError("the browser driver failed: " + result.get("error", "") +
                             "\n" + run.stderr[-2000:])
    return result


def png_rows(path):
    """The rows of an 8-bit RGB or RGBA PNG, as bytes each (filters undone)."""
    with open(path, "rb") as file:
        data = file.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, chunks, header = 8, [], None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        position += 12 + length
    width, height, depth, color = header[:4]
    assert depth == 8 and color in (2, 6)
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else
                                      up if pb <= pc else corner)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def drawn(path):
    """Whether a screenshot shows something: not one colour all over."""
    _, _, rows = png_rows(path)
    return len(set(rows)) > 1
