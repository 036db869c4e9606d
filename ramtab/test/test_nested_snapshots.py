"""Queries nested in a query, on an in-memory table against its heap twin:
a STABLE function reads at its caller's snapshot, a VOLATILE one under read
committed at a snapshot of its own per statement; a statement that failed
inside a PL/pgSQL EXCEPTION block leaves nothing that a later statement of
the block reads at."""

import threading

import psycopg
import pytest

from conftest import make_ramtab_server
from crvtest import wait_until


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


def counts_while_another_session_inserts(db, table, volatility, language):
    """Each row of one query calls the function; between the first and the
    second row another session commits an insert."""
    body = (
        f"select count(*)::int from {table}"
        if language == "sql"
        else f"begin return (select count(*)::int from {table}); end"
    )
    db.sql(
        f"create or replace function cnt_{table}() returns int language {language} "
        f"{volatility} as $${body}$$"
    )
    with db.connect() as a, db.connect() as gate:
        gate.execute("select pg_advisory_lock(4242)")
        result = []
        # The second row waits for the gate before its call.
        thread = threading.Thread(
            target=lambda: result.append(
                a.execute(
                    "select g, case when g = 2 then pg_advisory_lock_shared(4242) end,"
                    f" cnt_{table}() from generate_series(1, 2) g"
                ).fetchall()
            )
        )
        thread.start()
        pid = a.info.backend_pid
        wait_until(
            lambda: db.sql1(
                "select wait_event = 'advisory' from pg_stat_activity where pid = %s", (pid,)
            ),
            60,
            f"backend {pid} to wait before its second row",
        )
        db.sql(f"insert into {table} values (5, 50)")
        gate.execute("select pg_advisory_unlock(4242)")
        thread.join(60)
    return [row[2] for row in result[0]]


@pytest.mark.parametrize("language", ["sql", "plpgsql"])
@pytest.mark.parametrize("volatility,expected", [("stable", [4, 4]), ("volatile", [4, 5])])
def test_function_called_per_row_reads_at_its_snapshot(db, twins, volatility, expected, language):
    for table in ("h", "r"):
        assert (
            counts_while_another_session_inserts(db, table, volatility, language) == expected
        ), table


@pytest.mark.parametrize("table", ["h", "r"])
def test_failed_statement_in_exception_block_leaves_no_snapshot_behind(db, twins, table):
    """Each loop round fails a statement that read the table (caught), then
    waits for another session's commit and counts again: every count after
    a commit sees it."""
    db.sql("drop table if exists ticks")
    db.sql("create table ticks (n int)")
    db.sql(
        f"""create or replace function rounds_{table}() returns int[] language plpgsql as $$
        declare seen int[] := '{{}}'; n int; i int;
        begin
          for round in 1..3 loop
            begin
              perform 1 / (select count(*) - count(*) from {table});
            exception when division_by_zero then null;
            end;
            perform set_config('application_name', 'round ' || round, false);
            i := 0;
            loop
              exit when (select count(*) from ticks) >= round or i > 1200;
              perform pg_sleep(0.05);
              i := i + 1;
            end loop;
            select count(*) into n from {table};
            seen := seen || n;
          end loop;
          return seen;
        end $$"""
    )
    with db.connect() as a:
        result = []
        thread = threading.Thread(
            target=lambda: result.append(a.execute(f"select rounds_{table}()").fetchone()[0])
        )
        thread.start()
        pid = a.info.backend_pid
        for round, k in enumerate((5, 6, 7), 1):
            # the function waits for this round's commit
            wait_until(
                lambda: db.sql1(
                    "select application_name = %s and wait_event = 'PgSleep'"
                    " from pg_stat_activity where pid = %s",
                    (f"round {round}", pid),
                ),
                60,
                f"round {round} to wait",
            )
            db.sql(f"insert into {table} values ({k}, {k})")
            db.sql("insert into ticks values (1)")
        thread.join(60)
    assert result == [[5, 6, 7]]
    db.sql("drop table ticks")


@pytest.mark.parametrize("table", ["h", "r"])
def test_statement_failed_before_rollback_to_savepoint_leaves_no_snapshot(db, twins, table):
    with db.connect() as a:
        a.execute("begin")
        for k in (5, 6, 7):
            a.execute("savepoint s")
            with pytest.raises(psycopg.errors.DivisionByZero):
                a.execute(f"select 1 / (count(*) - count(*)) from {table}")
            a.execute("rollback to s")
            db.sql(f"insert into {table} values ({k}, {k})")
            assert a.execute(f"select count(*) from {table}").fetchone()[0] == k, k
        a.execute("commit")


@pytest.mark.parametrize("table", ["h", "r"])
def test_cursor_prepared_generic_plan_and_trigger_between_commits(db, twins, table):
    """In one read-committed block: a cursor keeps the snapshot it was opened
    with while later statements, a prepared statement on a generic plan and
    a trigger on another table that reads the table, see each new commit."""
    db.sql("drop table if exists other")
    db.sql("create table other (n int)")
    db.sql(
        f"""create or replace function seen_{table}() returns trigger language plpgsql as $$
        begin new.n := (select count(*) from {table}); return new; end $$"""
    )
    db.sql(
        f"create trigger seen before insert on other for each row execute function "
        f"seen_{table}()"
    )
    with db.connect() as a:
        a.execute("set plan_cache_mode = force_generic_plan")
        a.execute("begin")
        a.execute(f"declare c cursor for select k from {table} order by k")
        a.execute(f"prepare q(int) as select count(*) from {table} where k > $1")
        seen = []
        for k in (5, 6, 7):
            db.sql(f"insert into {table} values ({k}, {k})")
            seen.append(a.execute("execute q(0)").fetchone()[0])
            a.execute("insert into other values (0)")
            seen.append(a.execute("select max(n) from other").fetchone()[0])
            seen.append(len(a.execute("fetch 2 from c").fetchall()))
        a.execute("commit")
    assert seen == [5, 5, 2, 6, 6, 2, 7, 7, 0]
    db.sql("drop table other")
