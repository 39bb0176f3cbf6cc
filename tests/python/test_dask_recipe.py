"""The package guide's object-store job, run as written from a clean environment (env -i:
nothing but what the recipe sets): wget crawls the samples served by nginx on loopback into WARC
files, curl stores them in s3rver's bucket and they are deleted, then count_formats.py (saved
from the guide) runs from a folder that holds none of them on a local cluster of worker
processes, and prints what the guide shows. The guide's ports and job folder are replaced by
this run's."""

from __future__ import annotations

import os
import re
import shutil
import subprocess

import pytest

pytest.importorskip("distributed")
from conftest import LIBRARY, SOURCE_DIR  # noqa: E402
from stores import S3rver  # noqa: E402
from test_remote import NGINX, Site  # noqa: E402

GUIDE = os.path.join(SOURCE_DIR, "bindings", "python", "README.md")


def _block(text, marker, language):
    found = re.findall(rf"<!-- {re.escape(marker)} -->\n```{language}\n(.*?)```", text, re.S)
    assert len(found) == 1, f"the guide has no single block after <!-- {marker} -->"
    return found[0]


def test_the_guides_object_store_job_runs_as_written(tmp_path):
    for tool in ("wget", "curl"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool}")
    if NGINX is None:
        pytest.skip("needs nginx to serve the samples")
    with open(GUIDE, encoding="utf-8") as file:
        guide = file.read()
    recipe = _block(guide, "recipe: s3 dask", "sh")
    program = _block(guide, "recipe file: count_formats.py", "python")
    expected = _block(guide, "recipe output: s3 dask", "")
    for written in ("127.0.0.1:8080", "127.0.0.1:4568", "/tmp/job"):
        assert written in recipe, written

    site = Site(str(tmp_path / "site"))
    store = S3rver(tmp_path / "s3", buckets=("crawl",))
    try:
        # The top of the sources after a build: the package, the samples and this build.
        top = tmp_path / "top"
        top.mkdir()
        for name in ("bindings", "samples"):
            (top / name).symlink_to(os.path.join(SOURCE_DIR, name))
        (top / "build").symlink_to(os.path.dirname(os.path.abspath(LIBRARY)))
        (top / "count_formats.py").write_text(program, encoding="utf-8")
        job = tmp_path / "job"
        script = (
            recipe.replace("127.0.0.1:8080", f"127.0.0.1:{site.port}")
            .replace("127.0.0.1:4568", f"127.0.0.1:{store.port}")
            .replace("/tmp/job", str(job))
        )
        run = subprocess.run(
            ["env", "-i", "/bin/sh", "-c", "set -e\n" + script],
            cwd=top, capture_output=True, text=True, timeout=240, check=False,
        )
        assert run.returncode == 0, run.stdout + run.stderr
        assert run.stdout == expected, run.stderr
        # The crawl was made here and is gone; the job's folder holds the program alone.
        assert not list(top.glob("crawl-*")) and os.listdir(job) == ["count_formats.py"]
        assert sorted(os.listdir(tmp_path / "s3" / "crawl")) == ["2027"]
    finally:
        store.stop()
        site.stop()
