"""Failover under a steady write load with synchronous replication that keel
manages: the leader's postmaster is killed (kill -9) while writers commit;
the new leader has every write that was acknowledged, the old leader comes
back with WAL nobody else has, is rewound and follows.  The slots each node
keeps for its peers exist, hold WAL, and move with the peers' progress."""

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
    Writer,
    agreed,
    first_write,
    has_row,
    kill_postmaster,
    keel_worker_pid,
    kill_process_group,
    leading,
    lost_writes,
    receivers_stopped,
    recovering,
    server_stopped,
    start_with_node1_leading,
    view,
    view_or_none,
    wait_for_rewind_before_streaming,
    walreceiver_pid,
)

SETTINGS = {
    **FAST_TWO_NODE_QUORUM,
    "keel.autorewind": "on",
    "wal_log_hints": "on",  # pg_rewind needs it
    # Followers refuse ordinary clients; the leader they elect serves them.
    "keel.flw_ro": "off",
}
# As keelctl init leaves it: keel names every node once the cluster runs.
INITIAL_SSN = "ANY 1 (keel_node_1)"
MANAGED_SSN = "ANY 1 (keel_node_1,keel_node_2,keel_node_3)"
WRITERS = 6


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory, SETTINGS, sync_standby_names=INITIAL_SSN)
    yield c
    c.release()


def slots(server):
    return {
        name: (lsn, active)
        for name, lsn, active in server.sql(
            "select slot_name, restart_lsn::text, active from pg_replication_slots"
        )
    }


def lsn(text):
    hi, lo = text.split("/")
    return (int(hi, 16) << 32) | int(lo, 16)


def test_kill_leader_under_synchronous_write_load(cluster):
    n1 = start_with_node1_leading(cluster)

    # keel named every node in the synchronous list; the leader waits for
    # one of its followers at each commit.
    assert n1.sql1("show synchronous_standby_names") == MANAGED_SSN
    wait_until(
        lambda: sorted(
            r[0]
            for r in n1.sql(
                "select application_name from pg_stat_replication where sync_state = 'quorum'"
            )
        )
        == ["keel_node_2", "keel_node_3"],
        timeout=WAIT,
        what="both followers are quorum standbys",
    )

    # Every node keeps a reserved slot for each peer and the node-0 slot.
    for i in (1, 2, 3):
        wait_until(
            lambda: set(slots(cluster.node(i)))
            == {f"keel_node_{j}" for j in (0, 1, 2, 3) if j != i},
            timeout=WAIT,
            what=f"node {i} has its peers' slots",
        )
        assert all(pos is not None for pos, _ in slots(cluster.node(i)).values())
    assert {n for n, (_, active) in slots(n1).items() if active} == {"keel_node_2", "keel_node_3"}

    # A follower moves the slot of its peer up to the peer's own redo
    # position, so the WAL kept for it does not grow without bound.
    n2, n3 = cluster.node(2), cluster.node(3)
    held = lsn(slots(n2)["keel_node_3"][0])
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    n1.sql("create role app login; grant insert, select on acked to app")
    n1.sql("create role watcher login in role pg_monitor")
    n1.sql("create table filler as select g from generate_series(1, 100000) g")
    n1.sql("checkpoint")
    wait_until(
        lambda: has_row(n3, "filler where g = 100000"),
        timeout=WAIT,
        what="node 3 replays the filler",
    )
    n3.sql("checkpoint")  # a restartpoint: node 3's redo position moves
    wait_until(
        lambda: lsn(slots(n2)["keel_node_3"][0]) > held,
        timeout=WAIT,
        what="node 2 advances the slot it keeps for node 3",
    )

    # A follower serves no ordinary client, but monitoring roles.
    wait_until(
        lambda: has_row(n2, "pg_roles where rolname = 'watcher'"),
        timeout=WAIT,
        what="node 2 replays the roles",
    )
    with pytest.raises(Exception, match="RO mode disabled"):
        n2.sql("select 1", user="app")
    assert n2.sql1("select 1", user="watcher") == 1

    writers = [Writer(n1, w, user="app") for w in range(WRITERS)]
    for w in writers:
        w.start()
    wait_until(
        lambda: all(len(w.acked) >= 20 for w in writers),
        timeout=WAIT,
        what="every writer has acknowledged commits",
    )

    # The followers stop receiving; the leader goes on writing WAL they never
    # get (commits waiting for them, a large local-only transaction), then
    # its postmaster is killed.
    with receivers_stopped(cluster, (2, 3)):
        with n1.connect() as conn:
            conn.execute("set synchronous_commit = local")
            conn.execute(
                "create table diverged as select g, repeat('x', 200) pad "
                "from generate_series(1, 200000) g"
            )
        killed_at = time.time()
        kill_postmaster(n1)
    for w in writers:
        w.stop.set()
        w.join(timeout=WAIT)
        assert not w.is_alive()

    # A follower is elected, promotes and takes writes.
    new, first_ack = first_write([n2, n3], user="app")
    assert new is not None, "no node acknowledged a write after the kill"
    new_id = 2 if new is n2 else 3
    other_id = 5 - new_id
    print(f"node {new_id} took its first write {first_ack - killed_at:.1f} s after the kill")
    wait_until(
        lambda: view(new)[new_id][3] == "LEADER_RW",
        timeout=WAIT,
        what="the node that took the write is the read-write leader",
    )

    # Every acknowledged write is there.
    lost = lost_writes(new, writers)
    assert lost == [], f"acknowledged writes lost: {lost[:10]}"
    # The other follower streams from the new leader, through its slot there.
    wait_until(
        lambda: slots(new).get(f"keel_node_{other_id}", (None, False))[1],
        timeout=WAIT,
        what="the other follower streams from the new leader",
    )
    # No second writable leader: node 1 is down, the other is a follower.
    assert view(cluster.node(other_id))[other_id][3] == "FOLLOWER"

    # The old leader returns with WAL the new leader never had: it is
    # rewound before it streams, and follows.
    mark = n1.log_size()
    n1.start()
    wait_for_rewind_before_streaming(n1, new_id, mark)
    n1.wait_for_log(r"autorewind scheduled against node", timeout=WAIT, start=mark)
    n1.wait_for_log(r"\[Keel\] rewind was successful", timeout=WAIT, start=mark)
    wait_until(
        lambda: agreed(
            cluster,
            (1, 2, 3),
            new_id,
            None,
            {1: "FOLLOWER", new_id: "LEADER_RW", other_id: "FOLLOWER"},
        ),
        timeout=WAIT,
        what="the rewound node follows the new leader",
    )
    assert recovering(n1)
    new.sql("insert into acked values (-1, 2)")
    wait_until(
        lambda: has_row(n1, "acked where writer = -1 and seq = 2"),
        timeout=WAIT,
        what="the old leader streams from the new one",
    )
    assert n1.sql1("select to_regclass('diverged') is null") is True
    assert n1.sql1("show synchronous_standby_names") == MANAGED_SSN
    for srv in cluster.servers:
        assert "terminated by signal" not in srv.log_text()


def hold_replay_by_pause(n1, n2):
    n2.sql("select pg_wal_replay_pause()")
    wait_until(
        lambda: n2.sql1("select pg_get_wal_replay_pause_state()") == "paused",
        timeout=WAIT,
        what="node 2's replay pauses",
    )
    return None


def hold_replay_by_lock(n1, n2):
    """A standby query on node 2 holds a lock that the replay of the
    leader's ALTER TABLE needs: replay waits behind it until the standby
    cancels the query (max_standby_streaming_delay)."""
    reader = n2.connect()
    reader.execute("begin isolation level repeatable read")
    reader.execute("select count(*) from acked")
    n1.sql("alter table acked add column note text")
    wait_until(
        lambda: n2.sql1(
            "select count(*) from pg_locks where not granted " "and mode = 'AccessExclusiveLock'"
        )
        == 1,
        timeout=WAIT,
        what="node 2's replay waits for the reader's lock",
    )
    return reader


@pytest.mark.parametrize(
    "hold_replay", [hold_replay_by_pause, hold_replay_by_lock], ids=["paused", "locked"]
)
def test_acknowledged_commits_of_a_follower_that_replays_behind(cluster, hold_replay):
    """A follower whose replay lags what it has flushed (paused, or waiting
    for a standby query's lock) acknowledges synchronous commits the other
    follower never received.  When the leader dies, that follower holds the
    only copy: it must win the election (its flushed position counts, not
    its replayed one) and replay everything before it takes writes."""
    n1 = start_with_node1_leading(cluster)
    n2, n3 = cluster.node(2), cluster.node(3)
    assert n1.sql1("show synchronous_standby_names") == MANAGED_SSN
    wait_until(
        lambda: sorted(
            r[0]
            for r in n1.sql(
                "select application_name from pg_stat_replication where sync_state = 'quorum'"
            )
        )
        == ["keel_node_2", "keel_node_3"],
        timeout=WAIT,
        what="both followers are quorum standbys",
    )
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    wait_until(
        lambda: has_row(n2, "pg_class where relname = 'acked'"),
        timeout=WAIT,
        what="node 2 replays the table",
    )

    # Node 2 stops replaying; its WAL receiver goes on flushing.  Node 3
    # replays further than node 2 from here on.
    reader = hold_replay(n1, n2)
    n1.sql("insert into acked values (-2, 1)")
    wait_until(
        lambda: has_row(n3, "acked where writer = -2"),
        timeout=WAIT,
        what="node 3 replays past node 2",
    )

    # Node 3 stops receiving.  More WAL than its socket can hold comes first,
    # so that what node 3 reads once it goes on never reaches the commits
    # below: node 2 alone acknowledges them.
    stopped = walreceiver_pid(n3)
    assert stopped is not None
    os.kill(stopped, signal.SIGSTOP)
    try:
        with n1.connect() as conn:
            conn.execute("set synchronous_commit = local")
            conn.execute(
                "create table filler as select g, repeat('x', 200) pad "
                "from generate_series(1, 200000) g"
            )
            conn.execute("set synchronous_commit = on")
            for seq in range(1, 21):
                conn.execute("insert into acked values (0, %s)", (seq,))
        assert n2.sql1("select pg_last_wal_receive_lsn() > pg_last_wal_replay_lsn()") is True
        if reader is None:  # a query would queue behind the replay's lock
            assert n2.sql1("select count(*) from acked where writer = 0") == 0
        kill_process_group(n1)
    finally:
        os.kill(stopped, signal.SIGCONT)

    def leader():
        return next(
            (
                i
                for i in (2, 3)
                if (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3] == "LEADER_RW"
            ),
            None,
        )

    wait_until(lambda: leader() is not None, timeout=WAIT, what="a follower leads read-write")
    new_id = leader()
    present = [
        r[0]
        for r in cluster.node(new_id).sql("select seq from acked where writer = 0 order by seq")
    ]
    assert present == list(
        range(1, 21)
    ), f"node {new_id} leads without acknowledged rows: has {present}"
    assert new_id == 2
    # It takes writes: node 3 follows it and acknowledges them.
    new, _ = first_write([n2])
    assert new is n2
    if reader is not None:
        reader.close()


def test_stopped_leader_that_wakes_up_after_a_failover(cluster):
    """The leader's processes are stopped (SIGSTOP), not killed: its
    sockets stay open.  A follower takes over; then the old leader wakes up
    believing it leads, with its writers' commits still waiting.  No commit
    it acknowledges after waking may be missing from the new leader, and it
    ends up following."""
    n1 = start_with_node1_leading(cluster)
    n2, n3 = cluster.node(2), cluster.node(3)
    wait_until(
        lambda: sorted(
            r[0]
            for r in n1.sql(
                "select application_name from pg_stat_replication where sync_state = 'quorum'"
            )
        )
        == ["keel_node_2", "keel_node_3"],
        timeout=WAIT,
        what="both followers are quorum standbys",
    )
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    writers = [Writer(n1, w) for w in range(WRITERS)]
    for w in writers:
        w.start()
    wait_until(
        lambda: all(len(w.acked) >= 20 for w in writers),
        timeout=WAIT,
        what="every writer has acknowledged commits",
    )

    # Every server process leads a process group of its own: each is stopped.
    with server_stopped(n1):

        def leader():
            return next(
                (
                    i
                    for i in (2, 3)
                    if (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3] == "LEADER_RW"
                ),
                None,
            )

        try:
            wait_until(
                lambda: leader() is not None, timeout=WAIT, what="a follower leads read-write"
            )
        except AssertionError as e:
            raise AssertionError(f"{e}: {view_or_none(n2)} {view_or_none(n3)}") from e
        new_id = leader()
        new = cluster.node(new_id)
        assert first_write([new])[0] is new
    wait_until(
        lambda: (view_or_none(n1) or {}).get(1, (0, 0, 0, ""))[3] != "LEADER_RW",
        timeout=WAIT,
        what="the woken leader steps down",
    )
    for w in writers:
        w.stop.set()
        w.join(timeout=WAIT)
        assert not w.is_alive()
    lost = lost_writes(new, writers)
    assert lost == [], f"acknowledged writes lost: {lost[:10]}"
    assert view(new)[new_id][3] == "LEADER_RW"


def test_leader_change_started_callbacks_run_at_a_failover(pg_factory):
    """Callbacks registered for LEADER_CHANGE_STARTED run when an election
    begins: on the candidate for itself, on a voter for the candidate."""
    cluster = Cluster(pg_factory, SETTINGS, sync_standby_names=INITIAL_SSN, keel_db_extension=True)
    try:
        n1 = start_with_node1_leading(cluster)
        n1.sql(
            "create function public.on_change_started(id int, host text, port int) returns void "
            "language plpgsql as $$ begin "
            "raise log 'callback LEADER_CHANGE_STARTED(%, %, %)', id, host, port; end $$",
            dbname="keel_db",
        )
        n1.sql(
            "select keel.register_callback('LEADER_CHANGE_STARTED', 'public.on_change_started', "
            "'keel_db')",
            dbname="keel_db",
        )
        n1.sql("create table registered_mark(x int)")
        for i in (2, 3):
            wait_until(
                lambda: has_row(cluster.node(i), "pg_class where relname = 'registered_mark'"),
                timeout=WAIT,
                what=f"node {i} replays the registration",
            )
        marks = {i: cluster.node(i).log_size() for i in (2, 3)}
        kill_process_group(n1)
        wait_until(
            lambda: any(
                view_or_none(cluster.node(i)) and view(cluster.node(i))[i][3] == "LEADER_RW"
                for i in (2, 3)
            ),
            timeout=WAIT,
            what="a follower leads",
        )
        new_id = 2 if view(cluster.node(2))[2][3] == "LEADER_RW" else 3
        new = cluster.node(new_id)
        said = rf"callback LEADER_CHANGE_STARTED\({new_id}, 127\.0\.0\.1, {new.port}\)"
        for i in (2, 3):
            cluster.node(i).wait_for_log(said, timeout=WAIT, start=marks[i])
    finally:
        cluster.release()


@pytest.fixture
def patient_cluster(pg_factory):
    """Peers that wait 10 s before they call a leader lost: a crash restart
    on two busy cores has taken longer than the 1.5 s of the fast settings,
    and a leader out of touch that long rightly steps down."""
    c = Cluster(
        pg_factory, {**SETTINGS, "keel.heartbeat_max_lost": 20}, sync_standby_names=INITIAL_SSN
    )
    yield c
    c.release()


def test_a_backend_crash_on_the_leader_does_not_demote_it(patient_cluster):
    """kill -9 of one backend: the server's own crash restart brings the
    leader back as a primary.  It must go on leading in its term, not be
    restarted as a standby and elected again."""
    n1 = start_with_node1_leading(patient_cluster)
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    term = view(n1)[1][1]
    marks = [srv.log_size() for srv in patient_cluster.servers]
    with n1.connect() as victim:
        pid = victim.execute("select pg_backend_pid()").fetchone()[0]
        os.kill(pid, signal.SIGKILL)
        n1.wait_for_log(r"all server processes terminated; reinitializing", start=marks[0])
    new, _ = first_write([n1])
    assert new is n1
    wait_until(
        lambda: agreed(
            patient_cluster, (1, 2, 3), 1, term, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
        ),
        timeout=WAIT,
        what="node 1 still leads in its term",
    )
    assert "the server is restarted as a standby" not in n1.log_text()[marks[0] :]
    for srv, mark in zip(patient_cluster.servers, marks):
        assert "switch_state_to_candidate" not in srv.log_text()[mark:]


def test_an_offered_node_takes_over_once_the_old_leader_has_restarted(pg_factory):
    """The leadership offered under writes; the offered node misses the old
    leader's last heartbeat as leader read-write, its restart as a standby
    and the forming after it (its control port cut for that time, as when
    the read-only heartbeat goes with the closed connection and the restart
    passes between two heartbeats), and hears it again as a read-only
    leader.  It must take over at once, not after its wait for new WAL
    (60 s here), which the old leader, now a standby, never sends."""
    cluster = Cluster(
        pg_factory,
        {
            **SETTINGS,
            "keel.heartbeat_send_period": 1000,
            "keel.heartbeat_max_lost": 20,
            "keel.no_wal_on_follower": 60000,
        },
        sync_standby_names=MANAGED_SSN,
        proxied=(1,),
    )
    try:
        n1 = start_with_node1_leading(cluster)
        n2 = cluster.node(2)
        n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
        writers = [Writer(n1, w) for w in range(2)]
        for w in writers:
            w.start()
        wait_until(lambda: all(len(w.acked) >= 5 for w in writers), what="writes")
        marks = n1.log_size(), n2.log_size()
        control = cluster.proxies[1][0]
        assert n1.sql1("select keel.offer_leader(2)") is True
        n1.wait_for_log("current leader goes into RO state", timeout=WAIT, start=marks[0])
        control.freeze()
        try:
            n1.wait_for_log(
                r"LEADER_RO\] state switched from CSTATE_FORMING", timeout=WAIT, start=marks[0]
            )
        finally:
            control.thaw()
        thawed = time.monotonic()
        new, _ = first_write([n2], timeout=WAIT)
        took = time.monotonic() - thawed
        for w in writers:
            w.join(timeout=WAIT)
        assert new is n2
        log = n2.log_text()[marks[1] :]
        assert "Timed out waiting for new WAL records" not in log
        assert "detected current leader demotion" in log
        # A few heartbeats and a promotion: far below the 60 s WAL bound.
        assert took < 30, took
        assert lost_writes(n2, writers) == []
    finally:
        cluster.release()


def test_a_cleanly_stopped_follower_is_shown_offline_after_the_loss_time(pg_factory):
    """The leader keeps a silent follower online while its slot advances (a
    cut control channel, WAL still streaming); a follower whose server was
    stopped streams nothing and must go offline after the heartbeat loss
    time (1.5 s here), not when the WAL bound (60 s here) runs out."""
    cluster = Cluster(
        pg_factory, {**SETTINGS, "keel.no_wal_on_follower": 60000}, sync_standby_names=MANAGED_SSN
    )
    try:
        n1 = start_with_node1_leading(cluster)
        n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
        for seq in range(20):
            n1.sql("insert into acked values (0, %s)", (seq,))
        n3 = cluster.node(3)
        wait_until(lambda: has_row(n3, "acked where seq = 19"), timeout=WAIT, what="node 3 replays")
        n3.stop()
        stopped = time.monotonic()
        wait_until(lambda: view(n1)[3][2] == 0, timeout=30, what="node 3 offline on the leader")
        print(f"offline after {time.monotonic() - stopped:.1f} s")
        assert view(n1)[2][2] == 1
    finally:
        cluster.release()


def replaced_while_its_worker_stands_still(cluster):
    """Node 1 leads; its keel worker stands still (SIGSTOP) while its server
    keeps running, its peers elect another node, and a write the old node
    took but cannot commit leaves it WAL the new leader lacks.  Returns the
    new leader's id, with node 1's worker running again."""
    n1 = start_with_node1_leading(cluster)
    n1.sql("create table acked(writer int, seq int, primary key (writer, seq))")
    for seq in range(1, 21):
        n1.sql(f"insert into acked values (0, {seq})")
    direct = n1.connect()
    worker = keel_worker_pid(n1)
    assert worker is not None
    os.kill(worker, signal.SIGSTOP)
    try:
        wait_until(
            lambda: leading(cluster, (2, 3)) is not None,
            timeout=WAIT,
            what="a follower leads read-write",
        )
        second = leading(cluster, (2, 3))
        cluster.node(second).sql("insert into acked values (1, 0)")
        # The old leader refuses the commit, but its WAL now holds what the
        # new leader's lacks: it is rewound once it steps down.
        with pytest.raises(psycopg.Error, match=r"\[Keel\]"):
            direct.execute("insert into acked values (0, 21)")
    finally:
        os.kill(worker, signal.SIGCONT)
        direct.close()
    return second


def expect_one_of_two_leads(cluster, ids):
    try:
        wait_until(
            lambda: leading(cluster, ids) is not None,
            timeout=WAIT,
            what="one of the two nodes left leads read-write",
        )
    except AssertionError as e:
        views = [view_or_none(cluster.node(i)) for i in ids]
        raise AssertionError(f"{e}: {views}") from e
    return cluster.node(leading(cluster, ids))


def test_the_two_nodes_left_elect_after_a_paused_leader_rejoined_and_its_successor_died(cluster):
    """The old leader, its worker stood still, restarts as the new leader's
    standby (rewound); then the new leader is killed: the two nodes left
    elect one of them, with every acknowledged row."""
    second = replaced_while_its_worker_stands_still(cluster)
    third = 5 - second
    n1 = cluster.node(1)
    wait_until(
        lambda: recovering(n1), timeout=2 * WAIT, what="the old leader restarts as a standby"
    )
    wait_until(
        lambda: agreed(
            cluster,
            (1, 2, 3),
            second,
            None,
            {1: "FOLLOWER", second: "LEADER_RW", third: "FOLLOWER"},
        ),
        timeout=WAIT,
        what="the old leader follows the new one",
    )
    cluster.node(second).sql("insert into acked values (1, 1)")
    wait_until(
        lambda: all(
            has_row(cluster.node(i), "acked where writer = 1 and seq = 1") for i in (1, third)
        ),
        timeout=WAIT,
        what="both followers replay the new leader's row",
    )
    kill_postmaster(cluster.node(second))
    survivor = expect_one_of_two_leads(cluster, (1, third))
    assert survivor.sql1("select count(*) from acked") == 22


def test_the_two_nodes_left_elect_when_the_new_leader_dies_during_the_old_ones_rewind(cluster):
    """The new leader is killed while the old leader rewinds from it: the
    rewind's dry run fails and changes nothing, so the old leader follows
    as before (a node in NODE_ERROR would give no vote, and the last
    follower could not lead without it): the two nodes left elect one of
    them."""
    mark = cluster.node(1).log_size()
    second = replaced_while_its_worker_stands_still(cluster)
    third = 5 - second
    n1 = cluster.node(1)
    n1.wait_for_log(rf"autorewind scheduled against node {second}\b", timeout=2 * WAIT, start=mark)
    kill_postmaster(cluster.node(second))
    survivor = expect_one_of_two_leads(cluster, (1, third))
    assert survivor.sql1("select count(*) from acked where writer = 1") == 1
