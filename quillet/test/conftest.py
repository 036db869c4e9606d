"""Fixtures of the quillet tests: servers that preload the library."""

import hashlib
import hmac
import os
import struct
import threading
import time

import pytest

from crvtest.ports import reserve_port

# The weft addresses default to the host name, which Debian resolves to
# 127.0.1.1; tests keep all traffic on 127.0.0.1.
QUILLET_CONF = {
    "quillet.weft_use_ip": "127.0.0.1",
    "quillet.weft_listen_ip": "127.0.0.1",
}
PRELOAD = ("postgres_fdw", "quillet")


# Reservations of transport ports stay held until the test process ends: a
# released one could be handed to the next server's own port (or to another
# test process) before the router binds it.
_held_weft_ports = []


def free_weft_port():
    """A loopback port for a node's transport listener: every node of a test
    run needs its own."""
    reservation = reserve_port()
    _held_weft_ports.append(reservation)
    return reservation.port


WEFT_LOOPBACK = bytes([127, 0, 0, 1])


def weft_hello(
    uuid,
    origin_port,
    target_port,
    version=17000501,
    token=0x55AA,
    answering=None,
    stamp_us=None,
    nonce=None,
    origin=WEFT_LOOPBACK,
    target=WEFT_LOOPBACK,
):
    """A router's 80-byte hello as a peer that knows the cluster's secret
    `uuid` makes it: the time, a nonce and the HMAC-SHA-256 proof keyed with
    the secret over bytes 0-59 and the nonce of the hello it answers
    (`answering`, the 80 bytes received) or zeros for a request."""
    if stamp_us is None:
        stamp_us = time.time_ns() // 1000
    if nonce is None:
        nonce = int.from_bytes(os.urandom(8), "little")
    head = (
        struct.pack("<IIHHII", 0xBADC0DED, 80, 0, 0x20, 0, 0)
        + origin
        + target
        + struct.pack("<HHQIqQ", origin_port, target_port, token, version, stamp_us, nonce)
    )
    answered = answering[52:60] if answering is not None else b"\0" * 8
    return head + hmac.new(uuid.encode(), head + answered, hashlib.sha256).digest()[:20]


def quillet_server(factory, conf=None, **kw):
    conf = {**QUILLET_CONF, **(conf or {})}
    conf.setdefault("quillet.weft_use_port", free_weft_port())
    return factory.create(preload=PRELOAD, conf=conf, **kw)


@pytest.fixture(scope="module")
def qnode(pg_module_factory):
    """A preloaded node outside any group (quillet.rgid stays -1), with the
    extension and the probe installed: checks of the group are what a test
    on it reaches, not the missing extension."""
    server = quillet_server(pg_module_factory)
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    return server


@pytest.fixture(scope="module")
def cnode(pg_module_factory):
    """A member of group 1 with the extension and the probe installed."""
    server = quillet_server(pg_module_factory, conf={"quillet.rgid": 1})
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    return server


# Flags of the SQL runner.
INCLUDE_LOCAL, NO_SYNC_SCHEMA, NON_TRANSACTIONAL, ASYNC = 0x01, 0x02, 0x04, 0x08
MANUAL_EXECUTION, RETURN_ROWS, ADD_RGID = 0x10, 0x20, 0x40


def make_cluster(factory, count=3, conf=None):
    """Nodes of groups 1..count on loopback, each reaching the others through
    its quillet_rg_<n> servers (user mapping for postgres)."""
    nodes = [
        quillet_server(
            factory,
            conf={"quillet.rgid": i, "max_prepared_transactions": 10, **(conf or {}).get(i, {})},
        )
        for i in range(1, count + 1)
    ]
    for i, node in enumerate(nodes, 1):
        script = [
            "create extension quillet cascade;",
            "create extension quillet_probe;",
            f"insert into quillet.repgroups values ({i}, null);",
        ]
        for j, other in enumerate(nodes, 1):
            if j == i:
                continue
            script += [
                f"create server quillet_rg_{j} foreign data wrapper postgres_fdw options"
                f" (host '127.0.0.1', port '{other.port}', dbname 'postgres');",
                f"create user mapping for postgres server quillet_rg_{j} options (user 'postgres');",
                f"insert into quillet.repgroups select {j}, oid from pg_foreign_server"
                f" where srvname = 'quillet_rg_{j}';",
            ]
        node.psql("-1", input="\n".join(script))
    return nodes


def make_global_cluster(factory, count=3, conf=None):
    """make_cluster with postgres a global user on every node and a role bob
    (login, no rights) beside it."""
    nodes = make_cluster(factory, count, conf)
    for node in nodes:
        node.sql("insert into quillet.users values ('postgres')")
        node.sql("create role bob login")
    return nodes


def password_logins(nodes, role):
    """role logs in with its password on every node (postgres_fdw then
    connects for it as it must for a role that is not a superuser)."""
    for node in nodes:
        with open(os.path.join(node.datadir, "pg_hba.conf"), "r+") as f:
            rules = f.read()
            f.seek(0)
            f.write(f"host all {role} 127.0.0.1/32 scram-sha-256\n" + rules)
        node.reload()


def local(node, *statements):
    """Runs the statements on this group only (quillet.sync_schema off)."""
    with node.connect() as conn:
        conn.execute("set quillet.sync_schema = off")
        for statement in statements:
            conn.execute(statement)


def everywhere(nodes, *statements):
    """The same statements on every group, each on its own."""
    for node in nodes:
        local(node, *statements)


def on_each(nodes, query, params=None):
    """The rows of one query on every node, in node order."""
    return [node.sql(query, params) for node in nodes]


def in_thread(fn):
    """Runs fn in a thread; the returned box gets its "result" or "error"."""
    box = {}

    def body():
        try:
            box["result"] = fn()
        except Exception as e:  # noqa: BLE001 - handed to the test
            box["error"] = e

    t = threading.Thread(target=body)
    t.start()
    return t, box
