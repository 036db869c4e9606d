"""crv_usage: resetting keeps totals, removing forgets."""

import pytest

from usagetest import COUNT_COLUMNS, make_roles, run_as, usage_of, usage_rows, usage_server

TIME_COLUMNS = ["last_read_or_call", "last_insert", "last_update", "last_delete", "last_truncate"]


@pytest.fixture(scope="module")
def db(pg_module_factory):
    server = usage_server(pg_module_factory)
    make_roles(server, "alice", "bob")
    server.sql("create table t(i int) ")
    server.sql("alter table t owner to alice")
    server.sql("create function f() returns int language plpgsql as 'begin return 1; end'")
    return server


def use_everything(db):
    run_as(
        db,
        "alice",
        "insert into t values (1)",
        "select * from t",
        "update t set i = 2",
        "delete from t",
        "truncate t",
        "grant select on t to bob",
        "select f()",
    )


def test_reset_keeps_totals_and_times(db):
    db.sql("select crv_usage_reset(true)")
    use_everything(db)
    before = usage_of(db, "alice", "t")
    reset_before = db.sql1("select crv_usage_get_last_reset_time()")

    db.sql("select crv_usage_reset(false)")
    assert db.sql1("select crv_usage_get_last_reset_time()") > reset_before
    since = usage_of(db, "alice", "t")
    total = usage_of(db, "alice", "t", full=True)
    assert [since[c] for c in COUNT_COLUMNS] == [0] * 6
    #                                             reads ins upd del trunc grants
    assert [total[c] for c in COUNT_COLUMNS] == [1, 1, 1, 1, 1, 0]
    assert [since[c] for c in TIME_COLUMNS] == [before[c] for c in TIME_COLUMNS]
    assert [total[c] for c in TIME_COLUMNS] == [before[c] for c in TIME_COLUMNS]
    assert usage_of(db, "alice", "f")["reads_or_calls"] == 0
    assert usage_of(db, "alice", "f", full=True)["reads_or_calls"] == 1
    assert db.sql1("select pg_stat_get_read_req_per_user('t'::regclass, 'alice'::regrole)") == 0
    assert db.sql1("select pg_stat_get_func_calls_per_user('f'::regproc, 'alice'::regrole)") == 0

    # Counting goes on from the reset.
    use_everything(db)
    since = usage_of(db, "alice", "t")
    total = usage_of(db, "alice", "t", full=True)
    assert [since[c] for c in COUNT_COLUMNS] == [1, 1, 1, 1, 1, 1]
    assert [total[c] for c in COUNT_COLUMNS] == [2, 2, 2, 2, 2, 1]
    assert db.sql1("select pg_stat_get_grants_given_per_user('t'::regclass, 'alice'::regrole)") == 1


def test_reset_with_removal_forgets_everything(db):
    use_everything(db)
    assert usage_rows(db)
    db.sql("select crv_usage_reset(true)")
    # Only the call of the reading function itself is counted afresh.
    assert list(usage_rows(db)) == [("postgres", "crv_usage")]
    assert sorted(usage_rows(db, full=True)) == [
        ("postgres", "crv_usage"),
        ("postgres", "crv_usage_full"),
    ]
    assert db.sql1("select pg_stat_get_read_req_per_user('t'::regclass, 'alice'::regrole)") == 0
