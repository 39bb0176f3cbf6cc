"""Runs pytest over the given test files, or answers 77 (skipped) when pytest or curl is
missing, saying which."""

import shutil
import sys


def main(arguments):
    try:
        import pytest
    except ImportError as error:
        print(f"SKIPPED: {sys.executable} cannot import pytest ({error})")
        return 77
    if shutil.which("curl") is None:
        print("SKIPPED: curl is not installed")
        return 77
    return pytest.main(["-p", "no:cacheprovider", "-v", *arguments])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
