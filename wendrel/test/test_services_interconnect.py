"""The test points of the node-to-node side, followed by a subscriber of a
node's services endpoint: two poolers (the test build that offers the
services settings) on 127.0.0.1 and .2 in guc mode; every field of the
interconnect client's and server's test points and of a remote frontend's
comes with its own type (a tool that decodes by type reads them right)."""

import struct

import pytest

from crvtest import wait_until
from crvtest.pooler import accepts, psql, wait_listening
from crvtest.ports import reserve_port
from test_interconnect import cluster_config, p2p_token_settings, wait_links_up
from test_services import BYTES, DEBUG, INT, STRING, UINT, Client, typed_testpoint

NODES = (1, 2)
TIMEOUT = 120

LINK = {"client_generation": BYTES, "server_generation": BYTES, "worker_index": UINT}
EXPECTED = {
    "interconnector-client": {"node_id": UINT, **LINK, "protocol_version": INT},
    "interconnector-server": {**LINK, "protocol_version": INT},
    "frontend-remote": {"channel": UINT, "database": STRING, "user": STRING, "type": STRING},
    "frontend-local": {"address": STRING, "database": STRING, "user": STRING, "type": STRING},
}


def kind_of(name, fields):
    if name.startswith("frontend-"):
        return "frontend-" + fields["type"][1]
    return name.rsplit("-", 1)[0]


class Node:
    def __init__(self, factory, n, config, auth):
        self.p2l = reserve_port()
        self.p2f = reserve_port()
        self.services = reserve_port()
        self.server = factory.create(
            preload=["wendrel_services_test"],
            conf={
                "wendrel.port": self.p2l.port,
                "wendrel.p2f_port": self.p2f.port,
                "wendrel.address": "127.0.0.1",
                "wendrel.workers": 2,
                "wendrel.backend_pool_local_total_limit": 6,
                "wendrel.backend_pool_local_bucket_limit": 6,
                "wendrel.cluster_mode": "guc",
                "wendrel.cluster_node_id": n,
                "wendrel.cluster_config": config,
                **auth,
                "wendrel.services_enabled": True,
                "wendrel.services_debug_enabled": True,
                "wendrel.services_port": self.services.port,
            },
        )
        wait_listening(self)
        wait_until(lambda: accepts(self.services.port), timeout=60, what="services port open")


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    reservations = {n: reserve_port() for n in NODES}
    ports = {n: r.port for n, r in reservations.items()}
    auth = p2p_token_settings()
    poolers = {
        n: Node(pg_module_factory, n, cluster_config(ports, nodes=NODES), auth) for n in NODES
    }
    wait_links_up(poolers, nodes=NODES)
    yield poolers, ports
    for r in reservations.values():
        r.release()


def test_every_field_of_the_node_to_node_test_points_has_its_type(nodes):
    """Node 1 drops node 2 from its configuration and takes it back (its
    interconnect client and server worker for node 2 are destroyed, made
    and updated again), and serves a session of a node 2 client and one of
    its own: each test point carries exactly its fields, each of its type."""
    poolers, ports = nodes
    one = poolers[1].server
    follower = Client(poolers[1].services.port)
    follower.sock.settimeout(TIMEOUT)
    assert follower.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    mark, mark2 = one.log_size(), poolers[2].server.log_size()
    one.set_conf(**{"wendrel.cluster_config": cluster_config(ports, nodes=(1,))})
    one.reload()
    two = poolers[2].server
    two.wait_for_log(
        r"\[node-1-srv\] client unexpectedly disconnected", timeout=TIMEOUT, start=mark2
    )
    one.set_conf(**{"wendrel.cluster_config": cluster_config(ports, nodes=NODES)})
    one.reload()
    wait_links_up(poolers, start={1: mark, 2: 0}, nodes=NODES)
    write = "INSERT INTO seen VALUES (1); SELECT current_setting('port');"
    one.sql("CREATE TABLE IF NOT EXISTS seen (i int)")
    wait_until(
        lambda: psql(poolers[2], write, check=False).stdout.split()[-1:] == [str(one.port)],
        timeout=TIMEOUT,
        what="a session of node 2 served by node 1",
    )
    assert psql(poolers[1], "SELECT 1;").stdout.strip() == "1"
    wanted = {
        "interconnector-client-destroyed",
        "interconnector-client-created",
        "interconnector-client-updated",
        "interconnector-server-destroyed",
        "interconnector-server-created",
        "frontend-started/remote",
        "frontend-started/local",
    }
    seen = set()
    while not wanted <= seen:
        payload = follower.frame()
        assert payload is not None, wanted - seen
        name, fields = typed_testpoint(payload)
        kind = kind_of(name, fields)
        if kind not in EXPECTED:
            continue
        assert {k: t for k, (t, _) in fields.items()} == EXPECTED[kind], name
        if kind.startswith("interconnector-"):
            # Not agreed yet when a client is made.
            created = name == "interconnector-client-created"
            assert fields["protocol_version"][1] == (0 if created else 3), name
            assert len(fields["client_generation"][1]) == 16
            assert fields["worker_index"][1] == 1
        if kind == "interconnector-client":
            assert fields["node_id"][1] == 2
        if kind == "frontend-remote":
            assert fields["channel"][1] > 0
        seen.add(name + ("/" + fields["type"][1] if name.startswith("frontend-") else ""))
    follower.close()
