"""Free loopback ports that no other test process of this machine takes.

A port is reserved by holding an exclusive lock on a file named after it, so
parallel test processes (ctest -j) never pick the same one; the lock goes with
the process, also when it dies.
"""
import fcntl
import os
import random
import socket

LOCK_DIR = os.environ.get("CORVANE_PORT_LOCKS", "/tmp/crvtest-ports")
PORT_RANGE = (20000, 60000)


class PortReservation:
    def __init__(self, port, fd):
        self.port = port
        self._fd = fd

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def reserve_port(attempts=200):
    os.makedirs(LOCK_DIR, mode=0o777, exist_ok=True)
    rng = random.SystemRandom()
    for _ in range(attempts):
        port = rng.randint(*PORT_RANGE)
        fd = os.open(os.path.join(LOCK_DIR, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        if _bindable(port):
            return PortReservation(port, fd)
        os.close(fd)
    raise RuntimeError("no free loopback port found")
