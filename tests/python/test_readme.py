"""The Python examples of the README and of docs/python.md, taken from the documents
themselves: each runs from the top of the sources and prints exactly the output shown after
it."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR


def _examples():
    program = r"<!-- example: python (\S+) -->\n```python\n(.*?)```"
    output = r"<!-- example output: python (\S+) -->\n```\n(.*?)```"
    programs, outputs = {}, {}
    for document in ("README.md", os.path.join("docs", "python.md")):
        with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as file:
            text = file.read()
        found = dict(re.findall(program, text, re.S))
        # Each document shows some, each with its output, and no name twice.
        assert found, f"{document} shows no Python example"
        assert not found.keys() & programs.keys()
        programs.update(found)
        outputs.update(re.findall(output, text, re.S))
    assert programs.keys() == outputs.keys()
    return {name: (programs[name], outputs[name]) for name in programs}


EXAMPLES = _examples()
# Examples that need more than the package, and the module whose absence skips them.
NEEDS = {"dask": "distributed"}


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_the_readme_example_prints_what_the_readme_shows(name):
    if name in NEEDS:
        pytest.importorskip(NEEDS[name])
    program, expected = EXAMPLES[name]
    run = subprocess.run(
        [sys.executable, "-c", program],
        cwd=SOURCE_DIR,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == expected
