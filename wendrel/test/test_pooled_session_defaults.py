"""What a client of the pooler's port gets, compared with a direct login to
the server: the defaults it logs in with (its startup parameters, its role's
and database's ALTER ... SET), each time a pooled server session is handed
to it; nothing the previous client of that session left behind; the same
refusal of startup parameters and connection limits.  Each bucket holds one
server session, so the next client of a role and database gets the session
the last one used unless that session was kept for its client."""

import socket
import struct
import threading
import time

import psycopg
import pytest
from crvtest import wait_until
from crvtest.ports import reserve_port

from crvtest.pgwire import error_fields, raw_message, raw_session, send_query, send_startup
from crvtest.pgwire import login_refusal as refusal
from crvtest.pooler import Pooler, accepts, protected_params_pooler, wait_listening
from crvtest.pooler import direct_client as direct, pooled_client as pooled


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = Pooler(
        pg_module_factory,
        **{"wendrel.backend_pool_local_bucket_limit": 1, "max_prepared_transactions": 2},
    )
    wait_listening(p)
    srv = p.server
    for sql in [
        "CREATE TABLE written (x int)",
        "GRANT ALL ON written TO PUBLIC",
        "CREATE SEQUENCE shared_seq",
        "GRANT ALL ON shared_seq TO PUBLIC",
        "CREATE ROLE reader LOGIN",
        "ALTER ROLE reader SET default_transaction_read_only = on",
        "CREATE ROLE writer LOGIN",
        "CREATE ROLE plain LOGIN",
        "CREATE DATABASE readonly_db",
        "ALTER DATABASE readonly_db SET default_transaction_read_only = on",
        # A role's setting in one database comes before the database's own.
        "ALTER ROLE writer IN DATABASE readonly_db SET default_transaction_read_only = off",
        # The planner puts this body in place of the call: no statement of
        # the client names setseed.
        "CREATE FUNCTION seed_it(float8) RETURNS void LANGUAGE sql AS 'select setseed($1)'",
        # A SET made inside a function with a SET clause of its own outlives it.
        "CREATE FUNCTION set_inside() RETURNS void LANGUAGE plpgsql SET work_mem = '3MB' "
        "AS $$begin perform set_config('work_mem', '9MB', false); end$$",
        "GRANT EXECUTE ON FUNCTION set_inside() TO PUBLIC",
        "CREATE EXTENSION dblink",
        "CREATE EXTENSION postgres_fdw",
        "CREATE SERVER loopback FOREIGN DATA WRAPPER postgres_fdw "
        "OPTIONS (host '127.0.0.1', port '%d', dbname 'postgres')" % srv.port,
        "CREATE USER MAPPING FOR postgres SERVER loopback OPTIONS (user 'postgres')",
        "CREATE FOREIGN TABLE written_there (x int) SERVER loopback "
        "OPTIONS (table_name 'written')",
        "CREATE TABLE scratch (x int)",
        "CREATE FOREIGN TABLE scratch_there (x int) SERVER loopback "
        "OPTIONS (table_name 'scratch')",
        "CREATE TABLE routed (x int) PARTITION BY RANGE (x)",
        "CREATE FOREIGN TABLE routed_there PARTITION OF routed FOR VALUES FROM (0) TO (100) "
        "SERVER loopback OPTIONS (table_name 'scratch')",
        # dblink's own connect with a SET clause: the server calls it, like
        # dblink_connect_u (SECURITY DEFINER), through its definer's path.
        "CREATE FUNCTION link_with_setting(text, text) RETURNS text LANGUAGE c STRICT "
        "SET search_path = public AS '$libdir/dblink', 'dblink_connect'",
        "CREATE PROCEDURE link_by_call(n text, c text) LANGUAGE plpgsql "
        "AS $$begin perform dblink_connect(n, c); end$$",
        "CREATE TABLE linked_by_default (linked text DEFAULT dblink_connect("
        "md5(random()::text), 'host=127.0.0.1 port=%d user=postgres'))" % srv.port,
        "CREATE VIEW written_view AS SELECT * FROM written_there",
        "CREATE TABLE inherited (x int)",
        "CREATE FOREIGN TABLE inherited_there () INHERITS (inherited) SERVER loopback "
        "OPTIONS (table_name 'written')",
        "CREATE TABLE triggers_there (x int)",
        "CREATE FUNCTION write_there() RETURNS trigger LANGUAGE plpgsql "
        "AS $$begin insert into scratch_there values (new.x); return new; end$$",
        "CREATE TRIGGER write_there AFTER INSERT ON triggers_there "
        "FOR EACH ROW EXECUTE FUNCTION write_there()",
        # dblink's connect as the hash function of an index: the server looks
        # it up once for the session and calls it with each row's value.
        "CREATE FUNCTION connect_as_hash(text) RETURNS int4 LANGUAGE c STRICT "
        "AS '$libdir/dblink', 'dblink_connect'",
        "CREATE OPERATOR CLASS connecting_ops FOR TYPE text USING hash "
        "AS OPERATOR 1 =, FUNCTION 1 connect_as_hash(text)",
        "CREATE TABLE hashed_by_connecting (c text)",
        "CREATE INDEX ON hashed_by_connecting USING hash (c connecting_ops)",
        "CREATE TABLE kept_open (x int)",
        "INSERT INTO kept_open VALUES (1)",
        "SELECT pg_replication_origin_create('left_origin')",
    ]:
        srv.sql(sql)
    return p


def read_only(conn):
    return conn.execute("show default_transaction_read_only").fetchone()[0]


# (case, user, database, libpq options)
LOGIN_DEFAULTS = [
    ("PGOPTIONS", "postgres", "postgres", "-c default_transaction_read_only=on"),
    ("role's ALTER ROLE SET", "reader", "postgres", ""),
    ("database's ALTER DATABASE SET", "plain", "readonly_db", ""),
    ("role in database before database", "writer", "readonly_db", ""),
    (
        "startup option before role's setting",
        "reader",
        "postgres",
        "-c default_transaction_read_only=off",
    ),
]


@pytest.mark.parametrize(
    "user, dbname, options", [c[1:] for c in LOGIN_DEFAULTS], ids=[c[0] for c in LOGIN_DEFAULTS]
)
def test_a_pooled_session_runs_with_the_defaults_of_a_direct_login(pooler, user, dbname, options):
    with direct(pooler, user, dbname, options=options) as conn:
        expected = read_only(conn)
    # Twice: the second login gets the server session the first one used.
    for _ in range(2):
        with pooled(pooler, user, dbname, options=options) as conn:
            assert read_only(conn) == expected
            if expected == "on" and dbname == "postgres":
                with pytest.raises(psycopg.errors.ReadOnlySqlTransaction):
                    conn.execute("insert into written values (1)")


# Defaults changed after the pool's first server session for the role and
# database started.  (case, the role's or database's setting made before the
# pool starts, the change, the client's own libpq options, the setting shown);
# {r} and {d} name the case's own role and database.
LATER_DEFAULTS = [
    ("ALTER ROLE SET", "", "ALTER ROLE {r} SET statement_timeout = '7s'", "", "statement_timeout"),
    ("ALTER DATABASE SET", "", "ALTER DATABASE {d} SET DateStyle = 'SQL, DMY'", "", "DateStyle"),
    (
        "ALTER ROLE ALL IN DATABASE SET",
        "",
        "ALTER ROLE ALL IN DATABASE {d} SET lock_timeout = '9s'",
        "",
        "lock_timeout",
    ),
    (
        "ALTER ROLE IN DATABASE SET",
        "",
        "ALTER ROLE {r} IN DATABASE {d} SET default_transaction_read_only = on",
        "",
        "default_transaction_read_only",
    ),
    (
        "ALTER ROLE RESET",
        "ALTER ROLE {r} SET work_mem = '5MB'",
        "ALTER ROLE {r} RESET work_mem",
        "",
        "work_mem",
    ),
    (
        "ALTER DATABASE RESET ALL",
        "ALTER DATABASE {d} SET IntervalStyle = 'iso_8601'",
        "ALTER DATABASE {d} RESET ALL",
        "",
        "IntervalStyle",
    ),
    (
        "the client's own setting wins",
        "",
        "ALTER ROLE {r} SET statement_timeout = '7s'",
        "-c statement_timeout=3s",
        "statement_timeout",
    ),
    (
        "ALTER ROLE SET by EXECUTE in a DO block",
        "",
        "DO $$begin execute 'ALTER ROLE {r} SET statement_timeout = ''7s'''; end$$",
        "",
        "statement_timeout",
    ),
]


@pytest.mark.parametrize("index", range(len(LATER_DEFAULTS)), ids=[c[0] for c in LATER_DEFAULTS])
def test_defaults_changed_after_the_pool_started_reach_the_next_login(pooler, index):
    _, before, change, options, name = LATER_DEFAULTS[index]
    role, db = "later_r%d" % index, "later_d%d" % index
    srv = pooler.server
    srv.sql("CREATE ROLE %s LOGIN" % role)
    srv.sql("CREATE DATABASE %s" % db)
    if before:
        srv.sql(before.format(r=role, d=db))
    show = "show %s" % name
    with pooled(pooler, role, db, options=options) as conn:
        conn.execute(show)  # the pool's server session starts
    srv.sql(change.format(r=role, d=db))
    with direct(pooler, role, db, options=options) as conn:
        expected = conn.execute(show).fetchone()[0]
    # Twice: the second login gets the server session the first one used.
    for _ in range(2):
        with pooled(pooler, role, db, options=options) as conn:
            assert conn.execute(show).fetchone()[0] == expected


def test_defaults_changed_by_a_prepared_transaction_reach_the_next_login(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE later_prepared LOGIN")
    show = "show work_mem"
    with pooled(pooler, "later_prepared") as conn:
        conn.execute(show)  # the pool's server session starts
    with direct(pooler) as conn:
        conn.execute("begin")
        conn.execute("ALTER ROLE later_prepared SET work_mem = '6MB'")
        conn.execute("prepare transaction 'later_defaults'")
        # Not committed yet: a login now still gets the old defaults.
        with pooled(pooler, "later_prepared") as before:
            assert before.execute(show).fetchone()[0] == "4MB"
        conn.execute("commit prepared 'later_defaults'")
    with pooled(pooler, "later_prepared") as conn:
        assert conn.execute(show).fetchone()[0] == "6MB"


# The server cuts the names of a login to the 63 bytes a name holds: a role
# or a database named by a longer name.  (case, the change of {n}'s defaults)
LONG_NAMES = [
    ("role", "ALTER ROLE \"{n}\" SET statement_timeout = '7s'"),
    ("database", "ALTER DATABASE \"{n}\" SET statement_timeout = '7s'"),
]


@pytest.mark.parametrize("index", range(len(LONG_NAMES)), ids=[c[0] for c in LONG_NAMES])
def test_a_change_reaches_logins_that_name_longer_than_the_server_keeps(pooler, index):
    srv = pooler.server
    kind, change = LONG_NAMES[index]
    name = "later_long_%d_" % index + "n" * 50  # 63 bytes
    srv.sql('CREATE %s "%s"%s' % (kind.upper(), name, " LOGIN" if kind == "role" else ""))
    login = name + "_cut_off"
    user, dbname = (login, "postgres") if kind == "role" else ("postgres", login)
    show = (
        "select session_user || ' ' || current_database() || ' ' || "
        "current_setting('statement_timeout')"
    )
    with pooled(pooler, user, dbname) as conn:
        conn.execute(show)  # the pool's server session starts
    srv.sql(change.format(n=name))
    with direct(pooler, user, dbname) as conn:
        expected = conn.execute(show).fetchone()[0]
    assert name in expected and expected.endswith(" 7s")
    for _ in range(2):
        with pooled(pooler, user, dbname) as conn:
            assert conn.execute(show).fetchone()[0] == expected


def test_many_changes_of_a_role_s_own_defaults_leave_the_server_sessions_bounded(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE churner LOGIN")
    with direct(pooler, "churner") as own:
        for size in range(1, 31):
            own.execute("ALTER ROLE churner SET work_mem = '%dMB'" % size)
            with pooled(pooler, "churner") as conn:
                assert conn.execute("show work_mem").fetchone()[0] == "%dMB" % size
    with direct(pooler) as conn:
        sessions = conn.execute(
            "select count(*) from pg_stat_activity where usename = 'churner'"
        ).fetchone()[0]
    # The pool's limit of server sessions holds across the changes.
    assert sessions <= 10


def test_a_client_connected_before_a_change_keeps_its_defaults(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE later_kept LOGIN")
    srv.sql("ALTER ROLE later_kept SET statement_timeout = '4s'")
    show = "show statement_timeout"
    with direct(pooler, "later_kept") as straight, pooled(pooler, "later_kept") as early:
        assert early.execute(show).fetchone()[0] == straight.execute(show).fetchone()[0] == "4s"
        srv.sql("ALTER ROLE later_kept SET statement_timeout = '8s'")
        with pooled(pooler, "later_kept") as late:
            assert late.execute(show).fetchone()[0] == "8s"
        # As a direct session made before the change keeps what it had.
        assert straight.execute(show).fetchone()[0] == "4s"
        assert early.execute(show).fetchone()[0] == "4s"


def test_a_role_that_changes_its_own_defaults_leaves_other_pools_alone(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE later_self LOGIN")
    pid = "select pg_backend_pid()"
    with pooled(pooler, "plain") as conn:
        before = conn.execute(pid).fetchone()[0]
    # Any role may set its own defaults.
    with direct(pooler, "later_self") as conn:
        conn.execute("ALTER ROLE later_self SET work_mem = '6MB'")
    with pooled(pooler, "plain") as conn:
        assert conn.execute(pid).fetchone()[0] == before


# A role's name given to another role while the pool holds a session of the
# first: (case, what is done to the first role {r}).
NAME_REUSED = [
    ("renamed", "ALTER ROLE {r} RENAME TO {r}_old"),
    ("dropped", "DROP ROLE {r}"),
]


@pytest.mark.parametrize("index", range(len(NAME_REUSED)), ids=[c[0] for c in NAME_REUSED])
def test_a_new_role_of_a_reused_name_gets_no_session_of_the_old_one(pooler, index):
    srv = pooler.server
    role = "reused_%d" % index
    srv.sql("CREATE ROLE %s LOGIN" % role)
    who = "select session_user || ' ' || current_user"
    with pooled(pooler, role) as conn:
        conn.execute(who)  # the pool's server session starts
    srv.sql(NAME_REUSED[index][1].format(r=role))
    srv.sql("CREATE ROLE %s LOGIN" % role)
    with direct(pooler, role) as conn:
        expected = answer(conn, who)
    assert expected == ("ok", "%s %s" % (role, role))
    with pooled(pooler, role) as conn:
        assert answer(conn, who) == expected


# A database's name given to another database while the pool held a session
# of the first: (case, what is done to the first database {d}).
DATABASE_NAME_REUSED = [
    ("dropped", "DROP DATABASE {d}"),
    ("renamed", "ALTER DATABASE {d} RENAME TO {d}_old"),
]


@pytest.mark.parametrize(
    "index", range(len(DATABASE_NAME_REUSED)), ids=[c[0] for c in DATABASE_NAME_REUSED]
)
def test_a_new_database_of_a_reused_name_gets_its_own_defaults(pooler, index):
    srv = pooler.server
    d = "remade_%d" % index
    seen = (
        "select '03/04/2024'::date::text, current_setting('TimeZone'), "
        "current_setting('default_transaction_read_only')"
    )
    srv.sql("CREATE DATABASE %s" % d)
    for setting in [
        "DateStyle = 'SQL, DMY'",
        "TimeZone = 'Asia/Tokyo'",
        "default_transaction_read_only = on",
    ]:
        srv.sql("ALTER DATABASE %s SET %s" % (d, setting))
    with pooled(pooler, "plain", d) as conn:
        conn.execute(seen)
    # The pool's idle session of it goes as the statement waits for it.
    srv.sql(DATABASE_NAME_REUSED[index][1].format(d=d))
    srv.sql("CREATE DATABASE %s" % d)
    with direct(pooler, "plain", d) as conn:
        expected = conn.execute(seen).fetchone()
    for _ in range(2):
        with pooled(pooler, "plain", d) as conn:
            assert conn.execute(seen).fetchone() == expected


# Statements the server runs only on a database no other session is in (it
# waits five seconds, then fails 55006), right after the last pooled client
# of that database left: (case, statement on database {d}).
WANTED_ALONE = [
    ("DROP DATABASE", "DROP DATABASE {d}"),
    ("ALTER DATABASE RENAME", "ALTER DATABASE {d} RENAME TO {d}_renamed"),
    ("CREATE DATABASE TEMPLATE", "CREATE DATABASE {d}_copy TEMPLATE {d}"),
]


@pytest.mark.parametrize("index", range(len(WANTED_ALONE)), ids=[c[0] for c in WANTED_ALONE])
def test_the_pool_gives_up_a_database_the_server_wants_alone(pooler, index):
    srv = pooler.server
    d = "alone_%d" % index
    srv.sql("CREATE DATABASE %s" % d)
    with pooled(pooler, "plain", d) as conn:
        conn.execute("select 1")
    srv.sql(WANTED_ALONE[index][1].format(d=d))


def test_a_statement_the_server_refuses_gives_no_database_up(pooler):
    """Anyone may try: only a statement its role may run empties the pool."""
    with pooled(pooler, "plain") as conn:
        pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    with direct(pooler, "plain") as conn:
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("DROP DATABASE postgres")
        with pytest.raises(psycopg.errors.InsufficientPrivilege):
            conn.execute("ALTER DATABASE postgres RENAME TO taken")
    time.sleep(2.5)  # more than one purge pass
    with pooled(pooler, "plain") as conn:
        assert conn.execute("select pg_backend_pid()").fetchone()[0] == pid


def test_a_database_in_use_by_a_pooled_client_is_not_given_up(pooler):
    srv = pooler.server
    srv.sql("CREATE DATABASE busy_db")
    with pooled(pooler, "plain", "busy_db") as conn:
        conn.execute("begin")
        with pytest.raises(psycopg.errors.ObjectInUse):
            srv.sql("DROP DATABASE busy_db")
        assert conn.execute("select current_database()").fetchone()[0] == "busy_db"
        conn.execute("commit")


def test_a_connection_limit_is_not_used_up_by_sessions_of_old_defaults(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE limited_later LOGIN CONNECTION LIMIT 1")
    with pooled(pooler, "limited_later") as conn:
        conn.execute("select 1")
    srv.sql("ALTER ROLE limited_later SET work_mem = '5MB'")
    # No client of the role is connected: a direct login would get in.
    with pooled(pooler, "limited_later") as conn:
        assert conn.execute("show work_mem").fetchone()[0] == "5MB"


def test_a_plain_startup_parameter_makes_the_session_read_only(pooler):
    s = send_startup(
        pooler.p2l.port,
        [("user", "postgres"), ("database", "postgres"), ("default_transaction_read_only", "on")],
    )
    with s:
        while raw_message(s)[0] != b"Z":
            pass
        body = b"insert into written values (2)\0"
        s.sendall(b"Q" + struct.pack("!I", len(body) + 4) + body)
        kind, payload = raw_message(s)
        while kind not in (b"E", b"C"):
            kind, payload = raw_message(s)
        assert kind == b"E" and error_fields(payload)["C"] == "25006"


# Whether random() goes on from a setseed(0.25) made before.
SAME_RANDOM = (
    "select random() = " "(select r from (select setseed(0.25)) s, lateral (select random() r) x)"
)

# (case, what the first client does, what the next client of the same role
# and database runs, what a fresh direct login answers)
LEFT_BEHIND = [
    (
        "SET default_transaction_read_only off",
        "reader",
        "postgres",
        ["set default_transaction_read_only = off"],
        "show default_transaction_read_only",
    ),
    (
        "SET SESSION CHARACTERISTICS",
        "reader",
        "postgres",
        ["set session characteristics as transaction read write"],
        "show default_transaction_read_only",
    ),
    (
        "pg_temp domain named text",
        "postgres",
        "postgres",
        ["create domain pg_temp.text as int check (value > 10)"],
        "select '5'::text",
    ),
    (
        "pg_temp enum",
        "postgres",
        "postgres",
        ["create type pg_temp.mood as enum ('sad', 'ok')"],
        "select to_regtype('mood') is null",
    ),
    (
        "pg_temp composite type",
        "postgres",
        "postgres",
        ["create type pg_temp.pair as (a int, b int)"],
        "select to_regtype('pair') is null",
    ),
    (
        "pg_temp function",
        "postgres",
        "postgres",
        ["create function pg_temp.f() returns int language sql as 'select 1'"],
        "select to_regprocedure('pg_temp.f()') is null",
    ),
    (
        "pg_temp function in a committed block",
        "postgres",
        "postgres",
        ["begin", "create function pg_temp.g() returns int language sql as 'select 2'", "commit"],
        "select to_regprocedure('pg_temp.g()') is null",
    ),
    (
        "nextval then currval",
        "postgres",
        "postgres",
        ["select nextval('shared_seq')"],
        "select currval('shared_seq')",
    ),
    (
        "nextval then lastval",
        "postgres",
        "postgres",
        ["select nextval('shared_seq')"],
        "select lastval()",
    ),
    (
        "LOAD auto_explain",
        "postgres",
        "postgres",
        ["load 'auto_explain'"],
        "select count(*) from pg_settings where name like 'auto_explain.%'",
    ),
    ("setseed", "postgres", "postgres", ["select setseed(0.25)"], SAME_RANDOM),
    (
        "setseed in an inlined SQL function",
        "postgres",
        "postgres",
        ["select seed_it(0.25)"],
        SAME_RANDOM,
    ),
    (
        "setseed in a DO block",
        "postgres",
        "postgres",
        ["do $$begin perform setseed(0.25); end$$"],
        SAME_RANDOM,
    ),
    (
        "temp table by EXECUTE in a DO block",
        "plain",
        "postgres",
        ["do $$begin execute 'create temp table by_do (x int)'; end$$"],
        "select to_regclass('by_do') is null",
    ),
    (
        "pg_temp sequence",
        "plain",
        "postgres",
        ["create temp sequence by_seq"],
        "select to_regclass('by_seq') is null",
    ),
    (
        "session_replication_role by set_config",
        "postgres",
        "postgres",
        ["select set_config('session_replication_role', 'replica', false)"],
        "show session_replication_role",
    ),
    (
        "SET inside a function with a SET clause",
        "plain",
        "postgres",
        ["select set_inside()"],
        "show work_mem",
    ),
    ("no application_name", "postgres", "postgres", [], "show application_name"),
    (
        "SET SESSION AUTHORIZATION then RESET ROLE",
        "postgres",
        "postgres",
        ["set session authorization plain", "reset role"],
        "select session_user || ' ' || current_user",
    ),
    # A connection of the session's own, made with what only the first
    # client knew ({port} is the server's).
    (
        "dblink named connection",
        "postgres",
        "postgres",
        ["select dblink_connect('adm', 'host=127.0.0.1 port={port} user=postgres')"],
        "select dblink_get_connections()",
    ),
    (
        "dblink unnamed connection",
        "postgres",
        "postgres",
        ["select dblink_connect('host=127.0.0.1 port={port} user=postgres')"],
        "select x from dblink('select current_user') as t(x name)",
    ),
    (
        "postgres_fdw connection",
        "postgres",
        "postgres",
        ["select count(*) from written_there"],
        "select count(*) from postgres_fdw_get_connections()",
    ),
    # Other ways a foreign table's wrapper connects: a row routed to a
    # foreign partition, TRUNCATE.
    (
        "postgres_fdw connection opened by a row routed to a foreign partition",
        "postgres",
        "postgres",
        ["insert into routed values (1)"],
        "select count(*) from postgres_fdw_get_connections()",
    ),
    (
        "postgres_fdw connection opened by TRUNCATE of a foreign table",
        "postgres",
        "postgres",
        ["truncate scratch_there"],
        "select count(*) from postgres_fdw_get_connections()",
    ),
    (
        "SET by EXECUTE in a DO block",
        "plain",
        "postgres",
        ["do $$begin execute 'set work_mem = ''5MB'''; end$$"],
        "show work_mem",
    ),
    (
        "dblink connection opened by EXECUTE in a DO block",
        "postgres",
        "postgres",
        [
            "do $$begin execute format('select dblink_connect(%L, %L)', 'by_do', "
            "'host=127.0.0.1 port={port} user=postgres'); end$$"
        ],
        "select dblink_get_connections()",
    ),
    # dblink keeps a connection opened in a transaction that then failed
    # or in a subtransaction rolled back.
    (
        "dblink connection opened in a failed transaction",
        "postgres",
        "postgres",
        [
            "begin",
            "select dblink_connect('failed', 'host=127.0.0.1 port={port} user=postgres')",
            "select 1/0",
        ],
        "select dblink_get_connections()",
    ),
    (
        "dblink connection opened in a subtransaction rolled back",
        "postgres",
        "postgres",
        [
            "begin",
            "savepoint s",
            "select dblink_connect('undone', 'host=127.0.0.1 port={port} user=postgres')",
            "rollback to savepoint s",
            "commit",
        ],
        "select dblink_get_connections()",
    ),
    (
        "dblink connection opened before an error in the same query",
        "postgres",
        "postgres",
        [
            "select dblink_connect('same_query', 'host=127.0.0.1 port={port} user=postgres'); "
            "select 1/0",
        ],
        "select dblink_get_connections()",
    ),
    (
        "postgres_fdw connection in a failed transaction",
        "postgres",
        "postgres",
        ["begin", "select count(*) from written_there", "select 1/0"],
        "select count(*) from postgres_fdw_get_connections()",
    ),
    # Replication state: the next client's writes would carry the origin (a
    # subscriber filtering by origin drops them); the slot would be the
    # first client's, holding WAL, its changes readable by the next.
    (
        "replication origin set up",
        "postgres",
        "postgres",
        ["select pg_replication_origin_session_setup('left_origin')"],
        "select pg_replication_origin_session_is_setup()",
    ),
    (
        "replication origin set up in a DO block",
        "postgres",
        "postgres",
        ["do $$begin perform pg_replication_origin_session_setup('left_origin'); end$$"],
        "select pg_replication_origin_session_is_setup()",
    ),
    (
        "temporary replication slot",
        "postgres",
        "postgres",
        ["select pg_create_physical_replication_slot('left_slot', false, true)"],
        "select count(*) from pg_replication_slots where active_pid = pg_backend_pid()",
    ),
    (
        "backup started",
        "postgres",
        "postgres",
        ["select pg_backup_start('left', true)"],
        "select pg_backup_stop() is not null",
    ),
    # The temporary schema outlives what was made in it.
    (
        "temp table created and dropped",
        "plain",
        "postgres",
        ["create temp table gone (x int)", "drop table gone"],
        "select pg_my_temp_schema() <> 0 or exists "
        "(select from unnest(current_schemas(true)) s where s like 'pg_temp%')",
    ),
    (
        "temp table of a committed block, DISCARD TEMP",
        "plain",
        "postgres",
        ["begin", "create temp table gone_too (x int)", "commit", "discard temp"],
        "select pg_my_temp_schema() <> 0",
    ),
]


def answer(conn, sql):
    try:
        return ("ok", conn.execute(sql).fetchone()[0])
    except psycopg.Error as e:
        return (e.sqlstate, str(e).split("\n")[0])


@pytest.mark.parametrize(
    "user, dbname, first, then", [c[1:] for c in LEFT_BEHIND], ids=[c[0] for c in LEFT_BEHIND]
)
def test_the_next_client_sees_what_a_direct_login_sees(pooler, user, dbname, first, then):
    with direct(pooler, user, dbname) as conn:
        expected = answer(conn, then)
    with pooled(pooler, user, dbname) as conn:
        for sql in first:
            try:
                conn.execute(sql.format(port=pooler.server.port))
            except psycopg.errors.DivisionByZero:
                pass
    with pooled(pooler, user, dbname) as conn:
        assert answer(conn, then) == expected


def test_a_dblink_connection_closed_again_gives_the_session_back(pooler):
    target = "host=127.0.0.1 port=%d user=postgres" % pooler.server.port
    with pooled(pooler) as conn:
        pid = conn.execute("select pg_backend_pid()").fetchone()[0]
        conn.execute("select dblink_connect('again', %s)", (target,))
        conn.execute("select dblink_disconnect('again')")
    with pooled(pooler) as conn:
        assert conn.execute("select pg_backend_pid()").fetchone()[0] == pid


# A connection opened while a change made in another session closes a
# relation file this session held: the session holds as many descriptors as
# before, and only the statement that opened it can tell.  (case, what
# opens it, what closes it again, what a direct login sees; {n}: a name of
# the connection, {c}: where it goes)
OPENED_AS_A_FILE_CLOSES = [
    # The server calls these through its definer's path, never asking
    # whether a function may be looked at.
    (
        "SECURITY DEFINER function",
        ["select dblink_connect_u('{n}', '{c}')"],
        "select dblink_disconnect('{n}')",
        "select dblink_get_connections()",
    ),
    (
        "function with a SET clause",
        ["select link_with_setting('{n}', '{c}')"],
        "select dblink_disconnect('{n}')",
        "select dblink_get_connections()",
    ),
    (
        "procedure by CALL",
        ["call link_by_call('{n}', '{c}')"],
        "select dblink_disconnect('{n}')",
        "select dblink_get_connections()",
    ),
    (
        "column default",
        ["insert into linked_by_default default values"],
        "select dblink_disconnect(n) from unnest(dblink_get_connections()) n",
        "select dblink_get_connections()",
    ),
    # A function looked up once for the session (an index's support
    # function) is not looked up again before later calls.
    (
        "index support function",
        ["insert into hashed_by_connecting values ('{c}')"],
        "select dblink_disconnect()",
        "select x from dblink('select 1') as t(x int)",
    ),
    (
        "view over a foreign table",
        ["select count(*) from written_view"],
        "select postgres_fdw_disconnect_all()",
        "select count(*) from postgres_fdw_get_connections()",
    ),
    (
        "foreign table inheriting from a plain one",
        ["select count(*) from inherited"],
        "select postgres_fdw_disconnect_all()",
        "select count(*) from postgres_fdw_get_connections()",
    ),
    (
        "trigger writing a foreign table",
        ["insert into triggers_there values (1)"],
        "select postgres_fdw_disconnect_all()",
        "select count(*) from postgres_fdw_get_connections()",
    ),
    (
        "cursor over a foreign table",
        ["begin", "declare c cursor for select * from written_there", "fetch 1 from c", "commit"],
        "select postgres_fdw_disconnect_all()",
        "select count(*) from postgres_fdw_get_connections()",
    ),
]


@pytest.mark.parametrize(
    "index", range(len(OPENED_AS_A_FILE_CLOSES)), ids=[c[0] for c in OPENED_AS_A_FILE_CLOSES]
)
def test_a_connection_opened_as_a_relation_file_closes_keeps_the_session(pooler, index):
    _, opens, closes, then = OPENED_AS_A_FILE_CLOSES[index]
    target = "host=127.0.0.1 port=%d user=postgres" % pooler.server.port
    with direct(pooler) as conn:
        expected = answer(conn, then)
    with pooled(pooler) as conn:
        # Once before: what the statement reads of the catalogs is open already.
        for sql in opens:
            conn.execute(sql.format(n="warm", c=target))
        conn.execute(closes.format(n="warm"))
        conn.execute("select count(*) from kept_open")
        with direct(pooler) as other:
            other.execute("alter table kept_open set (fillfactor = %d)" % (50 + index))
        for sql in opens:
            conn.execute(sql.format(n="held", c=target))
    with pooled(pooler) as conn:
        assert answer(conn, then) == expected


def test_a_handed_over_session_authorization_leaves_later_clients_their_own_settings(pooler):
    """The pooler's own hand-over after a SET SESSION AUTHORIZATION must not
    make the server session look dedicated to one side only: a setting of
    the next client would then reach every client after it."""
    with direct(pooler) as conn:
        expected = conn.execute("show statement_timeout").fetchone()[0]
    with pooled(pooler) as conn:
        conn.execute("set session authorization plain")
        conn.execute("reset role")
    pid = "select pg_backend_pid()"
    with pooled(pooler) as conn:
        handed_over = conn.execute(pid).fetchone()[0]
    # The pooler's own hand-over left nothing that keeps the session.
    with pooled(pooler) as conn:
        assert conn.execute(pid).fetchone()[0] == handed_over
    for _ in range(2):
        with pooled(pooler) as conn:
            assert answer(conn, "select session_user") == ("ok", "postgres")
            conn.execute("set statement_timeout = '7s'")
        with pooled(pooler) as conn:
            assert answer(conn, "show statement_timeout") == ("ok", expected)
    assert "already non-dedicated" not in pooler.server.log_text()
    assert "already dedicated" not in pooler.server.log_text()


# Settings the pooler replays, given at login: a reset of the session goes
# back to them, as the server keeps a login's start-up values as its defaults.
STARTUP_SETTINGS = {
    "application_name": "started_app",
    "TimeZone": "Asia/Kolkata",
    "IntervalStyle": "iso_8601",
}
STARTUP_OPTIONS = {
    "application_name": STARTUP_SETTINGS["application_name"],
    "options": "-c TimeZone=%(TimeZone)s -c IntervalStyle=%(IntervalStyle)s" % STARTUP_SETTINGS,
}
# (case, statements; "binary:" runs one through the extended protocol)
RESETS = [
    ("RESET ALL", ["reset all"]),
    ("DISCARD ALL", ["discard all"]),
    ("RESET each", ["reset %s" % name for name in STARTUP_SETTINGS]),
    ("SET TO DEFAULT", ["set %s to default" % name for name in STARTUP_SETTINGS]),
    ("RESET ALL in a transaction", ["begin", "reset all", "commit"]),
    # With a setting that keeps the session with its client until the reset:
    # the next client gets the same server session only if the reset was seen.
    (
        "RESET ALL in a transaction after a SET",
        ["begin", "set statement_timeout = '5s'", "reset all", "commit"],
    ),
    (
        "RESET ALL after set_config took a SET back",
        ["set work_mem = '5MB'", "select set_config('work_mem', NULL, false)", "reset all"],
    ),
    ("RESET ALL in a savepoint", ["begin", "savepoint a", "reset all", "release a", "commit"]),
    ("RESET ALL in a function", ["select reset_all_settings()"]),
    ("RESET ALL in a DO block", ["do $$begin execute 'reset all'; end$$"]),
    ("RESET ALL by the extended protocol", ["binary:reset all"]),
    ("DISCARD ALL by the extended protocol", ["binary:discard all"]),
]


def settings_after(conn, statements):
    conn.execute("set application_name = 'changed'")
    conn.execute("set TimeZone = 'UTC'")
    conn.execute("set IntervalStyle = 'sql_standard'")
    for sql in statements:
        if sql.startswith("binary:"):
            conn.cursor(binary=True).execute(sql[len("binary:") :])
        else:
            conn.execute(sql)
    # Never prepared (psycopg prepares a query run five times): a prepared
    # statement keeps a pooled session with its client, and two clients take
    # turns on one in a test below.
    return {
        name: (
            conn.execute("select current_setting(%s)", [name], prepare=False).fetchone()[0],
            conn.info.parameter_status(name),
        )
        for name in STARTUP_SETTINGS
    }


@pytest.mark.parametrize("index", range(len(RESETS)), ids=[c[0] for c in RESETS])
def test_a_reset_goes_back_to_the_start_up_values_as_at_a_direct_login(pooler, index):
    pooler.server.sql(
        "CREATE OR REPLACE FUNCTION reset_all_settings() RETURNS void "
        "LANGUAGE plpgsql AS $$begin reset all; end$$"
    )
    statements = RESETS[index][1]
    with direct(pooler, "plain", **STARTUP_OPTIONS) as conn:
        expected = settings_after(conn, statements)
    assert {name: pair[0] for name, pair in expected.items()} == STARTUP_SETTINGS
    pid = "select pg_backend_pid()"
    with pooled(pooler, "plain", **STARTUP_OPTIONS) as conn:
        assert settings_after(conn, statements) == expected
        used = conn.execute(pid).fetchone()[0]
    # The next client of that server session starts from its own values.
    with direct(pooler, "plain") as conn:
        expected = settings_after(conn, statements)
    with pooled(pooler, "plain") as conn:
        assert conn.execute(pid).fetchone()[0] == used
        assert settings_after(conn, statements) == expected


def test_a_client_s_own_reset_values_follow_it_from_session_to_session(pooler):
    """Two clients of other start-up values take turns on one server session:
    each reset brings each its own values, whichever client came last."""
    pid = "select pg_backend_pid()"
    with direct(pooler, "plain", **STARTUP_OPTIONS) as conn:
        expected = settings_after(conn, ["reset all"])
    with direct(pooler, "plain", application_name="other", options="-c TimeZone=Asia/Tokyo") as d:
        other_expected = settings_after(d, ["reset all"])
    with pooled(pooler, "plain", **STARTUP_OPTIONS) as first:
        with pooled(
            pooler, "plain", application_name="other", options="-c TimeZone=Asia/Tokyo"
        ) as second:
            for _ in range(2):
                assert settings_after(first, ["reset all"]) == expected
                assert settings_after(second, ["reset all"]) == other_expected
            # One session for both: each took it over from the other.
            assert first.execute(pid).fetchone() == second.execute(pid).fetchone()


def test_a_reset_goes_back_to_the_start_up_values_with_protected_start_up_params(pg_factory):
    """The cached start-up settings travel in the server session's startup
    packet then, application_name never: a reset brings it back too."""
    p = protected_params_pooler(pg_factory)
    for options in [STARTUP_OPTIONS, {}]:
        with direct(p, "plain", **options) as conn:
            expected = settings_after(conn, ["reset all"])
        for _ in range(2):
            with pooled(p, "plain", **options) as conn:
                assert settings_after(conn, ["reset all"]) == expected


def test_a_client_s_own_hand_over_statement_reaches_no_later_client(pooler):
    """The statement of the pooler's hand-over, sent by a client itself,
    changes its own session's defaults at most: the next hand-over names
    every default again.  The server knows it nowhere else."""
    pid = "select pg_backend_pid()"
    forged = "set wendrel.client_default = 'TimeZone=Asia/Tokyo'"
    with direct(pooler, "plain") as conn:
        expected = settings_after(conn, ["reset all"])
        assert answer(conn, forged)[0] != "ok"
    with pooled(pooler, "plain") as conn:
        conn.execute(forged)
        used = conn.execute(pid).fetchone()[0]
    with pooled(pooler, "plain") as conn:
        assert conn.execute(pid).fetchone()[0] == used
        assert settings_after(conn, ["reset all"]) == expected


def roles_of(conn):
    row = conn.execute("select session_user, current_user").fetchone()
    return row + tuple(
        conn.info.parameter_status(n) for n in ("session_authorization", "is_superuser")
    )


# (case, user, libpq options, statements before the reset)
ROLES_RESET = [
    (
        "session authorization, RESET ALL",
        "postgres",
        "",
        ["set session authorization plain"],
        "reset all",
    ),
    (
        "session authorization, DISCARD ALL",
        "postgres",
        "",
        ["set session authorization plain"],
        "discard all",
    ),
    ("role, RESET ALL", "postgres", "", ["set role plain"], "reset all"),
    ("role, DISCARD ALL", "postgres", "", ["set role plain"], "discard all"),
    (
        "start-up role, RESET ALL",
        "postgres",
        "-c role=plain",
        ["reset role", "set role postgres"],
        "reset all",
    ),
    ("start-up role, DISCARD ALL", "postgres", "-c role=plain", ["reset role"], "discard all"),
]


@pytest.mark.parametrize(
    "user, options, before, reset", [c[1:] for c in ROLES_RESET], ids=[c[0] for c in ROLES_RESET]
)
def test_a_reset_leaves_the_roles_a_direct_login_has(pooler, user, options, before, reset):
    def after(conn):
        for sql in before:
            conn.execute(sql)
        conn.execute(reset)
        return roles_of(conn)

    with direct(pooler, user, options=options) as conn:
        expected = after(conn)
    for _ in range(2):
        with pooled(pooler, user, options=options) as conn:
            assert after(conn) == expected


def test_a_temporary_object_dropped_again_leaves_no_temporary_schema_to_the_next_client(pooler):
    """The objects are gone, their schema is not: the session stays with its
    client and is closed after it, never handed on."""
    with pooled(pooler) as conn:
        pid = conn.execute("select pg_backend_pid()").fetchone()[0]
        conn.execute("create function pg_temp.gone() returns int language sql as 'select 1'")
        conn.execute("create type pg_temp.gone_t as enum ('x')")
        conn.execute("drop function pg_temp.gone()")
        conn.execute("drop type pg_temp.gone_t")
        assert conn.execute("select pg_backend_pid()").fetchone()[0] == pid
    with pooled(pooler) as conn:
        assert conn.execute("select pg_backend_pid()").fetchone()[0] != pid
        assert conn.execute("select pg_my_temp_schema()").fetchone()[0] == 0


REFUSED = [
    ("is_superuser", "plain", [("is_superuser", "on")]),
    ("server_version", "plain", [("server_version", "99")]),
    ("server_encoding", "plain", [("server_encoding", "LATIN1")]),
    ("integer_datetimes", "plain", [("integer_datetimes", "off")]),
    ("session_authorization of another role", "plain", [("session_authorization", "postgres")]),
]


@pytest.mark.parametrize("user, extra", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_startup_parameters_the_server_refuses_are_refused_alike(pooler, user, extra):
    pairs = [("user", user), ("database", "postgres")] + extra
    assert refusal(pooler.p2l.port, pairs) == refusal(pooler.server.port, pairs)


def test_session_authorization_of_its_own_role_is_accepted(pooler):
    with pooled(pooler, "plain", options="") as conn:
        assert conn.execute("select session_user").fetchone()[0] == "plain"
    s = send_startup(
        pooler.p2l.port,
        [("user", "plain"), ("database", "postgres"), ("session_authorization", "plain")],
    )
    with s:
        while raw_message(s)[0] != b"Z":
            pass


def test_the_role_connection_limit_counts_pooled_clients(pooler):
    srv = pooler.server
    srv.sql("CREATE ROLE limited LOGIN CONNECTION LIMIT 1")
    login = [("user", "limited"), ("database", "postgres")]
    # Direct first: no pooled session of the role counts yet at the server.
    with direct(pooler, "limited"):
        expected = refusal(srv.port, login)
    assert expected[1] == "53300"
    with pooled(pooler, "limited") as first:
        first.execute("select 1")
        assert refusal(pooler.p2l.port, login) == expected
    # The first client gone, the next one gets in.
    with pooled(pooler, "limited") as again:
        again.execute("select 1")
        # No more clients of the role, though its pooled session lives.
        srv.sql("ALTER ROLE limited CONNECTION LIMIT 0")
        assert refusal(pooler.p2l.port, login) == expected
    assert refusal(pooler.p2l.port, login) == expected


def test_the_database_connection_limit_counts_pooled_clients(pooler):
    srv = pooler.server
    srv.sql("CREATE DATABASE limited_db CONNECTION LIMIT 0")
    login = [("user", "plain"), ("database", "limited_db")]
    expected = refusal(srv.port, login)
    assert expected[1] == "53300"
    assert refusal(pooler.p2l.port, login) == expected
    # A superuser is not held to it, here as there.
    with pooled(pooler, "postgres", "limited_db") as conn:
        assert conn.execute("select 1").fetchone()[0] == 1


# A direct login after the last pooled client of a limited role or database
# left: (case, what is limited, the login's user and database).
LIMITED_LEFT = [
    ("role", ["CREATE ROLE {n} LOGIN CONNECTION LIMIT 1"], "{n}", "postgres"),
    (
        "database",
        ["CREATE ROLE {n} LOGIN", "CREATE DATABASE {n} CONNECTION LIMIT 1"],
        "{n}",
        "{n}",
    ),
]


def logs_in(user, dbname, port):
    try:
        psycopg.connect(host="127.0.0.1", port=port, user=user, dbname=dbname).close()
        return True
    except psycopg.OperationalError as e:
        assert "too many connections" in str(e)
        return False


def log_in_directly_until_it_ends(p, user, dbname):
    """A direct login, once the limit lets one in; then until its process
    has ended: until then the server counts it against the limit for the
    next login, as on a server without a pooler."""
    wait_until(lambda: logs_in(user, dbname, p.server.port), timeout=60, what="a direct login")
    wait_until(
        lambda: p.server.sql1(
            "select count(*) from pg_stat_activity where usename = %s and datname = %s",
            (user, dbname),
        )
        == 0,
        timeout=60,
        what="the direct login's process to end",
    )


def wait_for_a_limits_pass(p, name):
    """Until the pool's purge has read the limits of its idle logins from the
    catalog after this call: a marker login's idle session, whose limit is
    set behind the pool's back, closes then."""
    mark = name + "_mark"
    p.server.sql("CREATE ROLE %s LOGIN" % mark)
    with pooled(p, mark, "postgres") as conn:
        conn.execute("select 1")
    p.server.sql("UPDATE pg_authid SET rolconnlimit = 5 WHERE rolname = %s", (mark,))
    wait_until(
        lambda: p.server.sql1("select count(*) from pg_stat_activity where usename = %s", (mark,))
        == 0,
        timeout=60,
        what="the marker login's idle session to close",
    )


@pytest.fixture(scope="module")
def keeping_pooler(pg_module_factory):
    """Idle server sessions stay far longer than a test runs, unless closed
    for a reason of their own."""
    p = Pooler(
        pg_module_factory,
        **{
            "wendrel.backend_pool_local_bucket_limit": 1,
            "wendrel.backend_pool_local_overdue_interval": 3600,
        },
    )
    wait_listening(p)
    return p


@pytest.mark.parametrize("index", range(len(LIMITED_LEFT)), ids=[c[0] for c in LIMITED_LEFT])
def test_a_direct_login_gets_the_slot_a_pooled_client_of_a_limited_login_left(
    keeping_pooler, index
):
    p = keeping_pooler
    name = "left_slot_%d" % index
    make, user, dbname = LIMITED_LEFT[index][1:]
    user, dbname = user.format(n=name), dbname.format(n=name)
    for sql in make:
        p.server.sql(sql.format(n=name))
    for _ in range(2):
        with pooled(p, user, dbname) as conn:
            conn.execute("select 1")
        # The server session the pooled client used closes once its client
        # left (its process ends a moment later).
        log_in_directly_until_it_ends(p, user, dbname)
    # While a pooled client is there, its slot is taken as a direct one's is,
    # also between its queries, after the pool has read the login's limit.
    with pooled(p, user, dbname) as conn:
        conn.execute("select 1")
        wait_for_a_limits_pass(p, name)
        assert not logs_in(user, dbname, p.server.port)
        assert conn.execute("select 1").fetchone() == (1,)


def test_a_pooled_client_keeps_its_slot_when_another_of_its_login_leaves(keeping_pooler):
    """Two clients of a role limited to two, in two buckets (their start-up
    settings differ): once one left, the other still holds its slot."""
    p = keeping_pooler
    name = "kept_slot"
    p.server.sql("CREATE ROLE %s LOGIN CONNECTION LIMIT 2" % name)
    with pooled(p, name, options="-c work_mem=2MB") as staying:
        staying.execute("select 1")
        with pooled(p, name, options="-c work_mem=3MB") as leaving:
            leaving.execute("select 1")
        wait_for_a_limits_pass(p, name)
        sessions = "select count(*) from pg_stat_activity where usename = %s"
        wait_until(lambda: p.server.sql1(sessions, (name,)) == 1, timeout=60, what="one session")
        with direct(p, name):
            assert not logs_in(name, "postgres", p.server.port)
            assert staying.execute("select 1").fetchone() == (1,)


def test_a_client_port_held_at_start_is_taken_once_it_is_free(pg_factory):
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    p = Pooler.__new__(Pooler)
    p.p2l = reserve_port(count=2)
    p.p2f = reserve_port()
    held.bind(("127.0.0.1", p.p2l.port))
    held.listen(1)
    try:
        p.server = pg_factory.create(
            preload=["wendrel"],
            conf={
                "wendrel.port": p.p2l.port,
                "wendrel.p2f_port": p.p2f.port,
                "wendrel.address": "127.0.0.1",
                "wendrel.workers": 2,
                "wendrel.backend_pool_local_total_limit": 10,
                "wendrel.backend_pool_local_bucket_limit": 10,
            },
        )
        srv = p.server
        srv.wait_for_log(
            r"cannot listen on p2l port 127\.0\.0\.1:%d: Address already in use" % p.p2l.port
        )
        # The other port serves meanwhile.
        wait_until(lambda: accepts(p.p2f.port), timeout=60, what="p2f port open")
        time.sleep(3)  # a few retries: one line for them all
        lines = [line for line in srv.log_text().splitlines() if "cannot listen on p2l" in line]
        assert len(lines) == 1, lines
    finally:
        held.close()
    wait_listening(p)
    with pooled(p) as conn:
        assert conn.execute("select 1").fetchone()[0] == 1
    assert "extension finished" not in p.server.log_text()


def _cancel(port, pid, key):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as c:
        c.sendall(struct.pack("!IIII", 16, 80877102, pid, key))
        c.recv(1)


def test_a_cancel_sent_as_the_session_goes_back_reaches_no_later_client(pooler):
    """A client cancels as its last query ends and leaves; the next client of
    the server session (waiting for it) must not have its query cancelled."""
    srv_port = pooler.p2l.port
    for round in range(25):
        s, (pid, key) = raw_session(srv_port)
        send_query(s, "select pg_sleep(%s)" % (0.001 * (round % 8)))
        results = []

        def next_client():
            with pooled(pooler) as conn:
                results.append(answer(conn, "select pg_sleep(0.2)::text"))
                results.append(answer(conn, "select 'second'"))

        later = threading.Thread(target=next_client)
        later.start()
        canceller = threading.Thread(target=_cancel, args=(srv_port, pid, key))
        canceller.start()
        # The first client leaves with its answer unread.
        s.sendall(b"X\0\0\0\4")
        s.close()
        canceller.join(60)
        later.join(120)
        assert results == [("ok", ""), ("ok", "second")], round


# A limit set after the pooled client left: (case, the limit, the login's
# user and database).
LIMITED_LATER = [
    ("role", "ALTER ROLE {n} CONNECTION LIMIT 1", "{n}", "postgres"),
    ("database", "ALTER DATABASE {n} CONNECTION LIMIT 1", "{n}", "{n}"),
]


def unlimited_login(p, name, index):
    """A role and a database of that name, no limit yet: the case's limit
    statement, user and database."""
    limit, user, dbname = LIMITED_LATER[index][1:]
    p.server.sql("CREATE ROLE %s LOGIN" % name)
    p.server.sql("CREATE DATABASE %s" % name)
    return limit.format(n=name), user.format(n=name), dbname.format(n=name)


@pytest.mark.parametrize("index", range(len(LIMITED_LATER)), ids=[c[0] for c in LIMITED_LATER])
def test_a_limit_set_while_a_session_is_pooled_leaves_a_direct_login_its_slot(
    keeping_pooler, index
):
    p = keeping_pooler
    limit, user, dbname = unlimited_login(p, "later_slot_%d" % index, index)
    with pooled(p, user, dbname) as conn:
        conn.execute("select 1")
    p.server.sql(limit)
    log_in_directly_until_it_ends(p, user, dbname)
    # The pool still serves the login.
    with pooled(p, user, dbname) as conn:
        assert conn.execute("select 1").fetchone()[0] == 1


@pytest.mark.parametrize("index", range(len(LIMITED_LATER)), ids=[c[0] for c in LIMITED_LATER])
def test_a_limit_set_while_a_pooled_client_is_connected_leaves_it_its_slot(keeping_pooler, index):
    """The limit comes after the client's login: its idle server session
    still keeps the client's slot between its queries, as when the limit was
    there at its login; once it left, a direct login gets the slot."""
    p = keeping_pooler
    name = "while_slot_%d" % index
    limit, user, dbname = unlimited_login(p, name, index)
    with pooled(p, user, dbname) as conn:
        conn.execute("select 1")
        p.server.sql(limit)
        # The second pass reads the catalog after the first one weighed the
        # sessions started before the limit.
        wait_for_a_limits_pass(p, name)
        wait_for_a_limits_pass(p, name + "_again")
        assert not logs_in(user, dbname, p.server.port)
        assert conn.execute("select 1").fetchone() == (1,)
    log_in_directly_until_it_ends(p, user, dbname)
