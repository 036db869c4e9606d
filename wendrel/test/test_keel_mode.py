"""The pooler in keel mode: three keel nodes on loopback addresses of their
own (127.0.0.1-3), each with a pooler on the same wendrel.port.  The poolers
take their topology from keel's views and follow keel's events, so a client
of a surviving node's pooler reaches the new leader after a failover."""

import subprocess
import threading
import time

import psycopg
import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port
from crvtest.pooler import pgbench_command
from test_interconnect import p2p_token_settings

from crvtest.keel_cluster import (
    FAST_TWO_NODE_QUORUM,
    WAIT,
    Cluster,
    agreed,
    kill_postmaster,
    view_or_none,
)

NODES = (1, 2, 3)
SSN = "ANY 1 (keel_node_1,keel_node_2,keel_node_3)"
CALLBACKS = (
    "wendrel_cb_v1_leader_changed",
    "wendrel_cb_v1_leader_is_rw",
    "wendrel_cb_v1_node_added",
    "wendrel_cb_v1_node_removed",
)


def host(n):
    return f"127.0.0.{n}"


class KeelPoolers:
    """The cluster and the pooler ports every node shares."""

    def __init__(self, factory):
        self.p2l = reserve_port(count=2)
        self.p2f = reserve_port()
        settings = {
            **FAST_TWO_NODE_QUORUM,
            "keel.autorewind": "on",
            "wal_log_hints": "on",
            "wendrel.cluster_mode": "keel",
            "wendrel.port": self.p2l.port,
            "wendrel.p2f_port": self.p2f.port,
            "wendrel.workers": 2,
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


@pytest.fixture(scope="module")
def poolers(pg_module_factory):
    p = KeelPoolers(pg_module_factory)
    for n in NODES:
        p.node(n).start()
    wait_until(
        lambda: agreed(p.cluster, NODES, 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}),
        timeout=WAIT,
        what="node 1 leads",
    )
    yield p
    p.release()


def callbacks_registered(srv):
    try:
        return sorted(
            r[0] for r in srv.sql("select func from keel.callbacks", dbname="keel_db")
        ) == sorted(f"public.{f}" for f in CALLBACKS)
    except Exception:  # restarting
        return False


def test_topology_follows_keel_views(poolers):
    """Every pooler serves its read-write port from keel's leader, and the
    leader's pooler registered its four callbacks, which reach every node."""
    wait_until(
        lambda: all(served_by(poolers, n) == 1 for n in NODES),
        timeout=WAIT,
        what="every pooler routes writes to node 1",
    )
    for n in NODES:
        wait_until(
            lambda: callbacks_registered(poolers.node(n)),
            timeout=WAIT,
            what=f"callbacks registered, seen on node {n}",
        )
    log = poolers.node(2).log_text()
    assert "[cluster] mode: keel" in log


def test_callback_functions_refuse_a_plain_role_and_nulls(poolers):
    leader = poolers.node(leader_of_within(poolers.cluster))
    wait_until(lambda: callbacks_registered(leader), timeout=WAIT, what="callbacks registered")
    leader.sql(
        "do $$ begin create role plain login; exception when duplicate_object then null; end $$"
    )
    dsn = leader.conninfo(dbname="keel_db", user="plain")
    calls = [
        "select wendrel_cb_v1_leader_changed(1, '127.0.0.1', 5432)",
        "select wendrel_cb_v1_leader_is_rw(1, '127.0.0.1', 5432)",
        "select wendrel_cb_v1_node_added(1, '127.0.0.1', 5432, 'regular')",
        "select wendrel_cb_v1_node_removed(1)",
    ]
    # Closed to PUBLIC, and refused in the function itself when granted.
    for granted in (False, True):
        if granted:
            leader.sql("grant execute on all functions in schema public to plain", dbname="keel_db")
        for call in calls:
            with psycopg.connect(dsn, autocommit=True) as c:
                with pytest.raises(psycopg.errors.InsufficientPrivilege):
                    c.execute(call)
    nulls = [
        ("select wendrel_cb_v1_leader_changed(NULL, '127.0.0.1', 5432)", "id cannot be null"),
        ("select wendrel_cb_v1_leader_is_rw(1, NULL, 5432)", "host cannot be null"),
        ("select wendrel_cb_v1_leader_changed(1, '127.0.0.1', NULL)", "port cannot be null"),
        ("select wendrel_cb_v1_node_added(1, NULL, 5432, 'regular')", "host cannot be null"),
        ("select wendrel_cb_v1_node_removed(NULL)", "id cannot be null"),
    ]
    with leader.connect(dbname="keel_db") as c:
        for call, message in nulls:
            with pytest.raises(psycopg.errors.InvalidParameterValue, match=message):
                c.execute(call)
        # A node keel does not list is logged and ignored, not posted.
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        c.execute("select wendrel_cb_v1_leader_changed(1, '10.255.0.9', 5432)")
        assert any("event ignored" in m for m in notices), notices
        # A known node is posted and the pooler woken: its updater takes the
        # event (LEADER_CHANGED, 1) and rebuilds the topology.
        mark = leader.log_size()
        c.execute(f"select wendrel_cb_v1_leader_changed(1, '{host(1)}', 5432)")
    leader.wait_for_log(r"Leader changed callback for Wendrel is called", timeout=WAIT, start=mark)
    leader.wait_for_log(r"\[cron: keel-config-updater\]: got event 1\b", timeout=WAIT, start=mark)


def test_an_event_before_the_callbacks_are_found_reloads_everything(poolers):
    """A pooler that has not yet seen its four callbacks registered cannot
    tell its own event from one of an older library's function: the first
    event after its start is taken as a full reload, which rebuilds the
    whole topology, and routing goes on."""
    cluster = poolers.cluster
    leader = leader_of_within(cluster)
    n = next(i for i in NODES if i != leader)
    srv = poolers.node(n)
    srv.restart()
    mark = srv.log_size()
    wait_until(lambda: served_by(poolers, n) == leader, timeout=WAIT, what="routing after restart")
    srv.sql(
        f"select wendrel_cb_v1_leader_changed({leader}, '{host(leader)}', 5432)", dbname="keel_db"
    )
    srv.wait_for_log(
        r"\[cron: keel-config-updater\]: event was created by an old callback\. "
        r"Replaced with a safe function",
        timeout=WAIT,
        start=mark,
    )
    wait_until(
        lambda: served_by(poolers, n) == leader, timeout=WAIT, what="routing after the reload"
    )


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


def test_failover_under_load_through_a_surviving_pooler(poolers, tmp_path):
    cluster = poolers.cluster
    old = leader_of_within(cluster)
    survivor = next(n for n in NODES if n != old)
    wait_until(lambda: served_by(poolers, survivor) == old, timeout=WAIT, what="routing settled")
    cluster.node(old).sql(
        "create table if not exists acked(writer int, seq int, primary key (writer, seq))"
    )
    cluster.node(old).sql(
        "create table if not exists counter(id int primary key, n bigint); "
        "insert into counter values (1, 0) on conflict do nothing"
    )
    writers = [Writer(poolers, survivor, w) for w in range(4)]
    for w in writers:
        w.start()
    wait_until(lambda: all(len(w.acked) >= 20 for w in writers), timeout=WAIT, what="writes commit")
    killed_at = time.time()
    kill_postmaster(cluster.node(old))
    wait_until(
        lambda: all(any(t > killed_at for _, t in w.acked[-5:]) for w in writers)
        and sum(1 for w in writers for _, t in w.acked if t > killed_at) >= 100,
        timeout=2 * WAIT,
        what="writes go on through the same pooler port",
    )
    for w in writers:
        w.stop.set()
        w.join(timeout=WAIT)
    # The acknowledged writes went where the survivor's pooler routes them:
    # only to a node its keel view holds as LEADER_RW.  That node's own view
    # may lag behind under load (two cores): wait for it, with a bound.
    new = leader_of_within(cluster)
    assert new != old
    wait_until(
        lambda: served_by(poolers, survivor) == new,
        timeout=WAIT,
        what="the survivor routing to the new leader",
    )
    present = set(cluster.node(new).sql("select writer, seq from acked"))
    lost = [(w.number, s) for w in writers for s, _ in w.acked if (w.number, s) not in present]
    assert lost == [], f"{len(lost)} acknowledged writes lost"
    print(f"client-visible outage {outage(writers, killed_at):.2f} s")
    # pgbench through the same port: every increment is there.
    script = tmp_path / "inc.sql"
    script.write_text("update counter set n = n + 1 where id = 1;\n")
    start = cluster.node(new).sql1("select n from counter where id = 1")
    proc = subprocess.run(
        pgbench_command(poolers.p2l.port, script, 4, 2, "-t", "50", host=host(survivor)),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert cluster.node(new).sql1("select n from counter where id = 1") == start + 200
    # The old leader comes back as a follower; its pooler follows too.
    cluster.node(old).start()
    wait_until(
        lambda: served_by(poolers, old) == new,
        timeout=2 * WAIT,
        what="the old leader's pooler routes to the new leader",
    )


def test_added_and_removed_node_reach_the_poolers(poolers):
    """keel's node-added and node-removed events reach the pooler of another
    node (callback, event memory, SIGHUP, updater), which rebuilds its
    topology from keel's views: the new node, never seen online, is in an
    unknown state and stays out; routing to the leader goes on."""
    leader = poolers.node(leader_of_within(poolers.cluster))
    other = poolers.node(next(n for n in NODES if poolers.node(n) is not leader))
    kport, pgport = reserve_port(), reserve_port()
    mark = other.log_size()
    leader.sql(f"select keel.add_node(4, '{host(4)}', {kport.port}, {pgport.port})")
    other.wait_for_log(r"Node added callback for Wendrel is called", timeout=WAIT, start=mark)
    other.wait_for_log(r"\[cron: keel-config-updater\]: got event 2\b", timeout=WAIT, start=mark)
    assert leader.sql1("select count(*) from keel.nodes_v", dbname="keel_db") == 4
    mark = other.log_size()
    leader.sql("select keel.remove_node(4)")
    other.wait_for_log(r"Node removed callback for Wendrel is called", timeout=WAIT, start=mark)
    other.wait_for_log(r"\[cron: keel-config-updater\]: got event 3\b", timeout=WAIT, start=mark)
    # Writes still reach the leader from every node.
    for n in NODES:
        wait_until(
            lambda: served_by(poolers, n) == leader_of(poolers.cluster),
            timeout=WAIT,
            what=f"node {n} routes to the leader",
        )
    kport.release()
    pgport.release()


def test_a_pooler_started_before_keel_lists_a_node_serves_once_it_does(pg_factory):
    """keel's views are not there yet at a pooler's start (their extension
    comes later, as after keelctl init): the pooler says what it waits for
    and serves as soon as keel lists the leader, without a server restart."""
    p = KeelPoolers(pg_factory)
    try:
        for n in NODES:
            p.node(n).start()
        wait_until(
            lambda: agreed(
                p.cluster, NODES, 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
            ),
            timeout=WAIT,
            what="node 1 leads",
        )
        leader, waiting = p.node(1), p.node(2)
        # The pooler reads keel's views in keel_db.
        leader.sql("drop extension keel", dbname="keel_db")
        wait_until(
            lambda: not waiting.sql1(
                "select count(*) from pg_extension where extname = 'keel'", dbname="keel_db"
            ),
            timeout=WAIT,
            what="the drop replayed on node 2",
        )
        waiting.stop()
        mark = waiting.log_size()
        waiting.start()
        waiting.wait_for_log(
            r"waiting for keel to list this cluster's nodes before the pooler " r"starts",
            timeout=WAIT,
            start=mark,
        )
        assert served_by(p, 2) is None
        leader.sql("create extension keel", dbname="keel_db")
        wait_until(
            lambda: served_by(p, 2) == 1,
            timeout=WAIT,
            what="node 2's pooler serves from keel's leader",
        )
        assert "extension finished" not in waiting.log_text()[mark:]
    finally:
        p.release()
