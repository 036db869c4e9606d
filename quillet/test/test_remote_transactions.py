"""Remote transactions of the SQL runner on three groups: they end with the
local transaction, in two phases when more than one group changed, and a
cancelled local statement stops the remote one."""

import os
import re
import signal
import subprocess
import time

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster, paused_synchronous_standby, pause_standby_again
from crvtest.threads import in_thread
from crvtest import wait_until
from crvtest.server import PGBIN


def insert(c, rgid, k):
    c.execute("select quillet_probe.ex(%s, %s, 0)", (rgid, f"insert into t values ({k})"))


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    # Node 1 has a synchronous standby whose replay is paused: a session
    # that asks for remote_apply stops after its commit record, between the
    # two phases (the prepares wait only for the standby's flush).  Everyone
    # else commits locally.
    # The resolver of prepared parts stays off: these tests finish the parts
    # they leave themselves.
    off = {"quillet.monitor_dxact_interval": 0}
    conf = {
        1: {**off, "synchronous_commit": "local"},
        2: {**off, "log_statement": "all"},
        3: {**off, "log_statement": "all"},
    }
    nodes = make_cluster(pg_module_factory, conf=conf)
    for node in nodes:
        node.sql("create table t (k int)")
        node.sql("create table counter (n int)")
    paused_synchronous_standby(pg_module_factory, nodes[0])
    return nodes


@pytest.fixture
def n1(nodes):
    for node in nodes:
        # A part a failed test left prepared would hold TRUNCATE for ever.
        for (gid,) in node.sql("select gid from pg_prepared_xacts"):
            node.sql(f"rollback prepared '{gid}'")
        node.sql("truncate t; truncate counter; insert into counter values (0)")
    return nodes[0]


def count(node, k):
    return node.sql1("select count(*) from t where k = %s", (k,))


def remote_backend(node, coordinator=1):
    return node.sql1(
        "select pid from pg_stat_activity where application_name = %s", (f"pgfdw:{coordinator}",)
    )


def test_remote_change_rolls_back_with_the_local_transaction(nodes, n1):
    with n1.connect() as c:
        c.execute("begin")
        insert(c, 2, 1)
        c.execute("rollback")
        c.execute("begin")
        insert(c, 2, 2)
        c.execute("savepoint a")
        insert(c, 2, 3)
        c.execute("rollback to a")
        c.execute("commit")
    assert [count(nodes[1], k) for k in (1, 2, 3)] == [0, 1, 0]


def test_one_changed_group_commits_in_one_phase(nodes, n1):
    start = nodes[1].log_size()
    with n1.connect() as c:
        insert(c, 2, 4)
    assert count(nodes[1], 4) == 1
    log = nodes[1].log_text()[start:]
    assert "COMMIT TRANSACTION" in log and "PREPARE TRANSACTION" not in log


def test_two_changed_groups_commit_in_two_phases(nodes, n1):
    starts = [node.log_size() for node in nodes[1:]]
    with n1.connect() as c:
        c.execute("begin")
        insert(c, 2, 5)
        insert(c, 3, 5)
        c.execute("commit")
    for node, start in zip(nodes[1:], starts):
        assert count(node, 5) == 1
        log = node.log_text()[start:]
        prepared = re.search(r"PREPARE TRANSACTION 'pgfdw:\d+:1:\d+:(\d+):", log)
        assert prepared, log
        assert "COMMIT PREPARED 'pgfdw:" in log
        assert node.sql1("select count(*) from pg_prepared_xacts") == 0


def test_local_change_and_one_remote_are_two_groups(nodes, n1):
    start = nodes[1].log_size()
    with n1.connect() as c:
        c.execute("begin")
        c.execute("insert into t values (6)")
        insert(c, 2, 6)
        c.execute("commit")
    assert count(n1, 6) == 1 and count(nodes[1], 6) == 1
    assert "PREPARE TRANSACTION 'pgfdw:" in nodes[1].log_text()[start:]


def commit_between_the_phases(c, n1, k):
    """Commits, in a thread, a change of k here and on groups 2 and 3; returns
    (thread, box) once the parts are prepared on both groups and the commit
    is made here, waiting for the standby that never replays it."""
    pid = c.info.backend_pid
    c.execute("set synchronous_commit = remote_apply")
    c.execute("begin")
    # A local change too: a commit without WAL of its own does not wait.
    c.execute("insert into t values (%s)", (k,))
    insert(c, 2, k)
    insert(c, 3, k)
    t, box = in_thread(lambda: c.execute("commit"))
    wait_until(
        lambda: "error" in box
        or n1.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,)) == "SyncRep",
        timeout=60,
        what="the commit to wait",
    )
    assert "error" not in box, box
    return t, box


def let_the_standby_replay(n1):
    """Ends the wait of a commit held by commit_between_the_phases the way
    a standby does, so it goes on to COMMIT PREPARED (a cancelled wait leaves
    every part to the resolvers); pause_standby_again holds later commits."""
    n1.paused_standby.sql("select pg_wal_replay_resume()")


def test_failure_between_prepare_and_commit_leaves_a_resolvable_part(nodes, n1):
    n2 = nodes[1]
    with n1.connect() as c:
        t, box = commit_between_the_phases(c, n1, 7)
        # Group 2's session goes away before it hears COMMIT PREPARED.
        n2.sql("select pg_terminate_backend(%s)", (remote_backend(n2),))
        wait_until(lambda: remote_backend(n2) is None, timeout=60, what="the session to end")
        let_the_standby_replay(n1)
        try:
            t.join(60)
        finally:
            pause_standby_again(n1, restart=False)
        assert not t.is_alive()
        assert "error" not in box, box
    gids = [r[0] for r in n2.sql("select gid from pg_prepared_xacts")]
    assert len(gids) == 1 and gids[0].startswith("pgfdw:")
    rgid, xid = n2.sql1("select quillet_probe.parse_gid(%s)", (gids[0],))
    assert rgid == 1
    # The coordinator committed that transaction: the part can be resolved.
    assert n1.sql1("select pg_xact_status(%s::text::xid8)", (str(xid),)) == "committed"
    assert count(nodes[2], 7) == 1 and count(n2, 7) == 0
    n2.sql(f"commit prepared '{gids[0]}'")
    assert count(n2, 7) == 1
    assert n1.sql1("select quillet_probe.parse_gid('not a gid')") is None


def test_a_cancel_ends_the_wait_for_a_frozen_group_after_the_commit(nodes, n1):
    """COMMIT PREPARED runs after the local commit, where nothing may fail:
    a group that stops answering holds the commit only until the session is
    cancelled, which leaves the part prepared with a warning naming it."""
    n2 = nodes[1]
    with n1.connect() as c:
        pid = c.info.backend_pid
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        t, box = commit_between_the_phases(c, n1, 12)
        frozen = remote_backend(n2)
        os.kill(frozen, signal.SIGSTOP)
        try:
            let_the_standby_replay(n1)
            # A cancel that still found the standby wait would leave the parts
            # to the resolvers: cancel only the wait for the frozen group.
            wait_until(
                lambda: n1.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,))
                != "SyncRep",
                timeout=60,
                what="the standby to confirm the commit",
            )
            start = time.monotonic()
            while t.is_alive() and time.monotonic() - start < 60:
                n1.sql("select pg_cancel_backend(%s)", (pid,))
                t.join(0.5)
            waited = time.monotonic() - start
        finally:
            os.kill(frozen, signal.SIGCONT)
            pause_standby_again(n1, restart=False)
        assert "error" not in box, box
        # Well below the 30 s the end of a transaction waits for a group.
        assert waited < 20, waited
        assert any(
            "could not commit prepared transaction" in n and "replication group 2" in n
            for n in notices
        ), notices
    # Thawed, the group may still read the COMMIT PREPARED sent before the
    # wait ended; otherwise the part waits for the resolver.
    wait_until(
        lambda: count(n2, 12) == 1
        or n2.sql1("select count(*) from pg_prepared_xacts" " where gid like 'pgfdw:%'") == 1,
        timeout=60,
        what="the part to be committed or left prepared",
    )
    for (gid,) in n2.sql("select gid from pg_prepared_xacts"):
        n2.sql(f"commit prepared '{gid}'")
    assert [count(node, 12) for node in nodes] == [1, 1, 1]


def test_postmaster_death_after_the_commit_is_no_panic(nodes, n1):
    """The postmaster dies while a commit waits between its phases: the
    backend must not exit inside the commit (an exit there aborts a
    committed transaction, a PANIC); it warns of the parts it leaves."""
    with n1.connect() as c:
        pid = c.info.backend_pid
        t, box = commit_between_the_phases(c, n1, 13)
        mark = n1.log_size()
        os.kill(n1.postmaster_pid(), signal.SIGKILL)
        t.join(60)
        assert not t.is_alive()
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), timeout=60, what="the backend to end")
    log = n1.log_text()[mark:]
    assert "PANIC" not in log, log
    # The standbys never confirmed the commit: its parts wait for the resolvers.
    assert "is left to the resolver" in log, log

    def restarted():
        try:
            n1.start()
            return True
        except Exception:  # noqa: BLE001 - the dead server's children may linger
            return False

    wait_until(restarted, timeout=120, what="the node to start again")
    # Committed here; each group committed its part or keeps it prepared.
    for node in nodes[1:]:
        for (gid,) in node.sql("select gid from pg_prepared_xacts"):
            node.sql(f"commit prepared '{gid}'")
    assert [count(node, 13) for node in nodes] == [1, 1, 1]


@pytest.mark.parametrize("how", ["cancel", "statement_timeout"])
@pytest.mark.parametrize("flags", [0, 4], ids=["transactional", "non_transactional"])
def test_interrupted_remote_statement_ends_there_too(nodes, n1, how, flags):
    n2 = nodes[1]
    sleeping = (
        "select count(*) from pg_stat_activity where application_name = 'pgfdw:1'"
        " and wait_event = 'PgSleep'"
    )
    with n1.connect() as c:
        pid = c.info.backend_pid
        if how == "statement_timeout":
            # Kept from the remote session, so only this session's timeout
            # can end the remote statement.
            c.execute("set quillet.sync_cluster_settings_blacklist = 'statement_timeout'")
            c.execute("set statement_timeout = '3s'")
        c.execute("begin")
        t, box = in_thread(
            lambda: c.execute("select quillet_probe.ex(2, 'select pg_sleep(120)', %s)", (flags,))
        )
        wait_until(
            lambda: "error" in box or n2.sql1(sleeping) == 1, timeout=60, what="the remote sleep"
        )
        if how == "cancel":
            n1.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(60)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled), box
        wait_until(lambda: n2.sql1(sleeping) == 0, timeout=60, what="the remote sleep to end")
        c.execute("rollback")
        # The connection is usable again.
        c.execute("reset statement_timeout")
        c.execute("reset quillet.sync_cluster_settings_blacklist")
        insert(c, 2, 8)
    assert count(n2, 8) == 1


def test_lost_remote_session(nodes, n1):
    n2 = nodes[1]
    with n1.connect() as c:
        c.execute("begin")
        insert(c, 2, 9)
        n2.sql("select pg_terminate_backend(%s)", (remote_backend(n2),))
        wait_until(lambda: remote_backend(n2) is None, timeout=60, what="the session to end")
        with pytest.raises(psycopg.Error):
            insert(c, 2, 10)
        c.execute("rollback")
        # The next transaction connects again.
        insert(c, 2, 11)
    assert [count(n2, k) for k in (9, 10, 11)] == [0, 0, 1]


def test_prepare_transaction_with_remote_work_is_refused(nodes, n1):
    with n1.connect() as c:
        c.execute("begin")
        insert(c, 2, 12)
        with pytest.raises(
            psycopg.errors.FeatureNotSupported,
            match="cannot PREPARE a transaction that has operated on remote",
        ):
            c.execute("prepare transaction 'x'")
    assert count(nodes[1], 12) == 0


def test_concurrent_two_group_increments(nodes, n1, tmp_path):
    script = tmp_path / "increment.sql"
    script.write_text(
        "begin;\n"
        "select quillet_probe.ex(2, 'update counter set n = n + 1', 0);\n"
        "select quillet_probe.ex(3, 'update counter set n = n + 1', 0);\n"
        "update counter set n = n + 1;\n"
        "commit;\n"
    )
    clients, transactions = 6, 25
    # Remote transactions are REPEATABLE READ: concurrent updates of one row
    # fail with a serialization error there, which pgbench retries.
    proc = subprocess.run(
        [
            os.path.join(PGBIN, "pgbench"),
            "-n",
            "-c",
            str(clients),
            "-t",
            str(transactions),
            "--max-tries",
            "1000",
            "-f",
            str(script),
            "-h",
            n1.host,
            "-p",
            str(n1.port),
            "-U",
            "postgres",
            "postgres",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"number of transactions actually processed: {clients * transactions}/" in proc.stdout
    assert "number of failed transactions: 0 " in proc.stdout, proc.stdout
    for node in nodes:
        assert node.sql1("select n from counter") == clients * transactions
        assert node.sql1("select count(*) from pg_prepared_xacts") == 0
