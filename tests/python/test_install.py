"""The package as its users install it: with pip, offline, into a virtual environment of this
interpreter, and by `cmake --install` beside the library (package.Install's prefix)."""

from __future__ import annotations

import os
import subprocess
import sys

from conftest import LIBRARY, SOURCE_DIR, SAMPLES_DIR

PACKAGE_SOURCE = os.path.join(SOURCE_DIR, "bindings", "python")
PROBE = (
    "import formatprobe, sys; "
    "print(formatprobe.library_path); "
    "print(formatprobe.identify(sys.argv[1]).name)"
)


def _environment(**changes):
    environment = {
        name: value
        for name, value in os.environ.items()
        if name
        not in ("PYTHONPATH", "FORMATPROBE_LIBRARY", "FORMATPROBE_SCAN_LIBRARY", "LD_LIBRARY_PATH")
    }
    environment.update(changes)
    return environment


def _run(command, **changes):
    return subprocess.run(
        command, env=_environment(**changes), capture_output=True, text=True, check=False
    )


def test_pip_installs_the_package_offline_into_a_virtual_environment(tmp_path):
    # --system-site-packages lends the environment the system's pip; --no-index forbids any
    # download, so the build needs nothing beyond the standard library.
    environment = tmp_path / "environment"
    made = _run(
        [sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", environment]
    )
    assert made.returncode == 0, made.stderr
    python = str(environment / "bin" / "python")
    installed = _run(
        [python, "-m", "pip", "install", "--no-index", "--no-cache-dir", PACKAGE_SOURCE],
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    # Run from elsewhere, so that the source tree's package cannot be the one imported.
    probe = subprocess.run(
        [python, "-c", PROBE + "; print(formatprobe.__file__)", _sample()],
        env=_environment(FORMATPROBE_LIBRARY=LIBRARY),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert probe.returncode == 0, probe.stderr
    library, name, module = probe.stdout.split("\n")[:3]
    assert (library, name) == (LIBRARY, "TIFF")
    assert module.startswith(str(environment))
    files = {str(path.relative_to(environment)) for path in environment.rglob("formatprobe/*")}
    assert any(path.endswith("formatprobe/py.typed") for path in files), files
    assert any(path.endswith("formatprobe/dask.py") for path in files), files
    listed = _run([python, "-m", "pip", "show", "formatprobe"], PIP_DISABLE_PIP_VERSION_CHECK="1")
    assert "Version: " + _project_version() in listed.stdout


def _sample():
    return os.path.join(SAMPLES_DIR, "scan.tif")


def _project_version():
    import formatprobe

    return formatprobe.version()


def test_cmake_install_puts_the_package_beside_the_library():
    prefix = os.environ["FORMATPROBE_INSTALL_PREFIX"]
    site = os.path.join(prefix, os.environ["FORMATPROBE_PYTHON_INSTALL_DIR"])
    link = os.path.join(site, "formatprobe", "libformatprobe.so.1")
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link))
    libdir = os.path.join(prefix, os.environ["FORMATPROBE_INSTALL_LIBDIR"])
    installed = os.path.join(libdir, "libformatprobe.so.1")
    assert os.path.samefile(link, installed)
    # No variable and no library path: the package finds the library next to itself.
    probe = _run([sys.executable, "-c", PROBE, _sample()], PYTHONPATH=site)
    assert probe.returncode == 0, probe.stderr
    library, name = probe.stdout.split("\n")[:2]
    assert os.path.samefile(library, installed)
    assert name == "TIFF"


def test_cmake_install_puts_the_scan_library_beside_the_package_too():
    prefix = os.environ["FORMATPROBE_INSTALL_PREFIX"]
    site = os.path.join(prefix, os.environ["FORMATPROBE_PYTHON_INSTALL_DIR"])
    link = os.path.join(site, "formatprobe", "libformatprobe_scan.so.1")
    libdir = os.path.join(prefix, os.environ["FORMATPROBE_INSTALL_LIBDIR"])
    assert os.path.islink(link) and not os.path.isabs(os.readlink(link))
    assert os.path.samefile(link, os.path.join(libdir, "libformatprobe_scan.so.1"))
    program = (
        "import sys, formatprobe; "
        "print([r.format for r in formatprobe.scan(sys.argv[1])]); "
        "print(formatprobe._scan.scan_library_path())"
    )
    run = _run([sys.executable, "-c", program, _sample()], PYTHONPATH=site)
    assert run.returncode == 0, run.stderr
    formats, library = run.stdout.split("\n")[:2]
    assert formats == "['TIFF']" and os.path.samefile(library, link)
