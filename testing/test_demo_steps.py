"""How ./dev demo starts and fails, as a user sees it: each step named as it
runs; a failed step names the failing server's log by its path outside the
root, with its last lines, and leaves nothing running; a demo made on other
ports is refused with what to do; --status names every server."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

from crvtest.ports import reserve_port
from crvtest.server import TMP

DEMO = os.path.join(os.path.dirname(__file__), "demo.py")
OUTSIDE = "/var/cache/corvane/somewhere/var/lib/corvane-demo"


@pytest.fixture
def directory():
    path = tempfile.mkdtemp(prefix="crv-demo-steps-", dir=TMP)
    yield path
    subprocess.run([sys.executable, DEMO, "stop", "--dir", path], capture_output=True)
    shutil.rmtree(path, ignore_errors=True)


def demo(directory, *args):
    return subprocess.run(
        [sys.executable, DEMO, *args, "--dir", directory, "--host-dir", OUTSIDE],
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_a_server_that_cannot_start_is_named_with_its_log(directory):
    ports = reserve_port(count=60)
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", ports.port))
    holder.listen()
    try:
        r = demo(directory, "start", "--port", str(ports.port))
    finally:
        holder.close()
        ports.release()
    assert r.returncode == 1
    assert f"==> start the server of {OUTSIDE}/node1 (log {OUTSIDE}/node1.log)" in r.stdout
    assert f"demo: the server of {OUTSIDE}/node1 did not start" in r.stderr
    assert f"--- last lines of {OUTSIDE}/node1.log ---" in r.stderr
    assert "could not bind" in r.stderr, r.stderr
    status = demo(directory, "status")
    assert status.returncode == 0
    assert status.stdout.splitlines()[0].split()[:4] == [
        "node1",
        "port",
        str(ports.port),
        "stopped",
    ]
    assert [line.split()[3] for line in status.stdout.splitlines()[1:7]] == ["not"] * 6


def test_a_demo_made_on_other_ports_is_refused(directory):
    os.makedirs(os.path.join(directory, "node1"))
    with open(os.path.join(directory, "node1", "demo.conf"), "w") as f:
        f.write("listen_addresses = '127.0.0.1'\nport = 55432\n")
    r = demo(directory, "start", "--port", "56000")
    assert r.returncode == 1
    assert "made with CORVANE_DEMO_PORT=55432, not 56000" in r.stderr
    assert f"then remove {OUTSIDE}" in r.stderr
    assert "==> " not in r.stdout  # refused before anything started


def test_status_of_no_demo(directory):
    r = demo(directory, "status")
    assert r.returncode == 0 and r.stdout.strip() == f"no demo in {OUTSIDE}"
