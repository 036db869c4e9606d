"""A login through the pooler's port beside a direct login to the server:
what the server does as a session starts (its check of the start-up
settings, its login event triggers, its role's and database's defaults) is
met by every pooled login, though the pooled server session it gets may
have started long before, for another client."""

import threading
import time

import psycopg
import pytest
from crvtest.hba import scram_logins
from crvtest.pgwire import error_fields, first_value, raw_message, send_query, send_startup
from crvtest.pgwire import login_refusal as refusal
from crvtest.pooler import Pooler, protected_params_pooler, wait_listening
from crvtest.pooler import direct_client as direct, pooled_client as pooled


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    # One server session per bucket: the next login of a role and database
    # gets the session the last one used.
    p = Pooler(pg_module_factory, **{"wendrel.backend_pool_local_bucket_limit": 1})
    wait_listening(p)
    srv = p.server
    for sql in [
        "CREATE ROLE plain LOGIN",
        "CREATE ROLE barred LOGIN",
        "CREATE ROLE named LOGIN",
        "ALTER ROLE named SET application_name = 'from_role'",
        "CREATE ROLE oddly_named LOGIN",
        "ALTER ROLE oddly_named SET application_name = 'it''s caf\u00e9'",
        "CREATE ROLE named_in_db LOGIN",
        "CREATE DATABASE named_db",
        "ALTER DATABASE named_db SET application_name = 'from_database'",
        "ALTER ROLE named_in_db IN DATABASE named_db SET application_name = 'role_in_db'",
        "CREATE DATABASE guarded",
        "CREATE ROLE expired LOGIN PASSWORD 'pencil' VALID UNTIL '2001-01-01'",
    ]:
        srv.sql(sql)
    for sql in [
        "CREATE TABLE logins (who name)",
        "CREATE TABLE barred_roles (who name)",
        "CREATE SEQUENCE refusals",
        "CREATE FUNCTION on_login() RETURNS event_trigger LANGUAGE plpgsql SECURITY DEFINER "
        "SET search_path = public AS $$BEGIN "
        "IF EXISTS (SELECT FROM barred_roles WHERE who = session_user) THEN "
        "PERFORM nextval('refusals'); "
        "RAISE EXCEPTION 'login of % refused', session_user; END IF; "
        "INSERT INTO logins VALUES (session_user); END$$",
        "CREATE EVENT TRIGGER on_login ON login EXECUTE FUNCTION on_login()",
    ]:
        srv.sql(sql, dbname="guarded")
    return p


def login_view(port, pairs, queries=()):
    """What a login with these startup parameters is told: the ParameterStatus
    values before it is ready (the last of each name), and the first value
    of each query it then runs (None without a row)."""
    reports, answers = {}, []
    with send_startup(port, pairs) as s:
        while (kind := raw_message(s))[0] != b"Z":
            assert kind[0] != b"E", error_fields(kind[1])
            if kind[0] == b"S":
                name, value = kind[1].split(b"\0")[:2]
                reports[name.decode()] = value.decode()
        for sql in queries:
            send_query(s, sql)
            value = None
            while (kind := raw_message(s))[0] != b"Z":
                assert kind[0] != b"E", error_fields(kind[1])
                if kind[0] == b"D" and value is None:
                    value = first_value(kind[1])
            answers.append(value)
    return reports, answers


def login_answer(port, pairs, sql):
    """The first value a login with these startup parameters reads."""
    return login_view(port, pairs, [sql])[1][0]


# The login triggers of database "guarded" refuse the roles listed in
# barred_roles (counting each refusal in a sequence, which no rollback
# undoes) and record every other login.


def test_a_login_trigger_refuses_a_pooled_login_as_a_direct_one(pooler):
    srv = pooler.server
    login = [("user", "barred"), ("database", "guarded")]
    # A server session of the role is pooled before the trigger refuses it.
    with pooled(pooler, "barred", "guarded") as conn:
        conn.execute("select 1")
    srv.sql("INSERT INTO barred_roles VALUES ('barred')", dbname="guarded")
    try:
        expected = refusal(srv.port, login)
        assert expected[:2] == ("FATAL", "P0001")
        for _ in range(2):
            assert refusal(pooler.p2l.port, login) == expected
    finally:
        srv.sql("DELETE FROM barred_roles", dbname="guarded")
    with pooled(pooler, "barred", "guarded") as conn:
        assert conn.execute("select session_user").fetchone()[0] == "barred"


def test_a_refused_pooled_login_runs_the_login_triggers_once(pooler):
    """The server is not asked again after the triggers refused a login,
    not even when idle sessions of the role's older defaults could be
    closed (that retry is for a connection limit)."""
    srv = pooler.server
    login = [("user", "barred"), ("database", "guarded")]

    def refusals():
        return srv.sql1("SELECT last_value + (is_called::int) FROM refusals", dbname="guarded")

    with pooled(pooler, "barred", "guarded") as conn:
        conn.execute("select 1")
    srv.sql("ALTER ROLE barred SET work_mem = '5MB'")
    srv.sql("INSERT INTO barred_roles VALUES ('barred')", dbname="guarded")
    try:
        before = refusals()
        assert refusal(srv.port, login)[:2] == ("FATAL", "P0001")
        assert refusals() == before + 1
        assert refusal(pooler.p2l.port, login)[:2] == ("FATAL", "P0001")
        assert refusals() == before + 2
    finally:
        srv.sql("DELETE FROM barred_roles", dbname="guarded")
        srv.sql("ALTER ROLE barred RESET work_mem")


def test_a_login_trigger_records_every_pooled_login(pooler):
    srv = pooler.server

    def recorded():
        return srv.sql1("SELECT count(*) FROM logins WHERE who = 'plain'", dbname="guarded")

    before = recorded()
    with direct(pooler, "plain", "guarded"):
        pass
    assert recorded() == before + 1
    for _ in range(5):
        with pooled(pooler, "plain", "guarded") as conn:
            conn.execute("select 1")
    assert recorded() == before + 6


def test_logins_at_once_each_run_the_login_triggers(pooler):
    """Sixteen clients log in together while the bucket holds one server
    session: each login waits for its own session's start, none is lost."""
    srv = pooler.server

    def recorded():
        return srv.sql1("SELECT count(*) FROM logins WHERE who = 'plain'", dbname="guarded")

    # Sessions the pool may close to grow the bucket past its limit (below
    # its fair share of the total, a query takes a new session that way).
    idle_elsewhere = srv.sql1(
        "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
        "AND state = 'idle' AND pid <> pg_backend_pid() "
        "AND NOT (usename = 'plain' AND datname = 'guarded')"
    )
    before = recorded()
    errors = []

    def client():
        try:
            with pooled(pooler, "plain", "guarded") as conn:
                assert conn.execute("select current_database()").fetchone()[0] == "guarded"
        except Exception as e:  # reported below, with the others
            errors.append(e)

    threads = [threading.Thread(target=client) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # Every login ran them once.  A client whose login session the next
    # login took (the bucket holds one) finds none idle for its query: the
    # pool then closes an idle session of another bucket and starts one for
    # it, whose start runs the triggers as well.
    assert before + 16 <= recorded() <= before + 16 + idle_elsewhere


# (case, user, startup parameters beyond user and database): each a direct
# login refuses with FATAL.
BAD_STARTUP = [
    ("PGTZ", "plain", [("timezone", "Nowhere/City")]),
    ("TimeZone", "plain", [("TimeZone", "Nowhere/City")]),
    ("DateStyle", "plain", [("DateStyle", "bogus")]),
    ("client_encoding", "plain", [("client_encoding", "bogus")]),
    ("IntervalStyle", "plain", [("IntervalStyle", "bogus")]),
    ("default_transaction_read_only", "plain", [("default_transaction_read_only", "maybe")]),
    ("unknown setting", "plain", [("no_such_setting", "1")]),
    ("bad value of a passed-through setting", "plain", [("statement_timeout", "soon")]),
    ("superuser-only setting of a plain role", "plain", [("log_statement", "all")]),
    ("setting fixed at server start", "postgres", [("shared_buffers", "1MB")]),
    ("TimeZone in options", "plain", [("options", "-c TimeZone=Nowhere/City")]),
    ("session_authorization of no role", "postgres", [("session_authorization", "nobody")]),
    ("a switch in options", "plain", [("options", "-x foo")]),
    ("a word in options", "plain", [("options", "-c TimeZone=UTC stray")]),
]


@pytest.mark.parametrize(
    "user, extra", [c[1:] for c in BAD_STARTUP], ids=[c[0] for c in BAD_STARTUP]
)
def test_a_start_up_value_the_server_refuses_refuses_the_pooled_login(pooler, user, extra):
    pairs = [("user", user), ("database", "postgres")] + extra
    expected = refusal(pooler.server.port, pairs)
    assert expected[0] == "FATAL"
    assert refusal(pooler.p2l.port, pairs) == expected


def test_good_start_up_values_are_taken(pooler):
    pairs = [
        ("user", "plain"),
        ("database", "postgres"),
        ("timezone", "Asia/Tokyo"),
        ("statement_timeout", "7s"),
        ("options", "-c DateStyle=German"),
        ("my.placeholder", "x"),
    ]
    sql = (
        "select current_setting('TimeZone') || ' ' || current_setting('statement_timeout') "
        "|| ' ' || current_setting('DateStyle') || ' ' || current_setting('my.placeholder')"
    )
    expected = login_answer(pooler.server.port, pairs, sql)
    assert expected == "Asia/Tokyo 7s German, DMY x"
    assert login_answer(pooler.p2l.port, pairs, sql) == expected


def login_reports(port, pairs):
    return login_view(port, pairs)[0]


# (case, startup parameters): values the server's check rewrites, which a
# direct login reports rewritten (drivers compare client_encoding with UTF8
# and DateStyle with ISO).
REWRITTEN_STARTUP = [
    ("TimeZone in lower case", [("TimeZone", "utc")]),
    ("PGTZ in lower case", [("timezone", "america/new_york")]),
    ("DateStyle in part", [("DateStyle", "iso")]),
    ("DateStyle in lower case", [("DateStyle", "sql, dmy")]),
    ("client_encoding alias", [("client_encoding", "unicode")]),
    ("client_encoding in options", [("options", "-c client_encoding=latin1 -c TimeZone=utc")]),
    ("IntervalStyle in upper case", [("IntervalStyle", "SQL_STANDARD")]),
    ("application_name outside ASCII", [("application_name", "caf\u00e9\x01")]),
]
REPORTED = ["TimeZone", "DateStyle", "client_encoding", "IntervalStyle", "application_name"]


@pytest.mark.parametrize(
    "extra", [c[1] for c in REWRITTEN_STARTUP], ids=[c[0] for c in REWRITTEN_STARTUP]
)
def test_a_start_up_value_is_reported_as_the_server_rewrites_it(pooler, extra):
    pairs = [("user", "plain"), ("database", "postgres")] + extra
    sql = "select " + " || '|' || ".join(f"current_setting('{name}')" for name in REPORTED)
    expected = login_reports(pooler.server.port, pairs)
    shown = login_answer(pooler.server.port, pairs, sql)
    # Twice: the second login gets the server session the first one used.
    for _ in range(2):
        reports = login_reports(pooler.p2l.port, pairs)
        assert [reports.get(n) for n in REPORTED] == [expected.get(n) for n in REPORTED]
        assert login_answer(pooler.p2l.port, pairs, sql) == shown


# (case, start-up session_authorization, options, session and current
# role): the server checks the value, then the session is the login role's.
AUTHORIZATION = [
    ("parameter", [("session_authorization", "plain")], "postgres postgres"),
    ("options", [("options", "-c session_authorization=plain")], "postgres postgres"),
    # The login role's superuserness counts, not the start-up role's.
    (
        "with a start-up role",
        [("session_authorization", "plain"), ("role", "plain")],
        "postgres plain",
    ),
]


@pytest.mark.parametrize(
    "extra, roles", [c[1:] for c in AUTHORIZATION], ids=[c[0] for c in AUTHORIZATION]
)
def test_a_superuser_s_start_up_session_authorization_leaves_the_login_role(pooler, extra, roles):
    pairs = [("user", "postgres"), ("database", "postgres")] + extra
    sql = "select session_user || ' ' || current_user"
    expected = login_answer(pooler.server.port, pairs, sql)
    assert expected == roles
    for _ in range(2):
        assert login_answer(pooler.p2l.port, pairs, sql) == expected


# (case, user, database): where a login without application_name takes one.
DEFAULT_NAMES = [
    ("role's ALTER ROLE SET", "named", "postgres"),
    ("database's ALTER DATABASE SET", "plain", "named_db"),
    ("role in database", "named_in_db", "named_db"),
    ("a quote and a letter outside ASCII", "oddly_named", "postgres"),
    ("none", "plain", "postgres"),
]


@pytest.mark.parametrize(
    "user, dbname", [c[1:] for c in DEFAULT_NAMES], ids=[c[0] for c in DEFAULT_NAMES]
)
def test_a_login_without_application_name_shows_its_default(pooler, user, dbname):
    with direct(pooler, user, dbname) as conn:
        expected = conn.execute("show application_name").fetchone()[0]
    # Twice (the second login gets the server session the first one used),
    # then after a client that named itself.
    for name in [None, None, "mine", None]:
        kw = {"application_name": name} if name else {}
        with pooled(pooler, user, dbname, **kw) as conn:
            assert conn.execute("show application_name").fetchone()[0] == (name or expected)
            assert conn.info.parameter_status("application_name") == (name or expected)


def test_an_expired_password_refuses_the_pooled_login_as_a_direct_one(pooler):
    srv = pooler.server
    with scram_logins(srv, "expired"):
        for port in (srv.port, pooler.p2l.port):
            with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
                psycopg.connect(
                    host="127.0.0.1",
                    port=port,
                    user="expired",
                    dbname="postgres",
                    password="pencil",
                    connect_timeout=60,
                )


# The login triggers of database "zoned" record the role, application_name
# and DateStyle they see, then set TimeZone and extend application_name.
ZONED_TRIGGER = [
    "CREATE TABLE seen (who name, application_name text, datestyle text)",
    "GRANT SELECT, INSERT, DELETE ON seen TO PUBLIC",
    "CREATE FUNCTION zone_login() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN "
    "INSERT INTO seen VALUES (session_user, current_setting('application_name'), "
    "current_setting('DateStyle')); "
    "PERFORM set_config('TimeZone', 'Asia/Tokyo', false); "
    "PERFORM set_config('application_name', current_setting('application_name') || ' (checked)', "
    "false); END$$",
    "CREATE EVENT TRIGGER zone_login ON login EXECUTE FUNCTION zone_login()",
]
SHOWN = ["TimeZone", "application_name", "DateStyle"]
SHOW = "select " + " || '|' || ".join(f"current_setting('{name}')" for name in SHOWN)


def zoned_view(pooler, port, dbname, extra):
    """A login's reports, its settings before and after RESET ALL, and what
    its login triggers saw."""
    srv = pooler.server
    srv.sql("DELETE FROM seen", dbname=dbname)
    pairs = [("user", "plain"), ("database", dbname)] + extra
    reports, answers = login_view(port, pairs, [SHOW, "RESET ALL", SHOW])
    seen = srv.sql(
        "SELECT application_name || '|' || datestyle FROM seen WHERE who = 'plain'", dbname=dbname
    )
    return [reports.get(n) for n in SHOWN], answers, seen


@pytest.fixture(scope="module")
def zoned(pooler):
    pooler.server.sql("CREATE DATABASE zoned")
    for sql in ZONED_TRIGGER:
        pooler.server.sql(sql, dbname="zoned")
    return "zoned"


# (case, startup parameters beyond user and database).
ZONED_LOGINS = [
    ("TimeZone", [("TimeZone", "utc")]),
    ("application_name", [("application_name", "billing")]),
    ("application_name with a quote", [("application_name", "it's")]),
    ("options", [("options", "-c DateStyle=SQL,DMY -c TimeZone=utc")]),
    ("none", []),
]


@pytest.mark.parametrize("extra", [c[1] for c in ZONED_LOGINS], ids=[c[0] for c in ZONED_LOGINS])
def test_a_login_trigger_s_setting_wins_over_the_start_up_value(pooler, zoned, extra):
    """The server applies the start-up settings, then runs the login
    triggers: they see the client's settings, and what they set is what the
    session ends with (until RESET ALL, back to the start-up values)."""
    expected = zoned_view(pooler, pooler.server.port, zoned, extra)
    assert expected[0][0] == "Asia/Tokyo"
    # Twice: the second login gets the server session the first one used.
    for _ in range(2):
        assert zoned_view(pooler, pooler.p2l.port, zoned, extra) == expected


def test_a_client_s_start_up_values_stay_its_own_under_login_triggers(pooler, zoned):
    """The server sessions of a login with start-up values do not carry
    them to the next client of the role and database, not even through
    RESET ALL."""
    first = [("DateStyle", "SQL, DMY"), ("TimeZone", "utc"), ("application_name", "billing")]
    expected = zoned_view(pooler, pooler.server.port, zoned, [])
    zoned_view(pooler, pooler.p2l.port, zoned, first)
    assert zoned_view(pooler, pooler.p2l.port, zoned, []) == expected


def test_a_login_trigger_s_own_setting_holds_until_the_client_resets_it(pooler):
    """A login trigger that sets what the pooler does not replay itself
    leaves it in the login's server session, as the client's own SET would:
    the client keeps it until RESET ALL or DISCARD ALL, and goes on."""
    srv = pooler.server
    srv.sql("CREATE DATABASE tuned")
    srv.sql(
        "CREATE FUNCTION tune() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN "
        "PERFORM set_config('work_mem', '5MB', false); "
        "PERFORM set_config('tuned.by', session_user, false); END$$",
        dbname="tuned",
    )
    srv.sql("CREATE EVENT TRIGGER tune ON login EXECUTE FUNCTION tune()", dbname="tuned")
    shown = "select current_setting('work_mem') || ' ' || current_setting('tuned.by', true)"
    queries = [shown, "RESET ALL", shown, "SET work_mem = '6MB'", "DISCARD ALL", shown]
    pairs = [("user", "plain"), ("database", "tuned")]
    expected = login_view(srv.port, pairs, queries)[1]
    assert expected[0] == "5MB plain" and expected[2] == "4MB "
    for _ in range(2):
        assert login_view(pooler.p2l.port, pairs, queries)[1] == expected


# (case, statements in database "switched", statements in postgres): how
# the server decides whether a login trigger fires, which a pooled login
# must follow rather than the database's flag of login triggers alone.
SWITCHED = [
    ("enabled", ["ALTER EVENT TRIGGER count_login ENABLE"], []),
    ("disabled", ["ALTER EVENT TRIGGER count_login DISABLE"], []),
    ("enabled for replicas only", ["ALTER EVENT TRIGGER count_login ENABLE REPLICA"], []),
    (
        "a role in replica mode",
        ["ALTER EVENT TRIGGER count_login ENABLE"],
        ["ALTER ROLE plain IN DATABASE switched SET session_replication_role = replica"],
    ),
    (
        "always, a role in replica mode",
        ["ALTER EVENT TRIGGER count_login ENABLE ALWAYS"],
        ["ALTER ROLE plain IN DATABASE switched SET session_replication_role = replica"],
    ),
]


@pytest.fixture(scope="module")
def switched(pooler):
    srv = pooler.server
    srv.sql("CREATE DATABASE switched")
    for sql in [
        "CREATE SEQUENCE logins",
        "GRANT USAGE ON SEQUENCE logins TO PUBLIC",
        "CREATE FUNCTION count_login() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN "
        "IF session_user = 'plain' THEN PERFORM nextval('logins'); END IF; END$$",
        "CREATE EVENT TRIGGER count_login ON login EXECUTE FUNCTION count_login()",
    ]:
        srv.sql(sql, dbname="switched")
    return "switched"


@pytest.mark.parametrize("index", range(len(SWITCHED)), ids=[c[0] for c in SWITCHED])
def test_a_login_trigger_fires_for_a_pooled_login_as_for_a_direct_one(pooler, switched, index):
    srv = pooler.server
    in_database, in_postgres = SWITCHED[index][1:]
    for sql in in_database:
        srv.sql(sql, dbname=switched)
    for sql in in_postgres:
        srv.sql(sql)
    try:
        pairs = [("user", "plain"), ("database", switched)]
        counted = "select last_value + (case when is_called then 0 else -1 end) from logins"
        runs = []
        for port in [srv.port, pooler.p2l.port, pooler.p2l.port]:
            before = srv.sql1(counted, dbname=switched)
            login_view(port, pairs, ["select 1"])
            runs.append(srv.sql1(counted, dbname=switched) - before)
        assert runs[0] in (0, 1)
        assert runs[1:] == [runs[0]] * 2
    finally:
        srv.sql("ALTER ROLE plain IN DATABASE switched RESET ALL")


def test_logins_of_distinct_start_up_settings_keep_the_pool_s_total_limit(pooler):
    """Under login triggers each application_name keys a bucket of its own
    and each login asks for a new server session: more such clients than
    the pool's total limit (10) still share at most that many."""
    srv = pooler.server
    clients = [pooled(pooler, "plain", "guarded", application_name="grow%d" % i) for i in range(14)]
    try:
        for conn in clients:
            assert conn.execute("select 1").fetchone() == (1,)
        sessions = srv.sql1(
            "select count(*) from pg_stat_activity where backend_type = 'client backend' "
            "and pid <> pg_backend_pid()"
        )
        assert sessions <= 10
        for conn in clients:
            assert conn.execute("select 2").fetchone() == (2,)
    finally:
        for conn in clients:
            conn.close()


def test_a_login_after_the_login_triggers_were_dropped_keeps_its_start_up_value(pooler):
    srv = pooler.server
    srv.sql("CREATE DATABASE briefly_zoned")
    for sql in ZONED_TRIGGER:
        srv.sql(sql, dbname="briefly_zoned")
    pairs = [("user", "plain"), ("database", "briefly_zoned"), ("TimeZone", "utc")]
    sql = "select current_setting('TimeZone')"
    assert login_answer(pooler.p2l.port, pairs, sql) == "Asia/Tokyo"
    srv.sql("DROP EVENT TRIGGER zone_login", dbname="briefly_zoned")
    for _ in range(2):
        assert login_answer(srv.port, pairs, sql) == "UTC"
        assert login_answer(pooler.p2l.port, pairs, sql) == "UTC"


def test_login_triggers_win_over_start_up_values_with_protected_start_up_params(pg_factory):
    """With the cached start-up settings splitting pools, a login trigger's
    setting still wins over the client's start-up value."""
    p = protected_params_pooler(pg_factory)
    p.server.sql("CREATE DATABASE zoned")
    for sql in ZONED_TRIGGER:
        p.server.sql(sql, dbname="zoned")
    extra = [("TimeZone", "utc"), ("DateStyle", "SQL, DMY")]
    expected = zoned_view(p, p.server.port, "zoned", extra)
    for _ in range(2):
        assert zoned_view(p, p.p2l.port, "zoned", extra) == expected


def slot_given_back(connect, timeout=30.0):
    """A login of a role whose one slot the client before has just let go:
    the slot comes back a moment after the close (the server's session, or
    the pooler's login, ends after its client has gone), so a refusal for
    the limit meanwhile is tried again; a slot never given back still fails."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return connect()
        except psycopg.OperationalError as e:
            if "too many connections" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def test_a_role_connection_limit_holds_across_start_up_settings_under_login_triggers(pooler, zoned):
    """Clients of other start-up settings get server sessions of their own:
    the role's limit still counts the pooled client that is there."""
    srv = pooler.server
    srv.sql("CREATE ROLE limited_zoned LOGIN CONNECTION LIMIT 1")
    login = [("user", "limited_zoned"), ("database", zoned), ("application_name", "b")]
    with direct(pooler, "limited_zoned", zoned):
        expected = refusal(srv.port, login)
    assert expected[1] == "53300"
    with slot_given_back(
        lambda: pooled(pooler, "limited_zoned", zoned, application_name="a")
    ) as first:
        first.execute("select 1")
        assert refusal(pooler.p2l.port, login) == expected
    with slot_given_back(
        lambda: pooled(pooler, "limited_zoned", zoned, application_name="b")
    ) as second:
        assert second.execute("show application_name").fetchone()[0] == "b (checked)"
