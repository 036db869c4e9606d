"""Changing a running cluster from SQL on three real nodes: settings that the
leader hands to every node, nodes added and removed, the leadership offered
to a follower, callbacks run on cluster events; who may do it and which
input is refused. Node errors on a single node."""

import os
import re
import signal
import socket
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import psycopg
import pytest

from crvtest import wait_until

from crvtest.keel_files import block, block_text, conf_block
from crvtest.keel_protocol import kcp_heartbeat, kcp_heartbeat_members
from crvtest.keel_cluster import (
    WAIT,
    Cluster,
    has_row,
    kill_postmaster,
    start_with_node1_leading,
    view,
    view_or_none,
)

# Writes go on with one follower; an election needs two nodes without a
# leader.
SETTINGS = {"keel.minnodes": 2, "keel.nquorum": 2}

CALLBACKS = """
create extension keel;
create function public.on_leader_changed(id int, host text, port int) returns void
language plpgsql as $$ begin raise log 'callback LEADER_CHANGED(%, %, %)', id, host, port; end $$;
create function public.on_term_changed(old_term int, new_term int) returns void
language plpgsql as $$ begin raise log 'callback TERM_CHANGED(%, %)', old_term, new_term; end $$;
create function public.on_rw() returns void
language plpgsql as $$ begin raise log 'callback LEADER_RO_TO_RW()'; end $$;
create function public.on_offered() returns void
language plpgsql as $$ begin raise log 'callback OFFERED_TO_LEADER()'; end $$;
create function public.on_node_added(id int, host text, port int, mode text) returns void
language plpgsql as $$ begin raise log 'callback NODE_ADDED(%, %, %, %)', id, host, port, mode; end $$;
create function public.on_node_removed(id int) returns void
language plpgsql as $$ begin raise log 'callback NODE_REMOVED(%)', id; end $$;
create function public.slow_term_changed(old_term int, new_term int) returns void
language plpgsql as $$ begin
    raise log 'callback slow TERM_CHANGED(%, %)', old_term, new_term; perform pg_sleep(3);
end $$;
create function public.takes_text(id text) returns void language sql as 'select 1';
create role keel_test_user login;
"""

REGISTRATIONS = [
    ("LEADER_CHANGED", "on_leader_changed"),
    ("TERM_CHANGED", "on_term_changed"),
    ("LEADER_RO_TO_RW", "on_rw"),
    ("OFFERED_TO_LEADER", "on_offered"),
    ("NODE_ADDED", "on_node_added"),
    ("NODE_REMOVED", "on_node_removed"),
]


def keel_conf_ids(cluster, node_id):
    path = os.path.join(cluster.node(node_id).datadir, "pg_keel", "keel.conf")
    with open(path, "rb") as f:
        return [
            int(line.split(":")[0])
            for line in block_text(f.read()).splitlines()
            if re.match(r"\d+:", line)
        ]


def slots(server):
    return sorted(r[0] for r in server.sql("select slot_name from pg_replication_slots"))


def leader_everywhere(cluster, ids, leader, rw_state="LEADER_RW"):
    for i in ids:
        v = view_or_none(cluster.node(i))
        if v is None or any(v.get(j, (None,))[0] != leader for j in ids):
            return False
    return view(cluster.node(leader))[leader][3] == rw_state


def accepts_writes(server):
    try:
        server.sql("insert into offered_writes values (default)")
        return True
    except psycopg.Error:
        return False


@pytest.fixture
def cluster(pg_factory):
    c = Cluster(pg_factory, SETTINGS)
    yield c
    c.release()


def test_cluster_changes_from_sql(cluster):
    for srv in cluster.servers:
        srv.start()
    n1, n2, n3 = cluster.servers
    wait_until(
        lambda: leader_everywhere(cluster, (1, 2, 3), 1),
        timeout=WAIT,
        what="node 1 leads and writes",
    )
    n1.psql("-v", "ON_ERROR_STOP=1", dbname="keel_db", input=CALLBACKS)
    for event, func in REGISTRATIONS:
        n1.sql("select keel.register_callback(%s, %s, 'keel_db')", (event, func), dbname="keel_db")
    n1.sql("create table offered_writes (id serial primary key)")

    # Who may change the cluster, and which input is refused.
    calls = [
        "select keel.add_node(4, '127.0.0.1', 7000, 7001)",
        "select keel.remove_node(2)",
        "select keel.offer_leader(2)",
        "select keel.set_nquorum(1)",
        "select keel.register_callback('NODE_ADDED', 'public.on_node_added', 'keel_db')",
        "select keel.reset_node_error()",
    ]
    for call in calls:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            n1.sql(call, dbname="keel_db", user="keel_test_user")
    # A grant of the function alone is not enough.
    n1.sql(
        "grant usage on schema keel to keel_test_user;"
        "grant execute on function keel.set_nquorum(int4) to keel_test_user",
        dbname="keel_db",
    )
    with pytest.raises(psycopg.errors.InsufficientPrivilege, match="permission denied to change"):
        n1.sql("select keel.set_nquorum(1)", dbname="keel_db", user="keel_test_user")
    refused = [
        (
            "select keel.register_callback('LEADER_CHANGED', 'on_rw(); drop table x; --', 'keel_db')",
            psycopg.errors.InvalidName,
            "invalid name syntax",
        ),
        (
            "select keel.register_callback('LEADER_CHANGED', 'public.on_rw', 'keel_db')",
            psycopg.errors.UndefinedFunction,
            "does not exist",
        ),
        (
            "select keel.register_callback('NODE_REMOVED', 'takes_text', 'keel_db')",
            psycopg.errors.UndefinedFunction,
            "does not exist",
        ),
        (
            "select keel.register_callback('NO_SUCH_EVENT', 'on_rw', 'keel_db')",
            psycopg.errors.InvalidParameterValue,
            "unknown callback event",
        ),
        (
            "select keel.register_callback('LEADER_RO_TO_RW', 'on_rw', 'no_such_db')",
            psycopg.errors.InvalidCatalogName,
            "does not exist",
        ),
        (
            "select keel.add_node(4, E'h\\nlisten_addresses=*', 7000, 7001)",
            psycopg.errors.InvalidParameterValue,
            "not usable",
        ),
        (
            "select keel.add_node(4, 'h dbname=x', 7000, 7001)",
            psycopg.errors.InvalidParameterValue,
            "not usable",
        ),
        (
            "select keel.add_node(4, 'h:1', 7000, 7001)",
            psycopg.errors.InvalidParameterValue,
            "not usable",
        ),
        (
            "select keel.add_node(4, repeat('h', 255), 7000, 7001)",
            psycopg.errors.InvalidParameterValue,
            r"hostname too long \(max length of 255 allowed\)",
        ),
        (
            "select keel.add_node(4, 'h', 70000, 7001)",
            psycopg.errors.InvalidParameterValue,
            "not a port number",
        ),
        (
            "select keel.set_heartbeat_send_period(499)",
            psycopg.errors.InvalidParameterValue,
            "at least 500 ms, but passed value is 499 ms",
        ),
    ]
    for call, error, text in refused:
        with pytest.raises(error, match=text):
            n1.sql(call, dbname="keel_db")
    assert n1.sql1("select count(*) from keel.callbacks", dbname="keel_db") == len(REGISTRATIONS)
    # Refused by the worker: answered false.
    for call in [
        "select keel.add_node(0, 'h', 7000, 7001)",  # id 0
        "select keel.add_node(2, 'h', 7000, 7001)",  # exists
        "select keel.offer_leader(1)",
        "select keel.offer_leader(9)",
    ]:
        assert n1.sql1(call) is False, call
    # Refused with the reason, not a bare false.
    for srv, call, reason in [
        (n1, "select keel.remove_node(9)", "cannot remove node 9: the cluster has no such node"),
        (n1, "select keel.remove_node(1)", "cannot remove node 1: it is the leader"),
        (n1, "select keel.remove_node(2)", "cannot remove node 2: it is online and streaming"),
        (n2, "select keel.remove_node(3)", "removing a node is done on the leader only"),
        (
            n2,
            "select keel.set_heartbeat_max_lost(5)",
            r"changing heartbeat_max_lost is done on the leader only: this node \(2\) is in "
            r"state FOLLOWER",
        ),
        (n2, "select keel.set_nquorum_and_minnodes(2, 2)", "done on the leader only"),
    ]:
        with pytest.raises(psycopg.errors.InvalidParameterValue, match=reason):
            srv.sql(call)
    with pytest.raises(psycopg.errors.InvalidParameterValue) as refused:
        n2.sql("select keel.set_heartbeat_max_lost(5)")
    assert refused.value.diag.message_hint == "Call it in keel_db on the leader, node 1."
    assert n1.sql1("select count(*) from keel.nodes_v") == 3
    n1.wait_for_log(r"node with the id already exists")

    # A setting changed on the leader reaches every node, with the term.
    term = view(n1)[1][1]
    assert n1.sql1("select keel.set_heartbeat_max_lost(4)") is True
    assert view(n1)[1][1] == term + 1
    for srv in cluster.servers:
        wait_until(
            lambda: srv.sql1("show keel.heartbeat_max_lost") == "4",
            timeout=WAIT,
            what=f"heartbeat_max_lost on {srv}",
        )
        assert (
            "keel.heartbeat_max_lost = '4'"
            in open(os.path.join(srv.datadir, "postgresql.auto.conf")).read()
        )
        wait_until(
            lambda: all(
                r[0] == 4 for r in srv.sql("select heartbeat_max_lost from keel.nc_config()")
            ),
            timeout=WAIT,
            what="nc_config",
        )
    # The same value again still raises the term.  An event raised while
    # callbacks run is kept for the next run.
    slow = n1.sql1(
        "select keel.register_callback('TERM_CHANGED', 'slow_term_changed', 'keel_db')",
        dbname="keel_db",
    )
    assert n1.sql1("select keel.set_heartbeat_max_lost(4)") is True
    assert view(n1)[1][1] == term + 2
    n1.wait_for_log(rf"callback slow TERM_CHANGED\({term + 1}, {term + 2}\)", timeout=WAIT)
    assert n1.sql1("select keel.set_heartbeat_max_lost(4)") is True
    n1.wait_for_log(rf"callback TERM_CHANGED\({term + 2}, {term + 3}\)", timeout=WAIT)
    assert n1.sql1("select keel.unregister_callback(%s)", (slow,), dbname="keel_db") is True
    assert n1.sql1("select keel.unregister_callback(%s)", (slow,), dbname="keel_db") is False

    # Several callers at once: every request is served once, and every node
    # takes the whole membership over.
    ids = list(range(10, 15))

    def change(call):
        return lambda i: n1.sql1(call, (i,))

    with ThreadPoolExecutor(len(ids)) as pool:
        added = list(pool.map(change("select keel.add_node(%s, '127.0.0.1', 7000, 7001)"), ids))
    assert added == [True] * len(ids)
    for i in (1, 2, 3):
        wait_until(
            lambda: sorted(keel_conf_ids(cluster, i)) == [1, 2, 3] + ids
            and all(f"keel_node_{j}" in slots(cluster.node(i)) for j in ids),
            timeout=WAIT,
            what=f"nodes 10-14 on node {i}",
        )
    with ThreadPoolExecutor(len(ids)) as pool:
        removed = list(pool.map(change("select keel.remove_node(%s)"), ids))
    assert removed == [True] * len(ids)
    for i in (1, 2, 3):
        wait_until(
            lambda: keel_conf_ids(cluster, i) == [1, 2, 3]
            and slots(cluster.node(i)) == [f"keel_node_{j}" for j in (0, 1, 2, 3) if j != i]
            and sorted(view(cluster.node(i))) == [1, 2, 3],
            timeout=WAIT,
            what=f"nodes 10-14 gone from node {i}",
        )

    # A node added on the leader is in every node's keel.conf, slots and view.
    assert n1.sql1("select keel.add_node(4, '127.0.0.1', 7000, 7001)") is True
    for i in (1, 2, 3):
        wait_until(
            lambda: keel_conf_ids(cluster, i) == [1, 2, 3, 4]
            and 4 in view(cluster.node(i))
            and "keel_node_4" in slots(cluster.node(i)),
            timeout=WAIT,
            what=f"node 4 on node {i}",
        )
    n3.wait_for_log(r"callback NODE_ADDED\(4, 127.0.0.1, 7001, regular\)", timeout=WAIT)
    # Not while the quorum would exceed the nodes left; offline, it can be
    # removed, and it leaves every node.
    assert n1.sql1("select keel.set_nquorum(4)") is True
    with pytest.raises(
        psycopg.errors.InvalidParameterValue,
        match=r"cannot remove node 4: keel.nquorum \(4\) and keel.minnodes \(2\) must not exceed",
    ):
        n1.sql("select keel.remove_node(4)")
    assert n1.sql1("select keel.set_nquorum(2)") is True
    assert n1.sql1("select keel.remove_node(4)") is True
    for i in (1, 2, 3):
        wait_until(
            lambda: keel_conf_ids(cluster, i) == [1, 2, 3]
            and 4 not in view(cluster.node(i))
            and "keel_node_4" not in slots(cluster.node(i)),
            timeout=WAIT,
            what=f"node 4 gone from node {i}",
        )
    n2.wait_for_log(r"callback NODE_REMOVED\(4\)", timeout=WAIT)

    # The leadership offered to node 2: node 1 steps down, node 2 takes over
    # with the next term, and writes go on there.  An offer needs the
    # offered node's heartbeat at the current term, which the membership
    # changes above have just moved on.
    wait_until(
        lambda: view(n1)[2][1] == view(n1)[1][1],
        timeout=WAIT,
        what="node 1 hears node 2 at its term",
    )
    term = view(n1)[1][1]
    # Each membership change above moved the term on, and a leader takes a
    # write again only once its quorum has confirmed the new term.
    wait_until(lambda: accepts_writes(n1), timeout=WAIT, what="writes on node 1")
    assert n1.sql1("select keel.offer_leader(2)") is True
    wait_until(lambda: leader_everywhere(cluster, (2, 3), 2), timeout=WAIT, what="node 2 leads")
    assert view(n2)[2][1] == term + 1
    wait_until(lambda: accepts_writes(n2), timeout=WAIT, what="writes on node 2")
    count = n2.sql1("select count(*) from offered_writes")
    assert count >= 2
    wait_until(
        lambda: n3.sql1("select count(*) from offered_writes") == count,
        timeout=WAIT,
        what="node 3 streams from node 2",
    )
    # The old leader comes back as a follower of node 2.
    wait_until(
        lambda: leader_everywhere(cluster, (1, 2, 3), 2), timeout=WAIT, what="node 1 follows node 2"
    )
    # Callbacks ran on the new leader with the event's values.
    port2 = n2.port
    for line in [
        rf"callback LEADER_CHANGED\(2, 127.0.0.1, {port2}\)",
        rf"callback TERM_CHANGED\({term}, {term + 1}\)",
        r"callback OFFERED_TO_LEADER\(\)",
        r"callback LEADER_RO_TO_RW\(\)",
    ]:
        n2.wait_for_log(line, timeout=WAIT)
    n3.wait_for_log(rf"callback LEADER_CHANGED\(2, 127.0.0.1, {port2}\)", timeout=WAIT)

    # The pooler switched on from the leader: every node's configuration
    # loads it at its next start; a second change waits for that restart.
    assert n1.sql1("select keel.enable_wendrel()") is False  # not the leader
    assert n2.sql1("select keel.enable_wendrel()") is True
    for srv in cluster.servers:
        auto = os.path.join(srv.datadir, "postgresql.auto.conf")
        wait_until(
            lambda: "shared_preload_libraries = 'keel, wendrel'" in open(auto).read()
            and "wendrel.cluster_mode = 'keel'" in open(auto).read()
            and "keel.wendrel_status = '1'" in open(auto).read(),
            timeout=WAIT,
            what=f"pooler configured on {srv}",
        )
    assert n2.sql1("select keel.disable_wendrel()") is False
    n2.wait_for_log(r"wendrel configuration was changed but the node was not rebooted")


@pytest.fixture
def sync_cluster(pg_factory):
    c = Cluster(
        pg_factory, SETTINGS, sync_standby_names="ANY 1 (keel_node_1,keel_node_2,keel_node_3)"
    )
    yield c
    c.release()


def test_synchronous_list_follows_membership(sync_cluster):
    """Every node's synchronous list names the nodes that can stream, as
    nodes are added and removed; a referee is never named."""
    cluster = sync_cluster
    n1 = start_with_node1_leading(cluster)

    def lists_are(expected):
        return all(
            cluster.node(i).sql1("show synchronous_standby_names") == expected for i in (1, 2, 3)
        )

    steps = [
        ("select keel.add_node(4, '127.0.0.1', 7000, 7001)", "1,2,3,4"),
        ("select keel.add_node(5, '127.0.0.1', 7002, 7003, 'referee')", "1,2,3,4"),
        ("select keel.add_node(6, '127.0.0.1', 7004, 7005, 'referee_with_wal')", "1,2,3,4,6"),
        ("select keel.remove_node(4)", "1,2,3,6"),
        ("select keel.remove_node(6)", "1,2,3"),
    ]
    for call, ids in steps:
        assert n1.sql1(call) is True, call
        expected = "ANY 1 (" + ",".join(f"keel_node_{j}" for j in ids.split(",")) + ")"
        wait_until(lambda: lists_are(expected), timeout=WAIT, what=f"{expected} after {call}")
    # Not while the list would name fewer standbys than commits wait for.
    assert n1.sql1("select keel.add_node(4, '127.0.0.1', 7000, 7001)") is True
    assert n1.sql1("select keel.set_sync_standbys_count(3)") is True
    with pytest.raises(psycopg.errors.InvalidParameterValue, match="the keel worker refused it"):
        n1.sql("select keel.remove_node(4)")
    n1.wait_for_log(r"cannot remove node 4: keel.sync_standbys_count \(3\)")
    assert n1.sql1("select keel.set_sync_standbys_count(1)") is True
    assert n1.sql1("select keel.remove_node(4)") is True
    wait_until(lambda: lists_are(f"ANY 1 {ALL3}"), timeout=WAIT, what="node 4 gone")
    # Writes still wait for a live synchronous standby and go through.
    n1.sql("create table after_changes as select 1 as x")


def managed_list(cluster, node_id):
    """The synchronous list keel keeps in keel.conf (with MIN, which the
    server's own setting leaves out)."""
    path = os.path.join(cluster.node(node_id).datadir, "pg_keel", "keel.conf")
    with open(path, "rb") as f:
        for line in block_text(f.read()).splitlines():
            if line.startswith("synchronous_standby_names="):
                return line.split("=", 1)[1]
    return None


def sync_settings(cluster, node_id):
    srv = cluster.node(node_id)
    return (
        view(srv)[node_id][1],
        managed_list(cluster, node_id),
        srv.sql1("show synchronous_standby_names"),
        srv.sql1("show keel.sync_standbys_min"),
    )


ALL3 = "(keel_node_1,keel_node_2,keel_node_3)"


def test_synchronous_standbys_changed_from_the_leader(sync_cluster):
    """The quorum count and the relaxed minimum of the synchronous list,
    changed on the leader, reach every node with the term; refusals change
    nothing."""
    cluster = sync_cluster
    n1 = start_with_node1_leading(cluster)
    n2 = cluster.node(2)
    n1.sql(
        "create role keel_plain_user login; grant usage on schema keel to keel_plain_user;"
        "grant execute on function keel.set_sync_standbys_count(int4), "
        "keel.set_sync_standbys_min(int4) to keel_plain_user"
    )
    wait_until(
        lambda: all(sync_settings(cluster, i)[2] == f"ANY 1 {ALL3}" for i in (1, 2, 3)),
        timeout=WAIT,
        what="the managed list on every node",
    )
    before = sync_settings(cluster, 1)

    refused = [  # (node, role, call, error or the answer false)
        (
            n1,
            None,
            "select keel.set_sync_standbys_count(0)",
            (
                psycopg.errors.InvalidParameterValue,
                "sync_standbys must be at least 1, but passed " "value is 0",
            ),
        ),
        (
            n1,
            None,
            "select keel.set_sync_standbys_min(-1)",
            (
                psycopg.errors.InvalidParameterValue,
                "sync_standbys_min must be at least 0, but " "passed value is -1",
            ),
        ),
        (
            n1,
            "keel_plain_user",
            "select keel.set_sync_standbys_count(2)",
            (psycopg.errors.InsufficientPrivilege, "permission denied to change"),
        ),
        (
            n1,
            "keel_plain_user",
            "select keel.set_sync_standbys_min(0)",
            (psycopg.errors.InsufficientPrivilege, "permission denied to change"),
        ),
        (
            n2,
            None,
            "select keel.set_sync_standbys_count(2)",
            (
                psycopg.errors.InvalidParameterValue,
                "changing sync_standbys is done on the leader only",
            ),
        ),
        (
            n2,
            None,
            "select keel.set_sync_standbys_min(0)",
            (
                psycopg.errors.InvalidParameterValue,
                "changing sync_standbys_min is done on the leader only",
            ),
        ),
        (
            n1,
            None,
            "select keel.set_sync_standbys_count(3)",  # as many as the nodes
            (
                psycopg.errors.InvalidParameterValue,
                "sync_standbys must be at most 2, but passed " "value is 3",
            ),
        ),
        (n1, None, "select keel.set_sync_standbys_min(1)", False),  # not below the count
        (n1, None, "select keel.set_sync_standbys_count(1)", False),  # unchanged
        # The demotion aid: not on a standby, not for everyone.
        (
            n2,
            None,
            "select keel.pg_demote()",
            (psycopg.errors.ObjectNotInPrerequisiteState, "recovery is in progress"),
        ),
        (
            n1,
            "keel_plain_user",
            "select keel.pg_demote()",
            (psycopg.errors.InsufficientPrivilege, "permission denied"),
        ),
    ]
    for srv, user, call, outcome in refused:
        if outcome is False:
            assert srv.sql1(call, user=user or "postgres") is False, call
        else:
            with pytest.raises(outcome[0], match=outcome[1]):
                srv.sql1(call, user=user or "postgres")
    n1.wait_for_log(
        r"number of synchronous standbys \(1\) should be more than minimal number "
        r"of synchronous standbys \(1\)"
    )
    assert sync_settings(cluster, 1) == before

    term = before[0]
    steps = [  # call, the managed list, the server's list, keel.sync_standbys_min
        ("select keel.set_sync_standbys_count(2)", f"ANY 2 {ALL3}", f"ANY 2 {ALL3}", "-1"),
        ("select keel.set_sync_standbys_min(1)", f"ANY 2 MIN 1 {ALL3}", f"ANY 2 {ALL3}", "1"),
        ("select keel.set_sync_standbys_min(0)", f"ANY 2 MIN 0 {ALL3}", f"ANY 2 {ALL3}", "0"),
        ("select keel.set_sync_standbys_count(1)", f"ANY 1 MIN 0 {ALL3}", f"ANY 1 {ALL3}", "0"),
    ]
    for call, managed, server, minimum in steps:
        assert n1.sql1(call) is True, call
        term += 1
        for i in (1, 2, 3):
            wait_until(
                lambda: sync_settings(cluster, i) == (term, managed, server, minimum),
                timeout=WAIT,
                what=f"{managed} with term {term} on node {i} after {call}",
            )
    # Writes wait for the quorum the list names, and go through.
    n1.sql("create table after_sync_changes as select 1 as x")

    # Two sessions change the cluster at once: both are served, one term each.
    with ThreadPoolExecutor(2) as pool:
        answers = list(
            pool.map(
                n1.sql1,
                ["select keel.set_sync_standbys_count(2)", "select keel.set_heartbeat_max_lost(4)"],
            )
        )
    assert answers == [True, True]
    term += 2
    for i in (1, 2, 3):
        wait_until(
            lambda: sync_settings(cluster, i) == (term, f"ANY 2 MIN 0 {ALL3}", f"ANY 2 {ALL3}", "0")
            and cluster.node(i).sql1("show keel.heartbeat_max_lost") == "4",
            timeout=WAIT,
            what=f"both changes on node {i}",
        )
    # The list the nodes read at start is the one they were given.
    n2.restart()
    wait_until(
        lambda: sync_settings(cluster, 2) == (term, f"ANY 2 MIN 0 {ALL3}", f"ANY 2 {ALL3}", "0"),
        timeout=WAIT,
        what="node 2 after its restart",
    )
    assert n1.sql("select id, host, port from keel.nodes_v order by id") == [
        (i, "127.0.0.1", cluster.node(i).port) for i in (1, 2, 3)
    ]

    # The leader dies (kill -9) right after a change: once it is back, every
    # node has the same leader, term and list.
    assert n1.sql1("select keel.set_sync_standbys_count(1)") is True
    kill_postmaster(n1)
    wait_until(
        lambda: any(
            (view_or_none(cluster.node(i)) or {}).get(i, (0,) * 4)[3] == "LEADER_RW" for i in (2, 3)
        ),
        timeout=WAIT,
        what="a new leader",
    )
    n1.start()

    def agree():
        seen = set()
        for i in (1, 2, 3):
            v = view_or_none(cluster.node(i))
            if v is None or set(v) != {1, 2, 3} or any(r[2] != 1 for j, r in v.items() if j != i):
                return False
            seen.add(
                (
                    v[i][0],
                    v[i][1],
                    managed_list(cluster, i),
                    cluster.node(i).sql1("show synchronous_standby_names"),
                )
            )
        return len(seen) == 1

    wait_until(agree, timeout=WAIT, what="the nodes agree after the leader was killed")
    leader, new_term = view(n2)[2][:2]
    assert new_term > term + 1 and leader in (2, 3)
    assert managed_list(cluster, 1) == f"ANY 1 MIN 0 {ALL3}"


def keel_worker(server):
    return server.sql1("select pid from pg_stat_activity where backend_type = 'Keel worker'")


def test_an_election_after_the_offered_node_was_lost_skips_a_term(cluster):
    """The node offered as leader may have taken over with the next term
    before it went offline: the election that follows asks for two terms
    more.  Node 2 is left alone with a quorum of one (and one node enough
    for writes); the leader's and the
    offered node's workers are frozen (their servers keep running)."""
    n1 = start_with_node1_leading(cluster)
    n2, n3 = cluster.node(2), cluster.node(3)
    assert n1.sql1("select keel.set_nquorum_and_minnodes(1, 1)") is True
    wait_until(
        lambda: all(
            srv.sql1("show keel.nquorum") == srv.sql1("show keel.minnodes") == "1"
            for srv in (n2, n3)
        ),
        timeout=WAIT,
        what="a quorum of one everywhere",
    )
    term = view(n1)[1][1]
    # An offer needs the offered node's heartbeat at the current term.
    wait_until(
        lambda: all(row[1] == term for row in view(n2).values()),
        timeout=WAIT,
        what="node 2 sees every node at the leader's term",
    )
    frozen = [keel_worker(n1), keel_worker(n3)]
    os.kill(frozen[0], signal.SIGSTOP)
    try:
        # Offered from a follower, while node 1 still counts as online.
        assert n2.sql1("select keel.offer_leader(3)") is True
        wait_until(
            lambda: (view_or_none(n2) or {}).get(3, (0,) * 4)[3] == "FOLLOWER_OFFERED",
            timeout=WAIT,
            what="node 2 sees node 3 offered",
        )
        os.kill(frozen[1], signal.SIGSTOP)
        wait_until(
            lambda: view(n2)[2][3] in ("LEADER_RO", "LEADER_RW"), timeout=WAIT, what="node 2 leads"
        )
        assert view(n2)[2][1] == term + 2
        n2.wait_for_log(r"there was previously an offered node before: the term increased by 2")
    finally:
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)


def test_a_follower_whose_wal_was_removed_enters_node_error(cluster):
    """Node 3 is stopped; the leader loses the slots that kept its WAL and
    removes that WAL.  Started again, node 3 cannot stream: it enters
    NODE_ERROR with WAL_IS_MISSING and stays there."""
    n1 = start_with_node1_leading(cluster)
    n3 = cluster.node(3)
    n1.sql("create table before_gap as select 1 as x")
    wait_until(lambda: has_row(n3, "before_gap"), timeout=WAIT, what="node 3 streams")
    needed = n1.sql1("select pg_walfile_name(%s)", (n3.sql1("select pg_last_wal_replay_lsn()"),))
    n3.stop()
    n1.sql("alter system set wal_keep_size = 0")
    n1.sql("select pg_reload_conf()")

    def new_segments(count):
        for _ in range(count):
            n1.sql("insert into before_gap values (2)")
            n1.sql("select pg_switch_wal()")
            n1.sql("checkpoint")

    new_segments(2)
    # The slots made again from the last checkpoint on: they no longer keep
    # what node 3 needs next.
    for slot in ("keel_node_3", "keel_node_0"):
        n1.sql("select pg_drop_replication_slot(%s)", (slot,))
        try:
            n1.sql("select pg_create_physical_replication_slot(%s, true)", (slot,))
        except psycopg.errors.DuplicateObject:
            pass  # the leader's worker made it again first, reserving from now on as well
    new_segments(3)
    wait_until(
        lambda: n1.sql1("select count(*) from pg_ls_waldir() where name = %s", (needed,)) == 0,
        timeout=WAIT,
        what=f"{needed} removed",
    )
    n3.start()

    def state():
        return (view_or_none(n3) or {}).get(3, (None,) * 4)[3]

    wait_until(lambda: state() == "NODE_ERROR", timeout=WAIT, what="node 3 in NODE_ERROR")
    n3.wait_for_log(r"WalReceiver error, should switch the node to NODE ERROR")
    assert n3.sql1("select kind from keel.error_details()") == "WAL_IS_MISSING"
    wait_until(
        lambda: (view_or_none(n1) or {}).get(3, (None,) * 4)[3] == "NODE_ERROR",
        timeout=WAIT,
        what="the leader sees node 3 in NODE_ERROR",
    )


# A diverged timeline with no leader to rewind from, and a rewind left to
# the operator: both hold the node in NODE_ERROR until it is reset, and the
# reset holds (the rewind left to the operator is taken as done).
NODE_ERRORS = [
    (
        "node_error=2\nnext_tli=2\nnext_tle_begin=100\nnext_tle_end=0\ncur_tli=1\n"
        "cur_tle_begin=0\ncur_tle_end=200\n",
        "rewind_state=0",
        ("WALRCV_TIMELINE_ERROR", "Walreceiver timeline divergence detected", 1, 2),
    ),
    (
        "",
        "rewind_state=4",
        (
            "KEEL_CHECKS_ERROR",
            "Node was diverged and not ready: rewind was not performed or had "
            "failed. Check rewind_state.",
            0,
            0,
        ),
    ),
]


@pytest.mark.parametrize("error,rewind,details", NODE_ERRORS, ids=["diverged", "manual_rewind"])
def test_node_error_holds_the_node_until_reset(keel_node, error, rewind, details):
    node = keel_node(1, start=False, extension=True)
    node.write("keel.state", block(f"node_id=1\nterm=3\nleader_id=2\n{rewind}\n{error}"))
    srv = node.server
    srv.start()
    srv.wait_for_log(r"SET NODE ERROR")

    def state():
        return srv.sql1("select state from keel.nc_status() where node_id = 1")

    wait_until(lambda: state() == "NODE_ERROR", what="NODE_ERROR")
    assert srv.sql("select kind, description, tli_a, tli_b from keel.error_details()")[0] == details
    # It survives a restart.
    srv.restart()
    wait_until(lambda: state() == "NODE_ERROR", what="NODE_ERROR after restart")
    srv.sql("select keel.reset_node_error()")
    wait_until(lambda: state() != "NODE_ERROR", what="reset")
    assert srv.sql("select * from keel.error_details()") == [
        ("NO_ERROR", "Node is healthy", None, None, None, None, None, None, None)
    ]
    wait_until(
        lambda: "node_error=0" in block_text(node.read("keel.state")), what="keel.state cleared"
    )
    assert "rewind_state=0" in block_text(node.read("keel.state"))
    # Several passes later the node is still out of NODE_ERROR.
    passes = srv.log_text().count("exiting NODE_ERROR")
    srv.sql("select pg_sleep(2)")
    assert state() != "NODE_ERROR"
    assert srv.log_text().count("SET NODE ERROR") == 2 and passes == 1


class PlayedPeer:
    """A listening socket that plays a peer: it sends `heartbeat()` every
    0.2 s on each connection it accepts and keeps the messages it reads."""

    def __init__(self, heartbeat):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.heartbeat = heartbeat
        self.received = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._send, args=(conn,), daemon=True).start()
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _send(self, conn):
        n = 0
        while not self.closed:
            n += 1
            try:
                conn.sendall(self.heartbeat(n))
            except OSError:
                return
            time.sleep(0.2)

    def _read(self, conn):
        data = b""
        while not self.closed:
            try:
                chunk = conn.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while len(data) >= 56:
                end = 56 + struct.unpack_from(">I", data, 12)[0]
                if len(data) < end:
                    break
                if struct.unpack_from(">I", data, 8)[0] == 1:
                    self.received.append(kcp_heartbeat_members(data[:end]))
                data = data[end:]

    def close(self):
        self.closed = True
        self.sock.close()


def test_a_membership_taken_over_is_announced_whole(keel_node):
    """Node 3 adopts the term of a played leader that removed nodes 10-14.
    No heartbeat of node 3 carries the new term with part of the change: a
    peer that took the term from it would never take the rest."""
    node = keel_node(3, start=False, extension=True)
    members = [(1, "127.0.0.1"), (2, "127.0.0.1"), (3, "127.0.0.1")]
    leader = PlayedPeer(
        lambda n: kcp_heartbeat(
            1, 5, n, 1, nodes=[(i, host, 7000 + i, 5431 + i) for i, host in members]
        )
    )
    follower = PlayedPeer(lambda n: kcp_heartbeat(2, 1, n, 1))
    try:
        listing = [
            (1, "127.0.0.1", leader.port, 5432),
            (2, "127.0.0.1", follower.port, 5433),
            (3, "127.0.0.1", node.keel_port, node.server.port),
        ]
        listing += [(i, "127.0.0.1", 7000 + i, 5431 + i) for i in range(10, 15)]
        node.write("keel.conf", conf_block(listing))
        node.server.start()
        wait_until(
            lambda: sum(1 for term, _ in follower.received if term == 5) >= 3,
            timeout=WAIT,
            what="node 3 announces term 5",
        )
        announced = {tuple(ids) for term, ids in follower.received if term == 5}
        assert announced == {(1, 2, 3)}
    finally:
        leader.close()
        follower.close()
