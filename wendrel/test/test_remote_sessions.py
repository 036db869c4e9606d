"""Clients served across the interconnect: three poolers on loopback node
addresses in guc mode, node 1 the read-write node, each pooler in front of
a server of its own.  A client on node 2's read-write port is served by a
session on node 1's server (node 2's remote backend, node 1's remote
frontend); its reads port goes to a follower."""

import ctypes
import hashlib
import hmac
import multiprocessing
import os
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import psycopg
import pytest

from crvtest.pgwire import error_fields, first_value, raw_message, raw_session, send_query
from crvtest.pooler import (
    Pooler,
    conninfo,
    p2p_token_settings,
    pgbench_command,
    psql,
    wait_listening,
)
from crvtest import wait_until
from crvtest.ports import reserve_port
from crvtest.sockets import recv_exact
from test_interconnect import (
    NODES,
    TIMEOUT,
    cluster_config,
    synced,
    wait_links_up,
    worker_pid,
)

# Node 1 takes at most this many sessions from each other node.
REMOTE_LIMIT = 10
# wendrel.p2p_peer_lost_timeout of every node: a lost peer's sessions end
# this long after its link was lost.
LOST_TIMEOUT = 6


@pytest.fixture(scope="module")
def cluster(pg_module_factory):
    reservations = {n: reserve_port() for n in NODES}
    ports = {n: r.port for n, r in reservations.items()}
    config = cluster_config(ports)
    auth = p2p_token_settings()
    poolers = {
        n: Pooler(
            pg_module_factory,
            **{
                "wendrel.cluster_mode": "guc",
                "wendrel.cluster_node_id": n,
                "wendrel.cluster_config": config,
                **auth,
                "wendrel.p2p_peer_lost_timeout": LOST_TIMEOUT,
                # Node 1's own remote pool is never used: the bound of the sessions
                # it takes from its peers is the one that counts here.
                **(
                    {
                        "wendrel.backend_pool_remote_total_limit": REMOTE_LIMIT,
                        "wendrel.backend_pool_remote_bucket_limit": REMOTE_LIMIT,
                    }
                    if n == 1
                    else {}
                ),
            },
        )
        for n in NODES
    }
    for n, p in poolers.items():
        wait_listening(p)
        srv = p.server
        srv.sql("CREATE TABLE counter (id int PRIMARY KEY, n bigint)")
        srv.sql("INSERT INTO counter VALUES (1, 0)")
        srv.sql("CREATE TABLE notes (node int, t text)")
        srv.sql("CREATE ROLE everywhere LOGIN")
        srv.sql("GRANT ALL ON counter, notes TO everywhere")
        # Known to the client's node only: the server that serves the
        # session must refuse it by its own rules.
        if n == 2:
            srv.sql("CREATE ROLE only_here LOGIN")
            srv.sql("CREATE ROLE locked_out LOGIN")
        else:
            srv.sql("CREATE ROLE locked_out NOLOGIN")
        srv.sql("CREATE DATABASE closed_db")
        srv.sql("CREATE DATABASE shut_db")
        if n == 1:
            srv.sql("REVOKE CONNECT ON DATABASE closed_db FROM PUBLIC")
            srv.sql("ALTER DATABASE shut_db ALLOW_CONNECTIONS false")
    wait_links_up(poolers)
    yield poolers, ports
    for r in reservations.values():
        r.release()


@pytest.fixture
def nodes(cluster):
    return cluster[0]


def server_port(pooler, sql, port=None, **kw):
    """The port of the server that ran sql through the pooler's port."""
    port = port or pooler.p2l.port
    proc = subprocess.run(
        [
            "psql",
            "-X",
            "-At",
            "-v",
            "ON_ERROR_STOP=1",
            "-d",
            f"host=127.0.0.1 port={port} dbname=postgres user=postgres",
        ],
        input=sql,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_writes_through_a_follower_reach_the_read_write_node(nodes):
    one, two = nodes[1].server, nodes[2].server
    out = psql(
        nodes[2], "INSERT INTO notes VALUES (2, 'via two');" "SELECT current_setting('port');"
    ).stdout.split()
    assert out[-1] == str(one.port)
    assert one.sql1("SELECT count(*) FROM notes WHERE t = 'via two'") == 1
    assert two.sql1("SELECT count(*) FROM notes WHERE t = 'via two'") == 0


def test_reads_go_to_a_follower(nodes):
    followers = {str(nodes[n].server.port) for n in (2, 3)}
    seen = {
        server_port(nodes[2], "SELECT current_setting('port')", port=nodes[2].p2f.port).strip()
        for _ in range(6)
    }
    assert seen and seen <= followers


def test_pgbench_through_a_follower_counts_every_increment(nodes, tmp_path):
    one = nodes[1].server
    start = one.sql1("SELECT n FROM counter WHERE id = 1")
    script = tmp_path / "inc.sql"
    script.write_text(
        "begin;\nupdate counter set n = n + 1 where id = 1;\n"
        "select n from counter where id = 1;\ncommit;\n"
        "update counter set n = n + 1 where id = 1;\n"
    )
    clients, per_client = 8, 50
    proc = subprocess.run(
        pgbench_command(nodes[3].p2l.port, script, clients, 2, "-t", str(per_client)),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert "number of failed transactions: 0" in proc.stdout
    assert one.sql1("SELECT n FROM counter WHERE id = 1") == start + 2 * clients * per_client
    assert nodes[3].server.sql1("SELECT n FROM counter WHERE id = 1") == 0


def test_session_state_is_kept_across_the_channel(nodes):
    out = psql(
        nodes[2],
        "SET search_path TO pg_catalog, public;\n"
        "SET DateStyle TO 'SQL, DMY';\n"
        "PREPARE two AS SELECT 1 + 1;\n"
        "SELECT 1;\nSELECT 2;\n"
        "EXECUTE two;\nSHOW search_path;\nSELECT '2024-03-01'::date;\n",
    ).stdout.split("\n")
    assert out[5:8] == ["2", "pg_catalog, public", "01/03/2024"], out


def test_a_client_gone_mid_transaction_leaves_nothing_open_on_the_leader(nodes):
    one = nodes[1].server
    s, _ = raw_session(nodes[2].p2l.port)
    send_query(
        s, "BEGIN; INSERT INTO notes VALUES (2, 'never committed'); " "SELECT pg_backend_pid()"
    )
    pid = None
    while True:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        if kind == b"D":
            pid = int(first_value(payload))
        if kind == b"Z":
            assert payload == b"T"
            break
    assert (
        one.sql1("SELECT state FROM pg_stat_activity WHERE pid = %s", (pid,))
        == "idle in transaction"
    )
    s.close()
    wait_until(
        lambda: one.sql1("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,)) == 0,
        timeout=TIMEOUT,
        what="the leader's session ended",
    )
    assert one.sql1("SELECT count(*) FROM notes WHERE t = 'never committed'") == 0


@pytest.mark.parametrize(
    "setup,probe,clean",
    [
        ("PREPARE leaky AS SELECT 42;", "SELECT count(*) FROM pg_prepared_statements;", "0"),
        ("SET work_mem = '77MB';", "SHOW work_mem;", "4MB"),
        ("SET DateStyle TO 'SQL, DMY';", "SHOW DateStyle;", "ISO, MDY"),
        ("SET ROLE everywhere;", "SELECT current_user;", "postgres"),
        (
            "CREATE TEMP TABLE left_behind (i int);",
            "SELECT count(*) FROM pg_class WHERE relname = 'left_behind' AND pg_table_is_visible(oid);",
            "0",
        ),
        (
            "CREATE FUNCTION pg_temp.left_f() RETURNS int LANGUAGE sql AS 'SELECT 1';",
            "SELECT to_regprocedure('pg_temp.left_f()') IS NULL;",
            "t",
        ),
        ("CREATE DOMAIN pg_temp.text AS int CHECK (VALUE > 10);", "SELECT '5'::text;", "5"),
        (
            "SELECT setseed(0.25);",
            "SELECT random() = (SELECT r FROM (SELECT setseed(0.25)) s, LATERAL (SELECT random() r) x);",
            "f",
        ),
        (
            "LOAD 'auto_explain';",
            "SELECT count(*) FROM pg_settings WHERE name LIKE 'auto_explain.%';",
            "0",
        ),
    ],
    ids=[
        "prepared statement",
        "SET",
        "SET of a reported setting",
        "SET ROLE",
        "temporary table",
        "pg_temp function",
        "pg_temp domain",
        "setseed",
        "LOAD",
    ],
)
def test_session_state_does_not_reach_the_next_client(nodes, setup, probe, clean):
    for _ in range(3):
        psql(nodes[2], setup)
        assert psql(nodes[2], probe).stdout.strip() == clean


# A client new to a remote session whose parameters equal the session's
# gets the serving side's reset only; one whose parameters differ gets them
# all.  Startup settings decide which: (case, the first client's options,
# what it runs, the next client's options, what the next client reads).
STARTUP_THEN_NEXT = [
    (
        "a client without, then a startup setting",
        "",
        ["SET DateStyle TO 'German'"],
        "-c DateStyle=SQL,DMY",
        "SHOW DateStyle",
    ),
    (
        "the same startup setting, changed and changed back",
        "-c DateStyle=SQL,DMY",
        ["SET DateStyle TO 'German'", "SET work_mem = '66MB'", "SET DateStyle TO 'SQL, DMY'"],
        "-c DateStyle=SQL,DMY",
        "SELECT current_setting('DateStyle') || ' ' || current_setting('work_mem')",
    ),
]


@pytest.mark.parametrize(
    "index", range(len(STARTUP_THEN_NEXT)), ids=[c[0] for c in STARTUP_THEN_NEXT]
)
def test_the_next_client_across_nodes_reads_what_a_direct_login_reads(nodes, index):
    _, first_options, first, next_options, probe = STARTUP_THEN_NEXT[index]
    srv = nodes[1].server

    def login(host, port, options):
        return psycopg.connect(
            host=host,
            port=port,
            user="postgres",
            dbname="postgres",
            autocommit=True,
            options=options,
        )

    with login(srv.host, srv.port, next_options) as conn:
        expected = conn.execute(probe).fetchone()[0]
    for _ in range(2):
        with login("127.0.0.1", nodes[2].p2l.port, first_options) as conn:
            for sql in first:
                conn.execute(sql)
        with login("127.0.0.1", nodes[2].p2l.port, next_options) as conn:
            assert conn.execute(probe).fetchone()[0] == expected


# The server session's reset of currval/lastval is the local pooler's (the
# same reset serves sessions from other nodes): this is its remote path.
LASTVAL_PROBE = (
    "DO $$ BEGIN PERFORM lastval(); RAISE EXCEPTION 'lastval of another client'; "
    "EXCEPTION WHEN object_not_in_prerequisite_state THEN NULL; END $$;"
)


def test_currval_and_lastval_do_not_reach_the_next_client_across_nodes(nodes):
    """A direct login has no lastval; neither has the next client of a
    server session that served another node's client."""
    nodes[1].server.sql("CREATE SEQUENCE IF NOT EXISTS leaky_seq")
    for _ in range(3):
        psql(nodes[2], "SELECT nextval('leaky_seq');")
        psql(nodes[2], LASTVAL_PROBE)


def test_a_client_keeps_its_own_currval_from_one_transaction_to_the_next_across_nodes(nodes):
    """The reset is for another client only: one client's nextval and then
    currval, two transactions, answer as on its own node's pooler."""
    for n in (2, 1):
        nodes[n].server.sql("CREATE SEQUENCE IF NOT EXISTS own_seq")
    script = "SELECT nextval('own_seq') = currval('own_seq');\nSELECT currval('own_seq') > 0;\n"
    for n in (1, 2):
        assert psql(nodes[n], script).stdout.split() == ["t", "t"]


def frame(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def parse_bind_execute(sql):
    return (
        frame(b"P", b"\0" + sql.encode() + b"\0\0\0")
        + frame(b"B", b"\0\0\0\0\0\0\0\0")
        + frame(b"E", b"\0\0\0\0\0")
    )


def test_a_client_gone_after_execute_without_sync_leaves_nothing_open(nodes):
    """Parse/Bind/Execute and Flush, no Sync, inside a transaction: the
    server session is mid-request when the client goes."""
    one = nodes[1].server

    s, _ = raw_session(nodes[2].p2l.port)
    send_query(s, "BEGIN")
    while raw_message(s)[0] != b"Z":
        pass
    s.sendall(
        parse_bind_execute("INSERT INTO notes VALUES (2, 'no sync')")
        + parse_bind_execute("SELECT pg_backend_pid()")
        + frame(b"H")
    )
    while True:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        if kind == b"D":
            pid = int(first_value(payload))
            break
    s.close()
    wait_until(
        lambda: one.sql1("SELECT count(*) FROM pg_stat_activity WHERE pid = %s", (pid,)) == 0,
        timeout=TIMEOUT,
        what="the leader's session ended",
    )
    assert one.sql1("SELECT count(*) FROM notes WHERE t = 'no sync'") == 0


# Session state a client leaves on a server session of another node and then
# goes: by Terminate (psql), or by closing its socket without a word.  The
# probe runs through a fresh client and must see a direct login's answer.
LEFT_BEHIND = [
    (
        "session advisory lock",
        "SELECT pg_advisory_lock(4243)",
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4243",
        "0",
    ),
    ("LISTEN", "LISTEN left_channel", "SELECT count(*) FROM pg_listening_channels()", "0"),
    (
        "cursor WITH HOLD",
        "DECLARE left_cursor CURSOR WITH HOLD FOR SELECT 1",
        "SELECT count(*) FROM pg_cursors",
        "0",
    ),
    (
        "temporary table",
        "CREATE TEMP TABLE left_temp (i int)",
        "SELECT count(*) FROM pg_class WHERE relname = 'left_temp'",
        "0",
    ),
    (
        "set_config",
        "SELECT set_config('statement_timeout', '4321', false)",
        "SHOW statement_timeout",
        "0",
    ),
]


@pytest.mark.parametrize(
    "setup,probe,clean", [c[1:] for c in LEFT_BEHIND], ids=[c[0] for c in LEFT_BEHIND]
)
@pytest.mark.parametrize("leave", ["terminate", "close"])
def test_state_left_on_a_remote_session_by_a_client_gone_is_not_seen(
    nodes, setup, probe, clean, leave
):
    for _ in range(3):
        s, _ = raw_session(nodes[2].p2l.port)
        send_query(s, setup)
        while True:
            kind, payload = raw_message(s)
            assert kind != b"E", payload
            if kind == b"Z":
                break
        if leave == "terminate":
            s.sendall(b"X\0\0\0\4")
        s.close()
        wait_until(
            lambda: psql(nodes[2], probe + ";").stdout.strip() == clean,
            timeout=TIMEOUT,
            what="the state left behind gone",
        )
    # The probe's answer is also the serving node's own: nothing is held there.
    assert str(nodes[1].server.sql1(probe)) == clean


PIPELINES = {
    "error in the middle": parse_bind_execute("SELECT 1")
    + parse_bind_execute("SELECT 1/0")
    + parse_bind_execute("SELECT 2")
    + frame(b"S")
    + parse_bind_execute("SELECT 3")
    + frame(b"S"),
    "flush then sync": parse_bind_execute("SELECT 1")
    + frame(b"H")
    + parse_bind_execute("SELECT 2")
    + frame(b"H")
    + frame(b"S"),
    "transaction with a failing statement": frame(b"Q", b"BEGIN\0")
    + parse_bind_execute("SELECT 1")
    + parse_bind_execute("SELECT nosuchcolumn")
    + frame(b"S")
    + parse_bind_execute("SELECT 2")
    + frame(b"S")
    + frame(b"Q", b"ROLLBACK\0"),
    "describe and close": frame(b"P", b"s1\0SELECT $1::int\0\0\0")
    + frame(b"D", b"Ss1\0")
    + frame(b"B", b"\0s1\0\0\0\0\1\0\0\0\0017\0\0")
    + frame(b"E", b"\0\0\0\0\0")
    + frame(b"C", b"Ss1\0")
    + frame(b"S"),
}


@pytest.mark.parametrize("name", list(PIPELINES))
def test_pipelines_through_another_node_answer_as_a_direct_session(nodes, name):
    """The same bytes to the server itself, to its own pooler and through
    node 2's pooler: the same replies in the same order."""

    def all_replies(port):
        replies = []
        s, _ = raw_session(port)
        s.sendall(PIPELINES[name])
        expected_ready = PIPELINES[name].count(b"S\0\0\0\4") + PIPELINES[name].count(b"Q\0")
        while expected_ready:
            kind, payload = raw_message(s)
            if kind == b"E":
                kind += b":" + error_fields(payload)["C"].encode()
            replies.append(kind)
            expected_ready -= kind == b"Z"
        s.close()
        return replies

    direct = all_replies(nodes[1].server.port)
    assert all_replies(nodes[1].p2l.port) == direct
    assert all_replies(nodes[2].p2l.port) == direct


def test_a_flush_without_sync_is_answered_through_another_node(nodes):
    """Flush, no Sync: the replies so far arrive and the session waits, as
    on a direct session; the client then syncs and goes on."""
    for port in (nodes[1].server.port, nodes[2].p2l.port):
        s, _ = raw_session(port)
        s.sendall(parse_bind_execute("SELECT 41 + 1") + frame(b"H"))
        kinds = [raw_message(s)[0] for _ in range(4)]
        assert kinds == [b"1", b"2", b"D", b"C"]
        s.settimeout(1)
        with pytest.raises(socket.timeout):
            raw_message(s)
        s.settimeout(60)
        s.sendall(frame(b"S"))
        assert raw_message(s) == (b"Z", b"I")
        send_query(s, "SELECT 1")
        assert [raw_message(s)[0] for _ in range(4)] == [b"T", b"D", b"C", b"Z"]
        s.close()


@pytest.mark.parametrize(
    "user,dbname,words",
    [
        ("only_here", "postgres", 'role "only_here" does not exist'),
        ("locked_out", "postgres", 'role "locked_out" is not permitted to log in'),
        ("everywhere", "closed_db", "permission denied for database"),
        ("everywhere", "shut_db", 'database "shut_db" is not currently accepting connections'),
    ],
)
def test_the_serving_node_applies_its_own_login_rules(nodes, user, dbname, words):
    proc = psql(nodes[2], "SELECT 1;", check=False, user=user, dbname=dbname)
    assert proc.returncode != 0
    assert words in proc.stderr, proc.stderr
    # The node still serves others.
    assert psql(nodes[2], "SELECT 7;").stdout.strip() == "7"


@pytest.mark.parametrize("node", [1, 2], ids=["on its own node", "through a follower"])
@pytest.mark.parametrize(
    "option,words",
    [
        ("DateStyle=bogus", 'invalid value for parameter "DateStyle": "bogus"'),
        ("TimeZone=Nowhere/Bogus", 'invalid value for parameter "TimeZone": "Nowhere/Bogus"'),
    ],
)
def test_session_parameters_the_server_refuses_end_the_session_with_its_error(
    nodes, node, option, words
):
    """The pooler accepts the client's startup options; the serving server
    refuses them when the session's parameters are set there: the client
    reads that error instead of waiting for an answer that never comes."""
    env = dict(os.environ, PGOPTIONS=f"-c {option}")
    proc = subprocess.run(
        ["psql", "-X", "-At", "-d", conninfo(nodes[node]), "-c", "SELECT 1"],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        env=env,
    )
    assert proc.returncode != 0
    assert words in proc.stderr, proc.stderr
    assert psql(nodes[node], "SELECT 7;").stdout.strip() == "7"


def test_a_flood_of_sessions_from_a_peer_is_refused_past_the_limit(nodes):
    """Node 2 (whose own pool would allow them) opens more channels to node 1
    than node 1 takes from all its peers: the rest are refused with a
    message, the clients are told, and node 1 serves again afterwards."""
    one = nodes[1].server
    mark = one.log_size()
    held = []
    try:
        for _ in range(2 * REMOTE_LIMIT + 4):
            s, _ = raw_session(nodes[2].p2l.port)
            send_query(s, "BEGIN")
            held.append(s)
        one.wait_for_log(
            r"remote frontend: channel \d+ refused, \d+ sessions from other nodes "
            rf"already \(limit {2 * REMOTE_LIMIT}\)",
            timeout=TIMEOUT,
            start=mark,
        )
    finally:
        for s in held:
            s.close()
    wait_until(
        lambda: psql(nodes[2], "SELECT 7;", check=False).stdout.strip() == "7",
        timeout=TIMEOUT,
        what="node 2 served again",
    )


def interconnect_sockets(pid, local_ip, remote):
    """The descriptors of process pid whose TCP connection goes from local_ip
    to the remote (ip, port)."""

    def hexaddr(ip, port):
        return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(ip))[0], port)

    want_remote = hexaddr(*remote)
    inodes = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == want_remote and fields[1].startswith(hexaddr(local_ip, 0)[:8]):
                inodes.add(fields[9])
    fds = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            fds.append(int(fd))
    return fds


def steal(pid, fd):
    """A socket object on process pid's descriptor fd (the connection stays
    open while either holds it)."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        mine = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
        assert mine >= 0, os.strerror(ctypes.get_errno())
        return socket.socket(fileno=mine)
    finally:
        os.close(pidfd)


def cut_under(pid, fd):
    """Shuts the connection of process pid's descriptor fd down in both
    directions, as a lost network would, without the process's knowing."""
    with steal(pid, fd) as s:
        s.shutdown(socket.SHUT_RDWR)


def test_the_link_cut_mid_stream_loses_and_repeats_nothing(cluster):
    """A long result streams from node 1 to a client on node 2; node 2's link
    to node 1 is cut under it: every row arrives once and in order."""
    poolers, ports = cluster
    two = poolers[2].server
    rows = 200000
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(s, f"SELECT i FROM generate_series(1, {rows}) i")
    seen = []
    mark = two.log_size()
    cut = False
    while True:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        if kind == b"D":
            seen.append(int(first_value(payload)))
            if len(seen) == 1000:
                pid = worker_pid(two)
                fds = interconnect_sockets(pid, "127.0.0.2", ("127.0.0.1", ports[1]))
                assert fds
                for fd in fds:
                    cut_under(pid, fd)
                cut = True
        if kind == b"Z":
            break
    s.close()
    assert cut
    assert seen == list(range(1, rows + 1))
    two.wait_for_log(synced(1, "cli"), timeout=TIMEOUT, start=mark)
    assert "[node-1-cli] resetting all channels" not in two.log_text()[mark:]


def rss_mib(pid):
    """Process pid's resident memory in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no VmRSS for {pid}")


# A channel holds about a mebibyte in flight: the poolers may grow by some
# buffers, never by the hundreds of megabytes a stalled stream carries.
RSS_GROWTH_MIB = 64
# How long a stalled stream is watched.
STALL_SECONDS = 6


def watch_growth(poolers, base, pids):
    """The poolers' largest resident growth (MiB) over STALL_SECONDS."""
    grown = {n: 0.0 for n in pids}
    deadline = time.monotonic() + STALL_SECONDS
    while time.monotonic() < deadline:
        for n, pid in pids.items():
            grown[n] = max(grown[n], rss_mib(pid) - base[n])
        time.sleep(0.2)
    return grown


def read_messages(f):
    """Messages from a buffered reader: (type byte, payload) until ReadyForQuery."""
    while True:
        head = f.read(5)
        assert len(head) == 5, "connection closed"
        payload = f.read(struct.unpack("!I", head[1:])[0] - 4)
        yield head[:1], payload
        if head[:1] == b"Z":
            return


def test_a_client_that_reads_nothing_does_not_grow_either_pooler(cluster):
    """A client of node 2 asks node 1 for ~300 MB and reads nothing: both
    poolers stop reading their side (node 1's server waits to write) instead
    of holding the result; once the client reads, every row arrives once
    and in order."""
    poolers, _ = cluster
    wait_links_up(poolers)
    pids = {n: worker_pid(poolers[n].server) for n in (1, 2)}
    base = {n: rss_mib(pid) for n, pid in pids.items()}
    rows = 300000
    s, _ = raw_session(poolers[2].p2l.port)
    try:
        send_query(s, f"SELECT i, repeat('x', 1000) FROM generate_series(1, {rows}) i")
        grown = watch_growth(poolers, base, pids)
        assert max(grown.values()) < RSS_GROWTH_MIB, grown
        # The stalled channel holds back neither the link nor its other
        # channels: another client gets more than a window's worth meanwhile.
        other = psql(poolers[2], "SELECT repeat('z', 1000) FROM generate_series(1, 5000);")
        assert other.stdout.split() == ["z" * 1000] * 5000
        seen = 0
        with s.makefile("rb") as f:
            for kind, payload in read_messages(f):
                assert kind != b"E", payload
                if kind == b"D":
                    seen += 1
                    assert first_value(payload) == str(seen)
        assert seen == rows
    finally:
        s.close()


def test_a_slow_reader_through_another_node_does_not_grow_either_pooler(cluster):
    """Two slow readers of node 2 served by node 1: psycopg through a
    server-side cursor, fetching a few MB at a time with pauses, and a raw
    client that reads a ~300 MB result a little at a time.  Neither pooler's
    resident memory grows by more than some buffers while they read, and
    every row arrives once and in order."""
    poolers, _ = cluster
    wait_links_up(poolers)
    pids = {n: worker_pid(poolers[n].server) for n in (1, 2)}
    base = {n: rss_mib(pid) for n, pid in pids.items()}
    grown = {n: 0.0 for n in pids}

    def sample():
        for n, pid in pids.items():
            grown[n] = max(grown[n], rss_mib(pid) - base[n])

    rows = 300000
    with psycopg.connect(conninfo(poolers[2])) as conn:
        with conn.cursor(name="slow") as cur:
            cur.execute(f"SELECT i, repeat('x', 1000) FROM generate_series(1, {rows}) i")
            seen = 0
            while batch := cur.fetchmany(5000):
                assert [r[0] for r in batch] == list(range(seen + 1, seen + len(batch) + 1))
                seen += len(batch)
                sample()
                time.sleep(0.05)
            assert seen == rows
    assert max(grown.values()) < RSS_GROWTH_MIB, ("cursor", grown)
    s, _ = raw_session(poolers[2].p2l.port)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        send_query(s, f"SELECT i, repeat('x', 1000) FROM generate_series(1, {rows}) i")
        seen = 0
        with s.makefile("rb", buffering=65536) as f:
            for kind, payload in read_messages(f):
                assert kind != b"E", payload
                if kind == b"D":
                    seen += 1
                    assert first_value(payload) == str(seen)
                    # About 20 MB/s: the result takes some fifteen seconds.
                    if seen % 1000 == 0:
                        sample()
                        time.sleep(0.05)
        assert seen == rows
    finally:
        s.close()
    assert max(grown.values()) < RSS_GROWTH_MIB, ("raw", grown)


def test_a_copy_into_a_stalled_table_does_not_grow_either_pooler(cluster):
    """A client of node 2 streams ~200 MB of COPY into a table of node 1
    that another session holds locked: the poolers stop reading the client
    instead of holding the data; once the lock goes, every row arrives once
    and in order."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    one.sql("DROP TABLE IF EXISTS copied; CREATE TABLE copied (i int, t text)")
    pids = {n: worker_pid(poolers[n].server) for n in (1, 2)}
    base = {n: rss_mib(pid) for n, pid in pids.items()}
    rows, pad = 200000, "y" * 1000

    def copy_data(first):
        body = "".join(f"{i}\t{pad}\n" for i in range(first, first + 1000)).encode()
        return b"d" + struct.pack("!I", len(body) + 4) + body

    sent = {"rows": 0, "error": None}
    s, _ = raw_session(poolers[2].p2l.port)

    def stream():
        try:
            send_query(s, "COPY copied FROM STDIN")
            for first in range(1, rows + 1, 1000):
                s.sendall(copy_data(first))
                sent["rows"] = first + 999
            s.sendall(b"c" + struct.pack("!I", 4))
        except OSError as e:
            sent["error"] = e

    with psycopg.connect(f"host=127.0.0.1 port={one.port} dbname=postgres user=postgres") as lock:
        lock.execute("LOCK TABLE copied IN ACCESS EXCLUSIVE MODE")
        sender = threading.Thread(target=stream)
        sender.start()
        try:
            grown = watch_growth(poolers, base, pids)
            stalled_at = sent["rows"]
            assert max(grown.values()) < RSS_GROWTH_MIB, grown
            assert stalled_at < rows, "the whole COPY went out while the table was locked"
        finally:
            lock.rollback()
    try:
        sender.join(timeout=TIMEOUT)
        assert not sender.is_alive() and sent["error"] is None, sent
        with s.makefile("rb") as f:
            kinds = [(kind, payload) for kind, payload in read_messages(f)]
        assert all(kind != b"E" for kind, _ in kinds), kinds
    finally:
        s.close()
    assert one.sql1("SELECT count(*) FROM copied") == rows
    # In the order sent: the heap keeps the insertion order.
    assert (
        one.sql1(
            "SELECT count(*) FROM (SELECT i, row_number() OVER (ORDER BY ctid) AS r "
            "FROM copied) o WHERE i <> r"
        )
        == 0
    )
    one.sql("DROP TABLE copied")


def copy_chunk(first, count, bad_at=None):
    """A CopyData message of rows first .. first+count-1 (int, 1000 bytes of
    text); the row bad_at has no integer."""
    rows = "".join(
        f"{'oops' if i == bad_at else i}\t{'y' * 1000}\n" for i in range(first, first + count)
    ).encode()
    return b"d" + struct.pack("!I", len(rows) + 4) + rows


def test_a_copy_the_server_refuses_midway_ends_as_on_a_direct_session(cluster):
    """A client of node 2 streams ~60 MB of COPY to node 1 whose 5000th row
    is bad: as on a direct session, the client sends the rest and CopyDone,
    then reads the server's error, and the session serves the next query;
    neither pooler holds what the server dropped."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    one.sql("DROP TABLE IF EXISTS refused; CREATE TABLE refused (i int, t text)")
    pids = {n: worker_pid(poolers[n].server) for n in (1, 2)}
    base = {n: rss_mib(pid) for n, pid in pids.items()}
    outcome = {}
    for port, via in ((one.port, "direct"), (poolers[2].p2l.port, "node 2")):
        s, _ = raw_session(port)
        try:
            s.settimeout(TIMEOUT)
            send_query(s, "COPY refused FROM STDIN")
            for first in range(1, 60001, 1000):
                s.sendall(copy_chunk(first, 1000, bad_at=5000))
            s.sendall(b"c" + struct.pack("!I", 4))
            with s.makefile("rb") as f:
                kinds = [(kind, payload) for kind, payload in read_messages(f)]
                codes = [error_fields(p)["C"] for k, p in kinds if k == b"E"]
                send_query(s, "SELECT 7")
                after = [first_value(p) for k, p in read_messages(f) if k == b"D"]
            outcome[via] = (codes, after)
        finally:
            s.close()
    assert outcome["node 2"] == outcome["direct"] == (["22P02"], ["7"])
    grown = {n: rss_mib(pid) - base[n] for n, pid in pids.items()}
    assert max(grown.values()) < RSS_GROWTH_MIB, grown
    assert one.sql1("SELECT count(*) FROM refused") == 0
    one.sql("DROP TABLE refused")


def test_a_copy_the_server_answers_row_by_row_goes_through_as_on_a_direct_session(cluster):
    """psql streams ~20 MB of COPY through node 2 to a table of node 1 whose
    trigger sends a notice as big as each row: both directions of the
    channel are full at once, and libpq reads the notices while it sends.
    Neither direction may wait for the other."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    one.sql("DROP TABLE IF EXISTS noisy; CREATE TABLE noisy (i int, t text)")
    one.sql(
        "CREATE OR REPLACE FUNCTION noisy_row() RETURNS trigger LANGUAGE plpgsql "
        "AS $$BEGIN RAISE NOTICE '%', NEW.t; RETURN NEW; END$$"
    )
    one.sql("CREATE TRIGGER noisy BEFORE INSERT ON noisy FOR EACH ROW EXECUTE FUNCTION noisy_row()")
    rows = 20000
    script = (
        "COPY noisy FROM STDIN;\n"
        + "".join(f"{i}\t{'y' * 1000}\n" for i in range(1, rows + 1))
        + "\\.\nSELECT count(*) FROM noisy;\nTRUNCATE noisy;\n"
    )
    seen = {}
    for port in (one.port, poolers[2].p2l.port):
        proc = subprocess.run(
            [
                "psql",
                "-X",
                "-At",
                "-v",
                "ON_ERROR_STOP=1",
                "-d",
                f"host=127.0.0.1 port={port} dbname=postgres user=postgres",
            ],
            input=script,
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        assert proc.returncode == 0, proc.stderr[-500:]
        seen[port] = (proc.stdout, proc.stderr.count("NOTICE:"))
    assert seen[poolers[2].p2l.port] == seen[one.port]
    assert seen[one.port][1] == rows and str(rows) in seen[one.port][0].split()
    one.sql("DROP TABLE noisy")


def test_clients_gone_mid_stream_leave_no_session_held_on_the_serving_node(cluster):
    """More clients of node 2 than node 1 takes from it each ask for a big
    result, read a little of it and go: node 1's sessions come free (a
    sender waiting for a full channel is let go), and the next client is
    served."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    query = "SELECT i, repeat('x', 1000) FROM generate_series(1, 200000) i"
    for _ in range(REMOTE_LIMIT + 5):
        s, _ = raw_session(poolers[2].p2l.port)
        send_query(s, query)
        for _ in range(100):
            assert raw_message(s)[0] != b"E"
        s.close()
    wait_until(
        lambda: one.sql1(
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE query LIKE 'SELECT i, repeat%' AND state = 'active'"
        )
        == 0,
        timeout=TIMEOUT,
        what="node 1's sessions of the gone clients ended",
    )
    assert psql(poolers[2], "SELECT 8;").stdout.strip() == "8"


def test_a_peer_lost_without_a_word_is_replaced_when_it_comes_back(cluster):
    """Node 2's pooler dies while the test holds its connection to node 1
    open, so node 1 sees no FIN or RST: the restarted node 2 authenticates
    again and its new connection replaces the stale one."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    marks = {n: poolers[n].server.log_size() for n in NODES}
    pid = worker_pid(poolers[2].server)
    held = [
        steal(pid, fd) for fd in interconnect_sockets(pid, "127.0.0.2", ("127.0.0.1", ports[1]))
    ]
    assert held
    try:
        os.kill(pid, signal.SIGKILL)
        wait_listening(poolers[2])
        one.wait_for_log(
            r"connection from '127\.0\.0\.2' replaces the stale connection",
            timeout=TIMEOUT,
            start=marks[1],
        )
        wait_links_up(poolers, start=marks, nodes=(1, 2))
    finally:
        for s in held:
            s.close()
    out = psql(
        poolers[2],
        "INSERT INTO notes VALUES (2, 'after the loss');" "SELECT current_setting('port');",
    ).stdout.split()
    assert out[-1] == str(one.port)


def test_the_read_write_server_restarted_under_load(cluster, tmp_path):
    """pgbench writes through node 2 while node 1's server (and its pooler)
    restarts: the clients get errors instead of hanging, and node 2 serves
    writes again once node 1 is back."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    script = tmp_path / "inc.sql"
    script.write_text("update counter set n = n + 1 where id = 1;\n")
    bench = subprocess.Popen(
        pgbench_command(poolers[2].p2l.port, script, 4, 2, "-T", "30"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_until(
            lambda: one.sql1("SELECT n FROM counter WHERE id = 1") > 0
            and one.sql1("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'update counter%'")
            > 0,
            timeout=TIMEOUT,
            what="writes arriving on node 1",
        )
        one.restart()
        # Ended by the errors (or its own time), never hanging on a dead session.
        _, err = bench.communicate(timeout=TIMEOUT)
    finally:
        if bench.poll() is None:
            bench.kill()
            bench.communicate()
    wait_listening(poolers[1])
    wait_until(
        lambda: psql(
            poolers[2],
            "INSERT INTO notes VALUES (2, 'after restart');" "SELECT current_setting('port');",
            check=False,
        ).stdout.split()[-1:]
        == [str(one.port)],
        timeout=TIMEOUT,
        what="node 2 writing to node 1 again",
    )
    assert one.sql1("SELECT count(*) FROM notes WHERE t = 'after restart'") >= 1


def test_fast_restarts_under_connection_churn_always_end(cluster, tmp_path):
    """pgbench opens a new session for each write through node 2 while node
    1's server restarts (fast), many times over: each stop ends.  The
    pooler's system thread stops the worker threads that run node 1's
    remote sessions; a session giving its backend back at that moment
    waits on the pool lock that the purge on the system thread holds or
    passes on, so the system thread must keep running while it waits."""
    poolers, _ = cluster
    one = poolers[1].server
    script = tmp_path / "inc.sql"
    script.write_text("update counter set n = n + 1 where id = 1;\n")
    for loop in range(10):
        wait_listening(poolers[1])
        wait_links_up(poolers)
        wait_until(
            lambda: psql(poolers[2], "SELECT current_setting('port');", check=False).stdout.split()[
                -1:
            ]
            == [str(one.port)],
            timeout=TIMEOUT,
            what=f"node 2 served by node 1 (loop {loop})",
        )
        bench = subprocess.Popen(
            pgbench_command(poolers[2].p2l.port, script, 8, 4, "-T", "20", "-C"),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            wait_until(
                lambda: one.sql1(
                    "SELECT count(*) FROM pg_stat_activity " "WHERE query LIKE 'update counter%'"
                )
                > 0,
                timeout=TIMEOUT,
                what=f"writes arriving on node 1 (loop {loop})",
            )
            # pg_ctl gives up on a stop that does not end: the loop fails here.
            one.restart()
            bench.communicate(timeout=TIMEOUT)
        finally:
            if bench.poll() is None:
                bench.kill()
                bench.communicate()
    wait_listening(poolers[1])


def test_clients_of_a_lost_read_write_node_get_their_error_at_once(cluster):
    """With node 1 gone, each client of node 2's read-write port gets its
    error at once: none waits for an answer node 1 cannot give, nor queues
    behind another client's wait for a server session."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    one.stop()
    try:
        wait_until(
            lambda: psql(poolers[2], "SELECT 1", check=False).returncode != 0,
            timeout=TIMEOUT,
            what="node 2 refusing writes",
        )
        waits = []

        def client():
            started = time.monotonic()
            with pytest.raises(psycopg.Error):
                with psycopg.connect(
                    conninfo(poolers[2]), autocommit=True, connect_timeout=30
                ) as c:
                    c.execute("SELECT 1")
            waits.append(time.monotonic() - started)

        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert len(waits) == 4
        # The pooler's answer timeout is 5 s.
        assert max(waits) < 2.5, waits
    finally:
        marks = {n: poolers[n].server.log_size() for n in NODES}
        one.start()
        wait_links_up(poolers, start=marks, nodes=(1, 2))
    assert psql(poolers[2], "SELECT current_setting('port')").stdout.split() == [str(one.port)]


def test_a_channel_refused_past_the_limit_is_answered_at_once(nodes):
    """Node 1 answers the channels it refuses: those clients of node 2 get
    their error at once, not after the pooler's 5 s wait for an answer."""
    mark = nodes[1].server.log_size()
    held = []
    try:
        for _ in range(2 * REMOTE_LIMIT + 4):
            s, _ = raw_session(nodes[2].p2l.port)
            held.append(s)
        for s in held:
            send_query(s, "BEGIN")
        deadline, refused, pending = time.monotonic() + 2.5, 0, list(held)
        while not refused and pending and time.monotonic() < deadline:
            for s in select.select(pending, [], [], 0.1)[0]:
                pending.remove(s)
                if s.recv(1) in (b"", b"E"):  # served sessions answer b"C"
                    refused += 1
        nodes[1].server.wait_for_log(
            r"remote frontend: channel \d+ refused", timeout=TIMEOUT, start=mark
        )
        assert refused, "no refused client was told within 2.5 s"
    finally:
        for s in held:
            s.close()
    wait_until(
        lambda: psql(nodes[2], "SELECT 7;", check=False).stdout.strip() == "7",
        timeout=TIMEOUT,
        what="node 2 served again",
    )


def kill_node(srv):
    """kill -9 of a node's postmaster, its pooler and every other process of
    it, as a lost machine would leave them."""
    pid = srv.postmaster_pid()
    children = [int(c) for c in open(f"/proc/{pid}/task/{pid}/children").read().split()]
    for victim in [pid] + children:
        try:
            os.kill(victim, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(
        lambda: not any(os.path.exists(f"/proc/{c}") for c in [pid] + children),
        timeout=TIMEOUT,
        what="the killed node's processes end",
    )


def wait_served_by_node_1(poolers):
    """Until node 2's link to node 1 serves its clients again: after a
    restart of either node, the log lines wait_links_up looks for may be
    those of the links before it, and node 2 refuses its clients' requests
    while its link to node 1 is still down."""
    wait_until(
        lambda: psql(poolers[2], "SELECT 7;", check=False).stdout.strip() == "7",
        timeout=TIMEOUT,
        what="node 2 served by node 1",
    )


def wait_running_on(srv, s, query):
    """Until `query`, sent on the raw session s, runs on srv; an answer the
    session gets first (the request refused, the session closed) fails the
    test with it."""

    def running():
        if select.select([s], [], [], 0)[0]:
            head = s.recv(1 << 16, socket.MSG_PEEK)
            kind, payload = raw_message(s) if head else (b"", b"the session closed")
            answer = error_fields(payload) if kind == b"E" else payload
            raise AssertionError(f"{query} answered before it ran: {kind} {answer}")
        return srv.sql1(f"SELECT count(*) FROM pg_stat_activity WHERE query = '{query}'") == 1

    wait_until(running, timeout=TIMEOUT, what=f"{query} running")


def bring_back(poolers, n):
    marks = {m: poolers[m].server.log_size() for m in NODES}
    poolers[n].server.start()
    wait_listening(poolers[n])
    wait_links_up(poolers, start={m: marks[m] for m in NODES if m != n} | {n: 0}, nodes=(1, n))
    # The expiry of the lost link logs a reset as well: the lines alone may
    # be those of the link before it came back.
    wait_served_by_node_1(poolers)


def test_a_dead_peers_transaction_rolls_back_and_frees_its_locks_in_time(cluster):
    """A client of node 2 holds a row lock on node 1 in an open transaction;
    node 2 dies and stays away: node 1 ends that session within the lost
    peer timeout (its transaction rolls back, the row is free, its insert is
    gone), as a direct connection whose client vanished would."""
    poolers, _ = cluster
    one, two = poolers[1].server, poolers[2].server
    wait_links_up(poolers)
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(
        s,
        "BEGIN; UPDATE counter SET n = n WHERE id = 1; "
        "INSERT INTO notes VALUES (2, 'never committed')",
    )
    while raw_message(s)[0] != b"Z":
        pass
    assert (
        one.sql1("SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in transaction'") >= 1
    )
    killed = time.monotonic()
    kill_node(two)
    s.close()
    try:
        wait_until(
            lambda: one.sql1(
                "SELECT count(*) FROM pg_stat_activity " "WHERE state = 'idle in transaction'"
            )
            == 0,
            timeout=4 * LOST_TIMEOUT,
            what="the dead peer's transaction rolled back",
        )
        # The row is free for a writer of node 1 at once.
        one.sql("SET lock_timeout = '2s'; UPDATE counter SET n = n WHERE id = 1")
        freed = time.monotonic() - killed
        assert freed < 2 * LOST_TIMEOUT, freed
        assert one.sql1("SELECT count(*) FROM notes WHERE t = 'never committed'") == 0
    finally:
        bring_back(poolers, 2)


def test_a_client_of_a_lost_serving_node_gets_an_error_in_time(cluster):
    """A client of node 2 waits for a query node 1 runs; node 1 dies and
    stays away: the client gets an error within the lost peer timeout."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_served_by_node_1(poolers)
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(s, "SELECT pg_sleep(600)")
    wait_running_on(one, s, "SELECT pg_sleep(600)")
    killed = time.monotonic()
    kill_node(one)
    try:
        s.settimeout(4 * LOST_TIMEOUT)
        try:
            kind = raw_message(s)[0]
        except (AssertionError, ConnectionError):
            kind = b""  # the connection closed: an answer too
        waited = time.monotonic() - killed
        assert kind in (b"E", b""), kind
        assert waited < 2 * LOST_TIMEOUT, waited
    finally:
        s.close()
        bring_back(poolers, 1)


def test_a_copy_held_by_a_full_channel_ends_when_the_serving_node_is_lost(cluster):
    """A client of node 2 streams COPY into a table of node 1 that another
    session holds locked, so node 2 waits for node 1 to take more; node 1
    dies and stays away: the waiting session ends within the lost peer
    timeout and its client is told, instead of waiting for good."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    one.sql("DROP TABLE IF EXISTS held; CREATE TABLE held (t text)")
    wait_served_by_node_1(poolers)
    chunk = b"".join(b"y" * 1000 + b"\n" for _ in range(1000))
    chunk = b"d" + struct.pack("!I", len(chunk) + 4) + chunk
    s, _ = raw_session(poolers[2].p2l.port)
    sent = {"chunks": 0, "ended": None}

    def stream():
        send_query(s, "COPY held FROM STDIN")
        try:
            while True:
                s.sendall(chunk)
                sent["chunks"] += 1
        except OSError:
            sent["ended"] = time.monotonic()

    lock = psycopg.connect(f"host=127.0.0.1 port={one.port} dbname=postgres user=postgres")
    try:
        lock.execute("LOCK TABLE held IN ACCESS EXCLUSIVE MODE")
        sender = threading.Thread(target=stream, daemon=True)
        sender.start()
        wait_until(
            lambda: sent["chunks"] > 0 or sent["ended"], timeout=TIMEOUT, what="the COPY streaming"
        )
        assert sent["ended"] is None, "the COPY ended before node 1 was lost"
        before = -1
        while before != sent["chunks"]:  # until node 2 no longer reads it
            before = sent["chunks"]
            time.sleep(1)
        killed = time.monotonic()
        kill_node(one)
        try:
            sender.join(timeout=4 * LOST_TIMEOUT)
            assert sent["ended"] is not None, "the COPY still waits on a lost node"
            assert sent["ended"] - killed < 2 * LOST_TIMEOUT + 5, sent["ended"] - killed
        finally:
            s.close()
            bring_back(poolers, 1)
    finally:
        try:
            lock.close()
        except psycopg.Error:
            pass
    one.sql("DROP TABLE IF EXISTS held")


def test_an_open_given_up_leaves_no_session_on_the_serving_node(cluster):
    """Node 1's pooler stops (SIGSTOP) while clients of node 2 open channels:
    their opens time out on node 2.  Node 1 serves the opens once it runs
    again; node 2 no longer has the channels, so node 1 must close every
    remote frontend it made for them (they would count against its limit of
    sessions from other nodes for good)."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    # A role of its own: no server session of it is pooled yet, so every
    # client needs a new channel.
    role = f"late_{os.getpid()}_{time.monotonic_ns()}"
    for n in (1, 2):
        poolers[n].server.sql(f"CREATE ROLE {role} LOGIN")
    wait_served_by_node_1(poolers)
    mark = one.log_size()
    pid = worker_pid(one)
    os.kill(pid, signal.SIGSTOP)
    try:
        clients = [
            threading.Thread(
                target=psql, args=(poolers[2], "SELECT 1"), kwargs={"check": False, "user": role}
            )
            for _ in range(6)
        ]
        for t in clients:
            t.start()
        for t in clients:
            t.join(timeout=TIMEOUT)
    finally:
        os.kill(pid, signal.SIGCONT)

    def channels():
        """The channels of the remote frontends started since the mark, and
        of those closed since (a frontend of an earlier client, pooled, may
        close among them)."""
        tail = one.log_text()[mark:]
        return (
            set(re.findall(r"remote frontend: started new on channel (\d+)", tail)),
            set(re.findall(r"remote frontend: closed \(channel: (\d+)\)", tail)),
        )

    wait_until(lambda: channels()[0], timeout=TIMEOUT, what="node 1 serving the late opens")
    wait_until(
        lambda: channels()[0] <= channels()[1],
        timeout=TIMEOUT,
        what="every late remote frontend closed",
    )
    assert psql(poolers[2], "SELECT 7").stdout.strip() == "7"


def test_fast_shutdowns_under_a_flood_of_channel_opens(cluster):
    """Clients of node 2 open channels to node 1 as fast as they can while
    node 1 stops (fast) and starts again, several times: node 1's pooler
    never crashes on a remote frontend whose session ended as it started."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    mark = one.log_size()
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            try:
                s, _ = raw_session(poolers[2].p2l.port)
                send_query(s, "SELECT 1")
                s.close()
            except (AssertionError, OSError):
                time.sleep(0.01)

    threads = [threading.Thread(target=flood) for _ in range(8)]
    for t in threads:
        t.start()
    try:
        for _ in range(8):
            time.sleep(1)
            one.stop("fast")
            one.start()
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=TIMEOUT)
    tail = one.log_text()[mark:]
    assert not re.search(
        r"wd_assert|terminated by signal|was terminated by|PANIC", tail
    ), re.search(r".*(wd_assert|terminated by signal|was terminated by|PANIC).*", tail).group(0)
    marks = {n: poolers[n].server.log_size() for n in NODES}
    wait_listening(poolers[1])
    wait_served_by_node_1(poolers)


def test_a_follower_pooler_stopped_mid_stream_then_resumed_ends_the_stream_soundly(cluster):
    """A slow client of node 2 reads a big result node 1 streams under flow
    control inside a transaction that holds a lock; node 2's pooler is
    stopped (SIGSTOP) past the lost peer timeout, then resumed.  The client
    gets the whole result or an error, never a short result reported
    complete nor a hang; once it is gone the lock is freed and node 2 serves
    the next client."""
    poolers, _ = cluster
    one, two = poolers[1].server, poolers[2].server
    wait_links_up(poolers)
    rows = 100000
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(
        s,
        "BEGIN; LOCK TABLE notes IN SHARE MODE; "
        f"SELECT repeat('x', 1000) FROM generate_series(1, {rows})",
    )
    seen = 0
    while seen < 10:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        seen += kind == b"D"
    locked = (
        "SELECT count(*) FROM pg_locks "
        "WHERE relation = 'notes'::regclass AND pid <> pg_backend_pid()"
    )
    assert one.sql1(locked) == 1
    pooler_pid = worker_pid(two)
    os.kill(pooler_pid, signal.SIGSTOP)
    try:
        time.sleep(3 * LOST_TIMEOUT)
    finally:
        os.kill(pooler_pid, signal.SIGCONT)
    s.settimeout(TIMEOUT)
    ending = None
    try:
        while ending is None:
            kind, payload = raw_message(s)
            seen += kind == b"D"
            if kind == b"E" or kind == b"Z":
                ending = kind
    except (AssertionError, OSError):
        ending = "closed"
    s.close()
    assert ending != b"Z" or seen == rows, (ending, seen)
    wait_until(lambda: one.sql1(locked) == 0, timeout=TIMEOUT, what="the lock freed")
    wait_until(
        lambda: psql(poolers[2], "SELECT 7;", check=False).stdout.strip() == "7",
        timeout=TIMEOUT,
        what="node 2 served again",
    )


def stranger_loop(as_node, ports, to_node, stop):
    """A process at node as_node's address that knows no token, in a loop:
    it claims to be that node to to_node's interconnect, sends the method
    mask, reads the chosen method and then says nothing until the server
    drops the connection."""
    while not stop.is_set():
        s = socket.socket()
        try:
            s.bind((f"127.0.0.{as_node}", 0))
            s.settimeout(1)
            s.connect((f"127.0.0.{to_node}", ports[to_node]))
            record = struct.pack("<IIH", 10, 3, ports[as_node])
            s.sendall(struct.pack("<II", 4 + len(record), 1) + record)
            (length,) = struct.unpack("<I", recv_exact(s, 4))
            recv_exact(s, length)
            s.sendall(struct.pack("<H", 4))
            recv_exact(s, 4)
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        break
                except socket.timeout:
                    pass
        except (OSError, struct.error):
            time.sleep(0.01)
        finally:
            s.close()


def restart_and_write_through_the_link(poolers, text):
    """Restarts node 2's server; a write of `text` through node 2 must then
    reach node 1 over the link within 30 seconds."""
    one, two = poolers[1].server, poolers[2].server
    two.restart()
    wait_listening(poolers[2])
    write = f"INSERT INTO notes VALUES (2, '{text}'); SELECT current_setting('port');"
    wait_until(
        lambda: psql(poolers[2], write, check=False).stdout.split()[-1:] == [str(one.port)],
        timeout=30,
        what="node 2 serves a write through its link",
    )


def test_a_stranger_at_a_nodes_address_does_not_keep_it_off_its_link(cluster):
    """Four loops at node 2's address that know no token keep claiming to be
    node 2 to node 1 and fall silent after the method: node 2 restarted
    meanwhile proves the token, gets its link and serves a write through it
    within a few seconds."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    stop = threading.Event()
    loops = [threading.Thread(target=stranger_loop, args=(2, ports, 1, stop)) for _ in range(4)]
    for t in loops:
        t.start()
    try:
        mark = one.log_size()
        one.wait_for_log(r"\[node-2-srv\]: \[auth\]: authentication process starting", start=mark)
        restart_and_write_through_the_link(poolers, "past the stranger")
    finally:
        stop.set()
        for t in loops:
            t.join()
    assert one.sql1("SELECT count(*) FROM notes WHERE t = 'past the stranger'") >= 1


# What a stranger in a tight loop sends once connected.
STRANGER_SAYS = ["the start-up record", "nothing", "nothing and closes at once"]


def tight_stranger_loop(as_node, ports, to_node, stop, says=STRANGER_SAYS[0], made=None):
    """The same stranger without waiting for anything: it connects as fast
    as it can and sends the start-up record claiming as_node or nothing,
    keeping its last few connections open (or closing each at once).  Each
    connection made counts in made[0]."""
    held = []
    deadline = time.monotonic() + 4 * TIMEOUT
    while not stop.is_set() and time.monotonic() < deadline:
        s = socket.socket()
        try:
            s.bind((f"127.0.0.{as_node}", 0))
            s.setblocking(False)
            try:
                s.connect((f"127.0.0.{to_node}", ports[to_node]))
            except BlockingIOError:
                select.select([], [s], [], 1)
            if says == "the start-up record":
                record = struct.pack("<IIH", 10, 3, ports[as_node])
                s.send(struct.pack("<II", 4 + len(record), 1) + record)
            held.append(s)
            if made is not None:
                made[0] += 1
        except OSError:
            s.close()
            time.sleep(0.001)
        while len(held) > (0 if says == "nothing and closes at once" else 8):
            held.pop(0).close()
    for s in held:
        s.close()


@pytest.mark.parametrize(
    "says",
    [
        STRANGER_SAYS[0],
        STRANGER_SAYS[1],
        STRANGER_SAYS[2],
    ],
)
def test_a_tight_stranger_flood_at_a_nodes_address_never_costs_it_its_link(cluster, says):
    """Four loops at node 2's address connect to node 1 as fast as they can,
    claiming to be node 2 with a start-up record and nothing more, or saying
    nothing at all.  Node 2, restarted several times meanwhile, gets its
    link at its first attempt every time: none of its connections is dropped
    before its proof is read (not even one accepted in a burst of strangers
    before its start-up was read), so it never pauses as after a refusal,
    and it serves a write through the link within a few seconds."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one, two = poolers[1].server, poolers[2].server
    # Processes, not threads: four loops that truly run at once.
    processes = multiprocessing.get_context("fork")
    stop = processes.Event()
    loops = [
        processes.Process(target=tight_stranger_loop, args=(2, ports, 1, stop, says))
        for _ in range(4)
    ]
    for t in loops:
        t.start()
    try:
        if says != "nothing and closes at once":
            # Strangers that spoke meet the bound of hand-shakes from one
            # address; silent ones are closed unread.
            one.wait_for_log(
                r"hand-shakes from it already|connection from '127\.0\.0\.2' closed",
                start=one.log_size(),
            )
        for restart in range(3):
            mark = two.log_size()
            two.restart()
            wait_listening(poolers[2])
            started = time.monotonic()
            write = (
                f"INSERT INTO notes VALUES (2, 'flood {restart}'); SELECT current_setting('port');"
            )
            wait_until(
                lambda: psql(poolers[2], write, check=False).stdout.split()[-1:] == [str(one.port)],
                timeout=45,
                what=f"node 2 serves a write through its link (restart {restart})",
            )
            # From the new pooler's first connection to node 1 on.
            tail = two.log_text()[mark:]
            tail = tail[tail.find("[node-1-cli] connection established") :]
            failed = re.findall(r".*\[node-1-cli\].*(?:fail|did not).*", tail)
            assert failed == [], (restart, failed[:3])
            assert time.monotonic() - started < 20, restart
    finally:
        stop.set()
        for t in loops:
            t.join()


def test_a_stranger_flood_grows_the_server_log_by_a_count_a_second(cluster):
    """Four loops at node 2's address open thousands of connections to node 1
    that are refused before their proof: node 1 writes the refusals as a
    count at most once a second, not several lines for each, so the flood
    grows its server log by a few hundred bytes a second."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    stop = threading.Event()
    made = [0]
    loops = [
        threading.Thread(
            target=tight_stranger_loop, args=(2, ports, 1, stop, STRANGER_SAYS[0], made)
        )
        for _ in range(4)
    ]
    mark = one.log_size()
    for t in loops:
        t.start()
    try:
        time.sleep(6)
    finally:
        stop.set()
        for t in loops:
            t.join()
    # The count still due is written within the second.
    time.sleep(1.5)
    grown = one.log_size() - mark
    tail = one.log_text()[mark:]
    counts = [
        int(n) for n in re.findall(r"(\d+) more connections refused before their proof", tail)
    ]
    assert made[0] > 200, made[0]
    assert grown < 16 * 1024, (grown, made[0], tail[-2000:])
    assert sum(counts) > made[0] // 2, (sum(counts), made[0])
    assert len(counts) <= 9, counts


def start_up_answer(s, records, count):
    """Sends a start-up message of count records and returns the port the
    server's one-record answer names."""
    s.sendall(struct.pack("<II", 4 + len(records), count) + records)
    (length,) = struct.unpack("<I", recv_exact(s, 4))
    answer = recv_exact(s, length)
    assert len(answer) == length == 14, answer
    return struct.unpack("<IIIH", answer)[3]


def token_secret(poolers):
    with open(poolers[1].server.sql1("SHOW wendrel.p2p_token_file")) as f:
        return f.read().strip().encode()


def connect_to_node_1(node, ports):
    """A connection to node 1's interconnect port from node's address."""
    s = socket.socket()
    s.bind((f"127.0.0.{node}", 0))
    s.connect(("127.0.0.1", ports[1]))
    return s


def all_accepted(ports):
    """Node 1 accepts in order: once a later peer (node 3) is answered,
    every connection before it has been taken and counted."""
    with connect_to_node_1(3, ports) as probe:
        probe.settimeout(TIMEOUT)
        assert start_up_answer(probe, struct.pack("<IIH", 10, 3, ports[3]), 1) == ports[1]


def closed_by_peer(s):
    s.settimeout(TIMEOUT)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def test_a_node_slow_to_send_its_start_up_keeps_its_place_among_silent_newcomers(cluster):
    """Node 2's connection is accepted but, its host being loaded, sends its
    start-up message a moment later, while six more connections from node
    2's address come in and say nothing: it must not be the one pushed out
    for them.  Its ticket, read once it comes, vouches for it, so newcomers
    never push it out; the silent ones are closed, never it."""
    poolers, ports = cluster
    wait_links_up(poolers)
    secret = token_secret(poolers)
    slow = connect_to_node_1(2, ports)
    silent = [connect_to_node_1(2, ports) for _ in range(6)]
    more = []
    try:
        all_accepted(ports)
        slow.settimeout(TIMEOUT)
        ticket = captured_ticket(secret, 2, slow.getsockname()[1], 1, ports[1])
        records = struct.pack("<IIH", 10, 3, ports[2]) + struct.pack("<II", 40, 4) + ticket
        assert start_up_answer(slow, records, 2) == ports[1]
        time.sleep(0.3)
        more = [connect_to_node_1(2, ports) for _ in range(4)]
        all_accepted(ports)
        slow.setblocking(False)
        with pytest.raises(BlockingIOError):
            slow.recv(1)
        # The silent ones are closed once silent too long.
        assert closed_by_peer(silent[0])
    finally:
        for s in [slow, *silent, *more]:
            s.close()


# What newcomers from a node's address send while the node's own connection,
# accepted before them, has not spoken yet: a start-up record is "half a
# hand-shake" without its ticket.
NEWCOMERS_SAY = [
    "nothing",
    "one byte",
    "half a hand-shake",
    "a hand-shake with a ticket of a wrong key",
    "nothing and close at once",
]


def newcomer_bytes(says, s, ports):
    record = struct.pack("<IIH", 10, 3, ports[2])
    if says == "one byte":
        return record[:1]
    if says == "half a hand-shake":
        return struct.pack("<II", 4 + len(record), 1) + record
    if says == "a hand-shake with a ticket of a wrong key":
        ticket = captured_ticket(b"not the secret", 2, s.getsockname()[1], 1, ports[1])
        records = record + struct.pack("<II", 40, 4) + ticket
        return struct.pack("<II", 4 + len(records), 2) + records
    return b""


@pytest.mark.parametrize("says", NEWCOMERS_SAY)
def test_a_node_slow_to_speak_keeps_its_place_among_a_burst_of_newcomers(cluster, says):
    """Node 2's connection is accepted, and its host stalls before it writes
    its start-up message, while 24 connections from node 2's address come in
    (more than node 1 lets hand-shakes from one address run at once) and
    say nothing, a byte, a start-up without its ticket or with one of a wrong
    key, or close at once.  Node 2's connection keeps its place all the same:
    its ticketed start-up, once written, is answered and it stays open."""
    poolers, ports = cluster
    wait_links_up(poolers)
    secret = token_secret(poolers)
    slow = connect_to_node_1(2, ports)
    newcomers = []
    try:
        for _ in range(24):
            s = connect_to_node_1(2, ports)
            s.sendall(newcomer_bytes(says, s, ports))
            if says == "nothing and close at once":
                s.close()
            else:
                newcomers.append(s)
        all_accepted(ports)
        slow.settimeout(TIMEOUT)
        ticket = captured_ticket(secret, 2, slow.getsockname()[1], 1, ports[1])
        records = struct.pack("<IIH", 10, 3, ports[2]) + struct.pack("<II", 40, 4) + ticket
        assert start_up_answer(slow, records, 2) == ports[1]
        slow.setblocking(False)
        with pytest.raises(BlockingIOError):
            slow.recv(1)
    finally:
        for s in [slow, *newcomers]:
            s.close()


def test_a_stopped_peer_pooler_frees_its_clients_locks_within_the_lost_timeout(cluster):
    """A client of node 2 holds a lock on node 1 in an open transaction;
    node 2's pooler is stopped (SIGSTOP), so its kernel still answers TCP:
    node 1 ends that session within the lost peer timeout all the same,
    and node 2 links up again once it runs."""
    poolers, _ = cluster
    one, two = poolers[1].server, poolers[2].server
    wait_links_up(poolers)
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(s, "BEGIN; LOCK TABLE notes IN SHARE MODE")
    while raw_message(s)[0] != b"Z":
        pass
    locked = (
        "SELECT count(*) FROM pg_locks "
        "WHERE relation = 'notes'::regclass AND pid <> pg_backend_pid()"
    )
    assert one.sql1(locked) == 1
    marks = {n: poolers[n].server.log_size() for n in NODES}
    pooler_pid = worker_pid(two)
    os.kill(pooler_pid, signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        wait_until(lambda: one.sql1(locked) == 0, timeout=4 * LOST_TIMEOUT, what="the lock freed")
        freed = time.monotonic() - stopped
        assert freed < 2 * LOST_TIMEOUT, freed
    finally:
        os.kill(pooler_pid, signal.SIGCONT)
        s.close()
    wait_links_up(poolers, start=marks, nodes=(1, 2))
    wait_served_by_node_1(poolers)


def fill_backlog(port):
    """Connections into a listener that accepts none, until its queue is
    full: from then on the kernel drops every SYN to it, so a connect there
    gets no answer at all, as from a host that is powered off."""
    held = []
    while len(held) < 64:
        s = socket.socket()
        s.setblocking(False)
        held.append(s)
        s.connect_ex(("127.0.0.1", port))
        if not select.select([], [s], [], 1)[1]:
            return held
    raise AssertionError("the stopped pooler's backlog never filled")


@pytest.mark.parametrize("reconnect", ["connects, no start-up answer", "connect unanswered"])
def test_a_client_of_a_stopped_serving_pooler_gets_its_error_within_the_lost_timeout(
    cluster, reconnect
):
    """A client of node 2 is in a transaction served by node 1 when node 1's
    pooler is stopped (SIGSTOP).  Node 2's reconnections either connect into
    the stopped pooler's backlog and get no start-up answer, or, that
    backlog full, get no answer to their connect at all: either way the
    client gets its error within the lost peer timeout, not after a pause
    between attempts, a hand-shake deadline or the kernel's connect retries."""
    poolers, ports = cluster
    one = poolers[1].server
    wait_links_up(poolers)
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(s, "BEGIN; SELECT current_setting('port')")
    served_by = None
    while (message := raw_message(s))[0] != b"Z":
        assert message[0] != b"E", message
        if message[0] == b"D":
            served_by = first_value(message[1])
    assert served_by == str(one.port)
    pid = worker_pid(one)
    held = []
    os.kill(pid, signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        if reconnect == "connect unanswered":
            held = fill_backlog(ports[1])
        send_query(s, "SELECT 2")
        s.settimeout(4 * LOST_TIMEOUT)
        try:
            while (ending := raw_message(s)[0]) not in (b"E", b"Z"):
                pass
        except socket.timeout:
            ending = "no answer"
        except (AssertionError, OSError):
            ending = "closed"
        waited = time.monotonic() - stopped
    finally:
        os.kill(pid, signal.SIGCONT)
        for h in held:
            h.close()
        s.close()
    assert ending in (b"E", "closed"), (ending, waited)
    assert waited < 2 * LOST_TIMEOUT, waited
    wait_served_by_node_1(poolers)


@pytest.mark.parametrize("stopped_for", [LOST_TIMEOUT - 1, LOST_TIMEOUT + 1])
def test_a_serving_pooler_back_about_when_the_lost_timeout_runs_out_serves_node_2_again(
    cluster, stopped_for
):
    """Node 1's pooler is stopped (SIGSTOP) for about the lost peer timeout
    while a client of node 2 waits for an answer from it, then resumed: the
    client gets its answer or an error within the bound, and node 2 is
    served by node 1 again after one pause between attempts, whether its
    link came back before or after the end of the lost time."""
    poolers, _ = cluster
    one = poolers[1].server
    wait_served_by_node_1(poolers)
    s, _ = raw_session(poolers[2].p2l.port)
    pid = worker_pid(one)
    os.kill(pid, signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        send_query(s, "SELECT 2")
        time.sleep(stopped_for)
    finally:
        os.kill(pid, signal.SIGCONT)
    resumed = time.monotonic()
    s.settimeout(4 * LOST_TIMEOUT)
    try:
        while (ending := raw_message(s)[0]) not in (b"E", b"Z"):
            pass
    except (AssertionError, OSError):
        ending = "closed"
    finally:
        s.close()
    waited = time.monotonic() - stopped
    assert ending in (b"Z", b"E", "closed"), ending
    assert waited < 2 * LOST_TIMEOUT, waited
    wait_served_by_node_1(poolers)
    # A pause of 5 s between attempts (15 s after a refused one), with slack.
    back = time.monotonic() - resumed
    assert back < 30, back


def test_a_cancel_request_for_a_session_served_on_another_node_is_not_carried_there(nodes):
    """psql's Ctrl-C on a statement that node 2's pooler sends to node 1:
    the cancel request stays on node 2, so the statement runs to its end and
    the client gets its result, no error; the session goes on."""
    one = nodes[1].server
    with psycopg.connect(conninfo(nodes[2]), autocommit=True) as conn:
        cur = conn.cursor()
        cur.execute("SELECT current_setting('port')")
        assert cur.fetchone()[0] == str(one.port)
        running = (
            "SELECT count(*) FROM pg_stat_activity "
            "WHERE query LIKE 'SELECT pg_sleep(3), 42%' AND pid <> pg_backend_pid()"
        )
        result = {}

        def run():
            with conn.cursor() as c:
                c.execute("SELECT pg_sleep(3), 42")
                result["row"] = c.fetchone()

        worker = threading.Thread(target=run)
        worker.start()
        wait_until(lambda: one.sql1(running) == 1, timeout=TIMEOUT, what="the statement runs")
        conn.cancel()
        worker.join(TIMEOUT)
        assert not worker.is_alive()
        assert result.get("row", (None, None))[1] == 42
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)


def captured_ticket(secret, client_node, client_port, server_node, server_port):
    """The start-up ticket node client_node sent from client_port: what a
    stranger on the path would have seen and kept."""
    data = (
        b"wendrel p2p token start-up ticket"
        + struct.pack("<IIHH", client_node, server_node, client_port, server_port)
        + f"127.0.0.{client_node}\x00127.0.0.{server_node}\x00".encode()
    )
    return hmac.new(secret, data, hashlib.sha256).digest()


def replaying_loop(port, ticket, ports, stop, sent):
    """A stranger at node 2's address replaying a ticket it saw from port:
    it connects from that very port, sends the start-up record with the
    ticket and says nothing until node 1 drops it, then comes back at once
    (closing with a reset, so that no TIME_WAIT keeps the port)."""
    record = struct.pack("<IIH", 10, 3, ports[2])
    record += struct.pack("<II", 8 + len(ticket), 4) + ticket
    deadline = time.monotonic() + 4 * TIMEOUT
    while not stop.is_set() and time.monotonic() < deadline:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            s.bind(("127.0.0.2", port))
            s.settimeout(0.5)
            s.connect(("127.0.0.1", ports[1]))
            s.sendall(struct.pack("<II", 4 + len(record), 2) + record)
            sent[port] += 1
            while not stop.is_set():
                try:
                    if s.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
        except OSError:
            time.sleep(0.005)
        finally:
            s.close()


def test_replayed_tickets_never_hold_a_nodes_slots(cluster):
    """Four tickets node 2 once sent, replayed from their own ports in tight
    loops, would each be vouched for again and again: the four hand-shake
    slots of node 2's address would be held by strangers that no newcomer
    may push out, and node 2 refused at every attempt.  A ticket vouches for
    one connection only: node 2, restarted meanwhile, serves a write through
    its link within a few seconds."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    with open(one.sql1("SHOW wendrel.p2p_token_file")) as f:
        secret = f.read().strip().encode()
    held = []
    for _ in range(4):
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        held.append(s.getsockname()[1])
        s.close()
    stop = threading.Event()
    sent = {port: 0 for port in held}
    loops = [
        threading.Thread(
            target=replaying_loop,
            args=(port, captured_ticket(secret, 2, port, 1, ports[1]), ports, stop, sent),
        )
        for port in held
    ]
    for t in loops:
        t.start()
    try:
        # Each ticket sent again at least once: replays from here on.
        wait_until(lambda: min(sent.values()) >= 2, timeout=TIMEOUT, what="replayed tickets")
        restart_and_write_through_the_link(poolers, "past the replays")
    finally:
        stop.set()
        for t in loops:
            t.join()
