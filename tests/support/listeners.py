"""The TCP sockets a process and its descendants listen on, and which of them reach beyond
loopback: a check for tests that start servers (a cluster, a service, a web server) and must
keep them on 127.0.0.1 or ::1.

    from listeners import assert_only_loopback

    with start_something():
        assert_only_loopback()              # this process and every process it started

As a command, for tests that are not in Python:

    python3 tests/support/listeners.py [--loopback-only] PID...

prints one line per listening socket (pid, address, port, command) of each PID and its
descendants; with --loopback-only it exits 1 when one of them is bound beyond loopback.

Linux only: the sockets are read from /proc/PID/net/tcp and tcp6 (each process's own network
namespace), and matched to processes through the socket inodes of /proc/PID/fd.
"""

from __future__ import annotations

import dataclasses
import ipaddress
import os
import socket
import struct
import sys
from typing import Dict, Iterable, List, Tuple

_LISTEN = "0A"  # TCP_LISTEN in the st column of /proc/net/tcp
_LOOPBACK = (ipaddress.ip_address("127.0.0.1"), ipaddress.ip_address("::1"))


@dataclasses.dataclass(frozen=True)
class Listener:
    pid: int
    address: str  # "127.0.0.1", "::1", "0.0.0.0", "::", ...
    port: int
    command: str  # the process's command line, for messages

    @property
    def loopback(self) -> bool:
        """Bound to 127.0.0.1 or ::1 (127.0.0.1 also as ::ffff:127.0.0.1), as servers that
        answer only this machine are. The rest of 127.0.0.0/8 counts as beyond: nothing here
        binds there, and a test of this check may, without being reachable from elsewhere."""
        address = ipaddress.ip_address(self.address)
        if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
            address = address.ipv4_mapped
        return address in _LOOPBACK

    def __str__(self) -> str:
        shown = f"[{self.address}]" if ":" in self.address else self.address
        return f"pid {self.pid} listens on {shown}:{self.port} ({self.command})"


def _address(hexadecimal: str) -> str:
    """The text of an address as /proc/net/tcp and tcp6 print it: 32-bit words in hexadecimal,
    each in the machine's byte order."""
    words = [int(hexadecimal[at : at + 8], 16) for at in range(0, len(hexadecimal), 8)]
    packed = struct.pack(f"={len(words)}I", *words)
    family = socket.AF_INET if len(packed) == 4 else socket.AF_INET6
    return socket.inet_ntop(family, packed)


def parse_tcp_table(text: str) -> Dict[int, Tuple[str, int]]:
    """The listening sockets of one /proc/net/tcp or tcp6 table: inode -> (address, port)."""
    sockets = {}
    for line in text.splitlines()[1:]:
        fields = line.split()
        if len(fields) < 10 or fields[3] != _LISTEN:
            continue
        address, port = fields[1].split(":")
        sockets[int(fields[9])] = (_address(address), int(port, 16))
    return sockets


def _read(path: str) -> str:
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            return file.read()
    except OSError:  # the process has ended, or is not ours to read
        return ""


def descendants(pid: int) -> List[int]:
    """`pid` and every process below it, from the parent of each process in /proc."""
    children: Dict[int, List[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _read(f"/proc/{entry}/stat")
        # pid (command) state ppid ...: the command may hold spaces and parentheses.
        if stat:
            parent = int(stat[stat.rindex(")") + 2 :].split()[1])
            children.setdefault(parent, []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        current = waiting.pop()
        found.append(current)
        waiting.extend(children.get(current, ()))
    return sorted(found)


def _socket_inodes(pid: int) -> List[int]:
    inodes = []
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.append(int(target[len("socket:[") : -1]))
    return inodes


def listeners(pids: Iterable[int] = ()) -> List[Listener]:
    """Every TCP socket in the LISTEN state held by one of `pids` (default: this process) or by
    a descendant of one of them."""
    roots = list(pids) or [os.getpid()]
    processes = sorted({child for pid in roots for child in descendants(pid)})
    found = []
    for pid in processes:
        tables: Dict[int, Tuple[str, int]] = {}
        for table in ("tcp", "tcp6"):
            tables.update(parse_tcp_table(_read(f"/proc/{pid}/net/{table}")))
        command = _read(f"/proc/{pid}/cmdline").replace("\0", " ").strip()
        for inode in _socket_inodes(pid):
            if inode in tables:
                address, port = tables[inode]
                found.append(Listener(pid, address, port, command[:200]))
    return found


def beyond_loopback(pids: Iterable[int] = ()) -> List[Listener]:
    return [listener for listener in listeners(pids) if not listener.loopback]


def assert_only_loopback(pids: Iterable[int] = ()) -> List[Listener]:
    """Raises AssertionError naming every socket of `pids` (default: this process) and their
    descendants that listens beyond loopback; answers all their listeners otherwise."""
    found = listeners(pids)
    outside = [listener for listener in found if not listener.loopback]
    assert not outside, "listening beyond loopback:\n" + "\n".join(map(str, outside))
    return found


def main(arguments: List[str]) -> int:
    loopback_only = "--loopback-only" in arguments
    pids = [int(argument) for argument in arguments if argument != "--loopback-only"]
    if not pids:
        print("usage: listeners.py [--loopback-only] PID...", file=sys.stderr)
        return 2
    found = listeners(pids)
    for listener in found:
        print(listener)
    return 1 if loopback_only and any(not listener.loopback for listener in found) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
