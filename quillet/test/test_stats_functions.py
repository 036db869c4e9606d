"""The node's statistics functions, the in-doubt list and send_statistics:
their rows, who may call them, what feeds the counters, and what
send_statistics refuses before anything is sent."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_global_cluster
from crvtest import wait_until

STATS = {
    "pg_stat_get_csn": [
        "csn_snapshots_imported",
        "csn_total_import_delay",
        "csn_max_shift",
        "local_oldest_csn",
        "local_oldest_xid",
        "indoubt_threshold_incidents",
        "CSNXidMap_head_csn",
        "CSNXidMap_head_xid",
        "CSNXidMap_tail_csn",
        "CSNXidMap_tail_xid",
        "CSNXidMap_last_trim",
        "stats_reset",
    ],
    "pg_stat_get_foreign_stat_bytes": ["foreign_stat_recv_bytes", "stats_reset"],
    "pg_stat_get_netusage": ["netusage_recv_bytes", "netusage_sent_bytes", "stats_reset"],
    "pg_stat_get_monitor": [
        "resolved_deadlocks",
        "aborted_xacts",
        "committed_xacts",
        "errors",
        "stats_reset",
    ],
    "pg_stat_get_xact_time": [
        "overall_committed_xact_time",
        "overall_aborted_xact_time",
        "overall_commit_time",
        "local_commit_time",
        "global_commit_time",
        "overall_abort_time",
        "local_abort_time",
        "global_abort_time",
        "stats_reset",
    ],
}
MONITOR = {"quillet.monitor_dxact_interval": 1, "quillet.monitor_dxact_timeout": 1}


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_global_cluster(pg_module_factory, conf={2: MONITOR})
    for node in nodes:
        node.sql("create table t (k int)")
        # What is left to PUBLIC is reachable once the schema is.
        node.sql("grant usage on schema quillet to bob")
    return nodes


def stat(node, function, user="postgres"):
    with node.connect(user=user) as conn:
        cur = conn.execute(f"select * from quillet.{function}()")
        return dict(zip([c.name for c in cur.description], cur.fetchone()))


@pytest.mark.parametrize("function", sorted(STATS))
def test_one_row_readable_by_everyone(nodes, function):
    n1 = nodes[0]
    row = stat(n1, function, user="bob")
    assert list(row) == STATS[function]
    assert None not in row.values()
    # The counters started with the server.
    started = n1.sql1("select pg_postmaster_start_time()")
    assert abs((row["stats_reset"] - started).total_seconds()) < 60


def test_administrative_functions_refused_to_public(nodes):
    n1 = nodes[0]
    for call in (
        "select * from quillet.pg_get_indoubt_xacts()",
        "select quillet.send_statistics('public', 't', 2, 'public', 't')",
    ):
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            with n1.connect(user="bob") as conn:
                conn.execute(call)


def test_netusage_counts_exactly_beyond_bigint(nodes):
    n1 = nodes[0]
    before = stat(n1, "pg_stat_get_netusage")
    n1.sql("select quillet_probe.add_net_bytes(9223372036854775807, 5)")
    n1.sql("select quillet_probe.add_net_bytes(10, 0)")
    after = stat(n1, "pg_stat_get_netusage")
    assert after["netusage_recv_bytes"] - before["netusage_recv_bytes"] == 2**63 + 9
    assert after["netusage_sent_bytes"] - before["netusage_sent_bytes"] == 5


def test_aborts_feed_the_abort_time(nodes):
    n1 = nodes[0]
    before = stat(n1, "pg_stat_get_xact_time")["local_abort_time"]
    with n1.connect() as conn:
        for _ in range(300):
            with pytest.raises(psycopg.errors.DivisionByZero):
                conn.execute("select 1/0")
    after = stat(n1, "pg_stat_get_xact_time")
    assert after["local_abort_time"] > before
    assert after["overall_commit_time"] == 0


def coordinator_xid(node, outcome):
    """A full transaction id of `node` that ended with `outcome`."""
    with node.connect() as conn:
        conn.execute("begin")
        xid = int(conn.execute("select pg_current_xact_id()::text").fetchone()[0])
        conn.execute(outcome)
    return xid


def origin(node):
    """Where `node` hands its ids out, as a part's identifier ends: system,
    timeline, a WAL position past the ids given so far, no standby wait."""
    sysid, tli, lsn = node.sql(
        "select (select system_identifier from pg_control_system()),"
        " (select timeline_id from pg_control_checkpoint()), pg_current_wal_flush_lsn()::text"
    )[0]
    return f"{sysid}:{tli}:{lsn}:0:"


def test_indoubt_lists_prepared_parts_until_the_resolver_ends_them(nodes):
    n1, n2 = nodes[0], nodes[1]
    assert n2.sql("select * from quillet.pg_get_indoubt_xacts()") == []
    monitor = stat(n2, "pg_stat_get_monitor")
    # Parts of group 2 whose coordinator (group 1) committed and rolled back:
    # the resolver of group 2 ends them after a second, and counts them.
    outcomes = ("commit", "rollback", "commit")
    xids1 = [coordinator_xid(n1, outcome) for outcome in outcomes]
    gids = [f"pgfdw:0:1:0:{xid}:2:0:0/0:{origin(n1)}" for xid in xids1]
    xids = []
    for k, gid in enumerate(gids):
        with n2.connect() as conn:
            conn.execute("begin")
            conn.execute("insert into t values (%s)", (k,))
            xids.append(conn.execute("select pg_current_xact_id()::xid::text").fetchone()[0])
            conn.execute(f"prepare transaction '{gid}'")
    with n2.connect() as conn:
        conn.execute("begin")
        conn.execute("insert into t values (9)")
        conn.execute("prepare transaction 'not of the cluster'")
    try:
        rows = n2.sql("select xid::text, duration_msec from quillet.pg_get_indoubt_xacts()")
        assert sorted(r[0] for r in rows) == sorted(xids)
        assert all(0 <= r[1] < 60000 for r in rows)
        wait_until(
            lambda: n2.sql("select * from quillet.pg_get_indoubt_xacts()") == [],
            timeout=60,
            what="the resolver to end the parts",
        )
        after = stat(n2, "pg_stat_get_monitor")
        assert after["committed_xacts"] - monitor["committed_xacts"] == 2
        assert after["aborted_xacts"] - monitor["aborted_xacts"] == 1
        assert n2.sql("select k from t order by k") == [(0,), (2,)]
    finally:
        n2.sql("rollback prepared 'not of the cluster'")
        for gid in gids:
            if n2.sql1("select count(*) from pg_prepared_xacts where gid = %s", (gid,)):
                n2.sql(f"rollback prepared '{gid}'")


def test_indoubt_duration_grows(nodes):
    n1 = nodes[0]
    gid = "pgfdw:0:2:0:4000000001:1:0:0/0:"
    with n1.connect() as conn:
        conn.execute("begin")
        conn.execute("insert into t values (3)")
        conn.execute(f"prepare transaction '{gid}'")
    try:
        first = n1.sql1("select duration_msec from quillet.pg_get_indoubt_xacts()")
        n1.sql("select pg_sleep(0.3)")
        second = n1.sql1("select duration_msec from quillet.pg_get_indoubt_xacts()")
        assert second - first >= 300
    finally:
        n1.sql(f"rollback prepared '{gid}'")


@pytest.fixture(scope="module")
def analyzed(nodes):
    n1 = nodes[0]
    n1.sql("create table st (a int, b text)")
    n1.sql("insert into st select g, 'x' || (g % 10) from generate_series(1, 1000) g")
    n1.sql("create table st_parent (a int) partition by range (a)")
    n1.sql("create table st_child partition of st_parent for values from (0) to (1000)")
    n1.sql("insert into st_parent select generate_series(0, 999)")
    n1.sql("create table st_empty (a int)")
    n1.sql("analyze st, st_parent, st_child")
    return n1


def test_extraction_reads_the_relations_statistics(analyzed):
    n1 = analyzed

    def extract(rel, inherited, since="-infinity"):
        return n1.sql1(
            "select quillet_probe.extract_relation_statistics(%s, %s, %s)", (rel, inherited, since)
        )

    assert extract("st", False) == 2
    assert extract("st_empty", False) == 0
    # A partitioned table's rows describe its whole tree.
    assert extract("st_parent", False) == 0
    assert extract("st_parent", True) == 1
    # A lower time bound after the last analyze leaves nothing.
    assert extract("st", False, "infinity") == 0
    assert extract("st", False, "2000-01-01") == 2


@pytest.mark.parametrize(
    "args, error, message",
    [
        (
            "'public', 'st', 1, 'public', 'st'",
            psycopg.errors.InternalError,
            "cannot send statistics to local server",
        ),
        (
            "'public', 'st', 9, 'public', 'st'",
            psycopg.errors.InternalError,
            "server for replication group id 9 not found",
        ),
        (
            "'public', 'nope', 2, 'public', 'st'",
            psycopg.errors.UndefinedTable,
            'relation "public.nope" does not exist',
        ),
        (
            "'public', null, 2, 'public', 'st'",
            psycopg.errors.NullValueNotAllowed,
            "invalid argument 1",
        ),
    ],
)
def test_send_statistics_refusals(analyzed, args, error, message):
    with pytest.raises(error) as err:
        analyzed.sql(f"select quillet.send_statistics({args})")
    assert err.value.diag.message_primary == message


def test_send_statistics_needs_read_rights_on_the_source(analyzed):
    n1 = analyzed
    n1.sql(
        "grant execute on function quillet.send_statistics(text, text, int4, text, text)" " to bob"
    )
    try:
        # Refused before the relation is locked: a table held by another
        # session does not make the refused caller wait.
        with n1.connect(autocommit=False) as holder:
            holder.execute("lock table st in access exclusive mode")
            with n1.connect(user="bob") as conn:
                conn.execute("set lock_timeout = '2s'")
                with pytest.raises(
                    psycopg.errors.InsufficientPrivilege, match='permission denied for table st$'
                ):
                    conn.execute(
                        "select quillet.send_statistics('public', 'st', 2, 'public'," " 'st')"
                    )
            holder.rollback()
        # Without statistics nothing is sent, and nothing fails.
        n1.sql("grant select on st_empty to bob")
        n1.sql(
            "select quillet.send_statistics('public', 'st_empty', 2, 'public', 'st')", user="bob"
        )
    finally:
        n1.sql(
            "revoke execute on function quillet.send_statistics(text, text, int4, text, text)"
            " from bob"
        )
