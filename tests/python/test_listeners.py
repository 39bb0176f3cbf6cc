"""The listener check of tests/support/listeners.py: the tables the kernel prints, sockets of
this process and of its descendants, and what it reports beyond loopback."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import textwrap

import pytest

import listeners

# Lines as /proc/net/tcp and tcp6 print them on a little-endian machine: a listener on each
# kind of address, and one connection (state 01), which is no listener.
TCP = """\
  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:2237 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1
   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1
   2: 0302010A:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1003 1
   3: 0100007F:2237 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 1004 1
"""
TCP6 = """\
  sl  local_address                         remote_address                        st tx_queue
   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2001 1
   1: 00000000000000000000000000000000:2237 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2002 1
   2: 0000000000000000FFFF00000100007F:0051 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2003 1
"""


@pytest.mark.skipif(sys.byteorder != "little", reason="the lines are a little-endian machine's")
def test_the_kernels_tables_are_read_with_their_addresses_and_only_listeners():
    assert listeners.parse_tcp_table(TCP) == {
        1001: ("127.0.0.1", 8759),
        1002: ("0.0.0.0", 8080),
        1003: ("10.1.2.3", 80),
    }
    assert listeners.parse_tcp_table(TCP6) == {
        2001: ("::1", 80),
        2002: ("::", 8759),
        2003: ("::ffff:127.0.0.1", 81),
    }


@pytest.mark.parametrize(
    "address, loopback",
    [
        ("127.0.0.1", True),
        ("::1", True),
        ("::ffff:127.0.0.1", True),
        ("0.0.0.0", False),
        ("::", False),
        ("10.1.2.3", False),
        ("127.0.0.2", False),
        ("::ffff:0.0.0.0", False),
    ],
)
def test_only_127_0_0_1_and_1_are_loopback(address, loopback):
    assert listeners.Listener(1, address, 80, "server").loopback is loopback


def _listening(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.bind((address, 0))
    server.listen()
    return server


def test_this_processes_listeners_are_found_with_their_ports():
    with _listening("127.0.0.1") as server:
        port = server.getsockname()[1]
        found = listeners.assert_only_loopback()
        assert listeners.Listener(os.getpid(), "127.0.0.1", port, "") in [
            listeners.Listener(item.pid, item.address, item.port, "") for item in found
        ]
    assert port not in {item.port for item in listeners.listeners()}


def test_a_listener_beyond_loopback_is_reported_with_its_process():
    # 127.0.0.2 answers only this machine, yet is none of the two addresses a server may use.
    with _listening("127.0.0.2") as server:
        port = server.getsockname()[1]
        expected = rf"pid {os.getpid()} listens on 127\.0\.0\.2:{port}"
        with pytest.raises(AssertionError, match=expected):
            listeners.assert_only_loopback()


# A process that listens on the addresses of its arguments, prints its ports and waits for its
# standard input to end.
SERVER = textwrap.dedent(
    """
    import socket, sys
    servers = []
    for address in sys.argv[1:]:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        server = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        server.bind((address, 0))
        server.listen()
        servers.append(server)
    print(" ".join(str(server.getsockname()[1]) for server in servers), flush=True)
    sys.stdin.read()
    """
)


def _start(prefix, addresses):
    process = subprocess.Popen(
        [*prefix, sys.executable, "-c", SERVER, *addresses],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    ports = [int(port) for port in process.stdout.readline().split()]
    if len(ports) != len(addresses):
        process.communicate()
        return process, None
    return process, ports


def _stop(process):
    process.communicate()


def test_the_listeners_of_a_grandchild_are_found():
    # The server runs under a shell, a grandchild of this process.
    process, ports = _start(["sh", "-c", 'exec "$@" ; exit 1', "sh"], ["127.0.0.1"])
    try:
        assert ports, "the server did not start"
        found = listeners.assert_only_loopback()
        mine = [item for item in found if item.port == ports[0]]
        assert [(item.address, item.pid != os.getpid()) for item in mine] == [("127.0.0.1", True)]
        assert "-c" in mine[0].command
    finally:
        _stop(process)


def _private_network():
    """A prefix that runs a command in a network namespace of its own (only a loopback
    interface, which is down: nothing bound there is reachable), or None."""
    prefix = ["unshare", "--map-root-user", "--net"]
    try:
        ok = subprocess.run([*prefix, "true"], capture_output=True, check=False).returncode == 0
    except FileNotFoundError:
        return None
    return prefix if ok else None


def test_every_address_of_a_server_on_all_interfaces_is_reported():
    # Bound to 0.0.0.0 and [::] in a network namespace of its own, so that nothing is exposed;
    # the check reads each process's own tables.
    prefix = _private_network()
    if prefix is None:
        pytest.skip("unshare --map-root-user --net is not allowed here")
    process, ports = _start(prefix, ["0.0.0.0", "::"])
    try:
        assert ports, "the server did not start"
        outside = {(item.address, item.port) for item in listeners.beyond_loopback()}
        assert outside == {("0.0.0.0", ports[0]), ("::", ports[1])}
        run = subprocess.run(
            [sys.executable, listeners.__file__, "--loopback-only", str(os.getpid())],
            capture_output=True,
            text=True,
            check=False,
        )
        assert run.returncode == 1 and f"listens on [::]:{ports[1]}" in run.stdout, run.stdout
    finally:
        _stop(process)
    run = subprocess.run(
        [sys.executable, listeners.__file__, "--loopback-only", str(os.getpid())], check=False
    )
    assert run.returncode == 0
