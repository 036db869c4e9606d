"""Free loopback ports that no other test process of this machine takes.

A port is reserved by holding an exclusive lock on a file named after it, so
parallel test processes (ctest -j) never pick the same one; the lock goes with
the process, also when it dies.  The file is only ever opened for reading (a
lock needs no more), so a file that another user made is used as it is; one
this user cannot read means another port.
"""

import fcntl
import os
import random
import socket

# ./dev binds one host folder here in every root, so test runs in different
# roots of the same machine see each other's reservations too.
LOCK_DIR = os.environ.get("CORVANE_PORT_LOCKS", "/run/corvane-ports")


def _port_range():
    """Ports below the kernel's ephemeral range: an outgoing connection of any
    process may take an ephemeral port between our check and the bind."""
    low, high = 20000, 32000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            eph_low, eph_high = (int(x) for x in f.read().split())
        if eph_low - 1 > low + 1000:
            high = eph_low - 1
        elif eph_high + 1 < 65000:
            low, high = eph_high + 1, 65535
    except (OSError, ValueError):
        pass
    return low, high


PORT_RANGE = _port_range()


class PortReservation:
    def __init__(self, port, fds):
        self.port = port
        self._fds = list(fds)

    def release(self):
        for fd in self._fds:
            os.close(fd)
        self._fds = []


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _lock(port):
    """The lock of one port, or None when another process holds it."""
    try:
        fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_CREAT | os.O_RDONLY, 0o644)
    except PermissionError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    if not _bindable(port):
        os.close(fd)
        return None
    return fd


def reserve_port(attempts=200, count=1):
    """`count` consecutive free ports; .port is the first (the pooler's
    interconnect listens on its client port + 1 by default)."""
    os.makedirs(LOCK_DIR, mode=0o777, exist_ok=True)
    rng = random.SystemRandom()
    low, high = PORT_RANGE
    for _ in range(attempts):
        port = rng.randint(low, high - count + 1)
        fds = []
        for p in range(port, port + count):
            fd = _lock(p)
            if fd is None:
                break
            fds.append(fd)
        if len(fds) == count:
            return PortReservation(port, fds)
        for fd in fds:
            os.close(fd)
    raise RuntimeError("no free loopback port found")
