"""Two ways a cluster could end with two histories or two writers: an old
leader that comes back with more WAL than the others on a timeline they
have left, and a leader cut off from its peers while its own clients go on
writing.  Neither may lose a write the cluster acknowledged."""

import os
import signal
import time

import psycopg
import pytest

from crvtest import wait_until

from crvtest.keel_cluster import (
    FAST_TWO_NODE_QUORUM,
    WAIT,
    Cluster,
    LoggingWriter,
    children_of,
    cut_node,
    diverged_old_leader_returns,
    final_leader,
    first_write,
    has_row,
    leading,
    recovering,
    start_with_node1_leading,
    view_or_none,
)

SETTINGS = {
    **FAST_TWO_NODE_QUORUM,
    "keel.autorewind": "on",
    "wal_log_hints": "on",  # pg_rewind needs it
    "keel.flw_ro": "off",
}
MANAGED_SSN = "ANY 1 (keel_node_1,keel_node_2,keel_node_3)"


@pytest.fixture
def sync_cluster(pg_factory):
    # minnodes 1: with one node dead, the final leader stays read-write
    # while its only follower is rewound (with 2 it would step down, and the
    # rewind would lose its source).
    c = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 1}, sync_standby_names=MANAGED_SSN)
    yield c
    c.release()


def test_diverged_old_leader_does_not_win_over_a_newer_timeline(sync_cluster):
    """The old leader has far more WAL, but on a timeline the others left:
    the follower holding the new leader's acknowledged rows must not vote
    for it nor wait for it; the old leader is rewound onto that follower."""
    cluster = sync_cluster
    n1 = start_with_node1_leading(cluster)
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    old, _, holder = diverged_old_leader_returns(cluster, 1)

    def final_leader():
        i = leading(cluster, (old, holder))
        return i if i is not None and cluster.node(i).sql1("select 1") == 1 else None

    wait_until(lambda: final_leader() is not None, timeout=WAIT, what="a node leads again")
    final = final_leader()
    rows = cluster.node(final).sql("select seq from acked where writer = 0 order by seq")
    assert [r[0] for r in rows] == list(range(1, 51)), f"node {final} leads without them"
    assert final == holder
    # The old leader was rewound onto the holder's history and follows it.
    wait_until(
        lambda: has_row(cluster.node(old), "acked where writer = 0 and seq = 50"),
        timeout=WAIT,
        what="the old leader follows with the acknowledged rows",
    )
    assert cluster.node(old).sql1("select to_regclass('diverged') is null") is True


WRITE_PATHS = [
    "insert into acked values (8, 2)",
    "do $$ begin insert into acked values (8, 3); end $$",
    "create table made_while_cut(x int)",
    "call commit_inside()",
    "select nextval('made_seq')",
]


@pytest.fixture
def cut_cluster(pg_factory):
    # No synchronous standbys, as keelctl init leaves a cluster: only the
    # fence keeps a cut-off leader from acknowledging.
    c = Cluster(pg_factory, SETTINGS, proxied=(1,))
    yield c
    c.release()


def test_leader_cut_off_takes_no_write_once_another_leads(cut_cluster):
    """Node 1's control channel and server port are frozen for the others
    (its loop and its local clients run on).  It must stop acknowledging
    before another node takes writes, and follow once the cut heals.  Its
    writer runs on through the heal: the heartbeats the frozen connections
    held, released then, were sent before the others left it, and must not
    let it take writes again beside the new leader."""
    cluster = cut_cluster
    n1 = start_with_node1_leading(cluster)
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    n1.sql(
        "create procedure commit_inside() language plpgsql as "
        "$$ begin insert into acked values (8, 1); commit; end $$"
    )
    n1.sql("create sequence made_seq")
    writer = LoggingWriter(n1)
    writer.start()
    wait_until(lambda: len(writer.acked) >= 20, timeout=WAIT, what="node 1 acknowledges writes")
    mark = n1.log_size()
    for proxy in cluster.proxies[1]:
        proxy.freeze()
    try:
        new, new_first = first_write([cluster.node(2), cluster.node(3)], timeout=3 * WAIT)
        assert new is not None, "no other node took a write"
        # The old leader's clients go on a while after that.
        time.sleep(3)
        n1.wait_for_log(r"this leader has heard 1 of the 2 nodes of its quorum", start=mark)
        assert writer.refusals > 0
        # Every other way a client commits a write is refused as well.
        for statement in WRITE_PATHS:
            with pytest.raises(psycopg.Error, match="cannot commit a write now"):
                with n1.connect() as conn:
                    conn.execute(statement)
        with pytest.raises(psycopg.Error, match="cannot commit a write now"):
            with n1.connect() as conn:
                with conn.cursor().copy("copy acked from stdin") as copy:
                    copy.write_row((9, 1))
    finally:
        for proxy in cluster.proxies[1]:
            proxy.thaw()
    new_id = cluster.servers.index(new) + 1
    try:
        wait_until(
            lambda: (view_or_none(n1) or {}).get(1, (0, 0, 0, ""))[3] == "FOLLOWER"
            and (view_or_none(n1) or {}).get(1, (0,))[0] == new_id,
            timeout=WAIT,
            what="node 1 follows the new leader once the cut heals",
        )
        # Its clients keep trying until it is a standby.
        wait_until(lambda: recovering(n1), timeout=WAIT, what="node 1 restarted as a standby")
    finally:
        writer.stop.set()
        writer.join(timeout=WAIT)
    late = [seq for seq, at in writer.acked if at >= new_first]
    assert late == [], f"node 1 acknowledged {len(late)} writes after another node did"
    assert "writes allowed" not in n1.log_text()[mark:]


def leading_with_acked_table(cluster):
    """Node 1 leads with the writers' table, which both followers replayed."""
    n1 = start_with_node1_leading(cluster)
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    for i in (2, 3):
        wait_until(
            lambda: has_row(cluster.node(i), "pg_class where relname = 'acked'"),
            timeout=WAIT,
            what=f"node {i} replays the table",
        )
    return n1


def stop_new_worker(server, known, timeout):
    """SIGSTOPs the first process of the server titled as its keel worker
    that is not in `known`; returns its pid, or None."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for pid in children_of(server.postmaster_pid()):
            if pid in known:
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    title = f.read()
            except OSError:
                continue
            if b"Keel worker" in title:
                os.kill(pid, signal.SIGSTOP)
                return pid
        time.sleep(0.0005)
    return None


def test_cut_off_leader_stays_fenced_through_a_crash_restart(cut_cluster):
    """Node 1 is cut off and fenced, and another node leads.  A backend of
    node 1 is killed: the crash restart makes its shared memory anew, and
    its new worker is held before its first pass (a busy machine).  The
    fence must hold across the restart: no local client's commit.  A
    writer tries all along, also in the moment between the server's
    "ready" and the new worker's first pass, which is all there is to
    try when the worker runs its pass before this test can hold it."""
    cluster = cut_cluster
    n1 = leading_with_acked_table(cluster)
    mark = n1.log_size()
    for proxy in cluster.proxies[1]:
        proxy.freeze()
    stopped = None
    writer = LoggingWriter(n1)
    try:
        new, _ = first_write([cluster.node(2), cluster.node(3)], timeout=3 * WAIT)
        assert new is not None, "no other node took a write"
        n1.wait_for_log(r"this leader has heard 1 of the 2 nodes of its quorum", start=mark)
        writer.start()
        # The worker is caught before its first pass when this test is
        # quicker than it; another crash restart when it was not.
        for _ in range(10):
            mark = n1.log_size()
            known = set(children_of(n1.postmaster_pid()))
            with n1.connect() as victim:
                os.kill(victim.execute("select pg_backend_pid()").fetchone()[0], signal.SIGKILL)
                stopped = stop_new_worker(n1, known, WAIT)
            assert stopped is not None, "no new keel worker after the crash restart"
            time.sleep(0.5)
            if "the worker started on a writable server" not in n1.log_text()[mark:]:
                break
            os.kill(stopped, signal.SIGCONT)
            stopped = None
        n1.wait_for_log(r"ready to accept connections", start=mark)
        refused = writer.refusals
        wait_until(
            lambda: writer.refusals >= refused + 5 or writer.acked, timeout=WAIT, what="an answer"
        )
        writer.stop.set()
        writer.join(timeout=WAIT)
        assert writer.acked == [], f"node 1 acknowledged {len(writer.acked)} writes while cut off"
    finally:
        if stopped is not None:
            os.kill(stopped, signal.SIGCONT)
        for proxy in cluster.proxies[1]:
            proxy.thaw()


@pytest.fixture
def voting_cluster(pg_factory):
    # Synchronous (ANY 1 of the others): a commit node 1 acknowledges is on
    # a follower, which must not vote it away.  Every node behind proxies,
    # so that one node's links can be cut alone.
    c = Cluster(
        pg_factory,
        {**SETTINGS, "keel.minnodes": 2},
        sync_standby_names=MANAGED_SSN,
        proxied=(1, 2, 3),
    )
    # Node 2 stands, node 3 votes: the same sequence every run.
    c.node(3).conf["keel.can_be_leader"] = "off"
    c.node(3).write_conf()
    yield c
    c.release()


def test_a_vote_is_not_given_back_to_the_old_leader(voting_cluster):
    """Node 1 is cut off until a follower stands and the other votes for it;
    then the candidate is cut off as node 1 heals, and node 1's clients
    write for 12 s.  The voter must not follow node 1 again nor acknowledge
    its commits: once its cut heals, the candidate wins with that vote, from
    its old position.  No acknowledged write may be lost."""
    cluster = voting_cluster
    n1 = leading_with_acked_table(cluster)
    marks = {i: cluster.node(i).log_size() for i in (2, 3)}

    cut_node(cluster, 1)
    writer = LoggingWriter(n1)
    try:
        candidate, voter = 2, 3
        cluster.node(voter).wait_for_log(
            r"Voting for this Candidate", timeout=WAIT, start=marks[voter]
        )
        time.sleep(0.2)  # the reply on its way to the candidate
        cut_node(cluster, candidate)
        cut_node(cluster, 1, False)
        writer.start()
        time.sleep(12)
    finally:
        writer.stop.set()
        writer.join(timeout=WAIT)
        for i in (1, 2, 3):
            cut_node(cluster, i, False)

    final = cluster.node(final_leader(cluster))
    present = {r[0] for r in final.sql("select seq from acked where writer = 7")}
    lost = [seq for seq, _ in writer.acked if seq not in present]
    assert lost == [], f"{len(lost)} of {len(writer.acked)} acknowledged writes lost"
