"""The pooler in keel mode: three keel nodes on loopback addresses of their
own (127.0.0.1-3), each with a pooler on the same wendrel.port.  The poolers
take their topology from keel's views and follow keel's events, so a client
of a surviving node's pooler reaches the new leader after a failover."""

import collections
import os
import re
import select
import socket
import subprocess
import threading
import time

import psycopg
import pytest

from crvtest import wait_until
from crvtest.pgwire import error_fields, framed, raw_message, startup
from crvtest.pooler import pgbench_command
from crvtest.ports import reserve_port
from crvtest.keel_cluster import WAIT, agreed, kill_postmaster, receivers_stopped, view_or_none
from crvtest.keel_poolers import (
    NODES,
    KeelPoolers,
    Writer,
    host,
    leader_of,
    leader_of_within,
    outage,
    served_by,
)

CALLBACKS = (
    "wendrel_cb_v1_leader_changed",
    "wendrel_cb_v1_leader_is_rw",
    "wendrel_cb_v1_node_added",
    "wendrel_cb_v1_node_removed",
)


@pytest.fixture(scope="module")
def poolers(pg_module_factory):
    p = KeelPoolers(pg_module_factory)
    for n in NODES:
        p.node(n).start()
    wait_until(
        lambda: agreed(p.cluster, NODES, 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}),
        timeout=WAIT,
        what="node 1 leads",
    )
    yield p
    p.release()


def callbacks_registered(srv):
    try:
        return sorted(
            r[0] for r in srv.sql("select func from keel.callbacks", dbname="keel_db")
        ) == sorted(f"public.{f}" for f in CALLBACKS)
    except Exception:  # restarting
        return False


def test_topology_follows_keel_views(poolers):
    """Every pooler serves its read-write port from keel's leader, and the
    leader's pooler registered its four callbacks, which reach every node."""
    wait_until(
        lambda: all(served_by(poolers, n) == 1 for n in NODES),
        timeout=WAIT,
        what="every pooler routes writes to node 1",
    )
    for n in NODES:
        wait_until(
            lambda: callbacks_registered(poolers.node(n)),
            timeout=WAIT,
            what=f"callbacks registered, seen on node {n}",
        )
    log = poolers.node(2).log_text()
    assert "[cluster] mode: keel" in log


# Each way to change a login's defaults on the leader: (statement, the role,
# the database its logins use).
DEFAULTS_CHANGES = {
    "role": ("alter role {role} set {setting}", "defaults_role", "postgres"),
    "database": ("alter database {db} set {setting}", "defaults_db_user", "defaults_db"),
    "role in database": (
        "alter role {role} in database {db} set {setting}",
        "defaults_pair",
        "defaults_pair_db",
    ),
}


def _defaults_seen(dsn):
    # One request: a read-only port balances each request on its own.
    query = (
        "select current_setting('keel.id'), current_setting('DateStyle'),"
        " current_setting('search_path'), current_setting('default_transaction_read_only')"
    )
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as c:
        return c.execute(query).fetchone()


def _direct_shows(dsn, expected):
    try:
        return _defaults_seen(dsn)[1:] == expected
    except psycopg.OperationalError:  # the role or database not replayed yet
        return False


@pytest.mark.parametrize("way", DEFAULTS_CHANGES)
def test_defaults_changed_on_the_leader_reach_every_nodes_pooled_sessions(poolers, way):
    """A login's defaults changed on the leader replay to the followers'
    catalogs; every follower-served client that logs in afterwards (through
    any node's read-only port, so on a follower's pool both from its own
    clients and from other nodes') gets them, as a direct login to that
    follower does, though sessions of the old defaults sit in the pools."""
    statement, role, db = DEFAULTS_CHANGES[way]
    leader_id = leader_of_within(poolers.cluster)
    wait_until(
        lambda: all(served_by(poolers, n) == leader_id for n in NODES),
        timeout=WAIT,
        what="every pooler routes writes to the leader",
    )
    leader = poolers.node(leader_id)
    followers = [n for n in NODES if n != leader_id]
    leader.sql(
        f"do $$ begin create role {role} login; exception when duplicate_object then null; end $$"
    )
    if db != "postgres" and not leader.sql1(
        "select count(*) from pg_database where datname = %s", (db,)
    ):
        leader.sql(f"create database {db}")

    def change(*values):
        names = ("DateStyle", "search_path", "default_transaction_read_only")
        for name, value in zip(names, values):
            setting = f"{name} = '{value}'"
            leader.sql(statement.format(role=role, db=db, setting=setting))
        for n in followers:
            direct = poolers.node(n).conninfo(dbname=db, user=role)
            wait_until(
                lambda: _direct_shows(direct, values),
                timeout=WAIT,
                what=f"the change replayed on node {n}",
            )

    def through_every_port(expected):
        served, wrong = set(), []
        # Round-robin over the followers: two clients per port reach both.
        for n in NODES:
            for _ in range(2 * len(followers)):
                dsn = f"host={host(n)} port={poolers.p2f.port} dbname={db} user={role}"
                node, *seen = _defaults_seen(dsn)
                served.add(int(node))
                if tuple(seen) != expected:
                    wrong.append((f"port of node {n}", f"served by {node}", *seen))
        assert wrong == []
        assert served == set(followers)

    old, new = ("ISO, MDY", "old_schema", "off"), ("SQL, DMY", "new_schema", "on")
    change(*old)
    through_every_port(old)
    change(*new)
    through_every_port(new)


def test_a_role_made_again_on_the_leader_gets_no_follower_session_of_the_old_one(poolers):
    """A role dropped and created again under its name with the same
    defaults: once a follower replayed it, a client of the name served
    there runs as the new role, never on a session of the dropped one."""
    role = "remade_role"
    leader_id = leader_of_within(poolers.cluster)
    leader = poolers.node(leader_id)
    followers = [n for n in NODES if n != leader_id]
    query = (
        "select session_user, current_setting('search_path'),"
        " (select oid from pg_roles where rolname = session_user)::int"
    )

    def make():
        leader.sql(f"drop role if exists {role}")
        leader.sql(f"create role {role} login")
        leader.sql(f"alter role {role} set search_path = kept")
        oid = leader.sql1("select oid::int from pg_roles where rolname = %s", (role,))
        expected = (role, "kept", oid)
        for n in followers:
            direct = poolers.node(n).conninfo(user=role)
            wait_until(
                lambda: _first_row(direct, query) == expected,
                timeout=WAIT,
                what=f"the role replayed on node {n}",
            )
        return expected

    def through_every_port(expected):
        for n in NODES:
            for _ in range(2 * len(followers)):
                dsn = f"host={host(n)} port={poolers.p2f.port} dbname=postgres user={role}"
                assert _first_row(dsn, query) == expected, n

    through_every_port(make())
    through_every_port(make())


def test_a_limit_and_defaults_replayed_on_a_follower_leave_its_pooled_logins_a_slot(poolers):
    """A CONNECTION LIMIT and new defaults set on the leader for a role whose
    sessions sit idle in the followers' pools: once replayed, a pooled
    client of the role (a new version of its defaults, a bucket of its own)
    is not refused "too many connections" for the pool's own idle sessions
    of the old version, as a client of a server with no pooler is not."""
    role = "limited_replayed"
    leader_id = leader_of_within(poolers.cluster)
    leader = poolers.node(leader_id)
    followers = [n for n in NODES if n != leader_id]
    leader.sql(f"drop role if exists {role}")
    leader.sql(f"create role {role} login")
    query = "select current_setting('keel.id')::int, current_setting('search_path')"
    dsn = f"host={host(leader_id)} port={poolers.p2f.port} dbname=postgres user={role}"
    for n in followers:
        direct = poolers.node(n).conninfo(user=role)
        wait_until(
            lambda: not isinstance(_first_row(direct, "select 1"), str),
            timeout=WAIT,
            what=f"the role replayed on node {n}",
        )
    # Idle sessions of the old defaults on every follower.
    _wait_until_served_by_every_follower(dsn, followers)
    leader.sql(f"alter role {role} connection limit 1")
    leader.sql(f"alter role {role} set search_path = after_limit")
    for n in followers:
        wait_until(
            lambda: poolers.node(n).sql1(
                "select rolconnlimit from pg_roles where rolname = %s", (role,)
            )
            == 1
            and poolers.node(n).sql1(
                "select count(*) from pg_db_role_setting s join pg_roles r on r.oid = s.setrole"
                " where r.rolname = %s",
                (role,),
            )
            == 1,
            timeout=WAIT,
            what=f"the limit and defaults replayed on node {n}",
        )
    seen = [_first_row_after_the_last_client(dsn, query) for _ in range(2 * len(followers))]
    assert [s if isinstance(s, str) else s[1] for s in seen] == ["after_limit"] * len(seen)


def _wait_until_served_by_every_follower(dsn, followers):
    # A read-only port balances each login over the followers its pooler
    # knows (all of them once it has read keel's views).
    query = "select current_setting('keel.id')::int"
    wait_until(
        lambda: {_first_row(dsn, query)[0] for _ in range(2 * len(followers))} == set(followers),
        timeout=WAIT,
        what="logins served by every follower",
    )


def _role_with_idle_follower_sessions(poolers, role):
    """The role made on the leader with sessions idle in every follower's
    pool, then limited to one connection there; the followers, once they
    replayed the limit."""
    leader_id = leader_of_within(poolers.cluster)
    leader = poolers.node(leader_id)
    followers = [n for n in NODES if n != leader_id]
    leader.sql(f"drop role if exists {role}")
    leader.sql(f"create role {role} login")
    for n in followers:
        direct = poolers.node(n).conninfo(user=role)
        wait_until(
            lambda: not isinstance(_first_row(direct, "select 1"), str),
            timeout=WAIT,
            what=f"the role replayed on node {n}",
        )
    dsn = f"host={host(leader_id)} port={poolers.p2f.port} dbname=postgres user={role}"
    _wait_until_served_by_every_follower(dsn, followers)
    leader.sql(f"alter role {role} connection limit 1")
    for n in followers:
        wait_until(
            lambda: poolers.node(n).sql1(
                "select rolconnlimit from pg_roles where rolname = %s", (role,)
            )
            == 1,
            timeout=WAIT,
            what=f"the limit replayed on node {n}",
        )
    return leader_id, followers


def test_a_limit_replayed_on_a_follower_leaves_a_direct_login_its_slot(poolers):
    """The follower's pool closes its idle sessions of the role at its next
    purge pass, long before the idle interval."""
    role = "limited_direct"
    leader_id, followers = _role_with_idle_follower_sessions(poolers, role)
    other = f"host={host(leader_id)} port={poolers.p2f.port} dbname=postgres user=postgres"

    def direct_login(direct):
        # Sessions of another login kept fresh: the idle interval closes idle
        # sessions only once the newest is overdue, so it frees nothing here.
        for _ in range(2 * len(followers)):
            _first_row(other, "select 1")
        return _first_row(direct, "select 1") == (1,)

    for n in followers:
        direct = poolers.node(n).conninfo(user=role)
        wait_until(lambda: direct_login(direct), timeout=WAIT, what=f"a direct login to node {n}")


def test_a_limit_replayed_on_a_follower_leaves_a_pooled_login_of_another_database_its_slot(
    poolers,
):
    """The role's only slot held by the pool's idle session in another
    database: a pooled login the server refuses for it closes it."""
    role, db = "limited_elsewhere", "limited_elsewhere_db"
    leader_id, followers = _role_with_idle_follower_sessions(poolers, role)
    leader = poolers.node(leader_id)
    if not leader.sql1("select count(*) from pg_database where datname = %s", (db,)):
        leader.sql(f"create database {db}")
    for n in followers:
        wait_until(
            lambda: poolers.node(n).sql1(
                "select count(*) from pg_database where datname = %s", (db,)
            )
            == 1,
            timeout=WAIT,
            what=f"the database replayed on node {n}",
        )
    dsn = f"host={host(leader_id)} port={poolers.p2f.port} dbname={db} user={role}"
    seen = [
        _first_row_after_the_last_client(dsn, "select current_database()")
        for _ in range(2 * len(followers))
    ]
    assert seen == [(db,)] * len(seen)


def _login_and_read(dsn, query):
    with psycopg.connect(dsn, autocommit=True, connect_timeout=10) as c:
        return c.execute(query).fetchone()


def _first_row(dsn, query):
    try:
        return _login_and_read(dsn, query)
    except psycopg.Error as e:
        return str(e)


def _first_row_after_the_last_client(dsn, query):
    """A login of a role limited to one connection right after its last
    client left: the pooler counts a client until it has handled its exit,
    as the server counts a session until its process ends, so its own login
    check may find the slot still taken for a moment.  Only that refusal
    (named by the routine that makes it) is tried again, never a server's,
    relayed."""
    deadline = time.monotonic() + 1.0
    while True:
        try:
            return _login_and_read(dsn, query)
        except psycopg.Error as e:
            own = e.sqlstate == "53300" and e.diag.source_function in (
                None,
                "internal__login_allowed",
            )
            if not own or time.monotonic() >= deadline:
                return str(e)
        time.sleep(0.02)


def test_callback_functions_refuse_a_plain_role_and_nulls(poolers):
    leader = poolers.node(leader_of_within(poolers.cluster))
    wait_until(lambda: callbacks_registered(leader), timeout=WAIT, what="callbacks registered")
    leader.sql(
        "do $$ begin create role plain login; exception when duplicate_object then null; end $$"
    )
    dsn = leader.conninfo(dbname="keel_db", user="plain")
    calls = [
        "select wendrel_cb_v1_leader_changed(1, '127.0.0.1', 5432)",
        "select wendrel_cb_v1_leader_is_rw(1, '127.0.0.1', 5432)",
        "select wendrel_cb_v1_node_added(1, '127.0.0.1', 5432, 'regular')",
        "select wendrel_cb_v1_node_removed(1)",
    ]
    # Closed to PUBLIC, and refused in the function itself when granted.
    for granted in (False, True):
        if granted:
            leader.sql("grant execute on all functions in schema public to plain", dbname="keel_db")
        for call in calls:
            with psycopg.connect(dsn, autocommit=True) as c:
                with pytest.raises(psycopg.errors.InsufficientPrivilege):
                    c.execute(call)
    nulls = [
        ("select wendrel_cb_v1_leader_changed(NULL, '127.0.0.1', 5432)", "id cannot be null"),
        ("select wendrel_cb_v1_leader_is_rw(1, NULL, 5432)", "host cannot be null"),
        ("select wendrel_cb_v1_leader_changed(1, '127.0.0.1', NULL)", "port cannot be null"),
        ("select wendrel_cb_v1_node_added(1, NULL, 5432, 'regular')", "host cannot be null"),
        ("select wendrel_cb_v1_node_removed(NULL)", "id cannot be null"),
    ]
    with leader.connect(dbname="keel_db") as c:
        for call, message in nulls:
            with pytest.raises(psycopg.errors.InvalidParameterValue, match=message):
                c.execute(call)
        # A node keel does not list is logged and ignored, not posted.
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        c.execute("select wendrel_cb_v1_leader_changed(1, '10.255.0.9', 5432)")
        assert any("event ignored" in m for m in notices), notices
        # A known node is posted and the pooler woken: its updater takes the
        # event (LEADER_CHANGED, 1) and rebuilds the topology.
        mark = leader.log_size()
        c.execute(f"select wendrel_cb_v1_leader_changed(1, '{host(1)}', 5432)")
    leader.wait_for_log(r"Leader changed callback for Wendrel is called", timeout=WAIT, start=mark)
    leader.wait_for_log(r"\[cron: keel-config-updater\]: got event 1\b", timeout=WAIT, start=mark)


def test_an_event_before_the_callbacks_are_found_reloads_everything(poolers):
    """A pooler that has not yet seen its four callbacks registered cannot
    tell its own event from one of an older library's function: the first
    event after its start is taken as a full reload, which rebuilds the
    whole topology, and routing goes on."""
    cluster = poolers.cluster
    leader = leader_of_within(cluster)
    n = next(i for i in NODES if i != leader)
    srv = poolers.node(n)
    # The pooler starts while pg_ctl waits, and keel may post the first event
    # then: the log is read from before the restart.
    mark = srv.log_size()
    srv.restart()
    wait_until(lambda: served_by(poolers, n) == leader, timeout=WAIT, what="routing after restart")
    replaced = re.compile(
        r"\[cron: keel-config-updater\]: event was created by an old callback\. "
        r"Replaced with a safe function"
    )

    def first_event_replaced():
        if replaced.search(srv.log_text()[mark:]):
            return True
        # An event that the poller's own full rebuild took first is never
        # seen as an event: post one again until one is.
        srv.sql(
            f"select wendrel_cb_v1_leader_changed({leader}, '{host(leader)}', 5432)",
            dbname="keel_db",
        )
        time.sleep(1)
        return bool(replaced.search(srv.log_text()[mark:]))

    wait_until(first_event_replaced, timeout=WAIT, what="the first event taken as a full reload")
    wait_until(
        lambda: served_by(poolers, n) == leader, timeout=WAIT, what="routing after the reload"
    )


def test_failover_under_load_through_a_surviving_pooler(poolers, tmp_path):
    cluster = poolers.cluster
    old = leader_of_within(cluster)
    survivor = next(n for n in NODES if n != old)
    wait_until(lambda: served_by(poolers, survivor) == old, timeout=WAIT, what="routing settled")
    cluster.node(old).sql(
        "create table if not exists acked(writer int, seq int, primary key (writer, seq))"
    )
    cluster.node(old).sql(
        "create table if not exists counter(id int primary key, n bigint); "
        "insert into counter values (1, 0) on conflict do nothing"
    )
    writers = [Writer(poolers, survivor, w) for w in range(4)]
    for w in writers:
        w.start()
    wait_until(lambda: all(len(w.acked) >= 20 for w in writers), timeout=WAIT, what="writes commit")
    killed_at = time.time()
    kill_postmaster(cluster.node(old))
    wait_until(
        lambda: all(any(t > killed_at for _, t in w.acked[-5:]) for w in writers)
        and sum(1 for w in writers for _, t in w.acked if t > killed_at) >= 100,
        timeout=2 * WAIT,
        what="writes go on through the same pooler port",
    )
    for w in writers:
        w.stop.set()
        w.join(timeout=WAIT)
    # The acknowledged writes went where the survivor's pooler routes them:
    # only to a node its keel view holds as LEADER_RW.  That node's own view
    # may lag behind under load (two cores): wait for it, with a bound.
    new = leader_of_within(cluster)
    assert new != old
    wait_until(
        lambda: served_by(poolers, survivor) == new,
        timeout=WAIT,
        what="the survivor routing to the new leader",
    )
    present = set(cluster.node(new).sql("select writer, seq from acked"))
    lost = [(w.number, s) for w in writers for s, _ in w.acked if (w.number, s) not in present]
    assert lost == [], f"{len(lost)} acknowledged writes lost"
    print(f"client-visible outage {outage(writers, killed_at):.2f} s")
    # pgbench through the same port: every increment is there.
    script = tmp_path / "inc.sql"
    script.write_text("update counter set n = n + 1 where id = 1;\n")
    start = cluster.node(new).sql1("select n from counter where id = 1")
    proc = subprocess.run(
        pgbench_command(poolers.p2l.port, script, 4, 2, "-t", "50", host=host(survivor)),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert cluster.node(new).sql1("select n from counter where id = 1") == start + 200
    # The old leader comes back as a follower; its pooler follows too.
    cluster.node(old).start()
    wait_until(
        lambda: served_by(poolers, old) == new,
        timeout=2 * WAIT,
        what="the old leader's pooler routes to the new leader",
    )


class HeldLogins(threading.Thread):
    """Logins one after another through one pooler port, each held for up
    to a second where it is asked for its password, so that a stop of the
    pooler finds one in progress; counts how each login ended."""

    def __init__(self, address, role):
        super().__init__(daemon=True)
        self.address = address
        self.packet = framed(startup(0x30000, (b"user", role.encode()), (b"database", b"postgres")))
        self.ended = collections.Counter()
        self.stop = threading.Event()

    def _one(self, s):
        s.sendall(self.packet)
        kind, payload = raw_message(s)
        if kind == b"R":
            if not select.select([s], [], [], 1.0)[0]:
                return "held, then left"
            kind, payload = raw_message(s)
        return f"told {error_fields(payload)['C']}" if kind == b"E" else f"got {kind!r}"

    def run(self):
        while not self.stop.is_set():
            try:
                s = socket.create_connection(self.address, timeout=5)
            except OSError:
                self.ended["nothing listens"] += 1
                time.sleep(0.01)
                continue
            with s:
                s.settimeout(5)
                try:
                    ended = self._one(s)
                except TimeoutError:
                    ended = "no answer in time"
                except (AssertionError, OSError):  # closed, or reset
                    ended = "closed unanswered"
            self.ended[ended] += 1


def test_logins_through_a_rewound_node_s_pooler_are_told_why_they_end(poolers):
    """A diverged old leader comes back: started, it finds its history
    diverged, and keel stops it for pg_rewind and starts it again.  Logins
    held in progress through its pooler all along end only with an answer
    (FATAL 57P03 when the stop cuts them), or are refused at connect while
    no pooler listens: none is closed unanswered, which a client with other
    hosts to try takes for a dead server."""
    cluster = poolers.cluster
    old = leader_of_within(cluster)
    srv = cluster.node(old)
    srv.sql(
        "do $$ begin create role held_login login password 'pencil';"
        " exception when duplicate_object then null; end $$"
    )
    # WAL its followers never get (their receivers stand still, and this
    # commit does not wait for them), then the leader dies.
    with receivers_stopped(cluster, [n for n in NODES if n != old]):
        srv.sql(
            "set synchronous_commit = local; create table diverged_under_logins(x int, pad text);"
            " insert into diverged_under_logins"
            " select g, repeat('x', 200) from generate_series(1, 200000) g"
        )
        kill_postmaster(srv)
    mark = srv.log_size()
    new = leader_of_within(cluster)
    # The node is down: its rules change without a reload (the rewind then
    # brings the leader's).
    hba = os.path.join(srv.datadir, "pg_hba.conf")
    with open(hba) as f:
        saved = f.read()
    with open(hba, "w") as f:
        f.write("host all held_login 127.0.0.0/8 scram-sha-256\n" + saved)
    logins = [HeldLogins((host(old), poolers.p2l.port), "held_login") for _ in range(3)]
    for login in logins:
        login.start()
    try:
        srv.start()
        srv.wait_for_log(r"keel_pg_restart: rewind: ok", timeout=WAIT, start=mark)
        wait_until(
            lambda: served_by(poolers, old) == new,
            timeout=2 * WAIT,
            what="the rewound node's pooler routes to the new leader",
        )
    finally:
        for login in logins:
            login.stop.set()
            login.join(timeout=WAIT)
        with open(hba, "w") as f:
            f.write(saved)
        srv.reload()
    ended = sum((login.ended for login in logins), collections.Counter())
    print(f"logins through the rewound node's pooler: {dict(ended)}")
    assert ended["closed unanswered"] == 0, dict(ended)
    assert ended["told 57P03"] > 0, dict(ended)


def test_added_and_removed_node_reach_the_poolers(poolers):
    """keel's node-added and node-removed events reach the pooler of another
    node (callback, event memory, SIGHUP, updater), which rebuilds its
    topology from keel's views: the new node, never seen online, is in an
    unknown state and stays out; routing to the leader goes on."""
    leader = poolers.node(leader_of_within(poolers.cluster))
    other = poolers.node(next(n for n in NODES if poolers.node(n) is not leader))
    kport, pgport = reserve_port(), reserve_port()
    mark = other.log_size()
    leader.sql(f"select keel.add_node(4, '{host(4)}', {kport.port}, {pgport.port})")
    other.wait_for_log(r"Node added callback for Wendrel is called", timeout=WAIT, start=mark)
    other.wait_for_log(r"\[cron: keel-config-updater\]: got event 2\b", timeout=WAIT, start=mark)
    assert leader.sql1("select count(*) from keel.nodes_v", dbname="keel_db") == 4
    mark = other.log_size()
    leader.sql("select keel.remove_node(4)")
    other.wait_for_log(r"Node removed callback for Wendrel is called", timeout=WAIT, start=mark)
    other.wait_for_log(r"\[cron: keel-config-updater\]: got event 3\b", timeout=WAIT, start=mark)
    # Writes still reach the leader from every node.
    for n in NODES:
        wait_until(
            lambda: served_by(poolers, n) == leader_of(poolers.cluster),
            timeout=WAIT,
            what=f"node {n} routes to the leader",
        )
    kport.release()
    pgport.release()


def test_a_pooler_started_before_keel_lists_a_node_serves_once_it_does(pg_factory):
    """keel's views are not there yet at a pooler's start (their extension
    comes later, as after keelctl init): the pooler says what it waits for
    and serves as soon as keel lists the leader, without a server restart."""
    p = KeelPoolers(pg_factory)
    try:
        for n in NODES:
            p.node(n).start()
        wait_until(
            lambda: agreed(
                p.cluster, NODES, 1, None, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}
            ),
            timeout=WAIT,
            what="node 1 leads",
        )
        leader, waiting = p.node(1), p.node(2)
        # The pooler reads keel's views in keel_db.
        leader.sql("drop extension keel", dbname="keel_db")
        wait_until(
            lambda: not waiting.sql1(
                "select count(*) from pg_extension where extname = 'keel'", dbname="keel_db"
            ),
            timeout=WAIT,
            what="the drop replayed on node 2",
        )
        waiting.stop()
        mark = waiting.log_size()
        waiting.start()
        waiting.wait_for_log(
            r"waiting for keel to list this cluster's nodes before the pooler " r"starts",
            timeout=WAIT,
            start=mark,
        )
        assert served_by(p, 2) is None
        leader.sql("create extension keel", dbname="keel_db")
        wait_until(
            lambda: served_by(p, 2) == 1,
            timeout=WAIT,
            what="node 2's pooler serves from keel's leader",
        )
        assert "extension finished" not in waiting.log_text()[mark:]
    finally:
        p.release()
