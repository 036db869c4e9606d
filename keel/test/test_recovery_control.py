"""Recovery control on three real nodes: the keel worker's stop signal, and
WAL replay paused while a follower is out of service (NODE_ERROR), across a
restart, until the operator resets the error."""

import os
import signal
import time

import psycopg
import pytest

from crvtest import wait_until
from crvtest.keel_files import block

from crvtest.keel_cluster import (
    FAST_TWO_NODE_QUORUM,
    WAIT,
    Cluster,
    agreed,
    has_row,
    keel_worker_pid,
    recovering,
    start_with_node1_leading,
    view_or_none,
)

STATES = {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory, FAST_TWO_NODE_QUORUM)
    yield c
    c.release()


def state_of(server, node_id):
    return (view_or_none(server) or {}).get(node_id, (None, None, None, None))[3]


def accepts_write(server):
    try:
        server.sql("insert into after_sigterm values (3)")
        return True
    except psycopg.Error:
        return False


def replay_paused(server):
    return server.sql1("select pg_is_wal_replay_paused()")


def test_worker_stop_signal_and_replay_pause(cluster):
    n1 = start_with_node1_leading(cluster)
    n2, n3 = cluster.node(2), cluster.node(3)

    # SIGTERM ends the follower's worker the way the server ends a process
    # it stops: only the worker goes, sessions stay, and it starts again and
    # rejoins.
    postmaster = n2.postmaster_pid()
    old_worker = keel_worker_pid(n2)
    assert old_worker is not None
    started = n2.log_text().count("Keel worker started")
    with n2.connect() as held:
        os.kill(old_worker, signal.SIGTERM)
        n2.wait_for_log(
            r'terminating background worker "Keel worker" due to administrator ' r"command",
            timeout=WAIT,
        )
        wait_until(
            lambda: n2.log_text().count("Keel worker started") == started + 1,
            timeout=WAIT,
            what="the worker starts again",
        )
        assert held.execute("select 1").fetchone()[0] == 1
    assert n2.postmaster_pid() == postmaster
    assert keel_worker_pid(n2) not in (None, old_worker)
    log2 = n2.log_text()
    assert "terminating any other active server processes" not in log2
    assert "was terminated by signal" not in log2
    wait_until(
        lambda: agreed(cluster, (1, 2, 3), 1, None, STATES),
        timeout=WAIT,
        what="node 2 follows node 1 again",
    )
    n1.sql("create table after_sigterm(x int); insert into after_sigterm values (1)")
    wait_until(lambda: has_row(n2, "after_sigterm"), timeout=WAIT, what="node 2 streams again")

    # Node 3 comes back with a node error kept in keel.state: it leaves
    # service and its replay stays paused, also across a restart.
    n1.sql("create role plain login")
    wait_until(
        lambda: has_row(n3, "pg_roles where rolname = 'plain'"),
        timeout=WAIT,
        what="node 3 replays the role",
    )
    n3.stop()
    state = cluster.state_file(3)
    state.pop("crc")
    state["node_error"] = "3"  # KEEL_CHECKS_ERROR, no rewind pending
    path = os.path.join(n3.datadir, "pg_keel", "keel.state")
    with open(path, "wb") as f:
        f.write(block("".join(f"{k}={v}\n" for k, v in state.items())))
    for attempt in ("start", "restart"):
        mark = n3.log_size()
        if attempt == "start":
            n3.start()
        else:
            n3.restart()
        n3.wait_for_log(r"SET NODE ERROR", timeout=WAIT, start=mark)
        wait_until(
            lambda: state_of(n3, 3) == "NODE_ERROR",
            timeout=WAIT,
            what=f"NODE_ERROR after {attempt}",
        )
        wait_until(
            lambda: replay_paused(n3) is True, timeout=WAIT, what=f"replay paused after {attempt}"
        )
        assert recovering(n3)
    # Written while node 3 is out of service with its replay paused.
    n1.sql("create table while_in_error(x int); insert into while_in_error values (1)")
    # Ordinary clients are refused meanwhile.
    with pytest.raises(psycopg.Error, match="NODE_ERROR state"):
        n3.sql("select 1", user="plain")

    # The operator's reset lets replay go on: node 3 follows and catches up.
    n3.sql("select keel.reset_node_error()")
    wait_until(lambda: replay_paused(n3) is False, timeout=WAIT, what="replay resumed")
    wait_until(
        lambda: agreed(cluster, (1, 2, 3), 1, None, STATES),
        timeout=WAIT,
        what="node 3 follows node 1 again",
    )
    wait_until(
        lambda: has_row(n3, "while_in_error"), timeout=WAIT, what="node 3 replays what it missed"
    )

    # The leader's worker ended and started again: it was away for a time
    # nobody knows (the others may have elected another leader meanwhile),
    # so the still writable server takes no write until it is a standby.
    started = n1.log_text().count("Keel worker started")
    os.kill(keel_worker_pid(n1), signal.SIGTERM)
    wait_until(
        lambda: n1.log_text().count("Keel worker started") == started + 1,
        timeout=WAIT,
        what="the leader's worker starts again",
    )
    with pytest.raises(psycopg.errors.ReadOnlySqlTransaction, match="cannot commit a write now"):
        n1.sql("insert into after_sigterm values (2)")
    # Until it is back in recovery for its demotion, no write gets in.
    acked, deadline = [], time.time() + WAIT
    while not recovering(n1) and time.time() < deadline:
        if accepts_write(n1):
            acked.append(time.time())
        time.sleep(0.02)
    assert acked == []
    assert recovering(n1)
