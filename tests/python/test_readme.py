"""The Python examples of the documents, taken from the documents themselves: each is saved to a
file and run as a script, as a user would run it, from the top of the sources, and prints
exactly the output the document shows after it.

The package's own README (bindings/python/README.md) is the home of the Python examples; the
project's README and the pages under docs/ may show more. An example is known by its name:
where two documents show one of the same name, the package README's is the one run."""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR

# In the order that decides between examples of the same name.
DOCUMENTS = ["bindings/python/README.md", "README.md"] + sorted(
    os.path.relpath(path, SOURCE_DIR)
    for path in glob.glob(os.path.join(SOURCE_DIR, "docs", "**", "*.md"), recursive=True)
)
PROGRAM = r"<!-- example: python (\S+) -->\n```python\n(.*?)```"
OUTPUT = r"<!-- example output: python (\S+) -->\n```\n(.*?)```"


def _examples():
    examples = {}
    for document in DOCUMENTS:
        with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as file:
            text = file.read()
        programs = dict(re.findall(PROGRAM, text, re.S))
        outputs = dict(re.findall(OUTPUT, text, re.S))
        assert programs.keys() == outputs.keys(), f"{document}: examples without outputs"
        for name, program in programs.items():
            examples.setdefault(name, (document, program, outputs[name]))
    assert examples
    return examples


EXAMPLES = _examples()
# Examples that need more than the package, and the module whose absence skips them.
NEEDS = {"dask": "distributed", "warc_dask": "distributed"}


def test_the_package_readme_shows_every_example_it_is_the_home_of():
    assert {"identify", "identify_many", "formats", "scan", "dask", "warc_dask"} <= {
        name for name, (document, _, _) in EXAMPLES.items() if document == DOCUMENTS[0]
    }


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_the_example_run_as_a_script_prints_what_the_document_shows(name, tmp_path):
    if name in NEEDS:
        pytest.importorskip(NEEDS[name])
    document, program, expected = EXAMPLES[name]
    script = tmp_path / f"example_{name}.py"  # not dask.py, which would hide the module
    script.write_text(program, encoding="utf-8")
    run = subprocess.run(
        [sys.executable, str(script)],
        cwd=SOURCE_DIR,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert run.returncode == 0, f"{document}, example {name}:\n{run.stderr}"
    assert run.stdout == expected, f"{document}, example {name}"
