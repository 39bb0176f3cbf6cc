"""Runs pytest over the test files given after "--", with this interpreter, or skips.

    run.py MODULE... -- PYTEST-ARGUMENT...

Each MODULE must import; when one does not, the run prints which and answers 77, which ctest
reports as a skipped test."""

import importlib
import sys


def main(arguments):
    split = arguments.index("--")
    for module in arguments[:split]:
        try:
            importlib.import_module(module)
        except ImportError as error:
            print(f"SKIPPED: {sys.executable} cannot import {module} ({error})")
            return 77
    import pytest

    # No cache directory in the source tree; names of every case in the log.
    return pytest.main(["-p", "no:cacheprovider", "-v", *arguments[split + 1 :]])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
