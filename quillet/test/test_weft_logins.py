"""A read over weft passes the serving node's login rules, as the login of
postgres_fdw's libpq connection there does: CONNECT on the database,
the role's and the database's connection limits (a running job counts as a
connection), VALID UNTIL, NOLOGIN and a database that takes no
connections.  The role logs in to node 2 with a password over libpq, as a
plain role's mapping makes it; each rule is made on node 2 alone and read
from node 1 over libpq and over weft."""

import concurrent.futures
import contextlib

import psycopg
import pytest

from crvtest.quillet_cluster import local, password_logins
from crvtest.server import wait_until
from test_weft_reads import remote_table
from test_weft_snapshots import pair  # noqa: F401 (two nodes that read each other over weft)


@pytest.fixture(scope="module")
def alice(pair):  # noqa: F811
    """Role alice on both nodes, logging in to node 2 with a password; her
    mapping on node 1 carries it and a superuser let her mapping skip
    postgres_fdw's password check, so weft may serve her.  The partition of
    accounts on group 2 she reads, as node 1 names it."""
    n1, n2, _ = pair
    partition = n1.sql1(
        "select c.relname from quillet.parts p join pg_class c on c.oid = p.partrelid"
        " where p.rel = 'accounts'::regclass and p.rgid = 2 order by 1 limit 1"
    )
    for node in (n1, n2):
        local(node, "create role alice login password 'alice-pw'")
    password_logins([n2], "alice")
    local(
        n1,
        f"grant select on {partition} to alice",
        "create user mapping for alice server quillet_rg_2"
        " options (user 'alice', password 'alice-pw', password_required 'false')",
    )
    local(n2, f"grant select on {remote_table(n1, partition)} to alice")
    return partition


def read(n1, partition, mode, statement_timeout=0):
    """alice's count of the partition, or the text of the error she gets."""
    with n1.connect(user="alice") as conn:
        conn.execute(f"set quillet.query_engine_mode = {mode}")
        conn.execute(f"set statement_timeout = {statement_timeout}")
        try:
            return conn.execute(f"select count(*) from {partition}").fetchone()[0]
        except psycopg.Error as e:
            return f"{e.diag.message_primary}: {e.diag.message_detail}"


def transport(n1, partition):
    with n1.connect(user="alice") as conn:
        conn.execute("set quillet.query_engine_mode = text")
        return "\n".join(r[0] for r in conn.execute(f"explain select count(*) from {partition}"))


def wait_for_alices_sessions(n2, count):
    """A closed session is counted by the server until its backend exits."""
    wait_until(
        lambda: n2.sql1(
            "select count(*) from pg_stat_activity where usename = 'alice'", dbname="template1"
        )
        == count,
        what=f"{count} sessions of alice on node 2",
    )


def wait_for_a_read_queued_behind(locker, table):
    """Waits until a read on node 2 waits for the lock `locker` holds on `table`."""
    wait_until(
        lambda: locker.execute(
            "select count(*) from pg_locks" f" where not granted and relation = '{table}'::regclass"
        ).fetchone()[0]
        == 1,
        what="the first read waiting on node 2",
    )


@contextlib.contextmanager
def alice_on_node_2(n2, sessions):
    """alice's own sessions on node 2 (counted by her connection limit)."""
    conns = [n2.connect(user="alice", password="alice-pw") for _ in range(sessions)]
    try:
        yield
    finally:
        for conn in conns:
            conn.close()


# name: (made on node 2, undone there, alice's sessions of node 2 meanwhile,
# the text of the refusal or None where the read is served).
RULES = {
    "CONNECT revoked": (
        "revoke connect on database postgres from public",
        "grant connect on database postgres to public",
        0,
        'permission denied for database "postgres"',
    ),
    "role connection limit 0": (
        "alter role alice connection limit 0",
        "alter role alice connection limit -1",
        0,
        'too many connections for role "alice"',
    ),
    "role connection limit 1, a session of hers open": (
        "alter role alice connection limit 1",
        "alter role alice connection limit -1",
        1,
        'too many connections for role "alice"',
    ),
    "role connection limit 1, nothing else of hers": (
        "alter role alice connection limit 1",
        "alter role alice connection limit -1",
        0,
        None,
    ),
    "database connection limit 0": (
        "alter database postgres connection limit 0",
        "alter database postgres connection limit -1",
        0,
        'too many connections for database "postgres"',
    ),
    "NOLOGIN": (
        "alter role alice nologin",
        "alter role alice login",
        0,
        'role "alice" is not permitted to log in',
    ),
    "VALID UNTIL passed": (
        "alter role alice valid until '2001-01-01'",
        "alter role alice valid until 'infinity'",
        0,
        'password authentication failed for user "alice"',
    ),
    "database not accepting connections": (
        "alter database postgres allow_connections false",
        "alter database postgres allow_connections true",
        0,
        'database "postgres" is not currently accepting connections',
    ),
}


@pytest.mark.parametrize("name", list(RULES))
def test_the_serving_nodes_login_rules_hold_over_weft(pair, alice, name):  # noqa: F811
    n1, n2, _ = pair
    make, undo, sessions, refusal = RULES[name]
    assert "Transport: weft" in transport(n1, alice)
    served = read(n1, alice, "none")
    assert isinstance(served, int), served
    # Made where quillet is not installed: nothing is sent to other nodes, and
    # a database that takes no connections can be given them back.
    n2.sql(make, dbname="template1")
    got = {}
    try:
        for mode in ("none", "text"):
            wait_for_alices_sessions(n2, 0)
            with alice_on_node_2(n2, sessions):
                got[mode] = read(n1, alice, mode)
    finally:
        n2.sql(undo, dbname="template1")
    if refusal is None:
        assert got == {"none": served, "text": served}
    else:
        # libpq reports the refused login with the server's text in its detail.
        assert refusal in got["none"], got
        assert got["text"].startswith(refusal), got
    wait_for_alices_sessions(n2, 0)
    assert read(n1, alice, "text") == served


# name: (made on node 2, undone there): each leaves room for one reader of
# alice's while the session holding the table's lock on node 2 is open.
LIMITS_OF_ONE = {
    "role connection limit 1": (
        "alter role alice connection limit 1",
        "alter role alice connection limit -1",
        'too many connections for role "alice"',
    ),
    "database connection limit 2, one held by the locker": (
        "alter database postgres connection limit 2",
        "alter database postgres connection limit -1",
        'too many connections for database "postgres"',
    ),
}


@pytest.mark.parametrize("name", list(LIMITS_OF_ONE))
def test_a_second_reader_at_a_limit_of_one_is_refused_while_the_first_reads(
    pair, alice, name  # noqa: F811
):
    """The first read waits on node 2 (its table locked there) and holds the
    one connection the limit leaves: a second read of alice's from another
    session is refused over libpq and over weft alike, and the first is
    then served."""
    n1, n2, _ = pair
    make, undo, refusal = LIMITS_OF_ONE[name]
    served = read(n1, alice, "none")
    table = remote_table(n1, alice)
    n2.sql(make, dbname="template1")
    got = {}
    try:
        for mode in ("none", "text"):
            wait_for_alices_sessions(n2, 0)
            with n2.connect(autocommit=False) as locker:
                locker.execute(f"lock table {table} in access exclusive mode")
                with concurrent.futures.ThreadPoolExecutor(1) as pool:
                    first = pool.submit(read, n1, alice, mode)
                    wait_for_a_read_queued_behind(locker, table)
                    # Served wrongly, it would wait on the lock too.
                    second = read(n1, alice, mode, statement_timeout="'20s'")
                    locker.rollback()
                    got[mode] = (first.result(timeout=60), second)
    finally:
        n2.sql(undo, dbname="template1")
    assert got["none"][0] == served and refusal in got["none"][1], got
    assert got["text"][0] == served and got["text"][1].startswith(refusal), got


# Rules switched on and off on node 2 while alice reads over weft.
SWITCHED = [
    ("alter role alice nologin", "alter role alice login"),
    ("alter role alice valid until '2001-01-01'", "alter role alice valid until 'infinity'"),
    (
        "alter database postgres allow_connections false",
        "alter database postgres allow_connections true",
    ),
]
REFUSALS = (
    'role "alice" is not permitted to log in',
    'password authentication failed for user "alice"',
    'database "postgres" is not currently accepting connections',
    'too many connections for role "alice"',
)


def test_rules_switched_under_concurrent_readers_leave_no_job_counted(pair, alice):  # noqa: F811
    """Readers over weft run while NOLOGIN, VALID UNTIL and allow_connections
    are switched on node 2 and alice's limit is 2: each read is served or
    refused with the server's text, and afterwards, at a limit of 1, a read
    is served (no refused or finished job stays counted as her connection)."""
    n1, n2, _ = pair
    served = read(n1, alice, "none")
    n2.sql("alter role alice connection limit 2", dbname="template1")
    try:
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            reads = [pool.submit(read, n1, alice, "text", "'20s'") for _ in range(30)]
            for make, undo in SWITCHED * 2:
                n2.sql(make, dbname="template1")
                n2.sql(undo, dbname="template1")
            got = [r.result(timeout=120) for r in reads]
        for answer in got:
            assert answer == served or str(answer).startswith(REFUSALS), got
        n2.sql("alter role alice connection limit 1", dbname="template1")
        wait_for_alices_sessions(n2, 0)
        assert read(n1, alice, "text", "'20s'") == served
    finally:
        for _, undo in SWITCHED:
            n2.sql(undo, dbname="template1")
        n2.sql("alter role alice connection limit -1", dbname="template1")


def test_a_rule_made_after_a_sessions_first_read_refuses_its_next_read_over_weft(
    pair, alice  # noqa: F811
):
    """Each read over weft is a login of its own on node 2: a role made
    NOLOGIN there after alice's session read once is refused at that
    session's next read.  (Over libpq the session keeps its connection and
    is served: a stricter answer, kept deliberately.)"""
    n1, n2, _ = pair
    served = read(n1, alice, "none")
    got = {}
    for mode in ("none", "text"):
        with n1.connect(user="alice") as conn:
            conn.execute(f"set quillet.query_engine_mode = {mode}")
            count = f"select count(*) from {alice}"
            assert conn.execute(count).fetchone()[0] == served
            n2.sql("alter role alice nologin", dbname="template1")
            try:
                got[mode] = conn.execute(count).fetchone()[0]
            except psycopg.Error as e:
                got[mode] = e.diag.message_primary
            finally:
                n2.sql("alter role alice login", dbname="template1")
    assert got == {"none": served, "text": 'role "alice" is not permitted to log in'}


def test_a_refused_job_stays_no_connection_of_its_role(pair, alice):  # noqa: F811
    """One worker's job waits on node 2 (its table locked there) while the
    other worker's jobs are refused (NOLOGIN): once the first is served, at
    a connection limit of 1, alice's next read is served, as the refused
    jobs left no count of hers behind."""
    n1, n2, _ = pair
    served = read(n1, alice, "none")
    table = remote_table(n1, alice)
    try:
        with n2.connect(autocommit=False) as locker:
            locker.execute(f"lock table {table} in access exclusive mode")
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                first = pool.submit(read, n1, alice, "text")
                wait_for_a_read_queued_behind(locker, table)
                n2.sql("alter role alice nologin", dbname="template1")
                for _ in range(3):
                    assert read(n1, alice, "text", "'20s'").startswith(REFUSALS[0])
                n2.sql("alter role alice login", dbname="template1")
                locker.rollback()
                assert first.result(timeout=60) == served
        n2.sql("alter role alice connection limit 1", dbname="template1")
        wait_for_alices_sessions(n2, 0)
        assert read(n1, alice, "text", "'20s'") == served
    finally:
        n2.sql("alter role alice login", dbname="template1")
        n2.sql("alter role alice connection limit -1", dbname="template1")
