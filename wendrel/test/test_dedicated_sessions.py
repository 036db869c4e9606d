"""Dedicated sessions on a real server.  A session the pooler opened (here
through the test-only probe, which opens one the way the pooler does) tells
the pooler with a '[' message before ReadyForQuery when session state ties
it to its server backend, and with a ']' when the state is gone; an ordinary
client connection sees the server's own traffic, byte for byte."""

import socket
import struct

import pytest

from crvtest.pooler import probe_server

ENTER = b"[\x00\x00\x00\x04"
LEAVE = b"]\x00\x00\x00\x04"


@pytest.fixture(scope="module")
def server(pg_module_factory):
    srv = probe_server(pg_module_factory)
    with srv.connect() as conn:
        conn.execute("CREATE ROLE plain LOGIN")
        conn.execute("GRANT USAGE ON SCHEMA wendrel_probe TO plain")
        conn.execute("ALTER ROLE plain SET wendrel.force_dedicated = on")
        conn.execute("ALTER ROLE plain SET work_mem = '8MB'")
    return srv


def messages(data):
    """(type, payload) of each message in a byte string."""
    out, at = [], 0
    while at < len(data):
        kind = data[at : at + 1]
        (length,) = struct.unpack("!I", data[at + 1 : at + 5])
        out.append((kind, data[at + 5 : at + 1 + length]))
        at += 1 + length
    assert at == len(data)
    return out


def pooler_session(srv, queries, user="postgres"):
    """Runs each request in one pooler-opened session; returns, per request,
    the bytes the server sent (markers included) and the pooler's view."""
    with srv.connect(user=user) as conn:
        report = conn.execute(
            "SELECT wendrel_probe.local_backend_session(%s, false, true)", (queries,)
        ).fetchone()[0]
    assert report[0] == "startup WD_OBJECT_OK", report
    steps = []
    for query, line in zip(queries, report[2:]):
        head, _, out = line.partition(" out=")
        assert head.startswith(query + " -> "), (query, line)
        steps.append((bytes.fromhex(out), int(head.split("dedicated=")[1].split()[0])))
    assert len(steps) == len(queries), report
    return steps


def dedicated_flags(srv, queries, user="postgres"):
    """Whether the pooler holds the session as dedicated after each request;
    also checks that markers only ever come right before ReadyForQuery and
    alternate."""
    state, flags = False, []
    for out, dedicated in pooler_session(srv, queries, user):
        kinds = [k for k, _ in messages(out)]
        assert kinds[-1] == b"Z", kinds
        markers = [k for k in kinds if k in (b"[", b"]")]
        assert len(markers) <= 1 and (not markers or kinds[-2] in (b"[", b"]")), kinds
        if markers:
            assert markers[0] == (b"]" if state else b"["), (kinds, state)
            state = not state
        assert dedicated == int(state)
        flags.append(int(state))
    return flags


# Each kind of session state: taking it dedicates the session, it stays so
# across further transactions, and dropping it shares the session again.
# (A temporary table is dropped, its schema is not: SEQUENCES below.)
SESSION_STATE = [
    ("LISTEN", "LISTEN ch", "UNLISTEN ch"),
    ("prepared statement", "PREPARE p AS SELECT 1", "DEALLOCATE p"),
    ("protocol-level prepared statement", "\\parse s1 SELECT 1", "\\close s1"),
    ("cursor WITH HOLD", "DECLARE c CURSOR WITH HOLD FOR SELECT 1", "CLOSE c"),
    ("session advisory lock", "SELECT pg_advisory_lock(7)", "SELECT pg_advisory_unlock(7)"),
    ("session-level SET", "SET work_mem = '64MB'", "RESET work_mem"),
    ("quoted variable name", "SET \"Work_Mem\" = '64MB'", "RESET work_mem"),
    ("SET ROLE", "SET ROLE plain", "RESET ROLE"),
    (
        "session characteristics",
        "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE",
        "RESET default_transaction_isolation",
    ),
    ("set_config, session-wide", "SELECT set_config('work_mem', '64MB', false)", "RESET work_mem"),
    ("set_config of the role", "SELECT set_config('role', 'plain', false)", "RESET ROLE"),
    (
        "set_config of a custom variable",
        "SELECT set_config('app.tenant', '42', false)",
        "RESET app.tenant",
    ),
    ("forced", "SET wendrel.force_dedicated = on", "SET wendrel.force_dedicated = off"),
    ("forced, then RESET", "SET wendrel.force_dedicated = on", "RESET wendrel.force_dedicated"),
]


@pytest.mark.parametrize(
    "take,drop", [c[1:] for c in SESSION_STATE], ids=[c[0] for c in SESSION_STATE]
)
def test_session_state_dedicates_until_dropped(server, take, drop):
    flags = dedicated_flags(server, ["SELECT 1", take, "SELECT 1", "SELECT 2", drop, "SELECT 3"])
    assert flags == [0, 1, 1, 1, 0, 0]


# Sequences and whether the session is dedicated after each step.
SEQUENCES = [
    ("explicit block", ["BEGIN", "SELECT 1", "COMMIT", "SELECT 1"], [1, 1, 0, 0]),
    (
        "variables the pooler replays",
        [
            "SET TimeZone = 'UTC'",
            "SET application_name = 'x'",
            "SET DateStyle = 'ISO, DMY'",
            "SELECT 1",
        ],
        [0, 0, 0, 0],
    ),
    ("SET LOCAL", ["BEGIN", "SET LOCAL work_mem = '64MB'", "COMMIT"], [1, 1, 0]),
    (
        "set_config for the transaction",
        ["SELECT set_config('search_path', 'x', true)", "SELECT 1"],
        [0, 0],
    ),
    (
        "set_config rolled back",
        ["BEGIN", "SELECT set_config('statement_timeout', '5s', false)", "ROLLBACK", "SELECT 1"],
        [1, 1, 0, 0],
    ),
    (
        "set_config in a function's body",
        ["DO $$BEGIN PERFORM set_config('work_mem', '9MB', false); END$$", "RESET ALL"],
        [1, 0],
    ),
    (
        "SET TRANSACTION",
        ["BEGIN", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "COMMIT", "SELECT 1"],
        [1, 1, 0, 0],
    ),
    ("SET rolled back", ["BEGIN", "SET work_mem = '64MB'", "ROLLBACK", "SELECT 1"], [1, 1, 0, 0]),
    # The temporary schema a temporary table made stays after it: the session
    # is the client's for good.
    (
        "temporary table, then its schema for good",
        [
            "SELECT 1",
            "CREATE TEMP TABLE tt(x int PRIMARY KEY, y text)",
            "SELECT 1",
            "DROP TABLE tt",
            "SELECT 3",
        ],
        [0, 1, 1, 1, 1],
    ),
    (
        "temporary table from the block's start, then its schema",
        ["BEGIN", "CREATE TEMP TABLE t1(x int)", "COMMIT", "SELECT 1", "DROP TABLE t1"],
        [1, 1, 1, 1, 1],
    ),
    (
        "temporary table rolled back",
        ["BEGIN", "CREATE TEMP TABLE t2(x int)", "ROLLBACK"],
        [1, 1, 0],
    ),
    (
        "temporary table dropped at commit leaves its schema",
        ["CREATE TEMP TABLE t3(x int) ON COMMIT DROP", "SELECT 1"],
        [1, 1],
    ),
    ("failed block keeps its state", ["BEGIN", "SELECT 1/0", "SELECT 1", "ROLLBACK"], [1, 1, 1, 0]),
    (
        "failed block with a SET",
        [
            "SET work_mem = '64MB'",
            "BEGIN",
            "RESET work_mem",
            "SELECT 1/0",
            "ROLLBACK",
            "RESET work_mem",
        ],
        [1, 1, 1, 1, 1, 0],
    ),
    (
        "savepoint rolled back",
        ["BEGIN", "SAVEPOINT a", "SET work_mem = '64MB'", "ROLLBACK TO a", "COMMIT"],
        [1, 1, 1, 1, 0],
    ),
    (
        "savepoint released",
        [
            "BEGIN",
            "SAVEPOINT a",
            "CREATE TEMP TABLE t4(x int)",
            "RELEASE a",
            "COMMIT",
            "DROP TABLE t4",
        ],
        [1, 1, 1, 1, 1, 1],
    ),
    (
        "exception block undoes its temporary table",
        [
            "DO $$BEGIN BEGIN CREATE TEMP TABLE t5(x int); RAISE EXCEPTION 'no'; "
            "EXCEPTION WHEN others THEN NULL; END; END$$"
        ],
        [0],
    ),
    (
        "exception block keeps its temporary table",
        [
            "DO $$BEGIN BEGIN CREATE TEMP TABLE t6(x int); EXCEPTION WHEN others THEN NULL; END; END$$",
            "DROP TABLE t6",
        ],
        [1, 1],
    ),
    (
        "SET then RESET in a rolled-back block",
        [
            "BEGIN",
            "SET work_mem = '64MB'",
            "RESET work_mem",
            "ROLLBACK",
            "SET work_mem = '32MB'",
            "RESET work_mem",
        ],
        [1, 1, 1, 0, 1, 0],
    ),
    (
        "RESET session_authorization also forgets the role",
        ["SET ROLE plain", "RESET session_authorization"],
        [1, 0],
    ),
    ("RESET ALL", ["SET work_mem = '64MB'", "SET search_path = public", "RESET ALL"], [1, 1, 0]),
    # RESET ALL forgets every variable the session set, however it was set
    # and whatever its value is now, and nothing RESET ALL leaves alone.
    (
        "RESET ALL of variables set every way",
        [
            "SET \"App.Tenant\" = '7'",
            "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY",
            "DO $$BEGIN PERFORM set_config('lock_timeout', '3s', false); END$$",
            "UPDATE pg_settings SET setting = '3MB' WHERE name = 'maintenance_work_mem'",
            "SET search_path FROM CURRENT",
            "SELECT set_config('app.' || repeat('n', 300), '1', false)",
            "BEGIN",
            "SET statement_timeout = '5s'",
            "COMMIT",
            "RESET ALL",
        ],
        [1, 1, 1, 1, 1, 1, 1, 1, 1, 0],
    ),
    (
        "RESET ALL after set_config took the value back",
        ["SET work_mem = '64MB'", "SELECT set_config('work_mem', NULL, false)", "RESET ALL"],
        [1, 1, 0],
    ),
    (
        "RESET ALL of a variable set, reset and set again",
        ["SET work_mem = '64MB'", "RESET work_mem", "SET work_mem = '32MB'", "RESET ALL"],
        [1, 0, 1, 0],
    ),
    ("RESET ALL after SET by an old name", ["SET sort_mem = 2000", "RESET ALL"], [1, 0]),
    (
        "RESET ALL in a block",
        ["SET work_mem = '64MB'", "BEGIN", "RESET ALL", "COMMIT", "SELECT 1"],
        [1, 1, 1, 0, 0],
    ),
    (
        "RESET ALL rolled back",
        ["SET work_mem = '64MB'", "BEGIN", "RESET ALL", "ROLLBACK", "SELECT 1", "RESET ALL"],
        [1, 1, 1, 1, 1, 0],
    ),
    (
        "RESET ALL in a savepoint rolled back",
        [
            "SET work_mem = '64MB'",
            "BEGIN",
            "SAVEPOINT a",
            "RESET ALL",
            "ROLLBACK TO a",
            "COMMIT",
            "DISCARD ALL",
        ],
        [1, 1, 1, 1, 1, 1, 0],
    ),
    (
        "RESET ALL leaves the role, DISCARD ALL does not",
        ["SET ROLE plain", "RESET ALL", "DISCARD ALL"],
        [1, 1, 0],
    ),
    (
        "DISCARD ALL after set_config took the value back",
        ["SET work_mem = '64MB'", "SELECT set_config('work_mem', NULL, false)", "DISCARD ALL"],
        [1, 1, 0],
    ),
    (
        "two listens, one unlisten",
        ["LISTEN a", "LISTEN b", "LISTEN a", "UNLISTEN a", "UNLISTEN *"],
        [1, 1, 1, 1, 0],
    ),
    ("LISTEN rolled back", ["BEGIN", "LISTEN a", "ROLLBACK"], [1, 1, 0]),
    (
        "advisory lock taken twice",
        [
            "SELECT pg_advisory_lock(1), pg_advisory_lock(1)",
            "SELECT pg_advisory_unlock(1)",
            "SELECT pg_advisory_unlock(1)",
        ],
        [1, 1, 0],
    ),
    ("transaction advisory lock", ["SELECT pg_advisory_xact_lock(3)"], [0]),
    (
        "session advisory lock in a rolled-back block",
        ["BEGIN", "SELECT pg_advisory_lock(4)", "ROLLBACK", "SELECT pg_advisory_unlock_all()"],
        [1, 1, 1, 0],
    ),
    (
        "cursor WITH HOLD rolled back",
        ["BEGIN", "DECLARE c CURSOR WITH HOLD FOR SELECT 1", "ROLLBACK"],
        [1, 1, 0],
    ),
    ("cursor without HOLD", ["BEGIN", "DECLARE c CURSOR FOR SELECT 1", "COMMIT"], [1, 1, 0]),
    ("unnamed protocol-level statement", ["\\parse_run  SELECT 1", "SELECT 1"], [0, 0]),
    (
        "protocol-level statement in a failed pipeline",
        ["\\parse_run s2 SELECT 1/0", "SELECT 1", "\\close s2", "SELECT 1"],
        [1, 1, 0, 0],
    ),
    ("statement that failed to parse", ["\\parse s3 SELEC 1", "SELECT 1"], [0, 0]),
    (
        "DISCARD ALL leaves the temporary schema",
        ["CREATE TEMP TABLE t7(x int)", "DISCARD ALL", "SELECT 1"],
        [1, 1, 1],
    ),
    (
        "DISCARD ALL drops every kind",
        [
            "LISTEN a",
            "PREPARE q AS SELECT 1",
            "\\parse s4 SELECT 2",
            "DECLARE c CURSOR WITH HOLD FOR SELECT 1",
            "SELECT pg_advisory_lock(9)",
            "SET work_mem = '64MB'",
            "SET wendrel.force_dedicated = on",
            "DISCARD ALL",
            "SELECT 1",
        ],
        [1, 1, 1, 1, 1, 1, 1, 0, 0],
    ),
]


@pytest.mark.parametrize(
    "queries,expected", [c[1:] for c in SEQUENCES], ids=[c[0] for c in SEQUENCES]
)
def test_dedicated_state_follows_the_session(server, queries, expected):
    assert dedicated_flags(server, queries) == expected


def test_the_marker_comes_just_before_ready_for_query(server):
    (_, _), (begin, _), (show, _), (commit, _) = pooler_session(
        server, ["SELECT 1", "BEGIN", "SHOW wendrel.is_dedicated", "COMMIT"]
    )
    assert begin.endswith(ENTER + b"Z\x00\x00\x00\x05T")
    # The flag shows the state the pooler was last told.
    assert [p for k, p in messages(show) if k == b"D"] == [b"\x00\x01\x00\x00\x00\x01t"]
    assert commit.endswith(LEAVE + b"Z\x00\x00\x00\x05I")


def test_settings_from_outside_the_session_do_not_force(server):
    # The role's default sets the flag on, but only a SET in the session
    # counts; the role's other default is not a SET of the session either.
    out = pooler_session(
        server, ["SHOW wendrel.force_dedicated", "SHOW work_mem", "SELECT 1"], user="plain"
    )
    assert [p for k, p in messages(out[0][0]) if k == b"D"] == [b"\x00\x01\x00\x00\x00\x02on"]
    assert [d for _, d in out] == [0, 0, 0]


def test_is_dedicated_is_read_only(server):
    with server.connect() as conn:
        with pytest.raises(Exception, match="wendrel.is_dedicated"):
            conn.execute("SET wendrel.is_dedicated = on")


# An ordinary client: the raw bytes of one session, over the UNIX socket.
DIRECT_SESSION = [
    "SET work_mem = '64MB'",
    "CREATE TEMP TABLE d(x int)",
    "LISTEN ch",
    "BEGIN",
    "PREPARE p AS SELECT 1",
    "COMMIT",
    "SELECT pg_advisory_lock(5)",
    "SET wendrel.force_dedicated = on",
    "SHOW wendrel.is_dedicated",
]


def raw_session(srv, queries):
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(60)
    sock.connect(f"{srv.base}/.s.PGSQL.{srv.port}")
    params = b"user\x00postgres\x00database\x00postgres\x00\x00"
    sock.sendall(struct.pack("!II", 8 + len(params), 196608) + params)
    received = bytearray()

    def until_ready(count):
        while True:
            kinds = [k for k, _ in messages(bytes(received))] if complete(received) else []
            if kinds.count(b"Z") == count and kinds[-1] == b"Z":
                return
            chunk = sock.recv(65536)
            assert chunk, "server closed the connection"
            received.extend(chunk)

    until_ready(1)
    for n, q in enumerate(queries, start=2):
        body = q.encode() + b"\x00"
        sock.sendall(b"Q" + struct.pack("!I", 4 + len(body)) + body)
        until_ready(n)
    sock.sendall(b"X\x00\x00\x00\x04")
    sock.close()
    return bytes(received)


def complete(data):
    at = 0
    while at + 5 <= len(data):
        (length,) = struct.unpack("!I", data[at + 1 : at + 5])
        at += 1 + length
    return at == len(data)


def test_an_ordinary_session_sees_stock_traffic(server, pg_module_factory):
    with_wendrel = messages(raw_session(server, DIRECT_SESSION))
    kinds = [k for k, _ in with_wendrel]
    assert b"[" not in kinds and b"]" not in kinds
    assert [p for k, p in with_wendrel if k == b"D"][-1] == b"\x00\x01\x00\x00\x00\x01f"
    # The same session on a server without the library, but for the one
    # setting only the library defines: the same messages, byte for byte
    # (BackendKeyData differs by nature).
    stock = pg_module_factory.create()
    without = messages(raw_session(stock, DIRECT_SESSION[:-2]))

    def comparable(msgs):
        return [(k, b"" if k == b"K" else p) for k, p in msgs]

    cut = len(without)
    assert comparable(with_wendrel[:cut]) == comparable(without)


def test_psql_works_directly(server):
    out = server.psql(
        "-At",
        "-c",
        "SET work_mem = '64MB'",
        "-c",
        "CREATE TEMP TABLE d(x int)",
        "-c",
        "SHOW wendrel.is_dedicated",
    ).stdout
    assert out.strip().splitlines()[-1] == "f"


def test_other_sessions_state_does_not_count(server):
    # Locks and registrations of another connection are not this session's.
    with server.connect() as other:
        other.execute("SELECT pg_advisory_lock(42)")
        other.execute("LISTEN elsewhere")
        other.execute("PREPARE elsewhere AS SELECT 1")
        assert dedicated_flags(server, ["SELECT pg_try_advisory_lock(42)", "SELECT 1"]) == [0, 0]
