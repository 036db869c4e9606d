"""The pre-promote filter: what sessions may still run while a replica is
being promoted, and the exempt database keel_db."""

import psycopg
import pytest

from crvtest import wait_until

from crvtest.quillet_cluster import quillet_server

MESSAGE = "database is in pre-promote mode, regular queries are forbidden"


@pytest.fixture(scope="module")
def node(pg_module_factory):
    node = quillet_server(pg_module_factory, conf={"quillet.rgid": 1})
    node.psql(
        input="""
        create extension quillet cascade;
        create table public.user_t (k int);
        create schema quillet2;
        create table quillet2.t (k int);
        create procedure quillet.update_foreign_server() language sql as 'select 1';
        create procedure public.update_foreign_server() language sql as 'select 1';
        create server other foreign data wrapper postgres_fdw;
        create database keel_db;"""
    )
    # ALTER SYSTEM passes only with schema sync off on a group member.
    node.psql(
        "-c",
        "set quillet.sync_schema = off",
        "-c",
        "alter system set quillet.pre_promote_mode = on",
    )
    node.sql("select pg_reload_conf()")
    yield node
    node.sql("alter system reset quillet.pre_promote_mode", dbname="keel_db")
    node.sql("select pg_reload_conf()", dbname="keel_db")


ALLOWED = [
    "select 1",
    "select count(*) from pg_catalog.pg_class",
    "select count(*) from quillet.repgroups",
    "select count(*) from information_schema.tables",
    "select * from pg_class c where exists (select 1 from pg_namespace n where n.oid ="
    " c.relnamespace) limit 1",
    "call quillet.update_foreign_server()",
    "alter server other options (add host 'h')",
]

REFUSED = [
    "select * from user_t",
    "select * from quillet2.t",
    "select * from pg_catalog.pg_class limit 1 for update",
    "set work_mem = '8MB'",
    "insert into quillet.repgroups values (9, null)",
    "with d as (delete from quillet.repgroups returning *) select * from d",
    "call public.update_foreign_server()",
    "create table x (k int)",
    # relations reached through sub-queries, WITH queries and sub-links
    "select * from (select * from user_t) s",
    "with w as (select * from user_t) select * from w",
    "select 1 where exists (select 1 from user_t)",
    "select (select count(*) from user_t)",
]


def wait_mode(node):
    wait_until(
        lambda: node.sql1("show quillet.pre_promote_mode", dbname="keel_db") == "on",
        timeout=60,
        what="pre-promote mode",
    )


@pytest.mark.parametrize("query", ALLOWED)
def test_allowed(node, query):
    wait_mode(node)
    node.sql(query)


@pytest.mark.parametrize("query", REFUSED)
def test_refused(node, query):
    wait_mode(node)
    with pytest.raises(psycopg.errors.InternalError) as err:
        node.sql(query)
    assert err.value.diag.message_primary == MESSAGE
    assert err.value.diag.message_detail == (
        'Read-only queries in "quillet", "pg_catalog" and "information_schema" namespaces and '
        'calls of "quillet.update_foreign_server" are allowed.'
    )


def test_keel_db_is_not_checked(node):
    wait_mode(node)
    node.sql("create table if not exists kt (k int)", dbname="keel_db")
    node.sql("insert into kt values (1)", dbname="keel_db")
    assert node.sql1("select count(*) from kt", dbname="keel_db") >= 1
