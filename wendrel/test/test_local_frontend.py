"""Clients served through the pooler on a real server: psql and psycopg run
queries and transactions on pooled server sessions, COPY goes both ways,
errors and cancels reach the client, a client that dies mid-transaction
leaves nothing open, and concurrent pgbench clients lose no update."""

import os
import signal
import socket
import struct
import subprocess
import threading

import psycopg
import pytest

from crvtest.pgwire import (
    error_fields,
    first_value,
    raw_message,
    raw_session,
    send_query,
    send_startup,
)
from crvtest.hba import hba_rules
from crvtest.pooler import (
    Pooler,
    SCRIPTS,
    conninfo,
    listening_pooler,
    psql,
    run_increments,
    wait_listening,
)
from crvtest import wait_until

POOL = 5


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = listening_pooler(pg_module_factory, POOL)
    srv = p.server
    srv.sql("CREATE TABLE counter (id int PRIMARY KEY, n bigint)")
    srv.sql("INSERT INTO counter VALUES (1, 0)")
    srv.sql("CREATE ROLE scram_user LOGIN PASSWORD 'pencil'")
    srv.sql("GRANT ALL ON counter TO scram_user")
    return p


def pooled_sessions(srv):
    return srv.sql1(
        "select count(*) from pg_stat_activity where backend_type = 'client backend' "
        "and pid <> pg_backend_pid() and application_name = ''"
    )


def test_psql_runs_a_query_and_a_transaction(pooler):
    assert psql(pooler, "select 1").stdout.strip() == "1"
    out = psql(
        pooler,
        "begin;\ncreate temp table t(x int);\ninsert into t values (7);\n"
        "select x from t;\ncommit;\n",
    ).stdout.split()
    assert "7" in out
    # The session of the one psql came from the pool, not a new login each time.
    assert psql(pooler, "select 2").stdout.strip() == "2"
    assert pooled_sessions(pooler.server) <= POOL


def test_errors_inside_a_transaction_and_extended_protocol(pooler):
    with psycopg.connect(conninfo(pooler), autocommit=False) as conn:
        with pytest.raises(psycopg.errors.DivisionByZero):
            conn.execute("select 1/0")
        with pytest.raises(psycopg.errors.InFailedSqlTransaction):
            conn.execute("select 1")
        conn.rollback()
        # Parameters go through Parse/Bind/Execute; prepare=True names the statement.
        for i in range(8):
            assert conn.execute("select %s::int + 1", (i,), prepare=True).fetchone()[0] == i + 1
        conn.commit()


def test_copy_both_ways(pooler):
    with psycopg.connect(conninfo(pooler), autocommit=True) as conn:
        conn.execute("create table if not exists copied (a int, b text)")
        conn.execute("truncate copied")
        rows = [(i, f"row {i}" * 20) for i in range(5000)]
        with conn.cursor().copy("copy copied from stdin") as copy:
            for row in rows:
                copy.write_row(row)
        assert conn.execute("select count(*), sum(a) from copied").fetchone() == (
            5000,
            sum(range(5000)),
        )
        with conn.cursor().copy("copy (select a, b from copied order by a) to stdout") as copy:
            got = [tuple(r) for r in copy.rows()]
        assert [(int(a), b) for a, b in got] == rows


def test_scram_login_and_refusals(pooler):
    srv = pooler.server
    with hba_rules(srv, lambda saved: "host all scram_user 127.0.0.1/32 scram-sha-256\n" + saved):
        wait_until(
            lambda: srv.sql1(
                "select count(*) from pg_hba_file_rules " "where 'scram_user' = any(user_name)"
            )
            == 1,
            timeout=30,
        )
        with psycopg.connect(conninfo(pooler, user="scram_user") + " password=pencil") as conn:
            assert conn.execute("select current_user").fetchone()[0] == "scram_user"
        with pytest.raises(
            psycopg.OperationalError, match="password authentication failed|Incorrect client proof"
        ):
            psycopg.connect(
                conninfo(pooler, user="scram_user") + " password=wrong", connect_timeout=60
            )


def test_a_wrong_database_is_an_error_not_a_hang(pooler):
    with pytest.raises(psycopg.OperationalError):
        psycopg.connect(conninfo(pooler, dbname="no_such_db"), connect_timeout=60)
    assert psql(pooler, "select 3").stdout.strip() == "3"


def test_cancel_reaches_the_running_query(pooler):
    with psycopg.connect(conninfo(pooler), autocommit=True) as conn:
        timer = threading.Timer(1.0, conn.cancel)
        timer.start()
        try:
            with pytest.raises(psycopg.errors.QueryCanceled):
                conn.execute("select pg_sleep(60)")
        finally:
            timer.cancel()
        # The session goes on after the cancel.
        assert conn.execute("select 5").fetchone()[0] == 5


def test_a_client_killed_mid_transaction_leaves_no_open_transaction(pooler):
    srv = pooler.server
    proc = subprocess.Popen(
        ["psql", "-X", "-d", conninfo(pooler)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    proc.stdin.write("begin;\nupdate counter set n = n + 1000000 where id = 1;\nselect 'held';\n")
    proc.stdin.flush()
    assert proc.stdout.readline().strip() != ""
    wait_until(
        lambda: srv.sql1(
            "select count(*) from pg_stat_activity where state = 'idle in transaction'"
        )
        == 1,
        timeout=60,
        what="transaction open through the pooler",
    )
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait(timeout=30)
    wait_until(
        lambda: srv.sql1(
            "select count(*) from pg_stat_activity where state = 'idle in transaction'"
        )
        == 0,
        timeout=60,
        what="transaction ended",
    )
    assert srv.sql1("select n from counter where id = 1") < 1000000


@pytest.mark.parametrize(
    "kind, clients, per_client",
    [
        ("autocommit", 20, 50),
        ("transaction", 20, 50),
        ("autocommit", 200, 5),  # far more clients than server sessions
    ],
)
def test_concurrent_pgbench_clients_lose_no_update(pooler, tmp_path, kind, clients, per_client):
    srv = pooler.server
    if kind == "transaction" and not srv.sql1(
        "select count(*) from pg_settings where name = 'wendrel.is_dedicated'"
    ):
        pytest.skip("the server does not mark dedicated pooler sessions")
    run_increments(pooler, tmp_path, SCRIPTS[kind], clients, per_client)
    assert pooled_sessions(srv) <= POOL
    assert (
        srv.sql1("select count(*) from pg_stat_activity where state like 'idle in transaction%'")
        == 0
    )


@pytest.mark.parametrize(
    "sent",
    [
        b"",  # nothing at all
        b"\x00\x00\x00\x64\x00\x03\x00\x00user\x00",  # a startup packet that never ends
    ],
)
def test_a_client_that_stalls_before_authenticating_is_dropped(pg_factory, sent):
    p = Pooler(pg_factory, authentication_timeout="1s")
    wait_listening(p)
    mark = p.server.log_size()
    with socket.create_connection(("127.0.0.1", p.p2l.port), timeout=10) as s:
        s.sendall(sent)
        s.settimeout(60)
        assert s.recv(1) == b""  # closed by the pooler, not by this end
    p.server.wait_for_log(r"startup packet not received in time", start=mark)
    assert psql(p, "select 4").stdout.strip() == "4"  # others are still served


@pytest.mark.parametrize(
    "packet",
    [
        b"\x7f\xff\xff\xff\x00\x03\x00\x00",  # a huge length
        b"\x00\x00\x00\x08\x00\x03\x00\x00",  # protocol 3.0 without a user
        b"\x00\x00\x00\x08\x00\x02\x00\x00",  # protocol 2.0, which the pooler does not speak
        b"\x00\x00\x00\x0c\x04\xd2\x16\x2e\x00\x00\x00\x01",  # a cancel request without a secret
    ],
)
def test_bad_startup_packets_end_the_connection(pooler, packet):
    with socket.create_connection(("127.0.0.1", pooler.p2l.port), timeout=10) as s:
        s.sendall(packet)
        s.settimeout(60)
        data = b""
        try:
            while chunk := s.recv(4096):
                data += chunk
        except ConnectionResetError:
            pass
        # Closed, at most after an error (the server's for an old protocol).
        assert data == b"" or data.startswith(b"E"), data
    assert psql(pooler, "select 6").stdout.strip() == "6"


def test_pipelined_queries_are_answered_in_order(pooler):
    with psycopg.connect(conninfo(pooler), autocommit=True) as conn:
        with conn.pipeline():
            cursors = [conn.execute("select %s::int * 10", (i,)) for i in range(20)]
        assert [c.fetchone()[0] for c in cursors] == [i * 10 for i in range(20)]


def tls_pooler(pg_factory):
    """A pooler offering TLS, the server too, with a certificate of its own."""
    p = Pooler(pg_factory, **{"wendrel.ssl_enabled": True})
    srv = p.server
    # The pooler takes the server's certificate files at its start.
    subprocess.run(
        [
            "openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            "server.key",
            "-out",
            "server.crt",
            "-days",
            "2",
            "-subj",
            "/CN=127.0.0.1",
        ],
        cwd=srv.datadir,
        check=True,
        capture_output=True,
    )
    os.chmod(os.path.join(srv.datadir, "server.key"), 0o600)
    srv.sql("ALTER SYSTEM SET ssl = on")
    srv.restart()
    wait_listening(p)
    return p


def test_tls_is_answered_when_enabled(pg_factory):
    p = tls_pooler(pg_factory)
    srv = p.server
    mark = srv.log_size()
    # libpq gives up when a TLS request is refused with sslmode=require.
    assert psql(p, "select 7", dbname="postgres sslmode=require").stdout.strip() == "7"
    srv.wait_for_log(r"local frontend: TLS/SSL request accepted", start=mark)
    # Records cut across reads, and messages larger than one read, both ways.
    sizes = [1, 1023, 1025, 16385, 70000]
    with psycopg.connect(conninfo(p) + " sslmode=require", autocommit=True) as conn:
        with conn.pipeline():
            cursors = [conn.execute("select length(%s::text)", ("x" * n,)) for n in sizes]
        assert [c.fetchone()[0] for c in cursors] == sizes
        assert conn.execute("select repeat('y', 100000)").fetchone()[0] == "y" * 100000


def tls_login(port, user, sslmode):
    try:
        conninfo_ = "host=127.0.0.1 port=%d dbname=postgres user=%s sslmode=%s" % (
            port,
            user,
            sslmode,
        )
        with psycopg.connect(conninfo_) as conn:
            conn.execute("select 1")
        return "ok"
    except psycopg.OperationalError as e:
        return "refused" if "pg_hba.conf rejects" in str(e) else str(e)


# hostssl and hostnossl lines, for a client with and without TLS: the same
# answer through the pooler as from the server.
TLS_RULES = (
    "hostnossl all only_tls 127.0.0.1/32 reject\n"
    "hostssl all only_tls 127.0.0.1/32 trust\n"
    "hostssl all only_plain 127.0.0.1/32 reject\n"
    "hostnossl all only_plain 127.0.0.1/32 trust\n"
)


def test_hostssl_and_hostnossl_lines_see_whether_the_client_speaks_tls(pg_factory):
    p = tls_pooler(pg_factory)
    srv = p.server
    for role in ("only_tls", "only_plain"):
        srv.sql("CREATE ROLE %s LOGIN" % role)
    with hba_rules(srv, lambda saved: TLS_RULES + saved):
        # The pooler reads the rules again at the reload.
        wait_until(
            lambda: tls_login(p.p2l.port, "only_tls", "disable") == "refused",
            timeout=60,
            what="the pooler following the new rules",
        )
        for role, sslmode, expected in [
            ("only_tls", "require", "ok"),
            ("only_tls", "disable", "refused"),
            ("only_plain", "require", "refused"),
            ("only_plain", "disable", "ok"),
        ]:
            assert tls_login(srv.port, role, sslmode) == expected, (role, sslmode)
            assert tls_login(p.p2l.port, role, sslmode) == expected, (role, sslmode)


def _raw_cancel(port, pid, key):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(struct.pack("!IIII", 16, 80877102, pid, key))
        assert c.recv(1) == b""  # no reply, the connection is closed


@pytest.mark.parametrize(
    "pid_delta, key_delta, cancelled",
    [
        (0, 0, True),
        (1, 0, False),  # the right key with another pid
        (0, 1, False),  # a wrong key
    ],
)
def test_a_cancel_request_needs_the_session_pid_and_key(pooler, pid_delta, key_delta, cancelled):
    # A cancelled query would sleep far longer; the others end by themselves.
    seconds = 60 if cancelled else 5
    s, (pid, key) = raw_session(pooler.p2l.port)
    with s:
        assert pid & 0xC0000000 == 0x40000000
        text = f"select pg_sleep({seconds})"
        send_query(s, text)
        wait_until(
            lambda: pooler.server.sql1(
                "select count(*) from pg_stat_activity " "where query = %s and state = 'active'",
                (text,),
            )
            == 1,
            timeout=60,
            what="query running",
        )
        _raw_cancel(pooler.p2l.port, (pid + pid_delta) & 0xFFFFFFFF, (key + key_delta) & 0xFFFFFFFF)
        kinds = []
        while not kinds or kinds[-1] != b"Z":
            kinds.append(raw_message(s)[0])
        assert (b"E" in kinds) == cancelled, kinds


def raw_query_outcome(s, text):
    """('row', first value) or ('error', SQLSTATE) of a simple query."""
    send_query(s, text)
    outcome = None
    while True:
        kind, payload = raw_message(s)
        if kind == b"E" and outcome is None:
            outcome = ("error", error_fields(payload)["C"])
        if kind == b"D" and outcome is None:
            outcome = ("row", first_value(payload))
        if kind == b"Z":
            return outcome


# A client's startup parameters reach every server session it runs on, and
# no other client's.
@pytest.mark.parametrize(
    "params",
    [
        [("options", "-c statement_timeout=100 -c search_path=from_options")],
        [("statement_timeout", "100"), ("search_path", "from_startup")],
    ],
    ids=["options -c", "startup parameters"],
)
def test_startup_parameters_take_effect_on_every_server_session(pooler, params):
    s = send_startup(pooler.p2l.port, [("user", "postgres"), ("database", "postgres")] + params)
    with s:
        while raw_message(s)[0] != b"Z":
            pass
        path = "from_options" if params[0][0] == "options" else "from_startup"
        for _ in range(3):
            assert raw_query_outcome(s, "show search_path") == ("row", path)
            assert raw_query_outcome(s, "select pg_sleep(2)") == ("error", "57014")
    with psycopg.connect(conninfo(pooler), autocommit=True) as plain:
        for _ in range(POOL + 1):
            assert plain.execute("show statement_timeout").fetchone()[0] == "0"
            assert plain.execute("show search_path").fetchone()[0] == '"$user", public'


# The pool's lock is held while the pool starts a server session (here one
# whose login trigger sleeps), so a client whose answer arrives meanwhile
# cannot give its server session back yet.  Its next query, sent as soon as
# the answer is in, waits for the give-back to end and is then answered;
# nothing hangs and the session that was given back is not reused mid-way.
def test_a_query_sent_while_its_server_session_is_being_given_back_is_answered(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE slow_login LOGIN")
    srv.sql(
        "CREATE FUNCTION slow_login_trigger() RETURNS event_trigger LANGUAGE plpgsql AS $$ "
        "BEGIN IF session_user = 'slow_login' THEN PERFORM pg_sleep(4); END IF; END $$"
    )
    srv.sql("CREATE EVENT TRIGGER slow_login ON login EXECUTE FUNCTION slow_login_trigger()")
    late = {}

    def log_in_slowly():
        try:
            with psycopg.connect(
                conninfo(pooler, user="slow_login"), autocommit=True, connect_timeout=60
            ) as conn:
                late["answer"] = conn.execute("select 5").fetchone()[0]
        except Exception as e:  # reported by the assertion below
            late["error"] = e

    held = srv.connect()
    slow = threading.Thread(target=log_in_slowly)
    try:
        held.execute("select pg_advisory_lock(6161)")
        s, _ = raw_session(pooler.p2l.port)
        with s:
            s.settimeout(60)
            send_query(s, "select pg_advisory_xact_lock(6161)")
            wait_until(
                lambda: srv.sql1(
                    "select count(*) from pg_stat_activity "
                    "where query like 'select pg_advisory_xact_lock%' "
                    "and wait_event_type = 'Lock'"
                )
                == 1,
                timeout=60,
                what="the client's query waits for the lock",
            )
            slow.start()
            wait_until(
                lambda: srv.sql1(
                    "select count(*) from pg_stat_activity "
                    "where usename = 'slow_login' and wait_event = 'PgSleep'"
                )
                == 1,
                timeout=60,
                what="a server session starting inside the pool's lock",
            )
            held.execute("select pg_advisory_unlock(6161)")
            while raw_message(s)[0] != b"Z":
                pass
            assert raw_query_outcome(s, "select 2") == ("row", "2")
            assert raw_query_outcome(s, "select 3") == ("row", "3")
        slow.join(timeout=60)
        assert late == {"answer": 5}
    finally:
        held.close()
        if slow.is_alive():
            slow.join(timeout=60)
        srv.sql("DROP EVENT TRIGGER slow_login")
        srv.sql("DROP FUNCTION slow_login_trigger()")


def _message(kind, payload):
    return kind + struct.pack("!I", len(payload) + 4) + payload


def _extended(sql, *params):
    """Parse/Bind/Execute/Sync of an unnamed statement with text parameters."""
    bind = b"\0\0" + b"\0\0" + struct.pack("!H", len(params))  # portal, statement, formats
    for p in params:
        bind += struct.pack("!I", len(p)) + p
    bind += b"\0\0"
    return (
        _message(b"P", b"\0" + sql.encode() + b"\0\0\0")
        + _message(b"B", bind)
        + _message(b"E", b"\0\0\0\0\0")
        + _message(b"S", b"")
    )


# Queries sent back to back before any answer is read, in messages larger
# than one read of the client and of the server, arriving cut at every kind
# of boundary: each is answered whole and in order, and the server session
# goes back to the pool clean for the next client.  COPY data follows its
# COPY before the server asked for it, as the protocol allows.
@pytest.mark.parametrize("chunk", [1, 3, 5, 1023, 1024, 1025, 16383, 16385, None])
def test_a_burst_of_large_messages_cut_anywhere_is_answered_in_order(pooler, chunk):
    burst = (
        _message(b"Q", b"select repeat('a', 20000)\0")
        + _extended("select length($1)", b"b" * 3000)
        + _extended("begin; select 1")  # refused: one statement only, the Sync ends it
        + _extended("select length($1) + $2::int", b"c" * 20000, b"1")
        + _message(b"Q", b"begin; select 7; commit\0")
        + _message(b"Q", b"truncate burst_rows\0")
        + _message(b"Q", b"copy burst_rows from stdin\0")
        + _message(b"d", b"".join(b"%d\t%s\n" % (i, b"r" * 20) for i in range(2000)))
        + _message(b"d", b"2000\tlast\n")
        + _message(b"c", b"")
        + _message(b"Q", b"select count(*) from burst_rows\0")
        + _extended("copy burst_rows from stdin")[:-5]
        + _message(b"d", b"2001\tx\n")
        + _message(b"c", b"")
        + _message(b"S", b"")
        + _extended("select count(*) from burst_rows")
        + _extended("select length($1)", b"z")
    )
    pooler.server.sql("create table if not exists burst_rows (a int, b text)")
    s, _ = raw_session(pooler.p2l.port)
    with s:
        s.settimeout(60)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        step = chunk or len(burst)
        for at in range(0, len(burst), step):
            s.sendall(burst[at : at + step])
        seen = []
        while len([k for k in seen if k == "Z"]) < 11:
            kind, payload = raw_message(s)
            if kind == b"D":
                seen.append(first_value(payload))
            elif kind == b"E":
                seen.append(error_fields(payload)["C"])
            elif kind == b"Z":
                seen.append("Z")
                assert payload == b"I"
        assert seen == [
            "a" * 20000,
            "Z",
            "3000",
            "Z",
            "42601",
            "Z",
            "20001",
            "Z",
            "7",
            "Z",
            "Z",
            "Z",
            "2001",
            "Z",
            "Z",
            "2002",
            "Z",
            "1",
            "Z",
        ]
        assert raw_query_outcome(s, "select 2") == ("row", "2")
    with psycopg.connect(conninfo(pooler), autocommit=True) as conn:
        for _ in range(POOL + 1):
            assert conn.execute("select 8").fetchone()[0] == 8
    assert (
        pooler.server.sql1(
            "select count(*) from pg_stat_activity where backend_type = 'client backend' "
            "and state like 'idle in transaction%'"
        )
        == 0
    )


# Clients that vanish the moment their answer is in, some with a reset and
# some with a next query already on its way, while their server sessions are
# being given back: the pool keeps serving and no server session is lost or
# left inside a transaction.
@pytest.mark.parametrize("after_answer", ["close", "reset", "query then reset"])
def test_clients_vanishing_while_their_server_session_goes_back_leave_the_pool_whole(
    pooler, after_answer
):
    failures = []

    def client():
        try:
            for _ in range(20):
                s, _ = raw_session(pooler.p2l.port)
                s.settimeout(60)
                send_query(s, "begin; select 1; commit")
                while raw_message(s)[0] != b"Z":
                    pass
                if after_answer != "close":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if after_answer == "query then reset":
                    send_query(s, "begin; select pg_sleep(0.01)")
                s.close()
        except Exception as e:  # reported by the assertion below
            failures.append(e)

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert failures == []
    with psycopg.connect(conninfo(pooler), autocommit=True) as conn:
        for _ in range(POOL + 1):
            assert conn.execute("select 9").fetchone()[0] == 9
    srv = pooler.server
    wait_until(
        lambda: srv.sql1(
            "select count(*) from pg_stat_activity where backend_type = 'client backend' "
            "and state <> 'idle' and pid <> pg_backend_pid()"
        )
        == 0,
        timeout=60,
        what="no server session left busy or inside a transaction",
    )
    assert pooled_sessions(srv) <= POOL
