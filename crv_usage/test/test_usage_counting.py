"""crv_usage: what is counted, for whom, through a real server."""

import itertools

import psycopg
import pytest

from usagetest import counts, make_roles, run_as, usage_of, usage_rows, usage_server


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = usage_server(pg_module_factory)
    make_roles(server, "alice", "bob")
    return server


_tables = itertools.count(1)


@pytest.fixture
def table(db):
    """A fresh table per test, readable and writable by alice and bob."""
    name = f"t{next(_tables)}"
    db.sql(f"create table {name}(id int primary key, v text)")
    db.sql(f"insert into {name} select g, 'x' from generate_series(1, 10) g")
    db.sql(f"grant all on {name} to alice, bob")
    return name


def test_reads_writes_and_calls_of_two_roles(db, table):
    db.sql("create function twice(int) returns int language plpgsql as 'begin return $1 * 2; end'")
    run_as(
        db,
        "alice",
        f"select * from {table}",
        f"select count(*) from {table}",
        f"insert into {table} values (100, 'a')",
        f"update {table} set v = 'b' where id = 1",
        f"delete from {table} where id = 2",
    )
    run_as(db, "bob", f"select v from {table} where id = 3", "select twice(2)", "select twice(3)")

    #                                       reads ins upd del trunc grants
    assert counts(db, "alice", table) == (2, 1, 1, 1, 0, 0)
    assert counts(db, "bob", table) == (1, 0, 0, 0, 0, 0)
    assert counts(db, "bob", "twice") == (2, None, None, None, None, 0)
    assert counts(db, "alice", "twice") is None

    row = usage_of(db, "alice", table)
    assert row["objtype"] == "RELATION" and row["schemaname"] == "public"
    assert (
        row["last_read_or_call"]
        and row["last_insert"]
        and row["last_update"]
        and row["last_delete"]
    )
    assert row["last_truncate"] is None
    fn = usage_of(db, "bob", "twice")
    assert fn["objtype"] == "FUNCTION" and fn["last_read_or_call"] is not None
    assert fn["last_insert"] is None


@pytest.fixture(scope="module")
def used_by_alice(db):
    """A table alice inserted into, read and updated once each."""
    db.sql("create table t_per_user(id int)")
    db.sql("grant all on t_per_user to alice, bob")
    run_as(
        db,
        "alice",
        "insert into t_per_user values (1)",
        "select * from t_per_user",
        "update t_per_user set id = 2",
    )
    return "t_per_user"


@pytest.mark.parametrize(
    "fn, user, expected",
    [
        ("pg_stat_get_read_req_per_user", "alice", 1),
        ("pg_stat_get_insert_req_per_user", "alice", 1),
        ("pg_stat_get_update_req_per_user", "alice", 1),
        ("pg_stat_get_delete_req_per_user", "alice", 0),
        ("pg_stat_get_truncate_req_per_user", "alice", 0),
        ("pg_stat_get_grants_given_per_user", "alice", 0),
        ("pg_stat_get_read_req_per_user", "bob", 0),
    ],
)
def test_per_user_counts(db, used_by_alice, fn, user, expected):
    assert db.sql1(f"select {fn}(%s::regclass, %s::regrole)", (used_by_alice, user)) == expected


def test_per_user_times_and_missing_entries(db, table):
    run_as(db, "alice", f"select * from {table}")
    assert (
        db.sql1(
            f"select pg_stat_get_last_read_per_user('{table}'::regclass, 'alice'::regrole)"
            " <= now()"
        )
        is True
    )
    assert (
        db.sql1(
            f"select pg_stat_get_last_insert_per_user('{table}'::regclass, " "'alice'::regrole)"
        )
        is None
    )
    # No entry at all: zero counts and NULL times.
    assert (
        db.sql1(f"select pg_stat_get_read_req_per_user('{table}'::regclass, 'bob'::regrole)") == 0
    )
    assert (
        db.sql1(f"select pg_stat_get_last_read_per_user('{table}'::regclass, " "'bob'::regrole)")
        is None
    )


def test_read_through_a_view_is_counted_for_the_view_owner(db, table):
    db.sql(f"create view v_{table} as select * from {table}")
    db.sql(f"alter view v_{table} owner to bob")
    db.sql(f"revoke all on {table} from alice")
    db.sql(f"grant select on v_{table} to alice")
    run_as(db, "alice", f"select * from v_{table}")
    assert counts(db, "alice", f"v_{table}")[0] == 1
    assert counts(db, "bob", table)[0] == 1
    assert counts(db, "alice", table) is None


@pytest.mark.parametrize(
    "statement, expected",
    [
        # reads ins upd del trunc grants
        ("select * from {t} for update", (1, 0, 0, 0, 0, 0)),
        ("select * from {t} for share", (1, 0, 0, 0, 0, 0)),
        ("update {t} set v = 'y' where id > 5", (0, 0, 1, 0, 0, 0)),
        ("update {t} set v = 'y'", (0, 0, 1, 0, 0, 0)),
        ("delete from {t}", (0, 0, 0, 1, 0, 0)),
        ("insert into {t} values (50, 'n') returning id", (1, 1, 0, 0, 0, 0)),
        # The conflict check reads the target.
        (
            "insert into {t} values (1, 'n') on conflict (id) do update set v = 'u'",
            (1, 1, 0, 0, 0, 0),
        ),
        ("copy {t} to stdout", (1, 0, 0, 0, 0, 0)),
        ("explain select * from {t}", (1, 0, 0, 0, 0, 0)),
        (
            "with d as (delete from {t} where id = 3 returning *) select count(*) from d",
            (0, 0, 0, 1, 0, 0),
        ),
        ("truncate {t}", (0, 0, 0, 0, 1, 0)),
        ("grant select on {t} to bob", (0, 0, 0, 0, 0, 1)),
    ],
)
def test_one_statement_counts(db, table, statement, expected):
    db.sql(f"alter table {table} owner to alice")
    run_as(db, "alice", statement.format(t=table))
    assert counts(db, "alice", table) == expected


def test_a_refused_statement_counts_the_relations_checked_before_the_refusal(db, table):
    # Each relation is reported as the server checks it, up to the refused
    # one; the refused relation itself is never counted.
    db.sql(f"create table {table}_secret(id int)")
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        run_as(db, "alice", f"select * from {table}, {table}_secret")
    assert counts(db, "alice", table)[0] == 1
    assert counts(db, "alice", f"{table}_secret") is None


def test_grants_on_functions_and_procedures(db):
    db.sql("create schema fs authorization alice")
    run_as(
        db,
        "alice",
        "create function fs.g(int) returns int language sql as 'select $1'",
        "create procedure fs.p() language sql as 'select 1'",
        "grant execute on function fs.g(int) to bob",
        "revoke execute on function fs.g(int) from bob",
        "grant execute on procedure fs.p() to bob",
        "grant execute on all functions in schema fs to bob",
    )
    assert counts(db, "alice", "g")[5] == 2
    assert counts(db, "alice", "p")[5] == 1


def test_partitions_are_counted_once(db):
    db.sql("create table pt(k int, v int) partition by range (k)")
    db.sql("create table pt1 partition of pt for values from (0) to (10)")
    db.sql("create table pt2 partition of pt for values from (10) to (20)")
    db.sql("grant all on pt, pt1, pt2 to alice")
    run_as(
        db,
        "alice",
        "select * from pt where k = 5",  # pt2 is pruned at planning
        "select * from pt1",  # directly: counted once
        "insert into pt values (15, 0)",  # routed to pt2
        "update pt set v = 1 where k = 15",
    )  # pt1 pruned
    #                                  reads ins upd del trunc grants
    assert counts(db, "alice", "pt") == (1, 1, 1, 0, 0, 0)
    assert counts(db, "alice", "pt1") == (2, 0, 0, 0, 0, 0)
    assert counts(db, "alice", "pt2") == (0, 1, 1, 0, 0, 0)

    # A generic plan prunes when it starts: only the partition read counts.
    run_as(
        db,
        "alice",
        "set plan_cache_mode = force_generic_plan",
        "prepare q(int) as select * from pt where k = $1",
        "execute q(15)",
    )
    assert counts(db, "alice", "pt")[0] == 2
    assert counts(db, "alice", "pt1")[0] == 2
    assert counts(db, "alice", "pt2")[0] == 1


def test_temporary_and_catalog_relations_are_never_counted(db):
    run_as(
        db,
        "alice",
        "create temp table scratch(i int)",
        "insert into scratch values (1)",
        "select * from scratch",
        "truncate scratch",
        "select count(*) from pg_class",
        "select lower('X')",
    )
    names = {obj for _, obj in usage_rows(db)}
    assert not names & {"scratch", "pg_class", "lower"}


def test_parallel_workers_do_not_count_again(db, table):
    db.sql(
        "create function pick(int) returns int language plpgsql parallel safe"
        " as 'begin return $1; end'"
    )
    run_as(
        db,
        "alice",
        "set debug_parallel_query = on",
        f"select count(*) from {table} where id > pick(0)",
    )
    assert counts(db, "alice", table)[0] == 1
    assert counts(db, "alice", "pick")[0] == 1


def test_drops_forget_their_objects(db, table):
    db.sql("create function gone() returns int language sql as 'select 1'")
    run_as(db, "alice", f"select * from {table}", "select gone()")
    run_as(db, "bob", f"select * from {table}")
    assert counts(db, "bob", table) is not None

    # A dropped column is not a dropped table.
    db.sql(f"alter table {table} drop column v")
    assert counts(db, "alice", table)[0] == 1

    oid = db.sql1(f"select '{table}'::regclass::oid")
    db.sql(f"drop table {table}")
    db.sql("drop function gone()")
    # The entries are gone, not just hidden because the object is.
    assert db.sql1(f"select pg_stat_get_read_req_per_user({oid}, 'alice'::regrole)") == 0
    assert db.sql1(f"select pg_stat_get_read_req_per_user({oid}, 'bob'::regrole)") == 0
    assert not [k for k in usage_rows(db) if k[1] in (table, "gone")]


def test_dropped_role_takes_its_entries(db, table):
    db.sql("create role carol login")
    db.sql(f"grant select on {table} to carol")
    run_as(db, "carol", f"select * from {table}")
    carol = db.sql1("select 'carol'::regrole::oid")
    db.sql(f"revoke select on {table} from carol")
    db.sql("drop role carol")
    assert db.sql1(f"select pg_stat_get_read_req_per_user('{table}'::regclass, {carol})") == 0
    assert all(row["userid"] != carol for row in usage_rows(db).values())


def test_reset_is_for_superusers_only(db):
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        run_as(db, "alice", "select crv_usage_reset(false)")
    # Not even when granted: resetting wipes every role's counters.
    db.sql("grant execute on function crv_usage_reset(bool) to alice")
    try:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match="must be superuser"):
            run_as(db, "alice", "select crv_usage_reset(true)")
    finally:
        db.sql("revoke execute on function crv_usage_reset(bool) from alice")


def test_counters_are_readable_by_statistics_readers_only(db):
    with pytest.raises(psycopg.errors.InsufficientPrivilege):
        run_as(db, "bob", "select * from crv_usage()")
    db.sql("grant pg_read_all_stats to bob")
    try:
        run_as(db, "bob", "select * from crv_usage()", "select * from crv_usage_full()")
    finally:
        db.sql("revoke pg_read_all_stats from bob")


@pytest.fixture(scope="module")
def plain(pg_module_factory):
    server = pg_module_factory.create(name="plain")
    server.sql("create extension crv_usage")
    return server


@pytest.mark.parametrize(
    "query",
    [
        "select * from crv_usage()",
        "select * from crv_usage_full()",
        "select crv_usage_reset(false)",
        "select crv_usage_get_last_reset_time()",
        "select pg_stat_get_read_req_per_user(1, 1)",
    ],
)
def test_without_preloading_the_functions_say_so(plain, query):
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="must be loaded via shared_preload_libraries",
    ):
        plain.sql(query)


def test_without_preloading_drops_still_work(plain):
    plain.sql("create table dropme(i int)")
    plain.sql("select * from dropme")
    plain.sql("drop table dropme")
    assert plain.sql1("select to_regclass('dropme')") is None


def test_drop_trigger_function_refuses_direct_calls(db):
    with pytest.raises(psycopg.errors.InternalError_, match="not fired by event trigger manager"):
        db.sql("select crvu_drop_sql()")
