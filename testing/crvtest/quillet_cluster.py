"""quillet under test: servers that preload the library on transport ports
of their own, groups of them that reach each other through postgres_fdw,
statements run on one group or on every group, and the flags of the SQL
runner."""

import hashlib
import hmac
import os

from .ports import reserve_port
from .server import wait_until

# The weft addresses default to the host name, which Debian resolves to
# 127.0.1.1; tests keep all traffic on 127.0.0.1.
QUILLET_CONF = {
    "quillet.weft_use_ip": "127.0.0.1",
    "quillet.weft_listen_ip": "127.0.0.1",
}
PRELOAD = ("postgres_fdw", "quillet")
# The identity every group member under test shares unless a test gives its
# own: a node without one acts as no group.
CLUSTER_UUID = "3c9e2f41-7b6d-4e0a-9f12-5a8b7c6d4e3f"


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


def quillet_server(factory, conf=None, **kw):
    conf = {**QUILLET_CONF, **(conf or {})}
    conf.setdefault("quillet.weft_use_port", free_weft_port())
    if "quillet.rgid" in conf:
        conf.setdefault("quillet.cluster_uuid", CLUSTER_UUID)
    return factory.create(preload=PRELOAD, conf=conf, **kw)


def prove_remote_part(conn, rgid, secret=CLUSTER_UUID):
    """Makes the session group `rgid`'s remote part, as that group's own
    connections do: the answer to the session's challenge."""
    challenge = conn.execute("show quillet.remote_part_challenge").fetchone()[0]
    message = f"quillet remote part\n{challenge}\n{rgid}".encode()
    answer = hmac.new(secret.encode(), message, hashlib.sha256).hexdigest()
    conn.execute("select set_config('quillet.remote_part_proof', %s, false)", (f"{rgid}:{answer}",))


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
    join_groups(nodes)
    return nodes


def join_groups(nodes, address=lambda node: f"host '127.0.0.1', port '{node.port}'"):
    """Node i is group i and reaches each other group's node through its
    quillet_rg_<n> server at `address` (the server's host and port options)."""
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
                f" ({address(other)}, dbname 'postgres');",
                f"create user mapping for postgres server quillet_rg_{j} options (user 'postgres');",
                f"insert into quillet.repgroups select {j}, oid from pg_foreign_server"
                f" where srvname = 'quillet_rg_{j}';",
            ]
        node.psql("-1", input="\n".join(script))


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


def paused_synchronous_standby(factory, primary):
    """A streaming standby of `primary`, synchronous for every session that
    asks, whose replay is paused: a commit with synchronous_commit =
    remote_apply waits after its commit record until cancelled, while waits
    for the standby's flush end.  After the primary restarts, call
    pause_standby_again."""
    standby = factory.replica(primary, conf={"quillet.weft_use_port": free_weft_port()})
    primary.paused_standby = standby
    primary.set_conf(synchronous_standby_names="*")
    primary.reload()
    pause_standby_again(primary, restart=False)
    return standby


def pause_standby_again(primary, restart=True):
    """A paused standby does not reconnect to a primary that restarted: it
    restarts (which ends the pause), is paused again and is synchronous."""
    standby = primary.paused_standby
    if restart:
        standby.restart()
    standby.sql("select pg_wal_replay_pause()")
    wait_until(
        lambda: primary.sql1("select sync_state from pg_stat_replication") == "sync",
        timeout=60,
        what="the standby to be synchronous",
    )
