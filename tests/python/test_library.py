"""Loading the library, and the facts the binding restates from the C header (ctypes cannot
read them from the library), checked against the header and the library themselves."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

import formatprobe
from formatprobe import _library
from conftest import LIBRARY, SOURCE_DIR


def _header():
    with open(os.path.join(SOURCE_DIR, "include", "formatprobe.h"), encoding="utf-8") as file:
        return file.read()


def test_statuses_are_the_libraries():
    block = re.search(r"typedef enum formatprobe_status \{(.*?)\}", _header(), re.DOTALL)
    header = dict(re.findall(r"FORMATPROBE_([A-Z_]+) = (\d+)", block.group(1)))
    assert {status.name: str(status.value) for status in formatprobe.Status} == header
    for status in formatprobe.Status:
        assert status.label == _library.status_name(status.value).decode()
        assert status.label.replace(" ", "_").upper() == status.name


def test_the_head_limit_is_the_headers():
    found = re.search(r"#define FORMATPROBE_MAX_HEAD_BYTES (\d+)", _header())
    assert int(found.group(1)) == _library.MAX_HEAD_BYTES


def test_the_batch_flag_is_the_headers():
    found = re.search(r"#define FORMATPROBE_BATCH_MANY_THREADS (\d+)u", _header())
    assert int(found.group(1)) == _library.BATCH_MANY_THREADS
    found = re.search(r"#define FORMATPROBE_MANY_THREADS (\d+)", _header())
    assert int(found.group(1)) == _library.MANY_THREADS


def test_formats_list_every_name_the_probe_answers():
    records = formatprobe.formats()
    names = [record.name for record in records]
    assert len(names) == len(set(names)) == _library.format_count()
    rows = [record.first_row for record in records]
    assert rows == sorted(rows)
    for record in records:
        assert record.description and "\n" not in record.description
        assert all(extension == extension.upper() for extension in record.extensions)
        assert record.mime_type is None or "/" in record.mime_type
    assert formatprobe.formats() is records


def test_version_is_the_libraries():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as file:
        version = re.search(r"project\(formatprobe VERSION ([0-9.]+)", file.read()).group(1)
    assert formatprobe.version() == version


def _import_in_a_child(environment):
    child = dict(os.environ)
    child.update(environment)
    for name, value in environment.items():
        if value is None:
            child.pop(name)
    return subprocess.run(
        [sys.executable, "-c", "import formatprobe; print(formatprobe.library_path)"],
        env=child,
        capture_output=True,
        text=True,
        check=False,
    )


def test_the_environment_variable_chooses_the_library():
    run = _import_in_a_child({})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == LIBRARY


def test_a_library_that_is_not_there_is_a_clear_import_error(tmp_path):
    nowhere = str(tmp_path / "libformatprobe.so.1")
    run = _import_in_a_child({_library.ENVIRONMENT_VARIABLE: nowhere})
    assert run.returncode != 0
    assert "ImportError: formatprobe: cannot load the formatprobe shared library" in run.stderr
    assert nowhere in run.stderr
    assert f"{_library.ENVIRONMENT_VARIABLE} is set" in run.stderr


def test_without_the_variable_the_system_path_is_searched_and_reported():
    # The package from the source tree has no library beside it; with the library path empty
    # too, the loader finds nothing, unless a libformatprobe is installed system-wide.
    run = _import_in_a_child({_library.ENVIRONMENT_VARIABLE: None, "LD_LIBRARY_PATH": None})
    if run.returncode == 0:
        pytest.skip(f"a libformatprobe is installed where the loader looks: {run.stdout}")
    assert "ImportError: formatprobe: cannot load the formatprobe shared library" in run.stderr
    assert "libformatprobe.so.1" in run.stderr
    assert f"set {_library.ENVIRONMENT_VARIABLE} to the library file" in run.stderr
