"""Fixtures of keel's tests: a server configured as a keel node."""

import os

import pytest

from crvtest.ports import reserve_port


class KeelNode:
    """A server configured as a keel node; the keel port stays reserved."""

    def __init__(self, factory, node_id, conf=None, start=True, extension=False):
        self.reservation = reserve_port()
        self.keel_port = self.reservation.port
        self.node_id = node_id
        # A keel node always starts in recovery: hot standby needs the
        # connection limit that initdb recorded.
        self.server = factory.create(preload=["keel"], conf={"max_connections": 100}, start=False)
        if extension:
            # A keel node runs in recovery: the extension is created before
            # the node is configured.
            self.server.start()
            self.server.sql("create extension keel")
            self.server.stop()
        self.server.conf.update(
            {
                "keel.id": node_id,
                "keel.host": "127.0.0.1",
                "keel.port": self.keel_port,
                **(conf or {}),
            }
        )
        self.server.write_conf()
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

    def make(node_id=1, conf=None, start=True, extension=False):
        node = KeelNode(pg_factory, node_id, conf, start, extension)
        made.append(node)
        return node

    yield make
    for node in made:
        node.reservation.release()
