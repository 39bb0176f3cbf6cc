"""Finding the shared library and declaring its functions for ctypes.

The library is looked for, in this order:

1. the file named by the environment variable ``FORMATPROBE_LIBRARY``, when it is set (and
   nowhere else then, so that a wrong value is reported rather than silently worked around);
2. next to this package: ``libformatprobe.so.1`` inside the package directory, where
   ``cmake --install`` links it;
3. the system's library path, as the dynamic loader searches it (``LD_LIBRARY_PATH``, the
   loader's cache, the default directories).

When none of them loads, importing :mod:`formatprobe` raises ImportError naming what was tried.

The libraries built and installed with it (the scan library) are looked for the same way, under
their own variable, except that before the package's directory comes the directory of the probe
library that was loaded (where the loader mapped it from, when it found it by name) and its
``scan/`` subdirectory: an installed prefix keeps both in one directory, a build tree keeps the
scan library in ``scan/`` beside the probe library. So setting
``FORMATPROBE_LIBRARY`` alone is enough for both, and the pair loaded is always one build's.
"""

from __future__ import annotations

import ctypes
import os
import sys

ENVIRONMENT_VARIABLE = "FORMATPROBE_LIBRARY"

if sys.platform == "darwin":
    _FILE_NAMES = ("libformatprobe.1.dylib", "libformatprobe.dylib")
elif sys.platform == "win32":
    _FILE_NAMES = ("formatprobe.dll",)
else:
    _FILE_NAMES = ("libformatprobe.so.1", "libformatprobe.so")


class ResultRecord(ctypes.Structure):
    """``formatprobe_result``. The two strings are kept as addresses: they point into the
    library's static storage, and are read only when a result is first seen."""

    _fields_ = [
        ("status", ctypes.c_int),
        ("name", ctypes.c_void_p),
        ("mime_type", ctypes.c_void_p),
        ("row", ctypes.c_int),
        ("by_extension", ctypes.c_bool),
        ("error", ctypes.c_int),
        ("size", ctypes.c_longlong),
    ]


# long long read_at(void* context, long long offset, void* destination, size_t count)
ReadAt = ctypes.CFUNCTYPE(
    ctypes.c_longlong, ctypes.c_void_p, ctypes.c_longlong, ctypes.c_void_p, ctypes.c_size_t
)


class ReaderRecord(ctypes.Structure):
    """``formatprobe_reader``."""

    _fields_ = [
        ("size", ctypes.c_longlong),
        ("context", ctypes.c_void_p),
        ("read_at", ReadAt),
    ]


class FormatRecord(ctypes.Structure):
    """``formatprobe_format``."""

    _fields_ = [
        ("name", ctypes.c_char_p),
        ("extensions", ctypes.POINTER(ctypes.c_char_p)),
        ("mime_type", ctypes.c_char_p),
        ("description", ctypes.c_char_p),
        ("first_row", ctypes.c_int),
    ]


def candidates(variable: str, file_names: tuple, directories: tuple = ()) -> list[str]:
    """Where a library is looked for: the file ``variable`` names when it is set (and nowhere
    else then), else the files of ``file_names`` that exist in ``directories`` and beside this
    package, in that order, then those names as the loader resolves them."""
    chosen = os.environ.get(variable)
    if chosen:
        return [chosen]
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    for directory in (*directories, here):
        for file_name in file_names:
            path = os.path.join(directory, file_name)
            if os.path.exists(path) and path not in found:
                found.append(path)
    return found + list(file_names)


def load(variable: str, file_names: tuple, what: str, directories: tuple = ()) -> tuple:
    """The first of ``candidates`` that loads, or None and the text saying what was tried."""
    failures = []
    for candidate in candidates(variable, file_names, directories):
        try:
            return ctypes.CDLL(candidate), ""
        except OSError as error:
            failures.append(f"  {candidate}: {error}")
    advice = (
        f"{variable} is set; point it at the library file, or unset it to search"
        if os.environ.get(variable)
        else f"install the library, or set {variable} to the library file"
    )
    return None, (f"formatprobe: cannot load the {what}; tried:\n" + "\n".join(failures)
                  + f"\n({advice})")


class _DlInfo(ctypes.Structure):
    """``Dl_info``, what dladdr says of an address."""

    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def mapped_file(function) -> str:
    """The file the dynamic loader mapped that holds ``function`` (a ctypes function of a
    loaded library), or "" where that cannot be asked."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return ""
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    if not dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return ""
    return os.fsdecode(info.dli_fname)


def companion_directories(loaded_from) -> tuple:
    """Where the libraries built with the probe library loaded from ``loaded_from`` are: its
    directory (as named, and with links resolved) and the ``scan/`` subdirectory of each, the
    build tree's place for the scan library. A library the loader found by its name alone is
    taken where the loader mapped it from."""
    if loaded_from and os.path.dirname(loaded_from) == "":
        loaded_from = mapped_file(library.formatprobe_version)
    if not loaded_from:
        return ()
    directories = []
    for directory in (os.path.dirname(os.path.abspath(loaded_from)),
                      os.path.dirname(os.path.realpath(loaded_from))):
        for place in (directory, os.path.join(directory, "scan")):
            if place not in directories:
                directories.append(place)
    return tuple(directories)


def _load() -> ctypes.CDLL:
    loaded, failure = load(ENVIRONMENT_VARIABLE, _FILE_NAMES, "formatprobe shared library")
    if loaded is None:
        raise ImportError(failure, name="formatprobe")
    return loaded


library = _load()
path = getattr(library, "_name", None)
# Where the scan library is looked for before the package's own directory and the loader.
companions = companion_directories(path)

_result_pointer = ctypes.POINTER(ResultRecord)

identify_path = library.formatprobe_identify_path
identify_path.argtypes = [ctypes.c_char_p, _result_pointer]
identify_path.restype = ctypes.c_int

identify_fd = library.formatprobe_identify_fd
identify_fd.argtypes = [ctypes.c_int, ctypes.c_char_p, _result_pointer]
identify_fd.restype = ctypes.c_int

identify_memory = library.formatprobe_identify_memory
identify_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, _result_pointer]
identify_memory.restype = ctypes.c_int

identify_reader = library.formatprobe_identify_reader
identify_reader.argtypes = [ctypes.POINTER(ReaderRecord), ctypes.c_char_p, _result_pointer]
identify_reader.restype = ctypes.c_int

status_name = library.formatprobe_status_name
status_name.argtypes = [ctypes.c_int]
status_name.restype = ctypes.c_char_p

format_count = library.formatprobe_format_count
format_count.argtypes = []
format_count.restype = ctypes.c_int

format_at = library.formatprobe_format_at
format_at.argtypes = [ctypes.c_int]
format_at.restype = ctypes.POINTER(FormatRecord)

version = library.formatprobe_version
version.argtypes = []
version.restype = ctypes.c_char_p

# The batch entry point, in libraries that have it:
#   int formatprobe_identify_paths(const char* const* paths, size_t count,
#                                  formatprobe_result* results, unsigned flags)
# It fills results[i] for paths[i], exactly as identify_path would, on the calling thread.
identify_paths = getattr(library, "formatprobe_identify_paths", None)
if identify_paths is not None:
    identify_paths.argtypes = [
        ctypes.POINTER(ctypes.c_char_p),
        ctypes.c_size_t,
        _result_pointer,
        ctypes.c_uint,
    ]
    identify_paths.restype = ctypes.c_int

MAX_HEAD_BYTES = 2048  # FORMATPROBE_MAX_HEAD_BYTES: a probe reads no more of a file's start
# FORMATPROBE_BATCH_MANY_THREADS: many threads call identify_paths at once, so every file goes
# through io_uring as a direct descriptor, clear of the descriptor table the threads share.
BATCH_MANY_THREADS = 2
# FORMATPROBE_MANY_THREADS: from how many threads on identify_many asks for it.
MANY_THREADS = 8
