"""A sharded cluster whose replication groups are HA clusters: groups 2 and 3
are three keel nodes each with a pooler in keel mode on every node, group 1
is a plain server, and each group reaches a keel group through a foreign
server that lists that group's pooler ports.  A group's leader is killed
while distributed transactions write every group: each acknowledged one is
whole on every group, none is half done, and nothing stays prepared."""

import os
import signal
import threading
import time

import psycopg
import pytest

from crvtest import wait_until
from crvtest.keel_cluster import (
    WAIT,
    Cluster,
    agreed,
    in_recovery,
    keel_worker_pid,
    kill_postmaster,
    recovering,
    view_or_none,
)
from crvtest.keel_poolers import SSN, keel_pooler_settings, leader_of_within
from crvtest.pooler import p2p_token_settings
from crvtest.ports import reserve_port
from crvtest.quillet_checks import text_report
from crvtest.quillet_cluster import (
    CLUSTER_UUID,
    PRELOAD,
    QUILLET_CONF,
    free_weft_port,
    quillet_server,
)

NODES = (1, 2, 3)
QUILLET_GROUP_CONF = {
    "quillet.cluster_uuid": CLUSTER_UUID,
    "max_prepared_transactions": 20,
    # Parts left prepared by a lost coordinator are looked at every second.
    "quillet.monitor_dxact_interval": 1,
    "quillet.monitor_dxact_timeout": 3,
    # keel, the pooler and the transport's workers outgrow the default 8: a
    # router that cannot start its peer-list reader refuses new nodes' links.
    "max_worker_processes": 32,
}


class KeelGroup:
    """Replication group `rgid`: three keel nodes on 127.0.0.<first>..+2,
    each with quillet and a keel-mode pooler on one shared port."""

    def __init__(self, factory, rgid, first):
        self.rgid = rgid
        self.hosts = [f"127.0.0.{first + i}" for i in range(3)]
        self.p2l, self.p2f = reserve_port(count=2), reserve_port()
        self.weft_port = free_weft_port()
        settings = {
            **keel_pooler_settings(self.p2l, self.p2f),
            **p2p_token_settings(),
            **QUILLET_GROUP_CONF,
            "quillet.rgid": rgid,
        }
        self.cluster = Cluster(
            factory,
            settings,
            sync_standby_names=SSN,
            hosts=self.hosts,
            preload=("keel", "wendrel", *PRELOAD),
            keel_db_extension=True,
            conf={**QUILLET_CONF, "quillet.weft_use_port": self.weft_port},
        )
        for n, host in zip(NODES, self.hosts):
            srv = self.cluster.node(n)
            srv.conf.update(
                {
                    "wendrel.address": host,
                    "quillet.weft_use_ip": host,
                    "quillet.weft_listen_ip": host,
                }
            )
            srv.write_conf()
            srv.start()
        wait_until(
            lambda: agreed(
                self.cluster, NODES, 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
            ),
            timeout=WAIT,
            what=f"group {rgid}'s node 1 leads",
        )

    def leader(self):
        return self.cluster.node(leader_of_within(self.cluster))

    def server_options(self):
        """Every node's pooler port: libpq passes over a node that is down.
        The group's reads stay on libpq (several hosts); its weft_port lets
        the other groups take its nodes' links for their own reads."""
        ports = ",".join([str(self.p2l.port)] * 3)
        return f"host '{','.join(self.hosts)}', port '{ports}', weft_port '{self.weft_port}'"

    def conninfo(self):
        return (
            f"host={','.join(self.hosts)} port={self.p2l.port} dbname=postgres user=postgres"
            " target_session_attrs=read-write connect_timeout=5"
        )


@pytest.fixture(scope="module")
def groups(pg_module_factory):
    plain = quillet_server(pg_module_factory, conf={"quillet.rgid": 1, **QUILLET_GROUP_CONF})
    ha = [KeelGroup(pg_module_factory, 2, 2), KeelGroup(pg_module_factory, 3, 5)]
    plain_weft = plain.sql1("show quillet.weft_use_port")
    addresses = {1: f"host '127.0.0.1', port '{plain.port}', weft_port '{plain_weft}'"}
    addresses.update({g.rgid: g.server_options() for g in ha})
    for rgid, node in [(1, plain)] + [(g.rgid, g.leader()) for g in ha]:
        script = [
            "create extension quillet cascade;",
            f"insert into quillet.repgroups values ({rgid}, null);",
            "insert into quillet.users values ('postgres');",
        ]
        for other, options in addresses.items():
            if other == rgid:
                continue
            script += [
                f"create server quillet_rg_{other} foreign data wrapper postgres_fdw"
                f" options ({options}, dbname 'postgres');",
                f"create user mapping for postgres server quillet_rg_{other}"
                " options (user 'postgres');",
                f"insert into quillet.repgroups select {other}, oid from pg_foreign_server"
                f" where srvname = 'quillet_rg_{other}';",
            ]
        node.psql("-1", input="\n".join(script))
    plain.sql(
        "create table everywhere (writer int, seq int, primary key (writer, seq)) with (global)"
    )
    plain.sql(
        "create table spread (id bigint primary key, writer int)"
        " with (distributed_by = 'id', num_parts = 6)"
    )
    yield plain, ha
    for g in ha:
        g.cluster.release()


class Writer(threading.Thread):
    """Distributed transactions that write every group (a global table's row
    and three rows of a sharded table); keeps each acknowledged number."""

    def __init__(self, conninfo, number):
        super().__init__(daemon=True)
        self.conninfo, self.number = conninfo, number
        self.acked, self.failed = [], 0
        self.stop = threading.Event()

    def run(self):
        seq = 0
        while not self.stop.is_set():
            try:
                with psycopg.connect(self.conninfo, connect_timeout=5, autocommit=True) as c:
                    while not self.stop.is_set():
                        seq += 1
                        with c.transaction():
                            c.execute("insert into everywhere values (%s, %s)", (self.number, seq))
                            base = (self.number * 1000000 + seq) * 10
                            c.execute(
                                "insert into spread select %s + k, %s from generate_series(0, 2) k",
                                (base, self.number),
                            )
                        self.acked.append(seq)
            except psycopg.Error:
                self.failed += 1
                time.sleep(0.1)


def prepared_left(nodes):
    return sum(n.sql1("select count(*) from pg_prepared_xacts") for n in nodes)


def test_statements_outside_a_transaction_reach_each_keel_group_once_through_its_poolers(groups):
    """Such a statement goes to a group as a request of its own: the
    keel-mode pooler must serve it on the session proven for its client, or
    the group runs it as its own and sends it to every group again."""
    plain, (group2, group3) = groups
    leaders = [plain, group2.leader(), group3.leader()]
    vacuums = "select vacuum_count from pg_stat_user_tables where relname = 'everywhere'"
    before = [n.sql1(vacuums) for n in leaders]
    for coordinator in (plain, leaders[2]):
        with coordinator.connect(autocommit=True) as c:
            for k in range(3):
                c.execute(f"create index concurrently everywhere_seq_{k} on everywhere (seq)")
                c.execute("vacuum everywhere")
                c.execute(f"drop index concurrently everywhere_seq_{k}")
    indexes = "select indexname from pg_indexes where tablename = 'everywhere'"
    assert [n.sql(indexes) for n in leaders] == [[("everywhere_pkey",)]] * 3
    wait_until(
        lambda: [n.sql1(vacuums) - b for n, b in zip(leaders, before)] == [6] * 3,
        timeout=30,
        what="each vacuum counted once on each group",
    )


def test_a_groups_failover_under_multi_group_writes_leaves_every_acknowledged_write_whole(groups):
    plain, (group2, group3) = groups
    writers = [Writer(plain.conninfo(), 1), Writer(plain.conninfo(), 2)]
    writers.append(Writer(group3.conninfo(), 3))  # a keel group's leader coordinates too
    for w in writers:
        w.start()
    wait_until(lambda: all(len(w.acked) >= 10 for w in writers), timeout=WAIT, what="writes commit")
    old = group2.leader()
    kill_postmaster(old)
    killed_at_counts = [len(w.acked) for w in writers]
    wait_until(
        lambda: all(len(w.acked) >= c + 10 for w, c in zip(writers, killed_at_counts)),
        timeout=2 * WAIT,
        what="writes go on after group 2's failover",
    )
    for w in writers:
        w.stop.set()
        w.join(timeout=WAIT)
    leaders = [plain, group2.leader(), group3.leader()]
    assert leaders[1] is not old
    wait_until(lambda: prepared_left(leaders) == 0, timeout=WAIT, what="no part left prepared")
    rows = [sorted(n.sql("select writer, seq from everywhere")) for n in leaders]
    assert rows[1] == rows[0] and rows[2] == rows[0], "a global write is on some groups only"
    present = set(rows[0])
    lost = [(w.number, s) for w in writers for s in w.acked if (w.number, s) not in present]
    assert lost == [], f"{len(lost)} acknowledged transactions lost"
    # Each transaction's three sharded rows are all there or none is.
    counts = plain.sql("select id / 10, count(*) from spread group by 1 having count(*) <> 3")
    assert counts == []
    spread = {r[0] // 10 for r in plain.sql("select id from spread")}
    # A keel node reads the plain group's parts over weft, from its own address.
    shown = "\n".join(r[0] for r in leaders[2].sql("explain select count(*) from spread"))
    assert "Transport: weft" in shown, shown
    assert leaders[2].sql1("select count(*) from spread") == len(spread) * 3
    assert spread == {w * 1000000 + s for w, s in present}
    assert text_report(plain, "check_sharded_tables", "spread", "public") is None
    print(
        f"acknowledged {sum(len(w.acked) for w in writers)}, failed {sum(w.failed for w in writers)}"
    )


def led_by_another(group, old):
    """A node of the group other than `old` that holds itself LEADER_RW."""
    for n in NODES:
        node = group.cluster.node(n)
        if node is not old and (view_or_none(node) or {}).get(n, ("",) * 4)[3] == "LEADER_RW":
            return node
    return None


def attempt(conn, sql):
    """None if acknowledged, else the error's message; the session is left
    outside any transaction."""
    try:
        conn.execute(sql)
        return None
    except psycopg.Error as e:
        if conn.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
            conn.execute("rollback")
        return str(e)


# What a coordinator's session already open to group 3's leader sends once
# that leader is fenced: a part of each kind, with the rows it would leave.
FENCED_WRITES = [
    (
        "global",
        "insert into everywhere values (9, {k})",
        "select count(*) from everywhere where writer = 9 and seq = {k}",
    ),
    (
        "sharded",
        "insert into spread select 900000000 + {k} * 10 + j, 9 from generate_series(0, 5) j",
        "select count(*) from spread where id / 10 = 90000000 + {k}",
    ),
]


def test_a_leader_fenced_before_its_restart_commits_no_part(groups):
    """Group 3's leader's keel worker stands still: its peers elect another
    node while the old leader's backends keep serving the sessions already
    open to it.  No part commits there (a write, PREPARE, COMMIT PREPARED),
    a refused transaction leaves nothing on any group, and once the old
    leader restarts as a standby every acknowledged write is whole."""
    plain, (group2, group3) = groups
    old = group3.leader()
    old.sql("create table if not exists fenced_local (x int)")
    with old.connect() as c:
        c.execute("begin")
        c.execute("insert into fenced_local values (1)")
        c.execute("prepare transaction 'before_the_fence'")
    held = plain.connect(autocommit=True)
    held.execute("insert into everywhere values (9, 0)")  # the session reaches group 3
    direct = old.connect(autocommit=True)
    worker = keel_worker_pid(old)
    assert worker is not None, "the node runs no keel worker"
    os.kill(worker, signal.SIGSTOP)
    acked, stale = {}, None
    try:
        wait_until(
            lambda: led_by_another(group3, old) is not None,
            timeout=WAIT,
            what="another node of group 3 leads",
        )
        new = led_by_another(group3, old)
        assert not in_recovery(old), "the old leader restarted before the window was tried"
        # Written through the new leader only: a read through the old one
        # cannot see it.
        new.sql("insert into spread select 800000000 + j, 8 from generate_series(0, 5) j")
        stale = held.execute("select count(*) from spread where writer = 8").fetchone()[0]
        for k, (kind, write, _) in enumerate(FENCED_WRITES, start=1):
            acked[kind] = attempt(held, write.format(k=k)) is None
        direct.execute("begin")
        direct.execute("insert into fenced_local values (2)")
        for sql in ("prepare transaction 'in_the_fence'", "commit prepared 'before_the_fence'"):
            refused = attempt(direct, sql)
            assert refused and "[Keel]" in refused, f"{sql}: {refused}"
        assert not in_recovery(old)
    finally:
        os.kill(worker, signal.SIGCONT)
        held.close()
        direct.close()
    wait_until(
        lambda: recovering(old), timeout=2 * WAIT, what="the old leader restarts as a standby"
    )
    new = group3.leader()
    # The part prepared before the fence reached the synchronous standby.
    assert new.sql("select gid from pg_prepared_xacts where gid = 'before_the_fence'") != []
    new.sql("commit prepared 'before_the_fence'")
    leaders = [plain, group2.leader(), new]

    # The old node's pooler may hand out a session that its restart closed.
    def reads_all():
        with plain.connect() as c:
            return attempt(c, "select count(*) from spread") is None

    wait_until(
        reads_all,
        timeout=WAIT,
        what="group 1 reads every group again",
    )
    wait_until(lambda: prepared_left(leaders) == 0, timeout=WAIT, what="no part left prepared")
    for k, (kind, _, rows) in enumerate(FENCED_WRITES, start=1):
        counts = [n.sql1(rows.format(k=k)) for n in (leaders if kind == "global" else [plain])]
        expected = (6 if kind == "sharded" else 1) if acked[kind] else 0
        assert set(counts) == {expected}, f"{kind} write acknowledged={acked[kind]}: {counts}"
    assert new.sql1("select count(*) from fenced_local") == 1
    fresh = plain.sql1("select count(*) from spread where writer = 8")
    print(f"fenced window: acknowledged {acked}, a read through it saw {stale} of {fresh} rows")
