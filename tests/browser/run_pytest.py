"""Runs pytest over the given browser test files, or answers 77 (skipped) when pytest,
chromium, node or puppeteer-core is missing, saying which."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import browser  # noqa: E402


def main(arguments):
    try:
        import pytest
    except ImportError as error:
        print(f"SKIPPED: {sys.executable} cannot import pytest ({error})")
        return 77
    reason = browser.missing()
    if reason:
        print(f"SKIPPED: {reason}")
        return 77
    return pytest.main(["-p", "no:cacheprovider", "-v", *arguments])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
