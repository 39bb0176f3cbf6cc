"""A build backend for the formatprobe package that needs only Python's standard library.

The package is a handful of pure-Python files, so a wheel is a zip of them with its metadata;
writing it here keeps `pip install` offline (no setuptools or wheel to fetch into the isolated
build environment). The hooks are those of PEP 517 (wheel, sdist) and PEP 660 (editable).
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11: the few keys used here are read by hand
    tomllib = None

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "formatprobe"
TAG = "py3-none-any"


def _project() -> dict:
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as file:
        text = file.read()
    if tomllib is not None:
        return tomllib.loads(text.decode("utf-8"))["project"]
    project = {}
    section = None
    for line in text.decode("utf-8").splitlines():
        header = re.match(r"\[(.+)\]\s*$", line)
        if header:
            section = header.group(1)
        elif section == "project":
            pair = re.match(r'(\w[\w-]*)\s*=\s*"(.*)"\s*$', line)
            if pair:
                project[pair.group(1)] = pair.group(2)
    return project


def _version() -> str:
    """The library's version: from the project's CMakeLists.txt two directories up, or, in an
    unpacked source archive, from the PKG-INFO written into it."""
    try:
        with open(os.path.join(HERE, "PKG-INFO"), encoding="utf-8") as file:
            found = re.search(r"^Version: (.+)$", file.read(), re.MULTILINE)
        if found:
            return found.group(1).strip()
    except OSError:
        pass
    cmake = os.path.join(HERE, os.pardir, os.pardir, "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as file:
            found = re.search(r"project\(\s*formatprobe\s+VERSION\s+([0-9.]+)", file.read())
    except OSError:
        found = None
    if found is None:
        raise RuntimeError(
            "formatprobe: build the Python package from its place in the formatprobe source "
            "tree (bindings/python), where the project's CMakeLists.txt gives its version"
        )
    return found.group(1)


def _metadata() -> str:
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    for extra, requirements in (project.get("optional-dependencies") or {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {needed}; extra == "{extra}"' for needed in requirements]
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(HERE, readme), encoding="utf-8") as file:
            body = "\n" + file.read()
    return "\n".join(lines) + "\n" + body


def _dist_info() -> str:
    return f"{PACKAGE}-{_version()}.dist-info"


def _wheel_name() -> str:
    return f"{PACKAGE}-{_version()}-{TAG}.whl"


def _package_files() -> list:
    directory = os.path.join(HERE, PACKAGE)
    names = sorted(
        name for name in os.listdir(directory) if name.endswith(".py") or name == "py.typed"
    )
    return [(f"{PACKAGE}/{name}", os.path.join(directory, name)) for name in names]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory: str, members: list) -> str:
    """Writes a wheel of `members` (archive name, bytes) and its metadata; answers its name."""
    dist_info = _dist_info()
    members = members + [
        (f"{dist_info}/METADATA", _metadata().encode("utf-8")),
        (
            f"{dist_info}/WHEEL",
            f"Wheel-Version: 1.0\nGenerator: formatprobe_build\nRoot-Is-Purelib: true\n"
            f"Tag: {TAG}\n".encode("ascii"),
        ),
        (f"{dist_info}/top_level.txt", f"{PACKAGE}\n".encode("ascii")),
    ]
    record = [_record_line(name, data) for name, data in members]
    record.append(f"{dist_info}/RECORD,,")
    members.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    path = os.path.join(wheel_directory, _wheel_name())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return os.path.basename(path)


def _read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    directory = os.path.join(metadata_directory, _dist_info())
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "METADATA"), "w", encoding="utf-8") as file:
        file.write(_metadata())
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(
        wheel_directory, [(name, _read(path)) for name, path in _package_files()]
    )


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source directory on the path: edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(f"{PACKAGE}.pth", (HERE + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    # The package alone, its version fixed into the PKG-INFO that _version reads.
    base = f"{PACKAGE}-{_version()}"
    path = os.path.join(sdist_directory, f"{base}.tar.gz")
    files = [("pyproject.toml", os.path.join(HERE, "pyproject.toml"))]
    files += [("README.md", os.path.join(HERE, "README.md"))]
    files += [(name, path) for name, path in _package_files()]
    backend = os.path.join(HERE, "build_backend", "formatprobe_build.py")
    files.append(("build_backend/formatprobe_build.py", backend))
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name, source in files:
            archive.add(source, arcname=f"{base}/{name}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        metadata = _metadata().encode("utf-8")
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return os.path.basename(path)
