"""Utility statements on three groups: which are sent to every group, which
stay local, which are refused; a failure on one group leaves no group
changed; any node can send."""

import psycopg
import pytest

from crvtest.quillet_cluster import make_cluster


@pytest.fixture(scope="module")
def nodes(pg_module_factory):
    nodes = make_cluster(pg_module_factory)
    for node in nodes:
        node.sql("create table t (k int)")
        node.sql("create role alice login")
    return nodes


def on_each(nodes, query):
    return [node.sql1(query) for node in nodes]


def run(node, statements, broadcast_ddl=True):
    with node.connect() as c:
        c.execute(f"set quillet.broadcast_ddl = {'on' if broadcast_ddl else 'off'}")
        for s in statements:
            c.execute(s)


# (statements, check query, value on the sending node, value on the others)
ROWS = [
    # rows whose statements may be sent under quillet.broadcast_ddl
    (["create role r_routed"], "select count(*) from pg_roles where rolname = 'r_routed'", 1, 1),
    (
        ["grant select on t to alice"],
        "select has_table_privilege('alice', 't', 'select')",
        True,
        True,
    ),
    (["create index t_k on t (k)"], "select count(*) from pg_class where relname = 't_k'", 1, 1),
    # no row: the generic set
    (
        ["create view v_routed as select 1 as one"],
        "select to_regclass('v_routed') is not null",
        True,
        True,
    ),
    (
        ["create schema s_routed"],
        "select count(*) from pg_namespace where nspname = 's_routed'",
        1,
        1,
    ),
    (
        ["comment on table t is 'commented'"],
        "select obj_description('t'::regclass)",
        "commented",
        "commented",
    ),
    # sent with manual execution on
    (
        ["create table ctas as select current_setting('quillet.manual_execution') m"],
        "select m from ctas",
        "off",
        "on",
    ),
    # CREATE TABLE of a plain table: its row lets it go
    (["create table t_local (k int)"], "select to_regclass('t_local') is not null", True, True),
    # a statement nested in DO is routed on its own; DO itself is not sent
    (
        ["do $$ begin create table t_do (a int); end $$"],
        "select to_regclass('t_do') is not null",
        True,
        True,
    ),
    # rows without a broadcast decision of their own stay local
    (["create sequence seq_local"], "select to_regclass('seq_local') is not null", True, False),
    (
        ["do $$ begin create sequence seq_do; end $$"],
        "select to_regclass('seq_do') is not null",
        True,
        False,
    ),
]


@pytest.mark.parametrize("statements, check, here, there", ROWS)
def test_statements_by_row(nodes, statements, check, here, there):
    run(nodes[0], statements)
    assert on_each(nodes, check) == [here, there, there]


def test_without_broadcast_ddl_nothing_is_sent(nodes):
    run(nodes[0], ["create view v_quiet as select 1", "create role r_quiet"], broadcast_ddl=False)
    assert on_each(nodes, "select to_regclass('v_quiet') is not null") == [True, False, False]
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'r_quiet'") == [1, 0, 0]


def test_broadcast_ddl_switches_sync_schema_on(nodes):
    with nodes[0].connect() as c:
        c.execute("set quillet.sync_schema = off")
        c.execute("set quillet.broadcast_ddl = on")
        c.execute("create view v_sync as select 1")
        assert c.execute("show quillet.sync_schema").fetchone()[0] == "on"
    assert on_each(nodes, "select to_regclass('v_sync') is not null") == [True] * 3


def test_each_statement_of_a_query_string_goes_alone(nodes):
    with nodes[0].connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        c.execute(
            "create view v_a as select 1; create sequence s_b; create view v_c as" " select 3"
        )
    assert (
        on_each(
            nodes, "select to_regclass('v_a') is not null and to_regclass('v_c')" " is not null"
        )
        == [True] * 3
    )
    assert on_each(nodes, "select to_regclass('s_b') is not null") == [True, False, False]


def test_statement_in_a_function_cached_plan(nodes):
    nodes[0].sql(
        "create function make_views(n int) returns void language plpgsql as $$"
        " begin for i in 1..n loop execute format('create view %I as select 1', 'fv' || i);"
        " end loop; create or replace view fv_static as select 2 as two; end $$"
    )
    with nodes[0].connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        c.execute("select make_views(2)")
        c.execute("drop view fv_static")
        c.execute("select make_views(0)")
    assert on_each(
        nodes, "select count(*) from pg_class where relname in" " ('fv1', 'fv2', 'fv_static')"
    ) == [3, 3, 3]


def test_hostile_names_travel_as_written(nodes):
    name = 'x"; drop table t; --'
    run(nodes[0], ['create view "x""; drop table t; --" as select \'a\'\'; drop table t\' as c'])
    for node in nodes:
        assert node.sql1("select to_regclass('t') is not null") is True
        assert node.sql1("select relname from pg_class where relname like 'x%'") == name
        assert node.sql1('select c from "x""; drop table t; --"') == "a'; drop table t"


def test_any_node_sends(nodes):
    run(nodes[1], ["create view v_from2 as select 2"])
    run(nodes[2], ["create role r_from3"])
    assert on_each(nodes, "select to_regclass('v_from2') is not null") == [True] * 3
    assert on_each(nodes, "select count(*) from pg_roles where rolname = 'r_from3'") == [1] * 3


def test_refused_extension_drop_changes_nothing(nodes):
    with pytest.raises(
        psycopg.errors.FeatureNotSupported,
        match='cannot drop "(quillet|postgres_fdw)" extension, operation will be ' 'rolled back',
    ):
        nodes[0].sql("drop extension quillet_probe, postgres_fdw cascade")
    assert (
        on_each(
            nodes,
            "select count(*) from pg_extension where extname in"
            " ('quillet', 'quillet_probe', 'postgres_fdw')",
        )
        == [3] * 3
    )


def test_failure_on_one_group_rolls_back_every_group(nodes):
    nodes[2].sql("create view v_dup as select 1")
    with nodes[0].connect() as c:
        c.execute("set quillet.broadcast_ddl = on")
        with pytest.raises(psycopg.errors.DuplicateTable) as err:
            c.execute("create view v_dup as select 2")
        assert "replication group 3" in err.value.diag.context
        # Inside a transaction block the earlier statements go too.
        c.execute("begin")
        c.execute("create view v_first as select 1")
        with pytest.raises(psycopg.errors.DuplicateTable):
            c.execute("create view v_dup as select 2")
        c.execute("rollback")
    assert on_each(nodes, "select count(*) from pg_class where relname = 'v_dup'") == [0, 0, 1]
    assert on_each(nodes, "select to_regclass('v_first') is null") == [True] * 3


def test_failure_while_preparing_one_group_rolls_back_every_group(nodes):
    # Group 3 fails when its part is prepared: a deferred check that the
    # broadcast statement trips there.
    nodes[2].psql(
        input="""
        create table guard (k int unique deferrable initially deferred);
        create function guard_fn() returns event_trigger language plpgsql as $$
        begin
            if current_setting('application_name') like 'pgfdw:%' then
                insert into guard values (1), (1);
            end if;
        end $$;
        create event trigger guard_et on ddl_command_end when tag in ('CREATE VIEW')
            execute function guard_fn();"""
    )
    try:
        with pytest.raises(psycopg.errors.UniqueViolation) as err:
            run(nodes[0], ["create view v_prepared as select 1"])
        assert "replication group 3" in err.value.diag.context
    finally:
        nodes[2].sql("drop event trigger guard_et")
    assert on_each(nodes, "select to_regclass('v_prepared') is null") == [True] * 3
    assert on_each(nodes, "select count(*) from pg_prepared_xacts") == [0] * 3


def test_rights_are_checked_before_anything_is_sent(nodes):
    nodes[0].sql("create schema if not exists locked")
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        with nodes[0].connect(user="alice") as c:
            c.execute("set quillet.broadcast_ddl = on")
            c.execute("create view locked.v as select 1")
    assert on_each(nodes, "select to_regclass('locked.v') is null") == [True] * 3


def test_concurrent_senders(nodes):
    from crvtest.threads import in_thread

    threads = [
        in_thread(lambda i=i: run(nodes[i % 3], [f"create view v_conc{i} as select {i}"]))
        for i in range(6)
    ]
    for t, box in threads:
        t.join(timeout=120)
        assert not t.is_alive() and "error" not in box, box
    assert on_each(nodes, "select count(*) from pg_class where relname like 'v_conc%'") == [6] * 3
