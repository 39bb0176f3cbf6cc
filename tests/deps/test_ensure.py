"""deps/ensure and its callers: which packages it finds missing, when it installs them, what it
prints instead, and that the README, the Makefile and CI use the one list.

The system's package tools are replaced by small scripts on PATH that answer as a Debian
system would and write down how they were called; nothing is installed."""

from __future__ import annotations

import os
import re
import subprocess
import textwrap

import pytest

SOURCE_DIR = os.environ["FORMATPROBE_SOURCE_DIR"]
ENSURE = os.path.join(SOURCE_DIR, "deps", "ensure")
LIST = os.path.join(SOURCE_DIR, "deps", "debian-packages.txt")


def read_list():
    """The groups of the list, each with its packages in order."""
    groups = {}
    group = None
    with open(LIST, encoding="utf-8") as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                group = line.strip("[]")
                groups[group] = []
            else:
                groups[group].append(line)
    return groups


# dpkg-query -W -f='${Package} ${db:Status-Status}\n' PACKAGE...: "installed" for all but the
# packages listed in the state file, which dpkg knows as not installed.
FAKE_DPKG_QUERY = r"""#!/bin/sh
shift 2
status=0
for p in "$@"; do
  if grep -qxF "$p" "$FAKE_STATE/missing"; then echo "$p not-installed"; else echo "$p installed"; fi
done
"""
# apt-get update | install -y -qq PACKAGE...: logged; an install takes the packages off the
# missing list unless FAKE_APT_FAILS is set.
FAKE_APT_GET = r"""#!/bin/sh
echo "apt-get $*" >>"$FAKE_STATE/calls"
[ "$1" = install ] || exit 0
[ -n "$FAKE_APT_FAILS" ] && { echo "E: Unable to locate package" >&2; exit 100; }
for p in "$@"; do
  grep -vxF "$p" "$FAKE_STATE/missing" >"$FAKE_STATE/missing.new"
  mv "$FAKE_STATE/missing.new" "$FAKE_STATE/missing"
done
"""
FAKE_ID = r"""#!/bin/sh
[ "$1" = -u ] && { echo "$FAKE_UID"; exit 0; }
exec /usr/bin/id "$@"
"""
# sudo -n COMMAND...: refused unless FAKE_SUDO=ok; logged.
FAKE_SUDO = r"""#!/bin/sh
[ "$FAKE_SUDO" = ok ] || { echo "sudo: a password is required" >&2; exit 1; }
[ "$1" = -n ] && shift
echo "sudo $1" >>"$FAKE_STATE/calls"
exec "$@"
"""


@pytest.fixture
def system(tmp_path):
    """A fake Debian system: its tools on PATH, its state in a directory, a build directory."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in {
        "dpkg-query": FAKE_DPKG_QUERY,
        "apt-get": FAKE_APT_GET,
        "id": FAKE_ID,
        "sudo": FAKE_SUDO,
    }.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    state = tmp_path / "state"
    state.mkdir()
    (state / "missing").write_text("")
    (state / "calls").write_text("")
    build = tmp_path / "build"
    build.mkdir()
    (build / "CMakeCache.txt").write_text("FORMATPROBE_LIBARCHIVE_FOUND:INTERNAL=\n")

    class System:
        path = tmp_path

        def __init__(self):
            self.env = {
                "PATH": f"{bin_dir}:/usr/bin:/bin",
                "FAKE_STATE": str(state),
                "FAKE_UID": "0",
                "HOME": str(tmp_path),
            }

        def missing(self, *packages):
            (state / "missing").write_text("".join(p + "\n" for p in packages))

        def calls(self):
            return (state / "calls").read_text().splitlines()

        def cache_kept(self):
            return (build / "CMakeCache.txt").exists()

        def run(self, *arguments, command=(ENSURE,), **env):
            return subprocess.run(
                [*command, *arguments],
                env={**self.env, **env},
                cwd=SOURCE_DIR,
                capture_output=True,
                text=True,
                timeout=60,
                check=False,
            )

        def ensure(self, *groups, **env):
            return self.run("--build-dir", str(build), *groups, **env)

    return System()


# (name, missing packages, groups asked, environment, expected stderr, expected calls, cache kept)
CASES = [
    ("NothingMissing", [], ["build", "test"], {}, "", [], True),
    (
        "RootInstalls",
        ["jq", "zip"],
        ["build", "test"],
        {},
        "deps: installing 2 missing Debian packages: jq zip\n",
        ["apt-get update -qq", "apt-get install -y -qq jq zip"],
        False,
    ),
    (
        "PasswordlessSudoInstalls",
        ["liburing-dev"],
        ["build"],
        {"FAKE_UID": "1000", "FAKE_SUDO": "ok"},
        "deps: installing 1 missing Debian packages: liburing-dev\n",
        [
            "sudo true",
            "sudo env",
            "apt-get update -qq",
            "sudo env",
            "apt-get install -y -qq liburing-dev",
        ],
        False,
    ),
    (
        "UserWithoutSudoIsToldTheLine",
        ["jq", "zip"],
        ["test"],
        {"FAKE_UID": "1000"},
        "deps: missing 2 Debian packages; the features and tests that need them are left out. "
        "To have them: sudo apt-get install -y jq zip\n",
        [],
        True,
    ),
    (
        "InstallingTurnedOff",
        ["libarchive-dev"],
        ["build"],
        {"FORMATPROBE_INSTALL_PACKAGES": "0"},
        "deps: missing 1 Debian packages; the features and tests that need them are left out. "
        "To have them: apt-get install -y libarchive-dev\n",
        [],
        True,
    ),
    ("OtherGroupsAreNotAsked", ["valgrind", "wrk"], ["build", "test"], {}, "", [], True),
    (
        "OnlyTheGroupsAsked",
        ["valgrind", "jq"],
        ["ci"],
        {},
        "deps: installing 1 missing Debian packages: valgrind\n",
        ["apt-get update -qq", "apt-get install -y -qq valgrind"],
        False,
    ),
]


@pytest.mark.parametrize(
    "missing, groups, env, stderr, calls, cache_kept",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_ensure_installs_what_is_missing_or_says_how(
    system, missing, groups, env, stderr, calls, cache_kept
):
    system.missing(*missing)
    run = system.ensure(*groups, **env)
    assert run.returncode == 0, run.stderr
    assert run.stdout == ""
    assert run.stderr == stderr
    assert system.calls() == calls
    assert system.cache_kept() == cache_kept


def test_a_failed_install_goes_on_unless_required(system):
    system.missing("jq")
    run = system.ensure("test", FAKE_APT_FAILS="1")
    assert run.returncode == 0
    assert "going on with what there is" in run.stderr
    required = system.ensure("--require", "test", FAKE_APT_FAILS="1")
    assert required.returncode == 1
    assert required.stderr.endswith("deps: still missing: jq\n")
    # Required and installed: nothing is missing afterwards, so it passes.
    assert system.ensure("--require", "test").returncode == 0
    assert system.ensure("--require", "test").stderr == ""


def test_an_unknown_group_is_an_error(system):
    assert system.ensure("nosuchgroup").returncode == 2
    assert system.run().returncode == 2


def test_the_makefile_passes_its_variable_and_asks_the_groups_of_each_target(system):
    system.missing("jq", "cmake", "valgrind")
    make = ("make", "-s", "-f", os.path.join(SOURCE_DIR, "Makefile"), "deps")
    off = system.run("INSTALL_PACKAGES=0", f"BUILD_DIR={system.path}/build", command=make)
    assert off.returncode == 0, off.stderr
    assert "To have them: apt-get install -y cmake jq\n" in off.stderr
    assert system.calls() == []
    on = system.run(f"BUILD_DIR={system.path}/build", command=make)
    assert "deps: installing 2 missing Debian packages: cmake jq\n" in on.stderr
    assert system.calls()[-1] == "apt-get install -y -qq cmake jq"


def test_ci_installs_every_group_of_the_list():
    with open(os.path.join(SOURCE_DIR, ".ci", "run"), encoding="utf-8") as file:
        ci = file.read()
    calls = re.findall(r"^deps/ensure --require ([^\n]*)$", ci, re.M)
    assert calls, ".ci/run does not call deps/ensure --require"
    assert sorted(calls[0].split()) == sorted(read_list())


def test_the_list_names_each_package_once_in_a_known_group():
    groups = read_list()
    assert set(groups) == {"build", "test", "ci"}
    packages = [p for group in groups.values() for p in group]
    assert len(packages) == len(set(packages))
    for package in packages:
        assert re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package), package
    with open(LIST, encoding="utf-8") as file:
        for line in file:
            if line.strip() and not line.startswith(("#", "[")):
                assert "#" in line, f"a package without a word of what it is for: {line}"


def test_the_readme_quotes_the_list_as_it_is():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    quote = re.search(r"<!-- quote: deps/debian-packages.txt -->\n```text\n(.*?)```", readme, re.S)
    assert quote, "the README does not quote deps/debian-packages.txt"
    with open(LIST, encoding="utf-8") as file:
        assert quote.group(1) == file.read()
