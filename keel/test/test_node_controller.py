"""The node controller on three real nodes: forming, the leader's promotion,
the loss of the leader, the election of the next one by term and vote, a
leader that stays read-only without enough followers, and the adoption of a
higher term by a node that comes back."""
import os
import re
import signal
import time

import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port

from conftest import block, block_text, conf_block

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
WAIT = 90  # generous: the machine may be loaded


def view(server):
    return {row[0]: row[1:] for row in server.sql(
        "select node_id, leader_id, term, online, state from keel.nc_status()")}


def view_or_none(server):
    try:
        return view(server)
    except Exception:  # the server may be restarting
        return None


def has_row(server, table):
    try:
        return server.sql1(f"select count(*) from {table}") == 1
    except Exception:  # not replayed yet
        return False


def in_recovery(server):
    return server.sql1("select pg_is_in_recovery()")


def recovering(server):
    try:
        return in_recovery(server) is True
    except Exception:  # the server may be restarting
        return False


class Cluster:
    def __init__(self, pg_factory, settings=None):
        # The replicas are copied before the leader's slots exist: the WAL
        # they need next is kept by size.
        primary = pg_factory.create(preload=["keel"],
                                    conf={"max_connections": 100, "wal_keep_size": "256MB"})
        primary.sql("create extension keel")
        primary.sql("create role keel_replication_user replication login")
        # pg_rewind reads the leader's files through keel_db with these
        # rights only.
        primary.sql("create database keel_db")
        primary.sql("""
            grant execute on function pg_catalog.pg_ls_dir(text, boolean, boolean),
                pg_catalog.pg_stat_file(text, boolean), pg_catalog.pg_read_binary_file(text),
                pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean)
            to keel_replication_user""", dbname="keel_db")
        replicas = [pg_factory.replica(primary, start=False) for _ in range(2)]
        primary.stop()
        self.servers = [primary] + replicas
        self.reservations = [reserve_port() for _ in self.servers]
        listing = [(i + 1, "127.0.0.1", r.port, s.port)
                   for i, (s, r) in enumerate(zip(self.servers, self.reservations))]
        for i, (srv, res) in enumerate(zip(self.servers, self.reservations)):
            node_id = i + 1
            # keel manages the replication source: no conninfo of the backup.
            auto = os.path.join(srv.datadir, "postgresql.auto.conf")
            with open(auto) as f:
                kept = [l for l in f if not l.startswith("primary_conninfo")]
            with open(auto, "w") as f:
                f.writelines(kept)
            srv.conf.update({"keel.id": node_id, "keel.host": "127.0.0.1",
                             "keel.port": res.port, **SETTINGS, **(settings or {})})
            srv.write_conf()
            keel_dir = os.path.join(srv.datadir, "pg_keel")
            os.makedirs(keel_dir, exist_ok=True)
            with open(os.path.join(keel_dir, "keel.conf"), "wb") as f:
                f.write(conf_block(listing))
            if node_id == 1:
                # The first node claims the leadership at its first start.
                open(os.path.join(srv.datadir, "init.signal"), "w").close()
                continue
            # The others know node 1 as leader, as the add command leaves it.
            with open(os.path.join(keel_dir, "keel.state"), "wb") as f:
                f.write(block(f"node_id={node_id}\nterm=0\nleader_id=1\nrewind_state=0\n"))

    def node(self, node_id):
        return self.servers[node_id - 1]

    def state_file(self, node_id):
        path = os.path.join(self.node(node_id).datadir, "pg_keel", "keel.state")
        with open(path, "rb") as f:
            return dict(line.split("=", 1) for line in block_text(f.read()).splitlines())

    def release(self):
        for r in self.reservations:
            r.release()


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory)
    yield c
    c.release()


def agreed(cluster, ids, leader, term, states):
    """Every node of `ids` shows every node of `ids` with this leader and
    term, and the states given."""
    for i in ids:
        v = view_or_none(cluster.node(i))
        if v is None:
            return False
        for j in ids:
            if j not in v or v[j][0] != leader or v[j][3] != states[j]:
                return False
            if term is not None and v[j][1] != term:
                return False
            if i != j and v[j][2] != 1:
                return False
    return True


def test_failover_by_election_and_promotion(cluster):
    for srv in cluster.servers:
        srv.start()

    # Forming, then node 1 (init.signal) leads; with all three nodes
    # live it promotes and serves writes.
    wait_until(lambda: agreed(cluster, (1, 2, 3), 1, 0,
                              {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}),
               timeout=WAIT, what="node 1 leads in every node view")
    n1 = cluster.node(1)
    assert in_recovery(n1) is False
    n1.sql("create table before_failover(x int); insert into before_failover values (1)")
    # The followers stream from it through the slots it keeps for them.
    for i in (2, 3):
        wait_until(lambda: has_row(cluster.node(i), "before_failover"), timeout=WAIT,
                   what=f"node {i} streams from node 1")
    assert sorted(r[0] for r in n1.sql("select slot_name from pg_replication_slots "
                                        "where active")) == ["keel_node_2", "keel_node_3"]
    log1 = n1.log_text()
    assert "init signal file was found, claiming as leader" in log1
    assert "CState: starting as ro leader" in log1
    assert "Promotion has been triggered" in log1

    # The leader's postmaster stops: the followers see it offline, elect a
    # leader for term 1 by vote, and agree on it.
    stopped = time.time()
    n1.stop()
    wait_until(lambda: agreed(cluster, (2, 3), 3, 1, {2: "FOLLOWER", 3: "LEADER_RO"})
               or agreed(cluster, (2, 3), 2, 1, {2: "LEADER_RO", 3: "FOLLOWER"}),
               timeout=WAIT, what="a new leader for term 1")
    elapsed = time.time() - stopped
    leader = 3 if view(cluster.node(2))[2][0] == 3 else 2
    voter = 5 - leader
    # Offline after 1.5 s, a timer of at most 3.5 s, a 5 s vote window.
    print(f"new leader {leader} after {elapsed:.1f} s")
    new = cluster.node(leader)
    assert "switch_state_to_candidate(): this_node->id %d" % leader in new.log_text()
    assert re.search(r"received VOTE REPLY from node %d, term 1: vote granted 'yes'" % voter,
                     new.log_text())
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
    wait_until(lambda: agreed(cluster, (1, 2, 3), leader, 1,
                              {1: "FOLLOWER", leader: "LEADER_RW", voter: "FOLLOWER"}),
               timeout=WAIT, what="node 1 follows the new leader, which promotes")
    assert in_recovery(new) is False
    new.sql("create table after_failover(x int); insert into after_failover values (1)")
    # The other follower streams from the new leader now.
    for i in (voter, 1):
        wait_until(lambda: has_row(cluster.node(i), "after_failover"), timeout=WAIT,
                   what=f"node {i} streams from the new leader")
    # Restarted, node 1 made its slots again without clashing with the
    # ones it kept on disk.
    assert "could not rename file" not in n1.log_text()
    assert cluster.state_file(1)["term"] == "1"
    assert cluster.state_file(1)["leader_id"] == str(leader)

    # A follower goes: too few live followers for read-write.  The leader
    # steps down to read-only and its server is restarted as a standby.
    voter_srv = cluster.node(voter)
    voter_srv.stop()
    new.wait_for_log(r"the server is restarted as a standby", timeout=WAIT)
    new.wait_for_log(r"keel_pg_restart: demote of the server", timeout=WAIT)
    wait_until(lambda: recovering(new), timeout=WAIT, what="the leader's server in recovery")
    wait_until(lambda: (view_or_none(new) or {}).get(leader, (0, 0, 0, ""))[3] == "LEADER_RO",
               timeout=WAIT, what="the leader is read-only after its restart")
    with pytest.raises(Exception, match="read-only transaction"):
        new.sql("insert into after_failover values (2)")
    voter_srv.start()
    wait_until(lambda: agreed(cluster, (1, 2, 3), leader, 1,
                              {1: "FOLLOWER", leader: "LEADER_RW", voter: "FOLLOWER"}),
               timeout=WAIT, what="read-write again with the follower back")
    for srv in cluster.servers:
        assert "terminated by signal" not in srv.log_text()

    # With keel.minnodes 2 the next leader stays writable, and a rewind source,
    # while the old leader is away for its rewind.
    for srv in cluster.servers:
        srv.stop()
    for srv in cluster.servers:
        srv.set_conf(**{"keel.minnodes": 2})
        srv.start()
    wait_until(lambda: agreed(cluster, (1, 2, 3), leader, None,
                              {1: "FOLLOWER", leader: "LEADER_RW", voter: "FOLLOWER"}),
               timeout=WAIT, what="the cluster formed again")
    rewind_scenario(cluster, leader, [1, voter])


def walreceiver_pid(server):
    return server.sql1("select pid from pg_stat_wal_receiver where status = 'streaming'")


def children_of(pid):
    found = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{p}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[1] == str(pid):
                    found.append(int(p))
        except (OSError, ValueError, IndexError):
            pass  # not a process, or gone meanwhile
    return found


def kill_postmaster(server):
    """kill -9 of the postmaster; its children end when they notice."""
    pid = server.postmaster_pid()
    children = children_of(pid)
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(os.path.exists(f"/proc/{c}") for c in children),
               timeout=WAIT, what="the killed postmaster's children end")


def rewind_scenario(cluster, leader, followers):
    """The leader's followers stop receiving WAL; the leader commits rows they
    never get and dies (kill -9).  A follower takes over; the old leader
    comes back with WAL the new leader never had: keel rewinds it with
    pg_rewind and it follows."""
    old = cluster.node(leader)
    stopped = []
    for i in followers:
        wait_until(lambda: walreceiver_pid(cluster.node(i)) is not None, timeout=WAIT,
                   what=f"node {i} streams")
        pid = walreceiver_pid(cluster.node(i))
        os.kill(pid, signal.SIGSTOP)
        stopped.append(pid)
    try:
        # More WAL than the sockets to the stopped receivers can hold.
        old.sql("create table diverged(x int, pad text); "
                "insert into diverged select g, repeat('x', 200) from generate_series(1, 200000) g")
        kill_postmaster(old)
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    mark = old.log_size()
    wait_until(lambda: any((view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3]
                           in ("LEADER_RO", "LEADER_RW") for i in followers),
               timeout=WAIT, what="a follower takes over")
    old.start()
    old.wait_for_log(r"autorewind scheduled against node", timeout=WAIT, start=mark)
    old.wait_for_log(r"keel_pg_restart: rewind: ok", timeout=WAIT, start=mark)
    old.wait_for_log(r"\[Keel\] rewind was successful", timeout=WAIT, start=mark)
    new_leader = next(i for i in followers
                      if (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3]
                      in ("LEADER_RO", "LEADER_RW"))
    other = [i for i in followers if i != new_leader][0]
    wait_until(lambda: agreed(cluster, (leader, new_leader, other), new_leader, None,
                              {leader: "FOLLOWER", new_leader: "LEADER_RW", other: "FOLLOWER"}),
               timeout=WAIT, what="the rewound node follows the new leader")
    assert cluster.state_file(leader)["rewind_state"] == "3"
    # keel's own files and the node's settings are its own again.
    assert cluster.state_file(leader)["node_id"] == str(leader)
    assert recovering(old)
    assert old.sql1("show port") == str(old.port)
    cluster.node(new_leader).sql("create table after_rewind(x int); insert into after_rewind values (1)")
    wait_until(lambda: has_row(old, "after_rewind"), timeout=WAIT,
               what="the rewound node streams from the new leader")
    # The rows only the dead leader had are gone with its diverged WAL.
    assert old.sql1("select to_regclass('diverged') is null") is True
