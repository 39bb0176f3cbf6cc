"""The documents' set-up recipes for Python, run exactly as written from a clean environment
(env -i: nothing but what the recipe itself sets), each followed by every Python example of the
documents and by the package guide's URL lines against nginx on loopback.

- README.md: from the top of the sources after a build, PYTHONPATH=bindings/python and
  FORMATPROBE_LIBRARY=build/libformatprobe.so.1, then /usr/bin/python3 example.py.
- bindings/python/README.md: pip, offline, into a virtual environment, with
  FORMATPROBE_LIBRARY naming the installed library (package.Install's prefix stands in for the
  guide's /opt/formatprobe).

Neither recipe names the scan library: the package must find it from the probe library's
place, or scan, the Dask examples and URLs fail."""

from __future__ import annotations

import ast
import os
import re
import subprocess

import pytest

from conftest import LIBRARY, SOURCE_DIR
from test_readme import EXAMPLES, NEEDS
from test_remote import NGINX, Site

GUIDE = os.path.join(SOURCE_DIR, "bindings", "python", "README.md")
README = os.path.join(SOURCE_DIR, "README.md")
# The guide's URL lines: an expression, then the value it gives as a comment.
URL_LINE = re.compile(r"^(formatprobe\..*?|\[.*?\])\s+#\s+(.*)$")


def _read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def _shell_block(document, marker):
    """The ```sh block of `document` that holds `marker`."""
    blocks = re.findall(r"```sh\n(.*?)```", _read(document), re.S)
    chosen = [block for block in blocks if marker in block]
    assert len(chosen) == 1, f"{document}: no single sh block with {marker!r}"
    return chosen[0]


def _top(tmp_path):
    """A top of the sources as the README's recipe expects it after `make demo`: the package
    and the samples of the sources, and build/ the build these tests run in."""
    top = tmp_path / "top"
    top.mkdir()
    for name in ("bindings", "samples"):
        (top / name).symlink_to(os.path.join(SOURCE_DIR, name))
    (top / "build").symlink_to(os.path.dirname(os.path.abspath(LIBRARY)))
    return top


def _clean_run(script, cwd, timeout=180):
    return subprocess.run(
        ["env", "-i", "/bin/sh", "-c", script],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def _url_program(port):
    """The guide's URL lines as a script that prints, per line, whether it gave what the line's
    comment says, with the guide's port replaced by nginx's."""
    block = re.search(r"## URLs\n.*?```python\n(.*?)```", _read(GUIDE), re.S)
    assert block, "the guide lacks its URL lines"
    checks = []
    for line in block.group(1).splitlines():
        match = URL_LINE.match(line.strip())
        assert match, f"not an expression and its value: {line!r}"
        expression = match.group(1).replace("127.0.0.1:8080", f"127.0.0.1:{port}")
        checks.append((expression, ast.literal_eval(match.group(2))))
    lines = ["import formatprobe"]
    for expression, value in checks:
        lines.append(f"got = {expression}")
        lines.append(f"print('ok' if got == {value!r} else 'wrong: ' + repr(got))")
    return "\n".join(lines) + "\n", len(checks)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if NGINX is None:
        pytest.skip("nginx is not installed")
    started = Site(str(tmp_path_factory.mktemp("recipes-nginx")))
    yield started
    started.stop()


def _examples_then_urls(recipe, top, site, run_line):
    """Runs `recipe` followed by `run_line` (which runs example.py) for each example of the
    documents, then for the URL lines; returns the failures."""
    failures = []
    for name, (document, program, expected) in sorted(EXAMPLES.items()):
        if name in NEEDS:
            try:
                __import__(NEEDS[name])
            except ImportError:
                continue
        (top / "example.py").write_text(program, encoding="utf-8")
        run = _clean_run(recipe + run_line, top)
        if run.returncode != 0 or run.stdout != expected:
            failures.append(f"{document}, example {name}: {run.returncode}\n{run.stdout}{run.stderr}")
    program, count = _url_program(site.port)
    (top / "example.py").write_text(program, encoding="utf-8")
    run = _clean_run(recipe + run_line, top)
    if run.returncode != 0 or run.stdout != "ok\n" * count:
        failures.append(f"the guide's URL lines: {run.returncode}\n{run.stdout}{run.stderr}")
    return failures


def test_the_readme_recipe_runs_every_example_and_url(tmp_path, site):
    recipe = _shell_block(README, "export PYTHONPATH=bindings/python")
    assert "/usr/bin/python3 example.py" in recipe
    failures = _examples_then_urls(recipe, _top(tmp_path), site, "")
    assert not failures, "\n".join(failures)


def test_the_guides_pip_recipe_runs_every_example_and_url(tmp_path, site):
    recipe = _shell_block(GUIDE, "pip install --no-index bindings/python")
    # The guide installs under /opt/formatprobe; package.Install's prefix takes its place.
    prefix = os.environ["FORMATPROBE_INSTALL_PREFIX"]
    libdir = os.environ["FORMATPROBE_INSTALL_LIBDIR"]
    assert "/opt/formatprobe/lib/" in recipe
    recipe = recipe.replace("/opt/formatprobe/lib/", f"{prefix}/{libdir}/")
    top = _top(tmp_path)
    # The recipe once, as the guide gives it; then the examples in the environment it made.
    made = _clean_run("set -e\n" + recipe + "\n", top)
    assert made.returncode == 0, made.stdout + made.stderr
    exports = "".join(line + "\n" for line in recipe.splitlines() if line.startswith("export "))
    # From a directory without the package's sources, so that the installed one is imported.
    (top / "bindings").unlink()
    failures = _examples_then_urls(exports, top, site, "env/bin/python example.py\n")
    assert not failures, "\n".join(failures)


def test_a_probe_library_the_loader_found_by_name_brings_its_scan_library(tmp_path):
    # LD_LIBRARY_PATH naming a build directory, no variable of the package's: the probe
    # library is found by the loader, by name, and the scan library from where it was mapped.
    build = os.path.dirname(os.path.abspath(LIBRARY))
    program = (
        "import formatprobe, formatprobe._scan as scan; "
        "print([r.format for r in formatprobe.scan('samples/scan.tif')]); "
        "print(scan.scan_library_path())"
    )
    script = f"LD_LIBRARY_PATH='{build}' PYTHONPATH=bindings/python /usr/bin/python3 -c \"{program}\""
    run = _clean_run(script, _top(tmp_path))
    assert run.returncode == 0, run.stderr
    formats, library = run.stdout.splitlines()[:2]
    assert formats == "['TIFF']"
    assert os.path.samefile(library, os.path.join(build, "scan", "libformatprobe_scan.so.1"))
