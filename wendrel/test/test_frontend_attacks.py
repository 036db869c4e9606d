"""The pooler's port under hostile or unlucky clients: logins the server
refuses, a client killed in the middle of COPY, server sessions terminated
under their clients, a crashed server backend, and many clients incrementing
one row on a small pool."""

import re
import socket
import struct
import subprocess
import time

import psycopg
import pytest

from crvtest.pgwire import (
    error_fields,
    first_value,
    framed,
    raw_message,
    raw_session,
    send_query,
    send_startup,
    startup,
)
from crvtest.hba import hba_rules
from crvtest.pooler import SCRIPTS, conninfo, listening_pooler, psql, run_increments
from crvtest import wait_until
from crvtest.ports import reserve_port

POOL = 4


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = listening_pooler(pg_module_factory, POOL)
    srv = p.server
    srv.sql("CREATE TABLE counter (id int PRIMARY KEY, n bigint)")
    srv.sql("INSERT INTO counter VALUES (1, 0)")
    srv.sql("CREATE TABLE copied (a int, b text)")
    srv.sql("CREATE DATABASE locked")
    srv.sql("REVOKE CONNECT ON DATABASE locked FROM PUBLIC")
    srv.sql("CREATE ROLE no_connect LOGIN")
    srv.sql("CREATE ROLE no_login NOLOGIN")
    srv.sql("CREATE DATABASE closed ALLOW_CONNECTIONS false")
    srv.sql("CREATE DATABASE granted")
    srv.sql("REVOKE CONNECT ON DATABASE granted FROM PUBLIC")
    srv.sql("CREATE ROLE late LOGIN")
    srv.sql("GRANT CONNECT ON DATABASE granted TO late")
    srv.sql("CREATE ROLE scram_login LOGIN PASSWORD 'pencil'")
    srv.sql("CREATE ROLE rejected LOGIN")
    srv.sql("CREATE ROLE unlisted LOGIN")
    for method in ("ident", "ldap", "radius"):
        srv.sql(f"CREATE ROLE {method}_login LOGIN")
    return p


def server_sessions(srv):
    """The pooler's server sessions (the harness's own connections aside)."""
    return srv.sql(
        "select pid, state, coalesce(backend_xid::text, '') from pg_stat_activity "
        "where backend_type = 'client backend' and pid <> pg_backend_pid()"
    )


def assert_serves(pooler, times=2 * POOL):
    """Several clients in a row are served, none on a broken server session."""
    for i in range(times):
        assert psql(pooler, f"select {i}").stdout.strip() == str(i)


def assert_nothing_left_open(srv):
    wait_until(
        lambda: all(state == "idle" and xid == "" for _, state, xid in server_sessions(srv)),
        timeout=60,
        what="no open transaction on the pooler's server sessions",
    )
    assert len(server_sessions(srv)) <= POOL


def login_error(port, user, dbname):
    """The fields of the error that ends a login, by their one-letter codes."""
    with send_startup(port, [("user", user), ("database", dbname)]) as s:
        while True:
            kind, payload = raw_message(s)
            assert kind in (b"R", b"E"), kind
            if kind == b"E":
                return error_fields(payload)


def assert_refused(pooler, user, dbname, message, sqlstate):
    fields = login_error(pooler.p2l.port, user, dbname)
    assert (fields["S"], fields["C"], fields["M"]) == ("FATAL", sqlstate, message), fields
    # What psql shows; a second try is refused in the same way.
    proc = psql(pooler, "select 1", check=False, user=user, dbname=dbname)
    assert proc.returncode != 0 and message in proc.stderr, proc.stderr


@pytest.mark.parametrize(
    "user, dbname, message, sqlstate",
    [
        ("no_connect", "locked", 'permission denied for database "locked"', "42501"),
        ("no_login", "postgres", 'role "no_login" is not permitted to log in', "28000"),
        ("postgres", "closed", 'database "closed" is not currently accepting connections', "55000"),
        ("postgres", "no_such_db", 'database "no_such_db" does not exist', "28P01"),
        ("no_such_role", "postgres", 'role "no_such_role" does not exist', "28P01"),
    ],
    ids=[
        "role without CONNECT",
        "role without LOGIN",
        "database closed to connections",
        "database that does not exist",
        "role that does not exist",
    ],
)
def test_a_login_the_server_refuses_gets_its_error(pooler, user, dbname, message, sqlstate):
    assert_refused(pooler, user, dbname, message, sqlstate)
    assert_serves(pooler)


# A right taken away while a server session of the role waits in the pool:
# the next login is refused all the same, as the server refuses it.
@pytest.mark.parametrize(
    "take, give, message, sqlstate",
    [
        (
            "REVOKE CONNECT ON DATABASE granted FROM late",
            "GRANT CONNECT ON DATABASE granted TO late",
            'permission denied for database "granted"',
            "42501",
        ),
        (
            "ALTER ROLE late NOLOGIN",
            "ALTER ROLE late LOGIN",
            'role "late" is not permitted to log in',
            "28000",
        ),
        (
            "ALTER DATABASE granted ALLOW_CONNECTIONS false",
            "ALTER DATABASE granted ALLOW_CONNECTIONS true",
            'database "granted" is not currently accepting connections',
            "55000",
        ),
    ],
    ids=["CONNECT revoked", "LOGIN taken", "database closed"],
)
def test_a_right_taken_away_is_checked_at_the_next_login(pooler, take, give, message, sqlstate):
    srv = pooler.server
    assert (
        psql(pooler, "select current_user", user="late", dbname="granted").stdout.strip() == "late"
    )
    assert (
        srv.sql1(
            "select count(*) from pg_stat_activity where usename = 'late' and datname = 'granted'"
        )
        >= 1
    )
    srv.sql(take)
    try:
        assert_refused(pooler, "late", "granted", message, sqlstate)
    finally:
        srv.sql(give)
    assert (
        psql(pooler, "select current_user", user="late", dbname="granted").stdout.strip() == "late"
    )


def test_a_client_killed_in_the_middle_of_copy_leaves_nothing_behind(pooler):
    srv = pooler.server
    proc = subprocess.Popen(
        ["psql", "-X", "-d", conninfo(pooler), "-c", "copy copied from stdin"],
        stdin=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        for i in range(2000):
            proc.stdin.write(f"{i}\trow {i}\n".encode())
        proc.stdin.flush()
        wait_until(
            lambda: srv.sql1("select count(*) from pg_stat_progress_copy") == 1,
            timeout=60,
            what="COPY running through the pooler",
        )
        wait_until(
            lambda: srv.sql1("select coalesce(max(tuples_processed), 0) from pg_stat_progress_copy")
            > 0,
            timeout=60,
            what="rows reaching the server",
        )
    finally:
        proc.kill()
        proc.wait(timeout=30)
    wait_until(
        lambda: srv.sql1("select count(*) from pg_stat_progress_copy") == 0,
        timeout=60,
        what="COPY ended",
    )
    assert_nothing_left_open(srv)
    assert srv.sql1("select count(*) from copied") == 0
    assert_serves(pooler)


def raw_outcome(s, text):
    """What a client sees for a query: ('row', value), ('error', message) or
    ('closed', None). Every read is bounded by the socket's timeout."""
    send_query(s, text)
    return read_outcome(s)


def read_outcome(s):
    value = None
    try:
        while True:
            kind, payload = raw_message(s)
            if kind == b"E":
                return "error", payload
            if kind == b"D" and value is None:
                value = first_value(payload)
            if kind == b"Z":
                return "row", value
    except (AssertionError, ConnectionResetError, BrokenPipeError):
        return "closed", None


def pid_in_open_transaction(s):
    """Opens a transaction on a raw session; the server session's pid."""
    assert raw_outcome(s, "begin")[0] == "row"
    kind, pid = raw_outcome(s, "select pg_backend_pid()")
    assert kind == "row"
    return int(pid)


def terminate(srv, pids):
    for pid in pids:
        assert srv.sql1("select pg_terminate_backend(%s)", (pid,))
    wait_until(
        lambda: srv.sql1("select count(*) from pg_stat_activity where pid = any(%s)", (list(pids),))
        == 0,
        timeout=60,
        what="server sessions gone",
    )


def test_server_sessions_terminated_between_transactions_are_not_handed_on(pooler):
    srv = pooler.server
    s, _ = raw_session(pooler.p2l.port)
    with s:
        s.settimeout(90)
        # Each round ends every pooled server session; a dying session can
        # still look alive for a moment after it left pg_stat_activity, so
        # the rounds give that moment its chances.
        for _ in range(20):
            kind, pid = raw_outcome(s, "select pg_backend_pid()")
            assert kind == "row"
            gone = [p for p, _, _ in server_sessions(srv)]
            assert int(pid) in gone
            terminate(srv, gone)
            kind, value = raw_outcome(s, "select pg_backend_pid()")
            assert kind == "row" and int(value) not in gone, (kind, value)
    assert_serves(pooler)
    assert_nothing_left_open(srv)


def test_server_sessions_terminated_while_idle_are_not_handed_to_a_client_of_another_thread(
    pooler,
):
    # Two clients on the pooler's two threads take turns: the server
    # sessions one thread let go idle are terminated, then the other
    # thread's client asks, which takes them from a watch it does not own.
    srv = pooler.server
    a, _ = raw_session(pooler.p2l.port)
    b, _ = raw_session(pooler.p2l.port)
    with a, b:
        a.settimeout(90)
        b.settimeout(90)
        for i in range(20):
            first, second = (a, b) if i % 2 == 0 else (b, a)
            assert raw_outcome(first, "select pg_backend_pid()")[0] == "row"
            gone = [p for p, _, _ in server_sessions(srv)]
            terminate(srv, gone)
            kind, value = raw_outcome(second, "select pg_backend_pid()")
            assert kind == "row" and int(value) not in gone, (kind, value)
    assert_serves(pooler)
    assert_nothing_left_open(srv)


def all_at_once(sessions, text):
    """Every session sends its query before any reply is read."""
    for s in sessions:
        send_query(s, text)
    return [read_outcome(s) for s in sessions]


def test_idle_server_sessions_terminated_in_bulk_are_never_handed_on(pooler):
    # Clients on both threads fill the pool; every server session is
    # terminated while idle, and all clients ask at once, round after round.
    srv = pooler.server
    sessions = [raw_session(pooler.p2l.port)[0] for _ in range(2 * POOL)]
    try:
        for s in sessions:
            s.settimeout(90)
        for _ in range(5):
            outcomes = all_at_once(sessions, "select pg_backend_pid()")
            assert all(kind == "row" for kind, _ in outcomes), outcomes
            gone = [p for p, _, _ in server_sessions(srv)]
            terminate(srv, gone)
            outcomes = all_at_once(sessions, "select pg_backend_pid()")
            assert all(kind == "row" and int(v) not in gone for kind, v in outcomes), outcomes
    finally:
        for s in sessions:
            s.close()
    assert_serves(pooler)
    assert_nothing_left_open(srv)


def test_server_sessions_ended_by_idle_session_timeout_are_not_handed_on(pooler):
    # The server ends its own idle sessions: every pooled session of the
    # role times out between two rounds of clients on both threads.
    srv = pooler.server
    srv.sql("CREATE ROLE timed_out LOGIN")
    srv.sql("ALTER ROLE timed_out SET idle_session_timeout = '200ms'")
    pairs = (("user", "timed_out"), ("database", "postgres"))
    sessions = [raw_session(pooler.p2l.port, pairs)[0] for _ in range(2 * POOL)]
    try:
        for s in sessions:
            s.settimeout(90)
        for _ in range(6):
            outcomes = all_at_once(sessions, "select 1")
            assert outcomes == [("row", "1")] * len(sessions), outcomes
            time.sleep(0.5)
    finally:
        for s in sessions:
            s.close()
    assert_serves(pooler)


@pytest.mark.parametrize(
    "during", [None, "select pg_sleep(60)"], ids=["idle", "in the middle of a query"]
)
def test_a_server_session_terminated_inside_a_transaction_ends_it_for_the_client(pooler, during):
    srv = pooler.server
    s, _ = raw_session(pooler.p2l.port)
    with s:
        s.settimeout(90)
        pid = pid_in_open_transaction(s)
        if during:
            send_query(s, during)
            wait_until(
                lambda: srv.sql1(
                    "select count(*) from pg_stat_activity where pid = %s and state = 'active'",
                    (pid,),
                )
                == 1,
                timeout=60,
                what="query running",
            )
            terminate(srv, [pid])
            # The query is answered by an error, or the session ends.
            assert read_outcome(s)[0] in ("error", "closed")
        else:
            terminate(srv, [pid])
        # The transaction is lost: the client must learn of it, not go on
        # in a fresh session as if it were still open.
        kind, value = raw_outcome(s, "select pg_backend_pid()")
        assert kind in ("error", "closed"), (kind, value)
    assert_serves(pooler)
    assert_nothing_left_open(srv)
    assert pid not in [p for p, _, _ in server_sessions(srv)]


@pytest.mark.parametrize("kind", SCRIPTS)
def test_sixty_four_clients_on_four_server_sessions_lose_no_increment(pooler, tmp_path, kind):
    run_increments(pooler, tmp_path, SCRIPTS[kind], clients=64, per_client=20)
    assert_nothing_left_open(pooler.server)


def test_the_port_serves_again_after_a_server_backend_crash(pg_factory):
    p = listening_pooler(pg_factory, POOL)
    srv = p.server
    s, _ = raw_session(p.p2l.port)
    with s:
        s.settimeout(90)
        pid = pid_in_open_transaction(s)
        srv.kill_backend(pid)
        # The client of the crashed session learns of it; it is not left waiting.
        assert raw_outcome(s, "select 1")[0] in ("error", "closed")
    srv.wait_ready(timeout=120)

    def served():
        proc = psql(p, "select 43", check=False)
        return proc.returncode == 0 and proc.stdout.strip() == "43"

    wait_until(served, timeout=120, what="the pooler's port serving again after crash recovery")
    assert_serves(p)


def first_reply(port, packet):
    """The first message a server or the pooler sends for a startup packet
    (None when it closes the connection without one); a one-byte answer
    everything up to the close for an old protocol version, as bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(framed(packet))
        if struct.unpack("!I", packet[:4])[0] >> 16 < 3:
            data = b""
            while chunk := s.recv(4096):
                data += chunk
            return data
        try:
            kind, payload = raw_message(s)
        except (AssertionError, ConnectionResetError):
            return None
        if kind == b"E":
            fields = error_fields(payload)
            return kind, (fields["S"], fields["C"], fields["M"])
        return kind, payload


USER = (b"user", b"postgres")
# Startup packets the pooler must answer as the server does.
PACKETS = [
    ("protocol 2.0", startup(0x20000, USER)),
    ("protocol 4.0", startup(0x40000, USER)),
    ("protocol 3.1 with a protocol option", startup(0x30001, USER, (b"_pq_.compression", b"on"))),
    ("protocol 3.0 with a protocol option", startup(0x30000, USER, (b"_pq_.compression", b"on"))),
]


@pytest.mark.parametrize("packet", [c[1] for c in PACKETS], ids=[c[0] for c in PACKETS])
def test_a_startup_packet_is_answered_as_the_server_answers_it(pooler, packet):
    expected = first_reply(pooler.server.port, packet)
    assert expected is not None
    assert first_reply(pooler.p2l.port, packet) == expected
    assert_serves(pooler, times=1)


def login_outcome(port, packet):
    """How a login ends: "ready", or the severity, code and message of its error."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(struct.pack("!I", len(packet) + 4) + packet)
        while True:
            kind, payload = raw_message(s)
            if kind == b"Z":
                return "ready"
            if kind == b"E":
                fields = {f[:1].decode(): f[1:].decode() for f in payload.split(b"\0") if f}
                return fields["S"], fields["C"], fields["M"]


# Startup options the server refuses: the pooler must not carry them out in
# a server session of its own (a "-c user=" would log that session in as
# another role), and a setting the server will not take must not be dropped
# in silence.
REFUSED_OPTIONS = [
    ("the user", b"-c user=postgres"),
    ("the database", b"-c database=granted"),
    ("an unknown setting", b"-c nosuch_setting=1"),
    ("an invalid value", b"-c work_mem=zzz"),
    ("a setting the role may not set", b"-c log_statement=all"),
]


@pytest.mark.parametrize(
    "options", [c[1] for c in REFUSED_OPTIONS], ids=[c[0] for c in REFUSED_OPTIONS]
)
def test_startup_options_the_server_refuses_are_refused_with_its_error(pooler, options):
    packet = startup(0x30000, (b"user", b"late"), (b"database", b"postgres"), (b"options", options))
    expected = login_outcome(pooler.server.port, packet)
    assert expected[0] == "FATAL", expected
    assert login_outcome(pooler.p2l.port, packet) == expected
    assert_serves(pooler, times=1)


def test_a_later_server_session_the_server_refuses_ends_the_client_with_its_error(pooler):
    srv = pooler.server
    packet = startup(0x30000, (b"user", b"late"), (b"database", b"granted"))
    s, _ = raw_session(pooler.p2l.port, (("user", "late"), ("database", "granted")))
    with s:
        s.settimeout(90)
        assert raw_outcome(s, "select 7") == ("row", "7")
        srv.sql("ALTER DATABASE granted ALLOW_CONNECTIONS false")
        try:
            expected = login_outcome(srv.port, packet)
            # The client's next query needs a new server session.
            terminate(srv, [p for p, _, _ in server_sessions(srv)])
            kind, payload = raw_outcome(s, "select 8")
        finally:
            srv.sql("ALTER DATABASE granted ALLOW_CONNECTIONS true")
        assert kind == "error", kind
        fields = {f[:1].decode(): f[1:].decode() for f in payload.split(b"\0") if f}
        assert (fields["S"], fields["C"], fields["M"]) == expected
    assert_serves(pooler, times=1)


def test_a_gssapi_encryption_request_is_refused_and_the_session_goes_on(pooler):
    s = socket.create_connection(("127.0.0.1", pooler.p2l.port), timeout=60)
    with s:
        s.sendall(struct.pack("!II", 8, 80877104))
        assert s.recv(1) == b"N"
        s.sendall(framed(startup(0x30000, USER)))
        while raw_message(s)[0] != b"Z":
            pass
        assert raw_outcome(s, "select 6") == ("row", "6")


def test_a_replication_connection_is_refused_clearly(pooler):
    for value in (b"database", b"true"):
        kind, (severity, code, message) = first_reply(
            pooler.p2l.port, startup(0x30000, USER, (b"replication", value))
        )
        assert (kind, severity, code) == (b"E", "FATAL", "0A000")
        assert "replication" in message
    # "replication=false" asks for an ordinary session.
    s, _ = raw_session(pooler.p2l.port, [("user", "postgres"), ("replication", "false")])
    with s:
        assert raw_outcome(s, "select 5") == ("row", "5")


HBA = """local all all trust
host all postgres 127.0.0.1/32 trust
host all scram_login 127.0.0.1/32 scram-sha-256
host all no_such_role 127.0.0.1/32 scram-sha-256
host all rejected 127.0.0.1/32 reject
host all ident_login 127.0.0.1/32 ident
host all ldap_login 127.0.0.1/32 ldap ldapserver=127.0.0.1 ldapport={closed} ldapprefix="cn=" ldapsuffix=",dc=x"
host all radius_login 127.0.0.1/32 radius radiusservers=127.0.0.1 radiussecrets=s radiusports={closed}
"""


def login_failure(port, user, password):
    try:
        psycopg.connect(
            f"host=127.0.0.1 port={port} dbname=postgres user={user} password={password}",
            connect_timeout=60,
        ).close()
    except psycopg.OperationalError as e:
        # libpq names the server's address and port; the rest is the server's.
        return re.sub(r'port \d+ failed', "port N failed", str(e))
    return None


@pytest.mark.parametrize(
    "user, password",
    [
        ("scram_login", "wrong"),
        ("no_such_role", "wrong"),
        ("rejected", "x"),
        ("unlisted", "x"),
        ("ident_login", "x"),
        ("ldap_login", "x"),
        ("radius_login", "x"),
    ],
    ids=[
        "wrong password",
        "unknown role",
        "HBA reject line",
        "no HBA entry",
        "ident",
        "ldap",
        "radius",
    ],
)
def test_a_refused_login_gets_the_servers_message(pooler, user, password):
    srv = pooler.server
    closed = reserve_port()  # nobody answers there: the server's check fails
    with hba_rules(srv, lambda _: HBA.format(closed=closed.port)):
        # The server reads its rules again after the reload signal.
        server_says = []
        wait_until(
            lambda: server_says.append(login_failure(srv.port, user, password)) or server_says[-1],
            timeout=60,
            what="the server refusing the login",
        )
        expected = server_says[-1]
        assert "FATAL" in expected
        got = []
        try:
            wait_until(
                lambda: got.append(login_failure(pooler.p2l.port, user, password))
                or got[-1] == expected,
                timeout=60,
            )
        except AssertionError:
            assert got[-1] == expected
    assert_serves(pooler, times=1)
