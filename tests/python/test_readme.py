"""The README's Python examples, taken from the README itself: each runs from the top of the
sources and prints exactly the output the README shows after it."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR


def _examples():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    program = r"<!-- example: python (\S+) -->\n```python\n(.*?)```"
    output = r"<!-- example output: python (\S+) -->\n```\n(.*?)```"
    programs = dict(re.findall(program, readme, re.S))
    outputs = dict(re.findall(output, readme, re.S))
    assert programs and programs.keys() == outputs.keys()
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
