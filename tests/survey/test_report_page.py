"""--report's page in headless chromium: it loads from a file and fetches nothing else, its
rendered text says what --summary --json says (files, bytes, each answer's count), the survey's
sections are there with their entries, and its screenshot is drawn."""

import json
import os
import re
import shutil
import subprocess
import zipfile

import browser

TOOL = os.environ["FORMATPROBE_TOOL"]
SAMPLES = os.path.join(os.environ["FORMATPROBE_SOURCE_DIR"], "samples")


def make_deposit(root):
    (root / "photos").mkdir(parents=True)
    (root / "misc").mkdir()
    for name in sorted(os.listdir(SAMPLES)):
        shutil.copy(os.path.join(SAMPLES, name), root / "photos" / name)
    shutil.copy(os.path.join(SAMPLES, "scan.tif"), root / "misc" / "copy-of-scan.tif")
    shutil.copy(os.path.join(SAMPLES, "scan.tif"), root / "misc" / "really-a-tiff.png")
    # The sample no row names, grown: random bytes could match a weak row by chance.
    (root / "misc" / "big-unknown.bin").write_bytes(noise() * 10000)
    (root / "misc" / "empty.dat").write_bytes(b"")
    with zipfile.ZipFile(root / "misc" / "bundle.zip", "w") as archive:
        archive.write(os.path.join(SAMPLES, "dot.png"), "inside/dot.png")
        archive.write(os.path.join(SAMPLES, "noise.bin"), "inside/noise.bin")


def noise():
    with open(os.path.join(SAMPLES, "noise.bin"), "rb") as file:
        return file.read()


def number(value):
    return f"{value:,}"


def test_report_page_renders_the_survey(tmp_path):
    deposit = tmp_path / "deposit"
    make_deposit(deposit)
    page = tmp_path / "survey.html"
    arguments = ["-r", "-z", "--hash", "sha256", str(deposit), str(tmp_path / "gone.tif")]
    run = subprocess.run([TOOL, *arguments, "--report", str(page)], capture_output=True, check=False)
    assert run.returncode == 3, run.stderr  # the missing path
    summary = subprocess.run([TOOL, "--summary", "--json", *arguments], capture_output=True,
                             check=False).stdout.decode().splitlines()[-1]
    summary = json.loads(summary)["summary"]

    html = page.read_text(encoding="utf-8")
    # Self-contained: nothing that a browser would fetch.
    assert not re.search(r"""(src|href)\s*=|url\(|@import|<script""", html, re.IGNORECASE)

    text_file = tmp_path / "text.txt"
    shot = tmp_path / "shot.png"
    result = browser.drive(page.as_uri(), [{"waitForText": "Duplicates by sha256"}],
                           text=str(text_file), screenshot=str(shot))
    assert [request["url"] for request in result["requests"]] == [page.as_uri()]
    assert not [line for line in result["console"] if line.startswith(("error", "pageerror"))]
    text = text_file.read_text(encoding="utf-8")
    lines = text.splitlines()

    def row(title, label):
        """The rendered cells of the row whose first cell is `label`, in the section `title`."""
        start = lines.index(title)
        for line in lines[start + 1:]:
            cells = [cell.strip() for cell in line.split("\t")]
            if cells[0] == label:
                return [cell for cell in cells if cell]
        raise AssertionError(f"no row {label!r} under {title!r}")

    assert row("Totals", "files")[1] == number(summary["files"])
    assert row("Totals", "bytes")[1].startswith(number(summary["size"]) + " ")
    for entry in summary["formats"]:
        assert row("Formats by count", entry["format"])[1] == number(entry["count"]), entry
    records = [json.loads(line) for line in subprocess.run(
        [TOOL, "--json", *arguments], capture_output=True, check=False).stdout.decode().splitlines()]
    assert row("Totals", "members")[1] == number(sum("member" in r for r in records)) == "2"
    assert row("Totals", "archives")[1] == number(sum("container" in r for r in records))
    assert row("Totals", "unreadable")[1] == "1"
    # The page says how it was made.
    assert "--report" in text and "formatprobe " in text and re.search(r"\d{4}-\d\d-\d\dT", text)
    # The entries of the sections.
    assert "1 files and members have an extension of another format." in text
    assert str(deposit / "misc" / "really-a-tiff.png") in text
    largest = lines.index("Largest unknown files")
    assert str(deposit / "misc" / "big-unknown.bin") in lines[largest + 2]
    assert str(tmp_path / "gone.tif") + "\tNo such file or directory" in text
    assert row("By top-level folder", str(deposit / "photos") + "/")[1] == number(
        len(os.listdir(SAMPLES)))
    # scan.tif three times (photos, misc, and a copy under another name), dot.png twice.
    assert "shared by" in text and re.search(r"\t3\t14 B\t", text)
    assert browser.drawn(str(shot))


def test_a_big_survey_stays_a_small_page(tmp_path):
    # Many distinct unknown files and errors: the page keeps the top entries, not every one.
    tree = tmp_path / "many"
    for folder in range(300):
        (tree / f"f{folder:03}").mkdir(parents=True)
        for name in range(10):
            (tree / f"f{folder:03}" / f"{name}.bin").write_bytes(noise() + b"." * name)
    page = tmp_path / "many.html"
    subprocess.run([TOOL, "-r", "--report", str(page), str(tree)], stdout=subprocess.DEVNULL,
                   check=False)
    html = page.read_text(encoding="utf-8")
    assert len(html) < 100000
    assert html.count("unknown file type</td>") == 20  # the largest twenty
    assert "(other folders)" in html
    text_file = tmp_path / "text.txt"
    browser.drive(page.as_uri(), [{"waitForText": "By top-level folder"}], text=str(text_file))
    assert "3,000" in text_file.read_text(encoding="utf-8")
