"""The rule file: saving, reloading, the lazy load at first use after a
start, hand-written files in the current form and files in the legacy form."""

import os
import threading
import time

import psycopg
import pytest

from audit_files import marker, wait_records
from conftest import rule_file, show


def write(server, text):
    with open(rule_file(server), "w") as f:
        f.write(text)


def read(server):
    with open(rule_file(server)) as f:
        return f.read()


def test_save_writes_current_form(db):
    db.sql("""select pg_crvaudit_set_rule('postgres', 'ALL_DDL', '', '', '', 'a "b", c')""")
    db.sql("select pg_crvaudit_set_rule('', 'select', 'table', 'public.t', 'alice', '')")
    db.sql("select pg_crvaudit_set_rule('', 'connect', 'all', '', '', '')")
    db.sql("select pg_crvaudit_save_conf()")
    assert read(db) == (
        '"postgres",ALL_DDL,,"","","a ""b"", c"\n'
        '"",select,table,"public.t","alice",""\n'
        '"",authenticate,,"","",""\n'
    )
    assert not os.path.exists(rule_file(db) + ".tmp")


def test_reset_keeps_file_and_reload_brings_rules_back(db):
    db.sql("select pg_crvaudit_set_rule('', 'SELECT', 'table', 't', 'r', 'x, \"y\"')")
    db.sql("select pg_crvaudit_set_rule('', 'ALL_MOD')")
    before = show(db)
    db.sql("select pg_crvaudit_save_conf()")
    db.sql("select pg_crvaudit_reset_conf()")
    assert show(db) == []
    assert read(db) != ""
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == before


def test_rules_come_back_after_restart(pg_factory):
    server = pg_factory.create(preload=["pg_crvaudit"])
    server.sql("create extension pg_crvaudit")
    server.sql("select pg_crvaudit_set_rule('postgres', 'UPDATE', 'table', 'public.t', '', 'c')")
    server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    rows = show(server)
    server.sql("select pg_crvaudit_save_conf()")
    server.sql("select pg_crvaudit_set_rule('', 'DELETE')")  # never saved
    server.restart()
    assert show(server) == rows
    # Emptied as the first use after a start, the table stays empty.
    server.restart()
    server.sql("select pg_crvaudit_reset_conf()")
    assert show(server) == []


def test_failed_save_leaves_old_file_whole(db):
    db.sql("select pg_crvaudit_set_rule('', 'SELECT')")
    db.sql("select pg_crvaudit_save_conf()")
    saved = read(db)
    db.sql("select pg_crvaudit_set_rule('', 'INSERT')")
    # The temporary file's place is taken: the save cannot even start it.
    os.mkdir(rule_file(db) + ".tmp")
    try:
        with pytest.raises(psycopg.Error, match="could not open file"):
            db.sql("select pg_crvaudit_save_conf()")
        assert read(db) == saved
        # The lock went with the error.
        assert len(show(db)) == 2
    finally:
        os.rmdir(rule_file(db) + ".tmp")
    db.sql("select pg_crvaudit_save_conf()")
    assert read(db) == saved + '"",insert,,"","",""\n'


def test_hand_written_current_form(db):
    long_comment = '"' * 1500 + "x" * 40  # doubled on disk: a line of over 4 kB
    write(
        db,
        "\n".join(
            [
                "# rules for the sales team",
                '"Sales", select , TABLE ,"Orders, 2024",Bob,"it\'s ""quoted"""',
                "",
                ",all_dml,all,,,",
                ' "x" y,select,table,t,r,c',  # text after a closing quote: refused
                'db,select,table,t"x,r,c',  # a quote inside an unquoted field: refused
                ",insert,table,t,r," + '"' + long_comment.replace('"', '""') + '"',
                ",delete,table,t,r,",
            ]
        )
        + "\n",
    )
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == [
        ("Sales", "select", "table", "Orders, 2024", "bob", 'it\'s "quoted"'),
        ("", "ALL_DML", "ALL", "", "", ""),
        ("", "insert", "table", "t", "r", long_comment),
        ("", "delete", "table", "t", "r", ""),
    ]


@pytest.fixture
def objects(db):
    db.sql("drop schema if exists s cascade")
    db.sql("drop table if exists t1")
    db.sql("create table t1 (a int)")
    db.sql("create schema s")
    db.sql('create table s."Mixed" (a int)')
    return {
        "t1": db.sql1("select 't1'::regclass::oid"),
        "mixed": db.sql1("""select 's."Mixed"'::regclass::oid"""),
        "s": db.sql1("select 's'::regnamespace::oid"),
    }


def test_legacy_form(db, objects):
    write(
        db,
        "\n".join(
            [
                "# written by an older release",
                f"postgres,SELECT,table,{objects['t1']},Alice",
                f",ALL_DML,TABLE, {objects['mixed']},",
                ",CONNECT,,0,bob",
                f",create table,schema,{objects['s']},",
            ]
        )
        + "\n",
    )
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == [
        ("postgres", "select", "table", "t1", "alice", ""),
        ("", "ALL_DML", "table", 's."Mixed"', "", ""),
        ("", "authenticate", "ALL", "", "bob", ""),
        ("", "create table", "schema", "s", "", ""),
    ]
    # Saving turns the file into the current form.
    db.sql("select pg_crvaudit_save_conf()")
    rows = show(db)
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == rows


def test_five_fields_on_first_line_make_the_whole_file_legacy(db, objects):
    write(db, f",SELECT,table,{objects['t1']},\n,insert,,0,bob\n")
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == [("", "select", "table", "t1", "", ""), ("", "insert", "ALL", "", "bob", "")]


def test_legacy_rule_of_a_missing_object_is_skipped(db, objects):
    db.sql("create table gone (a int)")
    gone = db.sql1("select 'gone'::regclass::oid")
    db.sql("drop table gone")
    db.sql("create or replace function f() returns int language sql as 'select 1'")
    f = db.sql1("select 'f'::regproc::oid")
    write(
        db, f",SELECT,table,{gone},\n,SELECT,table,{objects['t1']},\n" f",EXECUTE,function,{f},\n"
    )
    db.sql("select pg_crvaudit_reload_conf()")
    # Not widened to every table or function: a rule whose object has no
    # name (dropped, or overloadable like a function) is left out.
    assert show(db) == [("", "select", "table", "t1", "", "")]


@pytest.mark.parametrize(
    "bad_line, message",
    [
        (",SELECT,table,12x,alice", 'invalid object OID "12x,alice"'),
        (",SELECT,table,99999999999,", 'object OID "99999999999," is out of range'),
        (",,table,0,", "event type is empty"),
        ("," + "e" * 63 + ",table,0,", "exceeds maximum name length 63"),
    ],
)
def test_legacy_errors_keep_rules_read_before(db, bad_line, message):
    write(db, f",INSERT,,0,\n{bad_line}\n,DELETE,,0,\n")
    with pytest.raises(psycopg.errors.ConfigFileError, match=message):
        db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == [("", "insert", "ALL", "", "", "")]


def test_broken_file_fails_its_first_reader_once_after_start(pg_factory):
    server = pg_factory.create(preload=["pg_crvaudit"])
    server.sql("create extension pg_crvaudit")
    server.sql("create table ins (a int)")
    write(server, ",INSERT,,0,\n,SELECT,table,nope,\n")
    server.restart()
    # The first use (the first login's record) reads the file and fails; the
    # login goes on, the error is in the server log, and the table keeps
    # the rules read before the bad line and counts as loaded.  The session
    # whose read failed is audited from then on.
    with server.connect() as c:
        c.execute("insert into ins values (1)")
    wait_records(
        server,
        lambda rs: any(r["statement"] == "insert into ins values (1)" for r in rs),
        "the insert's record",
    )
    assert show(server) == [("", "insert", "ALL", "", "", "")]
    assert 'could not be audited: invalid object OID "nope,"' in server.log_text()
    with pytest.raises(psycopg.errors.ConfigFileError, match="invalid object OID"):
        server.sql("select pg_crvaudit_reload_conf()")
    assert show(server) == [("", "insert", "ALL", "", "", "")]


def test_legacy_load_with_catalog_access_audited_neither_recurses_nor_audits_itself(pg_factory):
    """Resolving a legacy OID runs a catalog query; with catalog access
    audited, that query's own event must not start the load again (it
    recursed until the stack ran out, failing every statement) nor be
    recorded."""
    server = pg_factory.create(
        preload=["pg_crvaudit"], conf={"pg_crvaudit.log_catalog_access": True}
    )
    server.sql("create extension pg_crvaudit")
    server.sql("create table t1 (a int)")
    t1 = server.sql1("select 't1'::regclass::oid")
    write(server, f",ALL,,0,\npostgres,SELECT,table,{t1},\n")
    server.restart()
    assert server.sql("select count(*) from t1") == [(0,)]
    server.sql("alter system set pg_crvaudit.log_catalog_access = off")
    server.sql("alter system reset pg_crvaudit.log_catalog_access")
    assert show(server) == [
        ("", "ALL", "ALL", "", "", ""),
        ("postgres", "select", "table", "t1", "", ""),
    ]
    rs = marker(server, "after-legacy-load")
    assert any(r["statement"] == "select count(*) from t1" for r in rs)
    assert not any("pg_identify_object" in r["statement"] for r in rs)
    assert "stack depth" not in server.log_text()


def test_load_does_not_hold_the_rule_lock_while_resolving_names(db):
    """Resolving a legacy OID reads the catalog; while it waits there, other
    sessions still read the rule table."""
    db.sql("select pg_crvaudit_set_rule('', 'SELECT', '', '', '', 'old')")
    ext = db.sql1("select oid from pg_extension where extname = 'pg_crvaudit'")
    write(db, f",CREATE EXTENSION,extension,{ext},\n")

    reader, loader = db.connect(), db.connect()
    blocker = db.connect(autocommit=False)
    blocker.execute("lock table pg_catalog.pg_extension in access exclusive mode")
    results = {}

    def run(name, conn, query):
        try:
            results[name] = conn.execute(query).fetchall()
        except Exception as e:  # reported by the assertions below
            results[name] = e

    threads = [
        threading.Thread(target=run, args=("loader", loader, "select pg_crvaudit_reload_conf()"))
    ]
    threads[0].start()
    try:
        deadline = time.time() + 30
        while (
            db.sql1(
                "select wait_event_type from pg_stat_activity where pid = %s",
                (loader.info.backend_pid,),
            )
            != "Lock"
        ):
            assert time.time() < deadline, "the reload never reached the catalog"
            time.sleep(0.05)
        # The loader waits in the catalog.  A rule lock held meanwhile would
        # block the reader (uninterruptibly), so it runs in a thread of its own.
        threads.append(
            threading.Thread(
                target=run, args=("reader", reader, "select comment from pg_crvaudit_show_conf()")
            )
        )
        threads[1].start()
        threads[1].join(15)
        read_while_loading = "reader" in results
    finally:
        blocker.rollback()
        for t in threads:
            t.join(60)
        for c in (reader, blocker, loader):
            c.close()
    assert read_while_loading, "the rule table was locked while names were resolved"
    assert results["reader"] == [("old",)]
    assert not isinstance(results["loader"], Exception), results["loader"]
    assert show(db) == [("", "create extension", "extension", "pg_crvaudit", "", "")]


# Values the unquoted fields could not keep are refused when set; everything
# else that is set comes back from the file as it was.
def test_rules_come_back_from_the_file_as_they_were_set(db):
    for args in [
        ("", "select", "table", "#t", "", ""),
        ("", "select", "table", " lead, trail ", "#role", "# not a comment"),
        ("", "insert", "view", 'a "q", b', " r", "  leading blanks, \"quotes\""),
        ("", "create table", "", "", "", "#"),
    ]:
        assert db.sql1("select pg_crvaudit_set_rule(%s,%s,%s,%s,%s,%s)", args) is True
    before = show(db)
    db.sql("select pg_crvaudit_save_conf()")
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == before


@pytest.mark.parametrize(
    "event, object_type",
    [
        ("select,insert", ""),
        (" select", ""),
        ("select ", ""),
        ("#select", ""),
        ("select", "table,view"),
        ("select", "\ttable"),
        ("select", "#table"),
    ],
)
def test_rule_the_file_cannot_keep_is_refused(db, event, object_type):
    with pytest.raises(
        psycopg.errors.InvalidParameterValue, match="cannot be kept in the rule file"
    ):
        db.sql("select pg_crvaudit_set_rule('', %s, %s)", (event, object_type))
    assert show(db) == []


def test_rule_file_that_is_a_directory_is_an_error(db):
    db.sql("select pg_crvaudit_set_rule('', 'SELECT')")
    os.mkdir(rule_file(db))
    try:
        with pytest.raises(psycopg.errors.ConfigFileError, match="could not read file"):
            db.sql("select pg_crvaudit_reload_conf()")
    finally:
        os.rmdir(rule_file(db))
