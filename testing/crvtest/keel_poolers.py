"""Three keel nodes on loopback addresses of their own (127.0.0.1-3), each
with a pooler in keel mode on the same wendrel.port, and the writers that
count what a pooled client had acknowledged across a failover.  The pooler's
keel-mode tests and the failover benchmark share them."""

import threading
import time

import psycopg

from .keel_cluster import FAST_TWO_NODE_QUORUM, WAIT, Cluster, view_or_none
from .pooler import p2p_token_settings
from .ports import reserve_port
from .server import wait_until

NODES = (1, 2, 3)
SSN = "ANY 1 (keel_node_1,keel_node_2,keel_node_3)"


def host(n):
    return f"127.0.0.{n}"


def keel_pooler_settings(p2l, p2f):
    """A fast keel cluster whose nodes run the pooler in keel mode on the
    reserved client ports."""
    return {
        **FAST_TWO_NODE_QUORUM,
        "keel.autorewind": "on",
        "wal_log_hints": "on",
        "wendrel.cluster_mode": "keel",
        "wendrel.port": p2l.port,
        "wendrel.p2f_port": p2f.port,
        "wendrel.workers": 2,
    }


class KeelPoolers:
    """The cluster and the pooler ports every node shares."""

    def __init__(self, factory):
        self.p2l = reserve_port(count=2)
        self.p2f = reserve_port()
        settings = {
            **keel_pooler_settings(self.p2l, self.p2f),
            "wendrel.backend_pool_local_total_limit": 20,
            "wendrel.backend_pool_local_bucket_limit": 20,
            "wendrel.backend_pool_remote_total_limit": 20,
            "wendrel.backend_pool_remote_bucket_limit": 20,
            **p2p_token_settings(),
            # The updater's events are logged at debug level.
            "wendrel.log_level": "debug",
        }
        self.cluster = Cluster(
            factory,
            settings,
            sync_standby_names=SSN,
            hosts=[host(n) for n in NODES],
            preload=("keel", "wendrel"),
            keel_db_extension=True,
        )
        for n in NODES:
            srv = self.cluster.node(n)
            srv.conf["wendrel.address"] = host(n)
            srv.write_conf()

    def node(self, n):
        return self.cluster.node(n)

    def conninfo(self, n, user="postgres"):
        return f"host={host(n)} port={self.p2l.port} dbname=postgres user={user}"

    def through(self, n, sql, user="postgres"):
        """sql through node n's pooler (read-write port); its first value."""
        with psycopg.connect(self.conninfo(n, user), autocommit=True, connect_timeout=10) as c:
            return c.execute(sql).fetchone()[0]

    def release(self):
        self.cluster.release()


def leader_of(cluster):
    for i in NODES:
        v = view_or_none(cluster.node(i)) or {}
        if v.get(i, (0, 0, 0, ""))[3] == "LEADER_RW":
            return i
    return None


def leader_of_within(cluster, timeout=WAIT):
    """The node every node's own view holds as LEADER_RW, waiting for views
    that lag (or cannot be read) under load, up to timeout."""
    found = []
    wait_until(
        lambda: found.append(leader_of(cluster)) or found[-1] is not None,
        timeout=timeout,
        what="a node that holds itself LEADER_RW",
    )
    return found[-1]


def served_by(poolers, n):
    """The keel id of the server that serves node n's read-write port, or
    None while it cannot serve."""
    try:
        return int(poolers.through(n, "show keel.id"))
    except psycopg.Error:
        return None


class Writer(threading.Thread):
    """Numbered inserts through one pooler port; reconnects after a failure
    and keeps the numbers whose commit was acknowledged, with the time."""

    def __init__(self, poolers, n, number):
        super().__init__(daemon=True)
        self.dsn, self.number = poolers.conninfo(n), number
        self.acked = []
        self.stop = threading.Event()

    def run(self):
        seq = 0
        while not self.stop.is_set():
            try:
                with psycopg.connect(self.dsn, autocommit=True, connect_timeout=5) as c:
                    while not self.stop.is_set():
                        seq += 1
                        c.execute("insert into acked values (%s, %s)", (self.number, seq))
                        self.acked.append((seq, time.time()))
            except psycopg.Error:
                time.sleep(0.05)


def outage(writers, killed_at):
    """The longest time without an acknowledged write from the last one
    before the kill on: the old leader's backends may still commit for a
    moment after the kill, so the gap is not always right at it."""
    times = sorted(t for w in writers for _, t in w.acked)
    window = [max(t for t in times if t < killed_at)] + [t for t in times if t >= killed_at]
    return max(b - a for a, b in zip(window, window[1:]))
