"""Audit rules through SQL: set, remove, list, reset, and who may do it."""

import uuid

import psycopg
import pytest

from audit_files import wait_records
from conftest import show


def test_refuses_to_load_without_preloading(pg):
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="pg_crvaudit must be loaded via shared_preload_libraries",
    ):
        pg.sql("create extension pg_crvaudit")


def test_identical_rule_is_refused_and_keeps_first_comment(db):
    args = ("", "SELECT", "TABLE", "public.t", "alice")
    assert db.sql1("select pg_crvaudit_set_rule(%s,%s,%s,%s,%s,'first')", args) is True
    assert db.sql1("select pg_crvaudit_set_rule(%s,%s,%s,%s,%s,'second')", args) is False
    assert show(db) == [("", "select", "table", "public.t", "alice", "first")]


@pytest.mark.parametrize(
    "args, row",
    [
        # An empty, NULL or missing event is the ALL group.
        (("", None), ("", "ALL", "ALL", "", "", "")),
        (("", ""), ("", "ALL", "ALL", "", "", "")),
        ((), ("", "ALL", "ALL", "", "", "")),
        # Group names in any case; an object type ALL in any case means none.
        (("", "all_ddl", "All"), ("", "ALL_DDL", "ALL", "", "", "")),
        # "connect" is the old name of "authenticate".
        (("postgres", "CONNECT"), ("postgres", "authenticate", "ALL", "", "", "")),
        # Names are lower-cased; the comment is kept verbatim.
        (
            ("", "Insert", "Table", "Sales.Orders", "Bob", 'Keep "This", As Is'),
            ("", "insert", "table", "sales.orders", "bob", 'Keep "This", As Is'),
        ),
    ],
)
def test_rule_is_normalised(db, args, row):
    placeholders = ",".join(["%s"] * len(args))
    assert db.sql1(f"select pg_crvaudit_set_rule({placeholders})", args or None) is True
    assert show(db) == [row]


@pytest.mark.parametrize(
    "position, size, ok",
    [
        (4, 62, True),  # role
        (4, 63, False),
        (3, 63, False),  # object name
        (5, 2046, True),  # comment
        (5, 2047, False),
    ],
)
def test_argument_length_limits(db, position, size, ok):
    args = ["", "ALL", "", "", "", ""]
    args[position] = "r" * size
    query = "select pg_crvaudit_set_rule(%s,%s,%s,%s,%s,%s)"
    if ok:
        assert db.sql1(query, args) is True
    else:
        with pytest.raises(psycopg.errors.InvalidParameterValue, match="is too long"):
            db.sql(query, args)
        assert show(db) == []


def test_line_breaks_are_refused(db):
    # A rule is one line of the rule file: a break would split it when saved.
    with pytest.raises(psycopg.errors.InvalidParameterValue, match="line breaks"):
        db.sql("select pg_crvaudit_set_rule('', 'ALL', '', '', '', e'two\\nlines')")
    assert show(db) == []


def test_unknown_database_is_refused(db):
    with pytest.raises(psycopg.errors.InvalidCatalogName):
        db.sql("select pg_crvaudit_set_rule('no_such_db', 'ALL')")
    assert show(db) == []


def test_remove_rule(db):
    for name in ("a", "b", "c"):
        db.sql("select pg_crvaudit_set_rule('', 'SELECT', 'table', %s, '', 'c')", (name,))
    # The comment is not part of a rule's identity; names match in any case.
    assert db.sql1("select pg_crvaudit_remove_rule('', 'select', 'TABLE', 'B')") is True
    assert db.sql1("select pg_crvaudit_remove_rule('', 'select', 'TABLE', 'B')") is False
    assert [r[3] for r in show(db)] == ["a", "c"]
    assert db.sql1("select pg_crvaudit_remove_rule('', 'select', 'table', 'a')") is True
    assert db.sql1("select pg_crvaudit_remove_rule('', 'select', 'table', 'c')") is True
    assert db.sql1("select pg_crvaudit_remove_rule('', 'select', 'table', 'c')") is False
    assert show(db) == []


def test_table_capacity(pg_factory):
    server = pg_factory.create(preload=["pg_crvaudit"], conf={"pg_crvaudit.max_rules_count": 2})
    server.sql("create extension pg_crvaudit")
    server.sql("select pg_crvaudit_set_rule('', 'SELECT')")
    server.sql("select pg_crvaudit_set_rule('', 'INSERT')")
    # An identical rule is no new rule: refused quietly even when full.
    assert server.sql1("select pg_crvaudit_set_rule('', 'INSERT')") is False
    with pytest.raises(
        psycopg.errors.ConfigFileError, match=r"max number of pg_crvaudit rules \(2\) exceeded"
    ) as e:
        server.sql("select pg_crvaudit_set_rule('', 'UPDATE')")
    assert "pg_crvaudit.max_rules_count" in e.value.diag.message_detail
    # The lock went with the error: the table is still usable.
    assert len(show(server)) == 2
    assert server.sql1("select pg_crvaudit_remove_rule('', 'SELECT')") is True


@pytest.mark.parametrize(
    "function, message, hint",
    [
        (
            "pg_crvaudit_set_object_type",
            "pg_crvaudit_set_object function is deprecated.",
            "Use pg_crvaudit_set_rule instead.",
        ),
        (
            "pg_crvaudit_set_object_oid",
            "pg_crvaudit_set_object function is deprecated.",
            "Use pg_crvaudit_set_rule instead.",
        ),
        (
            "pg_crvaudit_reset_object_type",
            "pg_crvaudit_reset_object function is deprecated.",
            "Use pg_crvaudit_remove_rule instead.",
        ),
        (
            "pg_crvaudit_reset_object_oid",
            "pg_crvaudit_reset_object function is deprecated.",
            "Use pg_crvaudit_remove_rule instead.",
        ),
        (
            "pg_crvaudit_set_role",
            "pg_crvaudit_set_role function is deprecated.",
            "Use pg_crvaudit_set_rule instead.",
        ),
        (
            "pg_crvaudit_reset_role",
            "pg_crvaudit_reset_role function is deprecated.",
            "Use pg_crvaudit_remove_rule instead.",
        ),
    ],
)
def test_retired_functions_refuse(db, function, message, hint):
    with pytest.raises(psycopg.Error) as e:
        db.sql(f"select {function}('SELECT', 'table', 1::oid)")
    assert e.value.diag.sqlstate == "01P01"
    assert e.value.diag.message_primary == message
    assert e.value.diag.message_hint == hint


@pytest.mark.parametrize(
    "call",
    [
        "pg_crvaudit_set_rule('', 'ALL')",
        "pg_crvaudit_remove_rule('', 'ALL')",
        "pg_crvaudit_reset_conf()",
        "pg_crvaudit_reload_conf()",
        "pg_crvaudit_save_conf()",
        "pg_crvaudit_show_conf()",
        "pg_crvaudit_set_object_type('TABLE')",
        "pg_crvaudit_set_object_oid(1259)",
        "pg_crvaudit_reset_object_type('TABLE')",
        "pg_crvaudit_reset_object_oid(1259)",
        "pg_crvaudit_set_role('plain')",
        "pg_crvaudit_reset_role('plain')",
    ],
)
def test_rule_functions_are_for_superusers(db, call):
    db.sql(
        "do $$ begin if not exists (select from pg_roles where rolname = 'plain') "
        "then create role plain login; end if; end $$"
    )
    db.sql("select pg_crvaudit_set_rule('', 'SELECT', '', '', '', 'keep')")
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        db.sql(f"select {call}", user="plain")
    assert show(db) == [("", "select", "ALL", "", "", "keep")]


def test_open_session_follows_rule_changes_of_others(db):
    # A backend keeps its own copy of the rules between statements; every
    # change made elsewhere (set, remove, reload, reset) must reach it.
    db.sql("create table if not exists follow_t (a int)")
    db.sql("create table if not exists follow_probe (a int)")
    probe = ("", "SELECT", "table", "public.follow_probe")
    watched = ("", "SELECT", "table", "public.follow_t")
    db.sql("select pg_crvaudit_set_rule(%s,%s,%s,%s)", probe)

    with db.connect() as c:

        def audited(tag):
            # The probe comes after the statement through the same pipe, so
            # once it is in the files the statement's record would be too.
            c.execute(f"select '{tag}-{uuid.uuid4().hex[:8]}' from follow_t")
            probe_tag = f"probe-{uuid.uuid4().hex[:8]}"
            c.execute(f"select '{probe_tag}' from follow_probe")
            rs = wait_records(
                db, lambda rs: any(probe_tag in r["statement"] for r in rs), f"probe after {tag}"
            )
            return any(f"'{tag}-" in r["statement"] for r in rs)

        assert not audited("before-set")
        db.sql("select pg_crvaudit_set_rule(%s,%s,%s,%s)", watched)
        assert audited("after-set")
        db.sql("select pg_crvaudit_remove_rule(%s,%s,%s,%s)", watched)
        assert not audited("after-remove")
        db.sql("select pg_crvaudit_set_rule(%s,%s,%s,%s)", watched)
        db.sql("select pg_crvaudit_save_conf()")
        db.sql("select pg_crvaudit_remove_rule(%s,%s,%s,%s)", watched)
        assert not audited("before-reload")
        db.sql("select pg_crvaudit_reload_conf()")
        assert audited("after-reload")
        db.sql("select pg_crvaudit_reset_conf()")
        db.sql("select pg_crvaudit_set_rule(%s,%s,%s,%s)", probe)
        assert not audited("after-reset")
