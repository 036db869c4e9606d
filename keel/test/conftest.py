"""Helpers for keel's tests: configured nodes and the two state files."""
import os
import time

import pytest

from crvtest.ports import reserve_port

BLOCK = 4096


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def block(text: str) -> bytes:
    """A 4096-byte state block: the text, its crc line, zero fill."""
    raw = text.encode()
    raw += b"crc=%d\n" % crc32c(raw)
    assert len(raw) < BLOCK
    return raw + b"\0" * (BLOCK - len(raw))


def block_text(data: bytes) -> str:
    return data.rstrip(b"\0").decode()


class KeelNode:
    """A server configured as a keel node; the keel port stays reserved."""

    def __init__(self, factory, node_id, conf=None, start=True):
        self.reservation = reserve_port()
        self.keel_port = self.reservation.port
        self.node_id = node_id
        # A keel node always starts in recovery: hot standby needs the
        # connection limit that initdb recorded.
        settings = {"max_connections": 100, "keel.id": node_id, "keel.host": "127.0.0.1", "keel.port": self.keel_port}
        settings.update(conf or {})
        self.server = factory.create(preload=["keel"], conf=settings, start=False)
        self.dir = os.path.join(self.server.datadir, "pg_keel")
        if start:
            self.server.start()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data: bytes):
        os.makedirs(self.dir, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name) -> bytes:
        with open(self.path(name), "rb") as f:
            return f.read()


@pytest.fixture
def keel_node(pg_factory):
    made = []

    def make(node_id=1, conf=None, start=True):
        node = KeelNode(pg_factory, node_id, conf, start)
        made.append(node)
        return node

    yield make
    for node in made:
        node.reservation.release()


def wait_until(check, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")
