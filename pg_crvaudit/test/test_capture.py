"""Events captured from a real server and written by the logger worker."""

import os
import subprocess
import uuid

import psycopg
import pytest

from audit_files import audit_files, marker, records, wait_records
from crvtest import wait_until


@pytest.fixture(scope="module")
def srv(pg_module_factory):
    server = pg_module_factory.create(preload=["pg_crvaudit"])
    server.sql("create extension pg_crvaudit")
    server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    server.sql("create role reader login")
    server.sql("create table granted_t (a int)")
    server.sql("create table hidden_t (a int)")
    server.sql("grant select, insert on granted_t to reader")
    return server


def since(server, text, run):
    """Records written by `run()`, between two markers."""
    text = f"{text}-{uuid.uuid4().hex[:8]}"
    before = marker(server, text + "-start")
    run()
    after = marker(server, text + "-end")
    start = len(before)
    end = next(i for i, r in enumerate(after) if text + "-end" in r["statement"])
    return after[start:end]


def brief(rs):
    return [(r["event"], r["object_type"], r["object_name"], r["result"]) for r in rs]


def test_files_are_owner_only(srv):
    marker(srv, "perm")
    for path in audit_files(srv):
        assert os.stat(path).st_mode & 0o077 == 0, path
    assert os.stat(os.path.dirname(audit_files(srv)[0])).st_mode & 0o077 == 0


def test_granted_and_denied_reads_and_writes(srv):
    def run():
        with srv.connect(user="reader") as c:
            c.execute("select * from granted_t")
            c.execute("insert into granted_t values (1)")
            for q in ("select * from hidden_t", "update granted_t set a = 2"):
                with pytest.raises(psycopg.errors.InsufficientPrivilege):
                    c.execute(q)

    rs = [r for r in since(srv, "dml", run) if r["user"] == "reader"]
    assert brief(rs) == [
        ("AUTHENTICATE", "DATABASE", "postgres", "SUCCESS"),
        ("SELECT", "TABLE", "public.granted_t", "SUCCESS"),
        ("INSERT", "TABLE", "public.granted_t", "SUCCESS"),
        ("SELECT", "TABLE", "public.hidden_t", "FAILURE"),
        ("UPDATE", "TABLE", "public.granted_t", "FAILURE"),
        ("DISCONNECT", "DATABASE", "postgres", "SUCCESS"),
    ]
    assert rs[3]["level"] == "ERROR"
    assert rs[3]["message"] == 'permission denied for "public.hidden_t"'
    assert rs[1]["statement"] == "select * from granted_t"


def test_one_record_per_ddl_and_drops(srv):
    def run():
        srv.sql("create table ddl_t (a int)")
        srv.sql("create index ddl_i on ddl_t (a)")
        srv.sql("create function ddl_f() returns int language sql as 'select 1'")
        srv.sql("drop function ddl_f()")
        srv.sql("drop table ddl_t")

    rs = [r for r in since(srv, "ddl", run) if r["event"] not in ("AUTHENTICATE", "DISCONNECT")]
    assert brief(rs)[:4] == [
        ("CREATE TABLE", "TABLE", "public.ddl_t", "SUCCESS"),
        ("CREATE INDEX", "INDEX", "public.ddl_i", "SUCCESS"),
        ("CREATE FUNCTION", "FUNCTION", "public.ddl_f", "SUCCESS"),
        ("DROP FUNCTION", "FUNCTION", "public.ddl_f", "SUCCESS"),
    ]
    drops = [r for r in rs[4:] if r["object_type"] in ("TABLE", "INDEX")]
    assert brief(drops) == [
        ("DROP TABLE", "TABLE", "public.ddl_t", "SUCCESS"),
        ("DROP TABLE", "INDEX", "public.ddl_i", "SUCCESS"),
    ]
    # One statement, numbered records; only the first carries the text.
    drop_all = rs[4:]
    assert [r["substatement_id"] for r in drop_all] == [str(i + 1) for i in range(len(drop_all))]
    assert [bool(r["statement"]) for r in drop_all] == [True] + [False] * (len(drop_all) - 1)


def test_grants_give_a_record_per_object(srv):
    def run():
        srv.sql("create table g1 (a int); create table g2 (a int)")
        srv.sql("grant select on g1, g2 to reader")
        srv.sql("grant reader to postgres")
        srv.sql("revoke reader from postgres")

    rs = [
        r
        for r in since(srv, "grant", run)
        if r["event"] in ("GRANT", "REVOKE", "GRANT ROLE", "REVOKE ROLE")
    ]
    assert [(r["event"], r["object_name"], bool(r["statement"])) for r in rs] == [
        ("GRANT", "g1", True),
        ("GRANT", "g2", True),
        ("GRANT ROLE", "postgres", True),
        ("REVOKE ROLE", "postgres", True),
    ]


def test_names_follow_a_rename_in_another_session(srv):
    """A backend keeps the role names its records carry; once another session
    renames the roles, the next record carries the new names."""
    srv.sql("create role rename_login login")
    srv.sql("create role rename_target")
    srv.sql("grant rename_target to rename_login")
    srv.sql("grant select on granted_t to rename_target")
    try:
        with srv.connect(user="rename_login") as c:
            c.execute("set role rename_target")
            c.execute("select 'before-rename' from granted_t")
            srv.sql("alter role rename_target rename to rename_target2")
            srv.sql("alter role rename_login rename to rename_login2")
            c.execute("select 'after-rename' from granted_t")
        rs = wait_records(
            srv,
            lambda rs: any("after-rename" in r["statement"] for r in rs),
            "the record after the rename",
        )
        names = {
            tag: [
                (r["user"], r["session_user"])
                for r in rs
                if tag in r["statement"] and r["event"] == "SELECT"
            ]
            for tag in ("before-rename", "after-rename")
        }
        assert names == {
            "before-rename": [("rename_target", "rename_login")],
            "after-rename": [("rename_target2", "rename_login2")],
        }
    finally:
        srv.sql("drop owned by rename_target2; drop role rename_target2")
        srv.sql("drop role rename_login2")


def test_names_after_a_rolled_back_rename_and_in_a_security_definer_function(srv):
    """Names kept per session follow a rename undone by a rollback, and a
    function that runs as its owner."""
    srv.sql("create role nm_owner; create role nm_user")
    srv.sql("grant select on granted_t to nm_owner, nm_user")
    srv.sql(
        "create function nm_f() returns bigint language sql security definer "
        "as 'select count(*) from granted_t'"
    )
    srv.sql("alter function nm_f() owner to nm_owner")

    def run():
        with srv.connect() as c:
            c.execute("set role nm_user")
            c.execute("select 'nm-1' from granted_t")
            c.execute("reset role")
            c.execute("begin")
            c.execute("alter role nm_user rename to nm_user2")
            c.execute("set local role nm_user2")
            c.execute("select 'nm-2' from granted_t")
            c.execute("rollback")
            c.execute("set role nm_user")
            c.execute("select 'nm-3' from granted_t")
            c.execute("select nm_f()")

    try:
        rs = [
            r
            for r in since(srv, "names", run)
            if r["event"] == "SELECT" and r["object_name"] == "public.granted_t"
        ]
    finally:
        srv.sql(
            "drop function nm_f(); drop owned by nm_owner, nm_user; " "drop role nm_owner, nm_user"
        )
    assert [(r["user"], r["session_user"]) for r in rs] == [
        ("nm_user", "postgres"),
        ("nm_user2", "postgres"),
        ("nm_user", "postgres"),
        ("nm_owner", "postgres"),
    ], [(r["user"], r["statement"]) for r in rs]


def test_set_role_is_recorded_as_the_user_before_it(srv):
    def run():
        with srv.connect() as c:
            c.execute("set role reader")
            c.execute("select * from granted_t")

    rs = [r for r in since(srv, "setrole", run) if r["event"] in ("SET", "SELECT")]
    assert [(r["event"], r["object_name"], r["user"], r["session_user"]) for r in rs] == [
        ("SET", "role", "postgres", "postgres"),
        ("SELECT", "public.granted_t", "reader", "postgres"),
    ]


def test_failed_utility_statement_carries_its_error(srv):
    def run():
        with pytest.raises(psycopg.errors.UndefinedObject):
            srv.sql("drop role no_such_role")

    rs = [r for r in since(srv, "fail", run) if r["event"] == "DROP ROLE"]
    assert brief(rs) == [("DROP ROLE", "ROLE", "no_such_role", "FAILURE")]
    assert rs[0]["level"] == "ERROR"
    assert 'role "no_such_role" does not exist' in rs[0]["message"]


SECRET = "Sup3rSecret"


@pytest.mark.parametrize(
    "setup, statement, cleanup",
    [
        (
            "",
            f"create role sec_r login password '{SECRET}' valid until 'infinity'",
            "drop role sec_r",
        ),
        ("create role sec_r", f"alter role sec_r password '{SECRET}'", "drop role sec_r"),
        (
            "create role sec_r",
            f"alter role sec_r with encrypted password '{SECRET}' login",
            "drop role sec_r",
        ),
        (
            "create foreign data wrapper sec_w",
            f"create server sec_s foreign data wrapper sec_w options (host 'h', password '{SECRET}')",
            "drop server sec_s; drop foreign data wrapper sec_w",
        ),
        (
            "create foreign data wrapper sec_w; create server sec_s foreign data wrapper sec_w",
            f"create user mapping for postgres server sec_s options (user 'u', password '{SECRET}')",
            "drop server sec_s cascade; drop foreign data wrapper sec_w",
        ),
        (
            "create foreign data wrapper sec_w; create server sec_s foreign data wrapper sec_w;"
            "create user mapping for postgres server sec_s options (user 'u')",
            f"alter user mapping for postgres server sec_s options (add password '{SECRET}')",
            "drop server sec_s cascade; drop foreign data wrapper sec_w",
        ),
        (
            "",
            f"create subscription sec_sub connection 'host=x password={SECRET}' publication p "
            "with (connect = false, slot_name = none)",
            "drop subscription sec_sub",
        ),
        (
            "create subscription sec_sub connection 'host=x' publication p "
            "with (connect = false, slot_name = none)",
            f"alter subscription sec_sub connection 'host=y password={SECRET}'",
            "drop subscription sec_sub",
        ),
        # Several statements in one query text: each record carries its own.
        (
            "",
            f"create table sec_t (a int); create role sec_r password '{SECRET}'",
            "drop table sec_t; drop role sec_r",
        ),
        (
            "create table sec_tab (a int)",
            f"select 1 from sec_tab; create role sec_r password '{SECRET}'",
            "drop role sec_r; drop table sec_tab",
        ),
        # A failing statement is recorded with its text redacted too.
        ("", f"alter role no_such_role password '{SECRET}'", ""),
    ],
)
def test_secrets_are_redacted(srv, setup, statement, cleanup):
    if setup:
        srv.sql(setup)

    def run():
        try:
            srv.sql(statement)
        except psycopg.errors.UndefinedObject:
            pass

    try:
        rs = since(srv, "secret", run)
    finally:
        if cleanup:
            srv.sql(cleanup)
    texts = [r["statement"] + r["parameters"] + r["message"] for r in rs]
    assert any("<REDACTED>" in t for t in texts), texts
    assert not any(SECRET in t for t in texts), texts


def test_failed_password_login(srv):
    srv.sql(f"create role pw_user login password 'right'")
    hba = os.path.join(srv.datadir, "pg_hba.conf")
    with open(hba) as f:
        saved = f.read()
    with open(hba, "w") as f:
        f.write("host all pw_user 127.0.0.1/32 scram-sha-256\n" + saved)
    srv.reload()
    try:

        def run():
            with pytest.raises(psycopg.OperationalError):
                psycopg.connect(
                    host=srv.host,
                    port=srv.port,
                    dbname="postgres",
                    user="pw_user",
                    password="wrong",
                )

        rs = [r for r in since(srv, "login", run) if r["user"] == "pw_user"]
    finally:
        with open(hba, "w") as f:
            f.write(saved)
        srv.reload()
    assert brief(rs) == [("AUTHENTICATE", "DATABASE", "postgres", "FAILURE")]
    assert rs[0]["level"] == "ERROR"
    assert rs[0]["message"] == "conntype: host, method: scram, host: 127.0.0.1"


@pytest.mark.parametrize(
    "user, dbname, setup",
    [
        ("postgres", "no_such_db", ()),
        ("no_such_role", "postgres", ()),
        ("nologin_r", "postgres", ("create role nologin_r nologin",)),
        (
            "reader",
            "closed_db",
            ("create database closed_db", "revoke connect on database closed_db from public"),
        ),
        ("reader", "full_db", ("create database full_db connection limit 0",)),
        ("limited_r", "postgres", ("create role limited_r login connection limit 0",)),
        # A login event trigger refuses the session after it was set up.
        ("trig_r", "trig_db", ("create database trig_db", "create role trig_r login")),
    ],
)
def test_login_refused_after_authentication_is_a_failure(srv, user, dbname, setup):
    """Authentication passes (trust), then the host refuses the session: the
    login is recorded as a failure, and no session end follows it."""
    for statement in setup:
        srv.sql(statement)
    if dbname == "trig_db":
        srv.sql(
            "create function refuse() returns event_trigger language plpgsql as "
            "$$ begin if session_user = 'trig_r' then raise 'refused'; end if; end $$",
            dbname=dbname,
        )
        srv.sql("create event trigger refuse on login execute function refuse()", dbname=dbname)
    with pytest.raises(psycopg.OperationalError):
        psycopg.connect(host=srv.host, port=srv.port, dbname=dbname, user=user)

    def mine(rs):
        return [
            r
            for r in rs
            if r["user"] == user
            and r["object_name"] == dbname
            and r["event"] in ("AUTHENTICATE", "DISCONNECT")
        ]

    pid = mine(wait_records(srv, mine, "the login's record"))[0]["pid"]
    # Once the backend is gone, all it wrote is in the files by the marker.
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the backend's end")
    marker(srv, f"refused-{user}-{dbname}")
    rs = [r for r in mine(records(srv)) if r["pid"] == pid]
    assert brief(rs) == [("AUTHENTICATE", "DATABASE", dbname, "FAILURE")]
    assert rs[0]["level"] == "ERROR"
    assert rs[0]["message"] == f"conntype: host, method: trust, host: {srv.host}"


def test_login_admitted_by_a_login_trigger_is_a_success_with_its_end(srv):
    srv.sql("create database admit_db")
    srv.sql(
        "create function admit() returns event_trigger language plpgsql as " "$$ begin end $$",
        dbname="admit_db",
    )
    srv.sql("create event trigger admit on login execute function admit()", dbname="admit_db")
    psycopg.connect(host=srv.host, port=srv.port, dbname="admit_db", user="reader").close()

    def mine(rs):
        return [r for r in rs if r["user"] == "reader" and r["object_name"] == "admit_db"]

    rs = mine(
        wait_records(
            srv, lambda rs: any(r["event"] == "DISCONNECT" for r in mine(rs)), "the session's end"
        )
    )
    assert brief(rs) == [
        ("AUTHENTICATE", "DATABASE", "admit_db", "SUCCESS"),
        ("DISCONNECT", "DATABASE", "admit_db", "SUCCESS"),
    ]


def test_replication_login_is_a_success_with_its_end(srv):
    """A walsender sets its session up as a client backend does: its login
    is written as a success once set up, and its end follows."""
    subprocess.run(
        [
            "psql",
            "-X",
            "-c",
            "IDENTIFY_SYSTEM",
            f"host={srv.host} port={srv.port} user=postgres replication=true",
        ],
        check=True,
        capture_output=True,
    )

    def mine(rs):
        return [
            r for r in rs if r["event"] in ("AUTHENTICATE", "DISCONNECT") and r["object_name"] == ""
        ]

    rs = wait_records(
        srv,
        lambda rs: any(r["event"] == "DISCONNECT" for r in mine(rs)),
        "the replication session's end",
    )
    pid = mine(rs)[-1]["pid"]
    assert brief(r for r in mine(rs) if r["pid"] == pid) == [
        ("AUTHENTICATE", "DATABASE", "", "SUCCESS"),
        ("DISCONNECT", "DATABASE", "", "SUCCESS"),
    ]


def test_parallel_query_is_recorded_once(srv):
    srv.sql("create table par_t as select g from generate_series(1, 1000) g")

    def run():
        with srv.connect() as c:
            c.execute("set debug_parallel_query = on")
            c.execute("select count(*) from par_t")

    rs = [r for r in since(srv, "parallel", run) if r["event"] == "SELECT"]
    assert brief(rs) == [("SELECT", "TABLE", "public.par_t", "SUCCESS")]
