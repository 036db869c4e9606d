"""The prepared-transaction resolver on three groups: parts a coordinator
left prepared when it died between the phases end as the coordinator's
transaction ended, with nobody's help; while the coordinator is down
nothing is decided."""

import os
import signal
import subprocess

import pytest

from crvtest.quillet_cluster import (
    free_weft_port,
    local,
    make_cluster,
    pause_standby_again,
    paused_synchronous_standby,
)
from crvtest.threads import in_thread
from crvtest import wait_until
from crvtest.server import PGBIN

MONITOR = {"quillet.monitor_dxact_interval": 1, "quillet.monitor_dxact_timeout": 1}


def insert(c, rgid, k):
    c.execute("select quillet_probe.ex(%s, %s, 0)", (rgid, f"insert into t values ({k})"))


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    # Node 1 has a synchronous standby whose replay is paused: a session
    # that asks for remote_apply stops after its commit record (the prepares
    # wait only for the standby's flush).
    conf = {
        1: {
            **MONITOR,
            "synchronous_commit": "local",
            "track_functions": "all",  # counts the resolvers' questions
        },
        2: MONITOR,
        3: MONITOR,
    }
    nodes = make_cluster(pg_module_factory, conf=conf)
    for node in nodes:
        node.sql("create table t (k int)")
    # The coordinator runs in the second epoch of its transaction ids: every
    # id it hands out has a twin 2^32 below that its 32-bit form cannot
    # tell apart.
    n1 = nodes[0]
    n1.stop()
    subprocess.run(
        [os.path.join(PGBIN, "pg_resetwal"), "-e", "1", "-D", n1.datadir],
        check=True,
        capture_output=True,
    )
    n1.start()
    assert int(n1.sql1("select pg_current_xact_id()::text")) >= 2**32
    paused_synchronous_standby(pg_module_factory, n1)
    return nodes


def count(node, k):
    return node.sql1("select count(*) from t where k = %s", (k,))


def questions(node):
    """How often the resolvers asked `node` for an outcome so far."""
    return node.sql1(
        "select coalesce(sum(calls), 0) from pg_stat_user_functions where funcname = 'xact_status'"
    )


def prepared(node):
    return [r[0] for r in node.sql("select gid from pg_prepared_xacts")]


def wait_state(n1, pid, what, test):
    wait_until(
        lambda: test(
            n1.sql1(
                "select wait_event_type || ':' || wait_event"
                " from pg_stat_activity where pid = %s",
                (pid,),
            )
        ),
        timeout=60,
        what=what,
    )


def kill_node(node, pids):
    """kill -9 of a node: its sessions are stopped first so that none of
    them runs on when the postmaster goes."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    os.kill(node.postmaster_pid(), signal.SIGKILL)
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    wait_until(
        lambda: not any(os.path.exists(f"/proc/{p}") for p in pids),
        timeout=60,
        what="the sessions to end",
    )


def start_again(node):
    def started():
        try:
            node.start()
            return True
        except Exception:  # noqa: BLE001 - the dead server's children may linger
            return False

    wait_until(started, timeout=120, what="the node to start again")
    if hasattr(node, "paused_standby"):
        pause_standby_again(node)


def parts_resolved(nodes):
    wait_until(
        lambda: all(not prepared(node) for node in nodes),
        timeout=120,
        what="the prepared parts to be resolved",
    )


def gid_xid(gid):
    return int(gid.split(":")[4])


def test_committed_coordinator_killed_between_the_phases(nodes):
    """The coordinator's commit record is written, it dies before COMMIT
    PREPARED: the parts stay prepared while it is down (the resolvers
    say why), and are committed once it is back.  The identifiers carry
    the coordinator's full transaction id."""
    n1, n2, n3 = nodes
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute("set synchronous_commit = remote_apply")
    c.execute("begin")
    c.execute("insert into t values (1)")
    full_xid = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
    insert(c, 2, 1)
    insert(c, 3, 1)
    t, box = in_thread(lambda: c.execute("commit"))
    wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
    # The resolvers ask while the commit waits: a commit its standby has not
    # confirmed is no outcome yet (a failover now would lose it).
    asked = questions(n1)
    wait_until(
        lambda: questions(n1) >= asked + 4 or len(prepared(n2)) + len(prepared(n3)) < 2,
        timeout=60,
        what="the resolvers to ask",
    )
    assert len(prepared(n2)) == 1 and len(prepared(n3)) == 1
    gid = prepared(n2)[0]
    assert gid_xid(gid) == gid_xid(prepared(n3)[0]) == full_xid
    mark2 = n2.log_size()
    kill_node(n1, [pid])
    t.join(60)
    # Down: every tick warns and leaves the part alone.
    wait_until(
        lambda: n2.log_text()[mark2:].count(f'Prepared transaction "{gid}" stays ' "prepared") >= 3,
        timeout=120,
        what="the resolver to warn three times",
    )
    assert prepared(n2) == [gid] and len(prepared(n3)) == 1
    assert count(n2, 1) == 0 and count(n3, 1) == 0
    start_again(n1)
    parts_resolved([n2, n3])
    assert [count(node, 1) for node in nodes] == [1, 1, 1]


def test_coordinator_killed_before_its_commit_record(nodes):
    """The parts are prepared, the coordinator dies before its own commit
    record: the transaction aborted there, so every part is rolled back.
    Only remote groups changed: the coordinator's transaction id exists
    nowhere but in the identifiers and must not be handed out again after
    the restart."""
    n1, n2, n3 = nodes
    blocker = n1.connect()
    bpid = blocker.info.backend_pid
    # The blocker holds the lock that orders notifications through its
    # commit, which waits for the standby.
    blocker.execute("set synchronous_commit = remote_apply")
    blocker.execute("begin")
    blocker.execute("insert into t values (-2)")
    blocker.execute("notify quillet_test")
    bt, bbox = in_thread(lambda: blocker.execute("commit"))
    wait_state(n1, bpid, "the blocker to wait for the standby", lambda s: s == "IPC:SyncRep")
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute("begin")
    insert(c, 2, 2)
    insert(c, 3, 2)
    c.execute("notify quillet_test")
    t, box = in_thread(lambda: c.execute("commit"))
    wait_state(
        n1,
        pid,
        "the commit to wait after the prepares",
        lambda s: s is not None and s.startswith("Lock:"),
    )
    assert len(prepared(n2)) == 1 and len(prepared(n3)) == 1
    kill_node(n1, [pid, bpid])
    t.join(60)
    bt.join(60)
    start_again(n1)
    parts_resolved([n2, n3])
    assert [count(node, 2) for node in nodes] == [0, 0, 0]


def test_participant_killed_before_commit_prepared(nodes):
    """A participant dies after its PREPARE: the coordinator commits, warns
    with the identifier, and the participant's resolver commits the part
    after its restart."""
    n1, n2, n3 = nodes
    with n1.connect() as c:
        pid = c.info.backend_pid
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        c.execute("set synchronous_commit = remote_apply")
        c.execute("begin")
        c.execute("insert into t values (3)")
        insert(c, 2, 3)
        insert(c, 3, 3)
        remote = n2.sql1("select pid from pg_stat_activity where application_name = 'pgfdw:1'")
        before = set(prepared(n2))
        t, box = in_thread(lambda: c.execute("commit"))
        wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
        (gid,) = set(prepared(n2)) - before
        kill_node(n2, [remote])
        # The cancel ends the standby wait; COMMIT PREPARED then fails on 2.
        n1.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(120)
        assert "error" not in box, box
        assert any(gid in n for n in notices), notices
    start_again(n2)
    parts_resolved([n2, n3])
    assert [count(node, 3) for node in nodes] == [1, 1, 1]


def test_coordinator_with_asynchronous_commit_killed_after_commit_prepared(nodes):
    """synchronous_commit = off on the coordinator: its commit record must
    be on disk before any COMMIT PREPARED leaves, or a crash loses the
    commit there while the parts are committed elsewhere.  The WAL writer is
    held so that nothing else flushes the record."""
    n1, n2, n3 = nodes
    walwriter = n1.sql1("select pid from pg_stat_activity where backend_type = 'walwriter'")
    with n1.connect() as c:
        pid = c.info.backend_pid
        c.execute("set synchronous_commit = off")
        c.execute("begin")
        c.execute("insert into t values (4)")
        insert(c, 2, 4)
        insert(c, 3, 4)
        os.kill(walwriter, signal.SIGSTOP)
        try:
            c.execute("commit")
        finally:
            kill_node(n1, [pid, walwriter])
    start_again(n1)
    parts_resolved([n2, n3])
    assert [count(node, 4) for node in nodes] == [1, 1, 1]


def status(node, xid, kind="xid8"):
    return node.sql1(f"select quillet.xact_status(%s::text::{kind})", (str(xid),))


def test_xact_status_answers(nodes):
    n1 = nodes[0]
    with n1.connect() as c:
        c.execute("begin")
        running = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        assert status(n1, running) == "active"
        c.execute("rollback")
    assert status(n1, running) == "aborted"
    with n1.connect() as c:
        c.execute("begin")
        done = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        c.execute("insert into t values (-5)")
        c.execute("commit")
    assert status(n1, done) == "committed"
    # A commit waiting for its synchronous standby is not an outcome yet;
    # once the wait is cancelled the commit stands here.
    with n1.connect() as c:
        pid = c.info.backend_pid
        c.execute("set synchronous_commit = remote_apply")
        c.execute("begin")
        waiting = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        c.execute("insert into t values (-5)")
        t, box = in_thread(lambda: c.execute("commit"))
        try:
            wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
            answer = status(n1, waiting)
        finally:
            n1.sql("select pg_cancel_backend(%s)", (pid,))
            t.join(60)
    assert answer == "active"
    assert status(n1, waiting) == "committed"
    # The 32-bit form is read against the next id.
    assert status(n1, done % 2**32, "xid") == "committed"
    # The same low bits one epoch earlier are beyond the kept commit log;
    # ids not handed out yet (a coordinator restored from an older backup)
    # tell nothing either, in both forms.
    assert status(n1, done - 2**32) == "ambiguous"
    future = int(n1.sql1("select pg_current_xact_id()::text")) + 1000
    assert status(n1, future) == "ambiguous"
    assert status(n1, future % 2**32, "xid") == "ambiguous"
    assert status(n1, future + 2**32) == "ambiguous"
    assert status(n1, 0) is None and status(n1, 0, "xid") is None
    for kind in ("xid", "xid8"):
        with pytest.raises(Exception, match="invalid argument 0"):
            n1.sql1(f"select quillet.xact_status(null::{kind})")


def test_xact_status_of_a_synchronous_commit_beside_an_asynchronous_one(nodes):
    """A synchronous commit is an outcome at once, also while a later
    asynchronous commit of the same commit-log page group waits for its
    flush (the WAL writer held)."""
    n1 = nodes[0]
    walwriter = n1.sql1("select pid from pg_stat_activity where backend_type = 'walwriter'")

    def commit(c):
        c.execute("begin")
        xid = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        c.execute("insert into t values (-7)")
        c.execute("commit")
        return xid

    with n1.connect() as sync, n1.connect() as late:
        late.execute("set synchronous_commit = off")
        os.kill(walwriter, signal.SIGSTOP)
        try:
            # Ids 32 apart share no group: try again past a boundary.
            for _ in range(3):
                done = commit(sync)
                if commit(late) // 32 == done // 32:
                    break
            answer = status(n1, done)
        finally:
            os.kill(walwriter, signal.SIGCONT)
    assert answer == "committed"


@pytest.mark.parametrize("epochs", [-1, 1])
def test_part_naming_another_epoch_stays_prepared(nodes, epochs):
    """A part whose identifier names a transaction of the coordinator with
    the same low 32 bits as a committed one, but of another epoch (ids that
    wrapped around, or a coordinator restored from an older backup that
    hands them out again), is not decided: the resolver warns at every
    tick and leaves it prepared."""
    n1, n2, n3 = nodes
    with n1.connect() as c:
        c.execute("begin")
        done = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
        c.execute("insert into t values (-6)")
        c.execute("commit")
    gid = f"pgfdw:0:1:0:{done + epochs * 2**32}:2:0:0/0:"
    mark = n2.log_size()
    with n2.connect() as c:
        c.execute("begin")
        c.execute("insert into t values (60)")
        c.execute(f"prepare transaction '{gid}'")
    try:
        wait_until(
            lambda: n2.log_text()[mark:].count(f'unable to resolve prepared transaction "{gid}"')
            >= 2,
            timeout=120,
            what="the resolver to refuse twice",
        )
        assert prepared(n2) == [gid] and count(n2, 60) == 0
    finally:
        n2.sql(f"rollback prepared '{gid}'")


@pytest.fixture
def replicated(pg_factory):
    """Groups 1 to 3 again, group 1 with a real streaming standby that is
    synchronous for the sessions that ask for it."""
    nodes = make_cluster(
        pg_factory,
        conf={
            i: {**MONITOR, "synchronous_commit": "local", "track_functions": "all"}
            for i in (1, 2, 3)
        },
    )
    for node in nodes:
        node.sql("create table t (k int)")
    standby = pg_factory.replica(nodes[0], conf={"quillet.weft_use_port": free_weft_port()})
    nodes[0].set_conf(synchronous_standby_names="*")
    nodes[0].reload()
    return nodes, standby


def commit_waiting_for_a_stopped_standby(replicated, k, local_row=False):
    """A commit of rows `k` on groups 2 and 3 (and the coordinator's own
    when `local_row`) whose parts are prepared and whose commit record is
    written, but whose standby stopped before it: the commit waits for the
    standby. Returns the session's pid, the transaction id and the thread
    running the commit with its result box."""
    (n1, n2, n3), standby = replicated
    # A PREPARE on group 3 waits for a lock the test holds.
    local(
        n3,
        "create function hold() returns trigger language plpgsql"
        " as $$ begin perform pg_advisory_xact_lock(7); return null; end $$",
        "create constraint trigger hold after insert on t deferrable initially deferred"
        " for each row execute function hold()",
    )
    holder = n3.connect()
    holder.execute("begin")
    holder.execute("select pg_advisory_xact_lock(7)")
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute("set synchronous_commit = on")
    c.execute("begin")
    if local_row:
        c.execute("insert into t values (%s)", (k,))
    insert(c, 2, k)
    insert(c, 3, k)
    xid = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
    t, box = in_thread(lambda: c.execute("commit"))
    wait_until(
        lambda: n3.sql1("select count(*) from pg_locks where locktype = 'advisory' and not granted")
        == 1,
        timeout=60,
        what="the PREPARE on group 3 to wait",
    )
    flushed = n1.sql1("select pg_current_wal_flush_lsn()::text")
    wait_until(
        lambda: standby.sql1("select pg_last_wal_receive_lsn() >= %s::pg_lsn", (flushed,)),
        timeout=60,
        what="the standby to receive what the coordinator flushed",
    )
    standby.stop()
    holder.execute("rollback")
    wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
    return pid, xid, t, box


def promote_past(replicated, xid):
    """Promotes the standby, has it hand out ids past `xid` and points the
    other groups at it."""
    (n1, n2, n3), standby = replicated
    standby.start()
    standby.sql("select pg_promote()")
    # The new primary commits transactions past the coordinator's id.
    while int(standby.sql1("select pg_current_xact_id()::text")) <= xid:
        pass
    for node in (n2, n3):
        local(node, f"alter server quillet_rg_1 options (set port '{standby.port}')")


def test_coordinator_failover_while_its_commit_waits(replicated):
    """The parts are prepared, the coordinator's commit record is written
    but its standby stopped before it; the coordinator dies, the standby is
    promoted and takes work.  The promoted group never committed the
    transaction, so every part is rolled back, also once the new primary
    has handed out ids past the coordinator's."""
    (n1, n2, n3), standby = replicated
    pid, xid, t, _ = commit_waiting_for_a_stopped_standby(replicated, 7)
    assert len(prepared(n2)) == len(prepared(n3)) == 1
    kill_node(n1, [pid])
    t.join(60)
    promote_past(replicated, xid)
    parts_resolved([n2, n3])
    assert [count(node, 7) for node in (standby, n2, n3)] == [0, 0, 0]


def test_lagging_standby_failover_commits_no_part(replicated):
    """The coordinator's synchronous standby lags from before the commit:
    the commit waits for it before any part is prepared.  The coordinator
    dies there, the standby is promoted and hands the coordinator's id out
    again to transactions of its own: no group may commit anything on the
    word of those."""
    (n1, n2, n3), standby = replicated
    standby.stop()
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute("set synchronous_commit = on")
    c.execute("begin")
    insert(c, 2, 9)
    insert(c, 3, 9)
    t, box = in_thread(lambda: c.execute("commit"))
    wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
    xid = int(n1.sql1("select backend_xid::text from pg_stat_activity where pid = %s", (pid,)))
    kill_node(n1, [pid])
    t.join(60)
    promote_past(replicated, xid)  # a test cluster stays in epoch 0
    # Let the resolvers ask the new primary before looking.
    asked = questions(standby)
    wait_until(
        lambda: questions(standby) >= asked + 2 or not (prepared(n2) or prepared(n3)),
        timeout=60,
        what="the resolvers to ask the new primary",
    )
    parts_resolved([n2, n3])
    assert [count(node, 9) for node in (standby, n2, n3)] == [0, 0, 0]


def test_id_handed_out_again_after_failover_decides_nothing(replicated):
    """synchronous_commit local: the coordinator prepares its parts and dies
    before its commit record; its standby, which never got the record that
    holds the coordinator's id, is promoted and commits an unrelated
    transaction under the same id.  No part is committed on that
    transaction's word: the parts stay prepared and the resolvers say why."""
    (n1, n2, n3), standby = replicated
    standby.stop()
    # The blocker holds the lock that orders notifications through its
    # commit, which waits for the stopped standby.
    blocker = n1.connect()
    bpid = blocker.info.backend_pid
    blocker.execute("set synchronous_commit = on")
    blocker.execute("begin")
    blocker.execute("insert into t values (-2)")
    blocker.execute("notify quillet_test")
    bt, _ = in_thread(lambda: blocker.execute("commit"))
    wait_state(n1, bpid, "the blocker to wait for the standby", lambda s: s == "IPC:SyncRep")
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute("begin")
    xid = int(c.execute("select pg_current_xact_id()::text").fetchone()[0])
    insert(c, 2, 5)
    insert(c, 3, 5)
    c.execute("notify quillet_test")
    t, _ = in_thread(lambda: c.execute("commit"))
    wait_state(
        n1,
        pid,
        "the commit to wait after the prepares",
        lambda s: s is not None and s.startswith("Lock:"),
    )
    gids = prepared(n2) + prepared(n3)
    assert len(gids) == 2
    kill_node(n1, [pid, bpid])
    t.join(60)
    bt.join(60)
    standby.start()
    standby.sql("select pg_promote()")
    while int(standby.sql1("select pg_current_xact_id()::text")) < xid:
        pass
    assert status(standby, xid) == "committed"  # another transaction's
    for node in (n2, n3):
        local(node, f"alter server quillet_rg_1 options (set port '{standby.port}')")
    asked = questions(standby)
    marks = [n2.log_size(), n3.log_size()]
    wait_until(
        lambda: questions(standby) >= asked + 4 or not (prepared(n2) and prepared(n3)),
        timeout=120,
        what="the resolvers to ask the new primary",
    )
    assert prepared(n2) + prepared(n3) == gids
    assert [count(node, 5) for node in (standby, n2, n3)] == [0, 0, 0]
    for node, mark, gid in zip((n2, n3), marks, gids):
        assert f'unable to resolve prepared transaction "{gid}"' in node.log_text()[mark:]


def test_cancelled_wait_for_the_standby_after_the_commit_record_splits_nothing(replicated):
    """The parts are prepared and the coordinator's commit record written,
    but the standby stopped before it; the client cancels the commit's wait
    for the standby ("already committed locally").  The coordinator dies,
    the standby is promoted without the commit: the groups end alike, none
    keeps a part the promoted coordinator never committed."""
    (n1, n2, n3), standby = replicated
    pid, xid, t, box = commit_waiting_for_a_stopped_standby(replicated, 4, local_row=True)
    n1.sql("select pg_cancel_backend(%s)", (pid,))
    t.join(60)
    assert "error" not in box, box  # stock: committed locally, with a warning
    kill_node(n1, [pid])
    promote_past(replicated, xid)
    parts_resolved([n2, n3])
    assert [count(node, 4) for node in (standby, n2, n3)] == [0, 0, 0]


def test_cancelled_wait_for_the_standby_before_the_prepares_rolls_back(replicated):
    """The wait for the standby before the prepares is cancelled: nothing
    was prepared, and the transaction rolls back everywhere."""
    (n1, n2, n3), standby = replicated
    standby.stop()
    with n1.connect() as c:
        pid = c.info.backend_pid
        c.execute("set synchronous_commit = on")
        c.execute("begin")
        c.execute("insert into t values (8)")
        insert(c, 2, 8)
        insert(c, 3, 8)
        t, box = in_thread(lambda: c.execute("commit"))
        try:
            wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
            waiting = prepared(n2) + prepared(n3)
        finally:
            n1.sql("select pg_cancel_backend(%s)", (pid,))
            t.join(60)
    assert waiting == []
    assert "error" in box, box
    assert [count(node, 8) for node in (n1, n2, n3)] == [0, 0, 0]
    assert prepared(n2) == [] and prepared(n3) == []


@pytest.mark.parametrize(
    "end, level",
    [
        ("pg_cancel_backend", "remote_write"),
        ("pg_terminate_backend", "on"),
        ("pg_terminate_backend", "remote_apply"),
    ],
)
def test_a_standby_wait_ended_by_cancel_or_terminate_prepares_nothing(replicated, end, level):
    """However the session leaves the wait before the prepares, at every
    level that waits, no part is prepared or committed anywhere."""
    (n1, n2, n3), standby = replicated
    standby.stop()
    c = n1.connect()
    pid = c.info.backend_pid
    c.execute(f"set synchronous_commit = {level}")
    c.execute("begin")
    c.execute("insert into t values (6)")
    insert(c, 2, 6)
    insert(c, 3, 6)
    t, box = in_thread(lambda: c.execute("commit"))
    try:
        wait_state(n1, pid, "the commit to wait for the standby", lambda s: s == "IPC:SyncRep")
        waiting = prepared(n2) + prepared(n3)
    finally:
        n1.sql(f"select {end}(%s)", (pid,))
        t.join(60)
        c.close()
    assert waiting == []
    assert "error" in box, box
    wait_until(
        lambda: n1.sql1("select count(*) from pg_stat_activity where pid = %s", (pid,)) == 0
        or end == "pg_cancel_backend",
        timeout=60,
        what="the session to end",
    )
    assert [count(node, 6) for node in (n1, n2, n3)] == [0, 0, 0]
    assert prepared(n2) == [] and prepared(n3) == []


@pytest.mark.parametrize(
    "gid, ok",
    [
        ("pgfdw:1:2:3:4:5:6:7/8:", True),
        ("pgfdw:1:2:3:4:5:6:7/8:trailing text", True),
        ("pgfdw:1:2:3:4:5:6:7:8:", False),
        ("xpgfdw:1:2:3:4:5:6:7/8:", False),
        ("pgfdw:1:2:3", False),
        ("", False),
    ],
)
def test_parse_gid_test(nodes, gid, ok):
    assert nodes[0].sql1("select quillet.parse_gid_test(%s)", (gid,)) is ok
