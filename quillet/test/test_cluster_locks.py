"""Cluster-wide advisory locks on three groups."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster, prove_remote_part
from crvtest.threads import in_thread
from crvtest import wait_until


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    return make_cluster(pg_module_factory)


def test_lock_on_one_node_blocks_another_until_transaction_end(nodes):
    n1, n2 = nodes[0], nodes[1]
    with n1.connect() as a, n2.connect() as b:
        a.execute("begin")
        a.execute("select quillet.advisory_xact_lock(5)")
        b.execute("begin")
        # Held on every group: another coordinator meets it on the first.
        assert b.execute("select quillet.try_advisory_xact_lock(5)").fetchone()[0] is False
        assert b.execute("select quillet.try_advisory_xact_lock_shared(5)").fetchone()[0] is False
        b.execute("rollback")
        pid = b.info.backend_pid
        t, box = in_thread(lambda: b.execute("select quillet.advisory_xact_lock(5)"))
        wait_until(
            lambda: n2.sql1("select wait_event_type from pg_stat_activity where pid = %s", (pid,))
            is not None
            and "result" not in box
            and n1.sql1(
                "select count(*) from pg_locks where locktype = 'advisory'" " and not granted"
            )
            == 1,
            timeout=60,
            what="the second to wait",
        )
        a.execute("commit")
        t.join(60)
        assert "error" not in box, box
        # Released with the transaction on every group (a proven remote
        # part's own mark, objsubid 3, stays with its session).
    for node in nodes:
        assert (
            node.sql1("select count(*) from pg_locks where locktype = 'advisory' and objsubid <> 3")
            == 0
        )


def test_shared_locks_share(nodes):
    with nodes[0].connect() as a, nodes[2].connect() as b:
        a.execute("begin")
        a.execute("select quillet.advisory_xact_lock_shared(6)")
        assert b.execute("select quillet.try_advisory_xact_lock_shared(6)").fetchone()[0] is True
        assert b.execute("select quillet.try_advisory_xact_lock(6)").fetchone()[0] is False
        a.execute("commit")


def test_keys(nodes):
    n1 = nodes[0]
    with n1.connect() as a, nodes[1].connect() as b:
        a.execute("begin")
        # The int pair 1, -1 is the bigint 2^32 - 1; negative keys work too.
        a.execute("select quillet.advisory_xact_lock(1, -1)")
        a.execute("select quillet.advisory_xact_lock(-7)")
        assert b.execute("select quillet.try_advisory_xact_lock(4294967295)").fetchone()[0] is False
        assert b.execute("select quillet.try_advisory_xact_lock(-7)").fetchone()[0] is False
        # The server's own advisory lock on the same key is another lock.
        assert b.execute("select pg_try_advisory_xact_lock(-7)").fetchone()[0] is True
        a.execute("commit")


def test_single_and_empty_cluster(pg_factory):
    from crvtest.quillet_cluster import quillet_server

    node = quillet_server(pg_factory, conf={"quillet.rgid": 1})
    node.sql("create extension quillet cascade")
    assert node.sql1("select quillet.try_advisory_xact_lock(1)") is True
    node.sql("insert into quillet.repgroups values (1, null)")
    with node.connect() as a, node.connect() as b:
        a.execute("begin")
        a.execute("select quillet.advisory_xact_lock(1)")
        assert b.execute("select quillet.try_advisory_xact_lock(1)").fetchone()[0] is False
        a.execute("commit")


def test_remote_sessions_are_refused(nodes):
    with nodes[0].connect() as c:
        prove_remote_part(c, 3)
        with pytest.raises(
            psycopg.errors.InternalError, match="only coordinator can manipulate with global locks"
        ):
            c.execute("select quillet.advisory_xact_lock(1)")
        # The per-group function itself serves remote sessions.
        assert c.execute("select quillet.qlet_lock(true, 9, false, false)").fetchone()[0] is True


def test_failing_group(nodes):
    nodes[2].sql(
        "alter function quillet.qlet_lock(bool, bigint, bool, bool, bool)"
        " rename to qlet_lock_gone"
    )
    try:
        with pytest.raises(psycopg.errors.InternalError, match="lock operation failed") as err:
            nodes[0].sql("select quillet.try_advisory_xact_lock(11)")
        assert "quillet.qlet_lock" in err.value.diag.message_detail
    finally:
        nodes[2].sql(
            "alter function quillet.qlet_lock_gone(bool, bigint, bool, bool, bool)"
            " rename to qlet_lock"
        )
