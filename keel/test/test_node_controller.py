"""The node controller on three real nodes: forming, the leader's promotion,
the loss of the leader, the election of the next one by term and vote, a
leader that stays read-only without enough followers, and the adoption of a
higher term by a node that comes back."""

import os
import re
import time

import psycopg
import pytest

from crvtest import wait_until

from crvtest.keel_cluster import (
    STREAM_ATTEMPTS,
    WAIT,
    Cluster,
    agreed,
    diverge_and_fail_over,
    expect_following_after_rewind,
    has_row,
    in_recovery,
    kill_postmaster,
    kill_process_group,
    leading,
    recovering,
    receivers_stopped,
    rewind_scenario,
    server_stopped,
    start_with_node1_leading,
    view,
    view_or_none,
    walreceiver_pid,
)

# Short heartbeats: a silent node is offline after 3 x 500 ms.
SETTINGS = {
    "keel.heartbeat_send_period": 500,
    "keel.heartbeat_max_lost": 3,
    "keel.nquorum": 2,
    "keel.minnodes": 3,
    "keel.NodeControllerLog_log_level": "log",
    "keel.autorewind": "on",
    "wal_log_hints": "on",  # pg_rewind needs it
}


# The timeline the server writes WAL on now (the last checkpoint's may be older).
WAL_TIMELINE = "select substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8)"


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory, SETTINGS)
    yield c
    c.release()


def test_failover_by_election_and_promotion(cluster):
    # Forming, then node 1 (init.signal) leads; with all three nodes
    # live it promotes and serves writes.
    n1 = start_with_node1_leading(cluster)
    assert in_recovery(n1) is False
    n1.sql("create table before_failover(x int); insert into before_failover values (1)")
    # The followers stream from it through the slots it keeps for them.
    for i in (2, 3):
        wait_until(
            lambda: has_row(cluster.node(i), "before_failover"),
            timeout=WAIT,
            what=f"node {i} streams from node 1",
        )
    assert sorted(
        r[0] for r in n1.sql("select slot_name from pg_replication_slots " "where active")
    ) == ["keel_node_2", "keel_node_3"]
    log1 = n1.log_text()
    assert "init signal file was found, claiming as leader" in log1
    assert "CState: starting as ro leader" in log1
    assert "Promotion has been triggered" in log1

    # The leader's postmaster stops: the followers see it offline, elect a
    # leader for term 1 by vote, and agree on it.
    stopped = time.time()
    n1.stop()
    wait_until(
        lambda: agreed(cluster, (2, 3), 3, 1, {2: "FOLLOWER", 3: "LEADER_RO"})
        or agreed(cluster, (2, 3), 2, 1, {2: "LEADER_RO", 3: "FOLLOWER"}),
        timeout=WAIT,
        what="a new leader for term 1",
    )
    elapsed = time.time() - stopped
    leader = 3 if view(cluster.node(2))[2][0] == 3 else 2
    voter = 5 - leader
    # Offline after 1.5 s, a timer of at most 3.5 s, a 5 s vote window.
    print(f"new leader {leader} after {elapsed:.1f} s")
    new = cluster.node(leader)
    assert "switch_state_to_candidate(): this_node->id %d" % leader in new.log_text()
    assert re.search(
        r"received VOTE REPLY from node %d, term 1: vote granted 'yes'" % voter, new.log_text()
    )
    # The vote and the term are on disk.
    assert cluster.state_file(voter)["vote_term"] == "1"
    assert cluster.state_file(voter)["term"] == "1"
    assert cluster.state_file(leader)["leader_id"] == str(leader)

    # keel.minnodes is 3: with one follower left the leader stays read-only.
    until = time.time() + 3
    while time.time() < until:
        assert view(new)[leader][3] == "LEADER_RO"
        assert in_recovery(new) is True
        time.sleep(0.2)

    # Node 1 returns with its old term: it adopts term 1 and the new leader,
    # follows it, and the leader, now with enough followers, promotes.
    n1.start()
    wait_until(
        lambda: agreed(
            cluster, (1, 2, 3), leader, 1, {1: "FOLLOWER", leader: "LEADER_RW", voter: "FOLLOWER"}
        ),
        timeout=WAIT,
        what="node 1 follows the new leader, which promotes",
    )
    assert in_recovery(new) is False
    new.sql("create table after_failover(x int); insert into after_failover values (1)")
    # The other follower streams from the new leader now.
    for i in (voter, 1):
        wait_until(
            lambda: has_row(cluster.node(i), "after_failover"),
            timeout=WAIT,
            what=f"node {i} streams from the new leader",
        )
    # Restarted, node 1 made its slots again without clashing with the
    # ones it kept on disk.
    assert "could not rename file" not in n1.log_text()
    assert cluster.state_file(1)["term"] == "1"
    assert cluster.state_file(1)["leader_id"] == str(leader)

    # A follower goes: too few live followers for read-write.  The leader
    # steps down to read-only by its write fence and stays a primary (the
    # source of any follower's rewind), on its timeline, until the follower
    # is back.
    voter_srv = cluster.node(voter)
    mark = new.log_size()
    timeline = new.sql1(WAL_TIMELINE)
    voter_srv.stop()
    wait_until(
        lambda: own_state(new, leader) == "LEADER_RO",
        timeout=WAIT,
        what="the leader is read-only without the follower",
    )
    assert in_recovery(new) is False
    with pytest.raises(Exception, match="cannot commit a write now"):
        new.sql("insert into after_failover values (2)")
    voter_srv.start()
    wait_until(
        lambda: agreed(
            cluster, (1, 2, 3), leader, 1, {1: "FOLLOWER", leader: "LEADER_RW", voter: "FOLLOWER"}
        ),
        timeout=WAIT,
        what="read-write again with the follower back",
    )
    wait_until(
        lambda: writes(new, "insert into after_failover values (2)"),
        timeout=WAIT,
        what="the leader takes writes again",
    )
    assert new.sql1(WAL_TIMELINE) == timeline
    assert "the server is restarted as a standby" not in new.log_text()[mark:]
    for srv in cluster.servers:
        assert "terminated by signal" not in srv.log_text()

    # With keel.minnodes 2 the next leader stays writable, and a rewind source,
    # while the old leader is away for its rewind.
    for srv in cluster.servers:
        srv.stop()
    for srv in cluster.servers:
        srv.set_conf(**{"keel.minnodes": 2})
        srv.start()

    # The servers start one after the other: on a loaded machine the stored
    # leader may come up after the others have given it up and elected
    # another, which is as good.
    def formed():
        for lead in (1, 2, 3):
            states = {i: "FOLLOWER" for i in (1, 2, 3)}
            states[lead] = "LEADER_RW"
            if agreed(cluster, (1, 2, 3), lead, None, states):
                return lead
        return None

    wait_until(formed, timeout=WAIT, what="the cluster formed again")
    lead = formed()
    rewind_scenario(cluster, lead, [i for i in (1, 2, 3) if i != lead])


def writes(server, statement):
    try:
        server.sql(statement)
        return True
    except Exception:
        return False


def test_a_leader_below_minnodes_stays_the_source_of_a_rewind(cluster):
    """keel.minnodes is the node count: the diverged old leader is the
    follower the new leader needs to take writes, and its rewind from that
    leader takes it offline, below minnodes again.  Restarted as a standby,
    the leader would take the rewind's source away, the rewind would fail and
    be tried only against a read-write leader, which would never come."""
    start_with_node1_leading(cluster)
    new_leader, mark = diverge_and_fail_over(cluster, 1, [2, 3])
    new = cluster.node(new_leader)
    new_mark = new.log_size()
    old = cluster.node(1)
    old.start()
    old.wait_for_log(r"autorewind scheduled against node", timeout=WAIT, start=mark)
    old.wait_for_log(r"\[Keel\] rewind was successful", timeout=WAIT, start=mark)
    wait_until(
        lambda: writes(new, "create table after_rewind(x int)"),
        timeout=WAIT,
        what="the new leader takes writes with the rewound node back",
    )
    new.sql("drop table after_rewind")
    expect_following_after_rewind(cluster, 1, new_leader, [2, 3])
    assert "the server is restarted as a standby" not in new.log_text()[new_mark:]


# What pg_rewind reads the source's files with.
FILE_READERS = (
    "pg_catalog.pg_read_binary_file(text), "
    "pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean)"
)


def own_state(server, node_id):
    return (view_or_none(server) or {}).get(node_id, (None, None, None, None))[3]


def restart_streams_only_after_the_gate(server, source_id):
    """The node stops while its include file names its source and starts
    again.  That source may no longer be one it can follow (rewound, or
    diverged after losing the leadership): the start-up process must not
    reach it before the replication gate has compared the histories, and the
    gate then lets the node stream at once."""
    wait_until(
        lambda: walreceiver_pid(server) is not None,
        timeout=WAIT,
        what="the node streams before its restart",
    )
    server.stop()
    with open(os.path.join(server.datadir, "pg_keel", "keel.replication.conf")) as f:
        assert "port=" in f.read()
    mark = server.log_size()
    server.start()
    allowed = f"Can start replication from node-{source_id}"
    server.wait_for_log(rf"{allowed}\b", timeout=WAIT, start=mark)
    log = server.log_text()[mark:]
    before = log[: log.index(allowed)]
    assert "source_history: TLI = " in before
    for line in STREAM_ATTEMPTS:
        assert line not in before, f"{line!r} before the histories were compared"
    wait_until(
        lambda: walreceiver_pid(server) is not None,
        timeout=WAIT,
        what="the node streams again after its start",
    )


def test_a_follower_streams_again_after_a_restart(pg_factory):
    # minnodes 2: however long the follower takes to stop and start on a
    # loaded machine, the leader keeps its leadership and stays its source.
    cluster = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 2})
    try:
        start_with_node1_leading(cluster)
        restart_streams_only_after_the_gate(cluster.node(3), 1)
    finally:
        cluster.release()


def timeline(server):
    return int(server.sql1(WAL_TIMELINE), 16)


def test_a_timeline_no_follower_saw_keeps_its_number(pg_factory):
    # A leader promotes and dies before its follower streamed any of its
    # timeline: the next leader, not knowing that number, must not begin
    # its own timeline under it.  Then the dead leader rewinds and every
    # node streams across the numbers chosen.
    cluster = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 2})
    # Node 2 leads next, then node 1: node 3 only votes.
    cluster.node(3).conf["keel.can_be_leader"] = "off"
    cluster.node(3).write_conf()
    try:
        n1, n2, n3 = cluster.servers
        start_with_node1_leading(cluster)
        # Node 2's receiver must run: the server promotes only once it ends.
        with receivers_stopped(cluster, (3,)):
            kill_postmaster(n1)
            wait_until(lambda: leading(cluster, (2,)), timeout=WAIT, what="node 2 leads")
            unseen = timeline(n2)
            kill_postmaster(n2)
        n1.start()
        wait_until(lambda: leading(cluster, (1,)), timeout=WAIT, what="node 1 leads again")
        taken = timeline(n1)
        assert taken > unseen, f"node 1 began timeline {taken} after node 2's {unseen}"

        n2.start()
        wait_until(
            lambda: agreed(
                cluster, (1, 2, 3), 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
            ),
            timeout=WAIT,
            what="node 2 is back as a follower",
        )
        n1.sql("create table numbered(x int); insert into numbered values (1)")
        for i in (2, 3):
            wait_until(
                lambda: has_row(cluster.node(i), "numbered"),
                timeout=WAIT,
                what=f"node {i} streams timeline {taken}",
            )
        assert "rewind was successful" in n2.log_text()
        assert timeline(n1) == taken
    finally:
        cluster.release()


def test_a_failed_rewind_dry_run_is_tried_again(pg_factory):
    # The new leader refuses pg_rewind the files it reads, so the dry run
    # fails, which changes nothing: the old leader starts as the diverged
    # follower it was, not in NODE_ERROR (it votes and is counted like any
    # follower).  It must not stream meanwhile (its WAL receiver would fetch
    # the new timeline and the server would refuse to start again); it tries
    # again while the leader still refuses, and once the operator fixed the
    # cause it is rewound and follows.
    cluster = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 2})
    try:
        start_with_node1_leading(cluster)
        new_id, mark = diverge_and_fail_over(cluster, 1, [2, 3])
        new, old = cluster.node(new_id), cluster.node(1)
        wait_until(
            lambda: own_state(new, new_id) == "LEADER_RW",
            timeout=WAIT,
            what="the new leader is writable",
        )
        new.sql(
            f"revoke execute on function {FILE_READERS} from keel_replication_user",
            dbname="keel_db",
        )
        old.start()
        old.wait_for_log(
            r"keel_pg_restart: rewind: pg_rewind --dry-run ended with code",
            timeout=WAIT,
            start=mark,
        )
        refused = old.log_size()

        def follows_as_it_was():
            try:
                return (
                    own_state(old, 1) == "FOLLOWER"
                    and old.sql1("select kind from keel.error_details()") == "NO_ERROR"
                )
            except Exception:
                return False  # restarted meanwhile by a second attempt

        wait_until(follows_as_it_was, timeout=WAIT, what="a follower after the failed rewind")
        old.wait_for_log(r"the failed rewind changed nothing", timeout=WAIT, start=mark)
        # Tried again (and refused again) from the leader, without the
        # operator and without NODE_ERROR.
        old.wait_for_log(
            rf"autorewind scheduled against node {new_id}\b", timeout=WAIT, start=refused
        )
        old.wait_for_log(
            r"keel_pg_restart: rewind: pg_rewind --dry-run ended with code",
            timeout=WAIT,
            start=refused,
        )
        log = old.log_text()[mark:]
        for line in STREAM_ATTEMPTS:
            assert line not in log, f"{line!r} while the histories disagreed"
        # No conninfo was written for the rewind: a server that restarts
        # with one streams before anyone compared the histories.
        written = re.findall(r'parameter "primary_conninfo" changed to "([^"]*)"', log)
        assert all(v == "" for v in written), written

        new.sql(
            f"grant execute on function {FILE_READERS} to keel_replication_user", dbname="keel_db"
        )
        granted = old.log_size()
        old.wait_for_log(r"keel_pg_restart: rewind: ok", timeout=WAIT, start=granted)
        expect_following_after_rewind(cluster, 1, new_id, [2, 3])
        assert old.sql1("select kind from keel.error_details()") == "NO_ERROR"
        assert "SET NODE ERROR" not in old.log_text()[mark:]
        # A node rewound once still compares histories at every later start.
        restart_streams_only_after_the_gate(old, new_id)
    finally:
        cluster.release()


def rewind_fetch_running(server):
    return server.sql1(
        "select count(*) from pg_stat_activity where pid <> pg_backend_pid() "
        "and query like '%pg_read_binary_file(path, begin, len%'"
    )


def written_unless_fenced(server, statement):
    """Runs a set-up write on a leader; False when the leader held it back
    for having been out of touch with its peers (a loaded machine can starve
    its heartbeats past the loss time), so that it is tried again."""
    try:
        server.sql(statement)
        return True
    except psycopg.errors.ReadOnlySqlTransaction as e:
        if "cannot commit a write now" not in str(e):
            raise
        return False


def test_a_rewind_whose_source_dies_mid_copy_is_tried_again(pg_factory):
    # The rewind's source is killed while pg_rewind copies its files into
    # the old leader.  The half-rewound node must still start, and rewind
    # again once a node leads read-write, then follow it.
    cluster = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 2})
    try:
        start_with_node1_leading(cluster)
        new_id, mark = diverge_and_fail_over(cluster, 1, [2, 3])
        new, old = cluster.node(new_id), cluster.node(1)
        wait_until(
            lambda: own_state(new, new_id) == "LEADER_RW",
            timeout=WAIT,
            what="the new leader is writable",
        )
        # A table only the new leader has: pg_rewind copies it whole, which
        # gives the kill below its moment.
        wait_until(
            lambda: written_unless_fenced(
                new,
                "create table copied(x int, pad text); "
                "insert into copied select g, repeat('y', 500) from generate_series(1, 400000) g",
            ),
            timeout=WAIT,
            what="the table only the new leader has",
        )
        old.start(wait=False)
        # The dry run fetches too: the kill waits for the real run.
        old.wait_for_log(r"pg_rewind: Done!", timeout=WAIT, start=mark)
        deadline = time.monotonic() + WAIT
        while not rewind_fetch_running(new):
            assert time.monotonic() < deadline, "pg_rewind never fetched the source's files"
        kill_process_group(new)
        old.wait_for_log(
            r"keel_pg_restart: rewind: pg_rewind ended with code", timeout=WAIT, start=mark
        )
        new.start()
        wait_until(
            lambda: leading(cluster, (2, 3)) is not None,
            timeout=WAIT,
            what="a node leads read-write again",
        )
        lead = leading(cluster, (2, 3))
        old.wait_for_log(r"trying the failed rewind again", timeout=WAIT, start=mark)
        old.wait_for_log(r"keel_pg_restart: rewind: ok", timeout=WAIT, start=mark)
        expect_following_after_rewind(cluster, 1, lead, [2, 3])
        assert old.sql1("select count(*) from copied") == 400000
    finally:
        cluster.release()


# minnodes 1: a leader that writes alone must still hear its peers first.
@pytest.mark.parametrize("minnodes", [2, 1])
def test_a_leader_that_stood_still_takes_no_write_on_waking(pg_factory, minnodes):
    # The leader's postmaster and all its processes are stopped until a
    # follower has taken over; on waking, the old leader must not commit a
    # write (not even with synchronous_commit = local) before it has heard
    # its peers, which tell it that it no longer leads.
    cluster = Cluster(
        pg_factory, {**SETTINGS, "keel.minnodes": minnodes, "max_prepared_transactions": 4}
    )
    try:
        n1 = start_with_node1_leading(cluster)
        n1.sql("create table after_stall(x int)")
        conn = n1.connect()
        conn.execute("set synchronous_commit = local")
        # Prepared before the stall, committed after it: a write all the same.
        conn.execute(
            "begin; insert into after_stall values (-1); " "prepare transaction 'before_stall'"
        )
        with server_stopped(n1):
            wait_until(
                lambda: any(own_state(cluster.node(i), i) == "LEADER_RW" for i in (2, 3)),
                timeout=WAIT,
                what="a follower takes over",
            )
        acked = []
        for write in [
            "insert into after_stall values (0)",
            "commit prepared 'before_stall'",
            "begin; insert into after_stall values (0); " "prepare transaction 'after_stall'",
        ]:
            try:
                conn.execute(write)
                acked.append(write)
            except psycopg.Error:
                pass
        attempt = 0
        while own_state(n1, 1) in ("LEADER_RW", None) and attempt < 2000:
            attempt += 1
            try:
                with n1.connect(connect_timeout=5) as c:
                    c.execute("set synchronous_commit = local")
                    c.execute("insert into after_stall values (%s)", (attempt,))
                acked.append(attempt)
            except psycopg.Error:
                time.sleep(0.01)
        assert acked == [], f"writes committed by the replaced leader: {acked[:10]}"
        n1.wait_for_log(r"loop stood still for \d+ ms", timeout=WAIT)
    finally:
        cluster.release()


def test_a_plain_referee_quiets_its_server_when_it_forms(pg_factory):
    # A referee only votes: its server needs no checkpoints, hardly a
    # background writer, and replays nothing.  A referee that keeps WAL is
    # left as it is.
    cluster = Cluster(pg_factory, {**SETTINGS, "keel.minnodes": 2}, modes={3: "referee"})
    try:
        for srv in cluster.servers:
            srv.start()
        wait_until(
            lambda: agreed(cluster, (1, 2, 3), 1, 0, {1: "LEADER_RW", 2: "FOLLOWER", 3: "REFEREE"}),
            timeout=WAIT,
            what="node 3 is the referee of node 1's cluster",
        )
        referee, follower = cluster.node(3), cluster.node(2)
        wait_until(
            lambda: referee.sql1("select pg_get_wal_replay_pause_state()") == "paused",
            timeout=WAIT,
            what="the referee's replay pauses",
        )
        assert referee.sql1("show checkpoint_timeout") == "1d"
        assert referee.sql1("show bgwriter_delay") == "10s"
        assert referee.sql(
            "select name, setting from pg_file_settings "
            "where sourcefile like '%%postgresql.auto.conf' "
            "and name in ('checkpoint_timeout', 'bgwriter_delay') "
            "order by name"
        ) == [("bgwriter_delay", "10000"), ("checkpoint_timeout", "86400")]
        assert follower.sql1("show checkpoint_timeout") == "5min"
        assert follower.sql1("select pg_get_wal_replay_pause_state()") == "not paused"
    finally:
        cluster.release()
