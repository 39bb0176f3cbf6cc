"""The page for people in a real browser: Debian's chromium, headless, driven through the
harness in tests/browser, loads GET / from a service on loopback; files set on its input (the
samples, a sparse file of several GB, a name with a quote and letters beyond ASCII) come back
as rows whose records are the command's --json records of the same files, while the service's
access log shows at most 2,072 body bytes for each file; the screenshot is drawn."""

import json
import os
import re
import shutil
import subprocess

import pytest

import browser
from test_service import HEAD, SAMPLES, TAIL, TOOL, Server

LARGE = 5 << 30  # a sparse file: its size on the page, next to nothing on disk


def command_records(names, directory):
    output = subprocess.run([TOOL, "--json", *names], cwd=directory, capture_output=True,
                            check=False).stdout
    return {record["path"]: record for record in map(json.loads, output.decode().splitlines())}


@pytest.fixture
def files(tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    for name in sorted(os.listdir(SAMPLES)):
        shutil.copy(os.path.join(SAMPLES, name), folder / name)
    shutil.copy(os.path.join(SAMPLES, "dot.png"), folder / 'q"uo t\u00e9 \u0436.png')
    # A large file whose first bytes name it (a TIFF header), sparse after them.
    with open(folder / "huge.tif", "wb") as large:
        large.write(b"II*\0\x08\0\0\0" + b"\0" * 200)
        large.truncate(LARGE)
    return folder


@pytest.mark.parametrize("host", ["127.0.0.1", "::1"])
def test_files_set_on_the_page_get_the_commands_records_sending_head_and_tail_only(
        files, tmp_path, host):
    names = sorted(os.listdir(files))
    running = Server(host=host)
    try:
        exported = tmp_path / "export.json"
        text, shot = tmp_path / "page.txt", tmp_path / "page.png"
        browser.drive(running.url("/"), [
            {"files": "#files", "paths": [str(files / name) for name in names]},
            {"waitFor": "#rows tr", "count": len(names)},
            {"waitForText": f"{len(names)} files answered."},
            {"evaluate": "document.getElementById('export').value", "into": str(exported)},
        ], text=str(text), screenshot=str(shot))
        lines = json.loads(exported.read_text()).splitlines()
        shown = {record["path"]: record for record in map(json.loads, lines)}
        # The JSON lines copied are the command's own lines, byte for byte.
        command_lines = subprocess.run([TOOL, "--json", *names], cwd=files, capture_output=True,
                                       check=False).stdout.decode().splitlines()
        assert sorted(lines) == sorted(command_lines)
        expected = command_records(names, files)
        assert sorted(shown) == sorted(expected)
        for name in names:
            assert shown[name] == expected[name], name
        assert expected["huge.tif"]["format"] == "TIFF" and expected["huge.tif"]["size"] == LARGE
        # Each row shows the file, its format and MIME type.
        page = text.read_text()
        assert 'q"uo t\u00e9 \u0436.png\tPNG\timage/png' in page, page
        assert browser.drawn(str(shot))
    finally:
        assert running.stop() == 0
    # The access log: one head-and-tail request per file, at most HEAD + TAIL bytes each.
    sent = {}
    for line in running.log_text.splitlines():
        found = re.search(r'"POST /identify\?size=(\d+)&name=(\S*) HTTP/1.1" 200 (\d+) ', line)
        if found:
            sent[int(found.group(1))] = int(found.group(3))
    assert len(sent) >= len(set(os.path.getsize(files / name) for name in names))
    assert sent[LARGE] == HEAD + TAIL
    assert all(size <= HEAD + TAIL for size in sent.values()), sent


def test_archives_are_sent_whole_only_when_the_box_is_ticked(tmp_path):
    folder = tmp_path / "files"
    folder.mkdir()
    for name in ("dot.png", "scan.tif"):
        shutil.copy(os.path.join(SAMPLES, name), folder / name)
    subprocess.run(["zip", "-q", "both.zip", "dot.png", "scan.tif"], cwd=folder, check=True)
    expected = subprocess.run([TOOL, "-z", "--json", "both.zip"], cwd=folder,
                              capture_output=True, check=False).stdout.decode().splitlines()
    running = Server()
    try:
        exported = tmp_path / "export.json"
        browser.drive(running.url("/"), [
            {"click": "#archives"},
            {"files": "#files", "paths": [str(folder / "both.zip")]},
            {"waitFor": "#rows tr", "count": 3},
            {"evaluate": "document.getElementById('export').value", "into": str(exported)},
        ])
        shown = [json.loads(line) for line in json.loads(exported.read_text()).splitlines()]
    finally:
        assert running.stop() == 0
    # The members as the command lists them; the archive's own record last, as the service
    # sends it.
    records = [json.loads(line) for line in expected]
    members = sorted((r for r in records if r.get("member")), key=lambda r: r["member"])
    assert sorted((r for r in shown if r.get("member")), key=lambda r: r["member"]) == members
    assert shown[-1]["status"] == "archive" and shown[-1]["container"] == "zip"
    assert f'"POST /identify?archives=1&name=both.zip HTTP/1.1" 200 ' \
           f'{os.path.getsize(folder / "both.zip")} ' in running.log_text
