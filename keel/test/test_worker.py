"""The keel worker's loop: request slots, phase timing and heartbeats that
arrive through the WAL."""

import os
import threading

import psycopg
import pytest

from crvtest import wait_until

from crvtest.keel_files import block, block_text
from crvtest.keel_protocol import kcp_heartbeat


@pytest.fixture
def node(keel_node):
    return keel_node(1, extension=True)


def test_request_slots_are_served_one_caller_at_a_time(keel_node):
    srv = keel_node(1, extension=True, conf={"keel.NodeControllerLog_log_level": "log"}).server
    with pytest.raises(
        psycopg.errors.InvalidParameterValue,
        match=r"nquorum must be at least 1, but passed value is 0",
    ):
        srv.sql("select keel.set_nquorum(0)")
    results = []

    def call():
        results.append(srv.sql1("select keel.offer_leader(9)"))

    threads = [threading.Thread(target=call) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    # Served (and refused by the worker: there is no node 9).
    assert results == [False, False, False]
    wait_until(
        lambda: srv.log_text().count("cannot find node 9 to offer as leader") == 3,
        what="the worker served each request",
    )


def test_fatal_restart_answers_then_restarts_the_worker(node):
    srv = node.server
    srv.wait_for_log(r"Keel server started")
    postmaster = srv.postmaster_pid()
    srv.sql("select keel.pg_fatal_restart()")
    srv.wait_for_log(r"FATAL:  restarting as debug sql function event detected")
    wait_until(
        lambda: srv.log_text().count("Keel worker started") == 2, timeout=30, what="worker restart"
    )
    # Only the worker restarted: the same postmaster, no crash-restart of the rest.
    assert srv.postmaster_pid() == postmaster
    assert "terminating any other active server processes" not in srv.log_text()
    assert srv.sql1("select 1") == 1


def test_request_without_worker_can_be_cancelled(pg_factory):
    srv = pg_factory.create(preload=["keel"])
    srv.sql("create extension keel")
    with srv.connect() as c:
        c.execute("set statement_timeout = '300ms'")
        with pytest.raises(psycopg.errors.QueryCanceled):
            c.execute("select keel.offer_leader(1)")
        # The slot was given back: the next caller is not stuck behind it.
        with pytest.raises(psycopg.errors.QueryCanceled):
            c.execute("select keel.offer_leader(1)")


def test_phases_are_timed_in_bands(node):
    srv = node.server
    phases = ("main_loop", "wait_events", "check_events", "kt_process", "nc_process")

    def counts():
        return {r[0]: sum(r[1:]) for r in srv.sql("select * from keel.debug_measure()")}

    wait_until(lambda: all(counts().get(p, 0) >= 2 for p in phases), what="timed phases")
    # Waiting dominates the loop: a heartbeat period of 1 s puts most waits
    # between 100 ms and 1 s or at the shortest waits.
    row = srv.sql("select * from keel.debug_measure() where name = 'wait_events'")[0]
    assert len(row) == 13 and sum(row[1:]) >= 2
    srv.sql("select keel.debug_measure_reset()")
    after = srv.sql(
        "select sum(ge_3s + ge_2s + ge_1s + ge_100ms + ge_10ms + ge_1ms + ge_100us"
        " + ge_10us + ge_1us + ge_100ns + ge_10ns + lt_10ns) from keel.debug_measure()"
    )
    assert after[0][0] < 20


def test_wal_heartbeat_reaches_keel_on_a_streaming_standby(pg_factory):
    from crvtest.ports import reserve_port

    primary = pg_factory.create(preload=["keel"])
    primary.sql("create extension keel")
    reservation = reserve_port()
    try:
        # The source is set by hand (postgresql.auto.conf): keel clears its
        # own managed source at start until its node controller picks one.
        standby = pg_factory.replica(
            primary,
            slot="keel_node_2",
            conf={
                "keel.id": 2,
                "keel.host": "127.0.0.1",
                "keel.port": reservation.port,
                "keel.NodeControllerDebug_log_level": "log",
            },
        )
        wait_until(
            lambda: primary.sql1(
                "select active from pg_replication_slots " "where slot_name = 'keel_node_2'"
            )
            is True,
            what="standby streams through keel's slot",
        )
        emit = "select pg_logical_emit_message(false, %s, %s::bytea)"

        def replayed_with_worker_passes():
            # The standby replayed everything written so far, and the worker
            # ran two more passes after that.
            lsn = primary.sql1("select pg_current_wal_insert_lsn()")
            wait_until(
                lambda: standby.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,)),
                what="replay",
            )
            passes = lambda: standby.sql1(  # noqa: E731
                "select coalesce(sum(ge_3s + ge_2s + ge_1s + ge_100ms + ge_10ms + ge_1ms"
                " + ge_100us + ge_10us + ge_1us + ge_100ns + ge_10ns + lt_10ns), 0)"
                " from keel.debug_measure() where name = 'check_events'"
            )
            start = passes()
            wait_until(lambda: passes() >= start + 2, what="worker passes")

        # Only the prefix "H" counts.
        primary.sql(emit, ("HB", kcp_heartbeat(1, 5, 8, 1)))
        replayed_with_worker_passes()
        assert "HB via WAL" not in standby.log_text()

        primary.sql(emit, ("H", b"not a message at all"))
        standby.wait_for_log(r"Received invalid message. dropping it")
        primary.sql(emit, ("H", kcp_heartbeat(1, 5, 9, 1)))
        # Decoded and handed to the node controller, which takes WAL
        # heartbeats only from the leader it streams from.
        standby.wait_for_log(r"Ignored HB via WAL, wrong state")
        assert os.path.exists(os.path.join(standby.datadir, "standby.signal"))
    finally:
        reservation.release()


def test_node_error_kept_in_keel_state_is_handled_again(keel_node):
    node = keel_node(1, start=False)
    node.write(
        "keel.state",
        block(
            "node_id=1\nterm=3\nleader_id=2\nrewind_state=0\n"
            "node_error=2\nnext_tli=2\nnext_tle_begin=100\n"
            "next_tle_end=0\ncur_tli=1\ncur_tle_begin=0\n"
            "cur_tle_end=200\n"
        ),
    )
    node.server.start()
    node.server.wait_for_log(r"NODE_ERROR entry WALRCV_TIMELINE_ERROR event handled: success")


# The verdict a rewind left for the worker's start, with the node error
# keel.state kept from before it: only a run that changed nothing leaves a
# node that was in service in service (rewind state back to none); one that
# may have written, and any failed run after such a one, hold it in
# NODE_ERROR with rewind state 2, from where it is rewound again.
UNCHANGED = "pg_rewind --dry-run ended with code 1\nunchanged\n"
REWIND_VERDICTS = [
    ("dry_run_failed", UNCHANGED, 0, False, r"the failed rewind changed nothing"),
    ("failed_after_writing", "pg_rewind ended with code 1\n", 0, True, r"rewind failed: pg_"),
    ("put_back_after_breaking_off", "a rewind that broke off was put back\n", 0, True, r"put back"),
    ("no_verdict_line", "\n", 0, True, r"no verdict from the rewind helper"),
    ("dry_run_failed_on_a_retry", UNCHANGED, 3, True, r"rewind failed: pg_rewind --dry-run"),
    ("retry_that_never_ran", None, 3, True, r"the rewind tried again did not run"),
    ("rewound_on_a_retry", "ok\n", 3, False, r"rewind was successful"),
]


@pytest.mark.parametrize(
    "verdict,error_before,in_error,logged",
    [c[1:] for c in REWIND_VERDICTS],
    ids=[c[0] for c in REWIND_VERDICTS],
)
def test_a_failed_rewind_holds_the_node_only_when_it_may_have_written(
    keel_node, verdict, error_before, in_error, logged
):
    node = keel_node(1, start=False, extension=True)
    node.write(
        "keel.state",
        block(f"node_id=1\nterm=3\nleader_id=1\nrewind_state=1\nnode_error={error_before}\n"),
    )
    if verdict is not None:
        node.write("keel.rewind_result", verdict.encode())
    srv = node.server
    srv.start()
    srv.wait_for_log(logged)

    def state():
        return srv.sql1("select state from keel.nc_status() where node_id = 1")

    # The error is entered at the first pass, before forming ends.
    wait_until(lambda: state() not in (None, "CSTATE_FORMING"), what="formed")
    assert (state() == "NODE_ERROR") == in_error
    kind = srv.sql1("select kind from keel.error_details()")
    assert kind == ("KEEL_CHECKS_ERROR" if in_error else "NO_ERROR")
    kept = block_text(node.read("keel.state"))
    assert f"node_error={3 if in_error else 0}\n" in kept
    if verdict != "ok\n":
        assert f"rewind_state={2 if in_error else 0}\n" in kept


MAX = 2147483647
# (call, argument, refused): the limits of every cluster setting on a node
# alone (one node, heartbeats every 1000 ms and 10 lost, the defaults).
# Accepted values reach the worker, which answers false off a leader and
# true once the node has elected itself (the test may run across that).
SETTING_LIMITS = [
    *[
        ("set_nquorum", v, r)
        for v, r in ((0, True), (-1, True), (MAX, True), (1, False), (2, True))
    ],
    *[
        ("set_minnodes", v, r)
        for v, r in ((0, True), (-1, True), (MAX, True), (1, False), (2, True))
    ],
    *[
        ("set_heartbeat_send_period", v, r)
        for v, r in (
            (0, True),
            (-1, True),
            (MAX, True),
            (499, True),
            (500, False),
            (10000, False),
            (10001, True),
        )
    ],
    # 1000 ms x 600 is the longest loss time a node may take.
    *[
        ("set_heartbeat_max_lost", v, r)
        for v, r in (
            (0, True),
            (-1, True),
            (MAX, True),
            (2, True),
            (3, False),
            (600, False),
            (601, True),
        )
    ],
    *[
        ("set_no_wal_on_follower", v, r)
        for v, r in (
            (0, True),
            (-1, True),
            (MAX, True),
            (4999, True),
            (5000, False),
            (600000, False),
            (600001, True),
        )
    ],
    *[("set_sync_standbys_min", v, r) for v, r in ((-1, True), (MAX, True), (0, False), (1, True))],
    *[
        ("set_sync_standbys_count", v, r)
        for v, r in ((0, True), (-1, True), (MAX, True), (1, False), (2, True))
    ],
]


# The column of keel.nc_config() and the setting each call changes.
SETTING_COLUMNS = {
    "set_nquorum": ("nquorum", "keel.nquorum"),
    "set_minnodes": ("minnodes", "keel.minnodes"),
    "set_heartbeat_send_period": ("heartbeat_send_period", "keel.heartbeat_send_period"),
    "set_heartbeat_max_lost": ("heartbeat_max_lost", "keel.heartbeat_max_lost"),
    "set_no_wal_on_follower": ("no_wal_on_follower", "keel.no_wal_on_follower"),
}


def own_state(srv):
    try:
        return srv.sql1("select state from keel.nc_status() where node_id = 1")
    except psycopg.Error:
        return None


def leading(srv):
    wait_until(
        lambda: own_state(srv) in ("LEADER_RO", "LEADER_RW"), timeout=90, what="the lone node leads"
    )


def own_config(srv, column):
    return srv.sql1(f"select {column} from keel.nc_config() where node_id = 1")


def altered(srv, setting):
    """The value ALTER SYSTEM left for a setting in postgresql.auto.conf."""
    return srv.sql1(
        "select setting from pg_file_settings where name = %s "
        "and sourcefile like '%%postgresql.auto.conf'",
        (setting,),
    )


def test_cluster_settings_are_bounded(node):
    srv = node.server
    leading(srv)
    for function, value, refused in SETTING_LIMITS:
        call = f"select keel.{function}({value})"
        if refused:
            with pytest.raises(psycopg.errors.InvalidParameterValue):
                srv.sql(call)
        elif function in SETTING_COLUMNS:
            # Taken on the leader: the node's configuration and the server's
            # own settings file hold the value.
            column, setting = SETTING_COLUMNS[function]
            held = own_config(srv, column)
            assert srv.sql1(call) is True, call
            assert own_config(srv, column) == value, call
            if value != held:  # a value the node held already is not written again
                assert altered(srv, setting) == str(value), call
            # Back to the default: the limits of one setting follow another's.
            assert srv.sql1(f"select keel.{function}({held})") is True
            assert own_config(srv, column) == held
        else:
            # A lone node's cluster is asynchronous and has no standby to count.
            assert srv.sql1(call) is False, call
    for pair, refused in (
        ((1, 1), False),
        ((1, 2), True),
        ((2, 1), True),
        ((MAX, 1), True),
        ((1, MAX), True),
        ((0, 1), True),
    ):
        call = "select keel.set_nquorum_and_minnodes(%s, %s)"
        if refused:
            with pytest.raises(psycopg.errors.InvalidParameterValue):
                srv.sql(call, pair)
        else:
            assert srv.sql1(call, pair) is True
            assert (own_config(srv, "nquorum"), own_config(srv, "minnodes")) == pair
    assert "cannot change keel.sync_standbys_min: the cluster is async" in srv.log_text()
    assert (
        "number of synchronous standbys (1) should be less than the number of nodes"
        in srv.log_text()
    )


def conf_node_ids(node):
    text = block_text(node.read("keel.conf"))
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("node_count="))
    count = int(lines[start].split("=")[1])
    return [int(line.split(":")[0]) for line in lines[start + 1 : start + 1 + count]]


def listed_ids(srv):
    return [r[0] for r in srv.sql("select id from keel.nodes() order by id")]


def test_a_failed_add_node_leaves_the_cluster_as_it_was(node):
    srv = node.server
    leading(srv)
    host = "h" * 250
    failed = None
    for node_id in range(2, 31):
        if srv.sql1("select keel.add_node(%s, %s, 7000, 7001)", (node_id, host)) is not True:
            failed = node_id
            break
    assert failed is not None, "keel.conf took every node"
    assert "file size is exhausted" in srv.log_text()
    before = list(range(1, failed))
    # Neither the worker's list nor the file has the node the file refused.
    assert listed_ids(srv) == before
    assert sorted(r[0] for r in srv.sql("select node_id from keel.nc_config()")) == before
    assert conf_node_ids(node) == before
    # Nor does the next change bring it in.
    assert srv.sql1("select keel.remove_node(2)") is True
    assert listed_ids(srv) == [i for i in before if i != 2]
    assert conf_node_ids(node) == [i for i in before if i != 2]


def test_node_modes_are_checked(node):
    srv = node.server
    for mode in ("bogus_mode", "", "Referee", "regular "):
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="unknown node mode"):
            srv.sql("select keel.add_node(4, 'h', 7000, 7001, %s)", (mode,))
    for mode in ("regular", "referee", "referee_with_wal"):
        assert srv.sql1("select keel.add_node(4, 'h', 7000, 7001, %s)", (mode,)) is False


@pytest.fixture
def writable(pg_factory):
    """keel loaded without a node id: no worker, no recovery, roles can be made."""
    srv = pg_factory.create(preload=["keel"])
    srv.sql("create extension keel")
    return srv


def test_debug_functions_check_the_caller(writable):
    srv = writable
    srv.sql(
        "create role plain login; create role keel_cluster_management_role;"
        "create role manager login in role keel_cluster_management_role;"
        "grant usage on schema keel to plain, manager"
    )
    for fn, args in (
        ("debug_measure_reset", ""),
        ("pg_fatal_restart", ""),
        ("unregister_callback", "1"),
    ):
        types = "int4" if args else ""
        srv.sql(f"grant execute on function keel.{fn}({types}) to plain")
        with pytest.raises(
            psycopg.errors.InsufficientPrivilege, match="permission denied to change"
        ):
            srv.sql(f"select keel.{fn}({args})", user="plain")
    srv.sql("grant execute on function keel.debug_measure_reset() to manager")
    srv.sql("select keel.debug_measure_reset()", user="manager")


def test_cluster_managers_register_callbacks(writable):
    srv = writable
    srv.sql(
        "create role keel_cluster_management_role;"
        "create role manager login in role keel_cluster_management_role;"
        "grant usage on schema keel to keel_cluster_management_role;"
        "grant execute on all functions in schema keel to keel_cluster_management_role;"
        "create function public.on_rw() returns void language sql as 'select'"
    )
    cid = srv.sql1(
        "select keel.register_callback('LEADER_RO_TO_RW', 'public.on_rw')", user="manager"
    )
    assert srv.sql("select event, func, executor from keel.callbacks where id = %s", (cid,)) == [
        ("LEADER_RO_TO_RW", "public.on_rw", "manager")
    ]
    # The table itself stays closed: a row of its own could name any executor.
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        srv.sql(
            "insert into keel.callbacks (event, func, db, executor) "
            "values ('LEADER_RO_TO_RW', 'public.on_rw', 'postgres', 'postgres')",
            user="manager",
        )
    assert srv.sql1("select keel.unregister_callback(%s)", (cid,), user="manager") is True
    assert srv.sql1("select keel.unregister_callback(%s)", (cid,), user="manager") is False
    # The caller is restored after the call.
    with srv.connect(user="manager") as conn:
        conn.execute("select keel.register_callback('LEADER_RO_TO_RW', 'public.on_rw')")
        assert conn.execute("select current_user").fetchone()[0] == "manager"
