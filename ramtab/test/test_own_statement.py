"""A statement reads an in-memory table as it was when the statement
started, as on a heap twin: its own earlier statements are seen, its own
changes are not, and a row it changed is not changed again by it (UPDATE
... FROM with several matching source rows).  Rows, counts and row
triggers are compared."""

import psycopg
import pytest

from conftest import DROP_T, make_ramtab_server


@pytest.fixture(scope="module")
def db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


SETUP = [
    "create table src (k int, x int)",
    "insert into src values (1, 10), (1, 20), (1, 30), (2, 5), (2, 6), (3, 7)",
    "create table fired (tg text, k int, v int)",
    "create function log_row() returns trigger language plpgsql as $$ begin"
    " if tg_op = 'DELETE' then insert into fired values (tg_when || ' DELETE', old.k, old.v);"
    " return old; end if;"
    " insert into fired values (tg_when, new.k, new.v); return new; end $$",
]


def answers(c, steps):
    out = []
    for s in steps:
        try:
            cur = c.execute(s)
            out.append(cur.fetchall() if cur.description else ("rows", cur.rowcount))
        except psycopg.Error as e:
            out.append(("error", e.sqlstate))
    return out


def twin(db, steps, rows=6, triggers=None):
    """Runs the steps on t on the heap and on t in memory, k = 1..rows and
    v = 1; returns each answer, then t's rows and the row triggers fired
    (`triggers`: when they fire, "before" or "after" the row's change)."""
    out = {}
    for kind in ("heap", "ram"):
        with db.connect() as c:
            c.execute("drop table if exists src, fired")
            c.execute(DROP_T)
            c.execute("drop function if exists log_row()")
            c.execute("drop function if exists tg_write() cascade")
            for s in SETUP:
                c.execute(s)
            c.execute(
                "create table t (k int primary key, v int)"
                if kind == "heap"
                else "create foreign table t (k int not null, v int) server ramtab"
            )
            if triggers:
                c.execute(
                    f"create trigger tg {triggers} update or delete on t"
                    " for each row execute function log_row()"
                )
            c.execute(f"insert into t select g, 1 from generate_series(1, {rows}) g")
            got = answers(c, steps)
            got.append(c.execute("select k, v from t order by k").fetchall())
            got.append(c.execute("select tg, k, v from fired order by 1, 2, 3").fetchall())
            out[kind] = got
    return out


# Statements that read the table they change, each in its own transaction
# or block.
CASES = {
    "subquery reads the rows before the update": [
        "update t set v = coalesce((select v from t p where p.k = t.k - 1), 0) + 1"
    ],
    "subquery reads the sum before the update": [
        "update t set v = (select sum(v) from t) + k where k <= 3"
    ],
    "earlier statement of the block seen, own changes not": [
        "begin",
        "update t set v = 10 where k = 1",
        "update t set v = coalesce((select v from t p where p.k = t.k - 1), 0) + 1",
        "select k, v from t order by k",
        "commit",
    ],
    "delete reads the rows before the delete": [
        "delete from t where k > (select count(*) from t) - 3"
    ],
    "function per row sees the rows its statement changed before it": [
        "create function peek(int) returns int language sql volatile"
        " as 'select v from t where k = $1'",
        "update t set v = coalesce(peek(k - 1), 0) + 1",
        "drop function peek(int)",
    ],
}


@pytest.mark.parametrize("steps", CASES.values(), ids=CASES.keys())
def test_statement_reads_the_table_as_it_started(db, steps):
    out = twin(db, steps)
    assert out["ram"] == out["heap"]


# Rows a statement inserts under keys that held no row, read by the same
# statement or by a cursor opened before: over many leaves, after an earlier
# write of the block (so that reads merge the block's own rows).
EARLIER_WRITE = ["begin", "update t set v = 0 where k = 1"]
INSERT_CASES = {
    "insert reads the rows before it": EARLIER_WRITE
    + ["insert into t select k + 1000, v from t", "commit"],
    "key change moves rows past the scan": EARLIER_WRITE
    + ["update t set k = k + 1000 where k > 1", "commit"],
    "data-modifying WITH inserts rows the main query reads": EARLIER_WRITE
    + [
        "with i as (insert into t select k + 1000, v from t where k % 2 = 0 returning k)"
        " select (select count(*) from i), (select count(*), sum(k) from t)",
        "commit",
    ],
    "cursor opened before the rows": EARLIER_WRITE
    + [
        "declare c cursor for select k, v from t order by k",
        "fetch 2 from c",
        "insert into t select k + 1000, 5 from t where k % 3 = 0",
        "fetch all from c",
        "commit",
    ],
    "rolled back savepoint then the rows of a later statement": EARLIER_WRITE
    + [
        "savepoint s",
        "insert into t values (2000, 1)",
        "rollback to savepoint s",
        "insert into t select k + 1000, v from t where k > 390",
        "select count(*), sum(k) from t",
        "commit",
    ],
}


@pytest.mark.parametrize("steps", INSERT_CASES.values(), ids=INSERT_CASES.keys())
def test_statement_reads_none_of_the_rows_it_inserts(db, steps):
    out = twin(db, steps, rows=400)
    assert out["ram"] == out["heap"]


def test_cursor_reads_the_rows_as_of_its_opening(db):
    """Enough rows for many leaves, so that the cursor reads leaves after
    the block's later statements changed them."""
    steps = [
        "begin",
        "declare c cursor for select k, v from t order by k",
        "fetch 2 from c",
        "update t set v = 100 where k % 2 = 0",
        "delete from t where k % 3 = 0",
        "fetch all from c",
        "commit",
    ]
    out = twin(db, steps, rows=400)
    assert out["ram"] == out["heap"]


JOINS = {
    "nested loop": "set enable_hashjoin = off; set enable_mergejoin = off",
    "hash join": "set enable_nestloop = off; set enable_mergejoin = off",
    "merge join": "set enable_nestloop = off; set enable_hashjoin = off",
}


@pytest.mark.parametrize("join", JOINS.values(), ids=JOINS.keys())
@pytest.mark.parametrize(
    "statement",
    [
        # each form gives the same row whichever source row matched first
        "update t set v = t.v + 1 from src s where s.k = t.k",
        "update t set v = t.v + 1 from src s where s.k = t.k returning t.k, t.v",
        "update t set v = 99 from src s where s.k = t.k and t.k = 1",
        "delete from t using src s where s.k = t.k",
    ],
)
def test_update_from_changes_each_row_once(db, join, statement):
    out = twin(db, join.split("; ") + [statement], triggers="after")
    assert out["ram"] == out["heap"]


@pytest.mark.parametrize("join", JOINS.values(), ids=JOINS.keys())
@pytest.mark.parametrize(
    "statement",
    [
        "update t set v = t.v + 1 from src s where s.k = t.k",
        "delete from t using src s where s.k = t.k",
        "update t set k = t.k + 10 from src s where s.k = t.k",
    ],
)
def test_update_from_with_a_before_row_trigger(db, join, statement):
    """The server runs a BEFORE row trigger for each match before the wrapper
    sees the row, where a heap runs it once: a row matched again is refused
    (0A000), so that the trigger's work is rolled back, never done twice.
    Matched once, the statement runs as on a heap."""
    steps = join.split("; ") + [statement]
    out = twin(db, steps, triggers="before")
    assert [(when, k) for when, k, _ in out["heap"][-1]] == sorted(
        {(when, k) for when, k, _ in out["heap"][-1]}
    ), "the heap runs the trigger once per row"
    assert out["ram"][len(steps) - 1 :] == [
        ("error", "0A000"),
        [(k, 1) for k in range(1, 7)],
        [],
    ], out["ram"]
    unique = [step.replace("src s", "(select distinct k from src) s") for step in steps]
    out = twin(db, unique, triggers="before")
    assert out["ram"] == out["heap"]


def tg_write(when, event, body):
    return [
        "create function tg_write() returns trigger language plpgsql as"
        f" $$ begin {body}; return case when tg_op = 'DELETE' then old else new end; end $$",
        f"create trigger tw {when} {event} on t for each row execute function tg_write()",
    ]


# Row triggers that write the table their statement writes.  A BEFORE
# trigger changing a row its statement reaches later: the heap refuses
# (27000) rather than skip the statement's own change of it.
TRIGGER_CASES = {
    "before update changes a later row": tg_write(
        "before", "update", "if new.k = 2 then update t set v = 40 where k = 3; end if"
    )
    + ["update t set v = v + 1"],
    "before update deletes a later row": tg_write(
        "before", "update", "if new.k = 2 then delete from t where k = 3; end if"
    )
    + ["update t set v = v + 1"],
    "before delete deletes a later row": tg_write(
        "before", "delete", "if old.k = 2 then delete from t where k = 3; end if"
    )
    + ["delete from t where k < 5"],
    "before delete changes a later row": tg_write(
        "before", "delete", "if old.k = 2 then update t set v = 9 where k = 3; end if"
    )
    + ["delete from t where k < 5"],
    "before update changes an earlier row": tg_write(
        "before", "update", "if new.k = 3 then update t set v = 40 where k = 2; end if"
    )
    + ["update t set v = v + 1"],
    "before update reads the table": tg_write("before", "update", "new.v = (select sum(v) from t)")
    + ["update t set v = v + 1"],
    "after update changes the next row": tg_write(
        "after", "update", "update t set v = v + 100 where k = new.k + 1"
    )
    + ["update t set v = v + 1 where k < 4"],
}


@pytest.mark.parametrize("steps", TRIGGER_CASES.values(), ids=TRIGGER_CASES.keys())
def test_row_trigger_writing_the_table(db, steps):
    out = twin(db, steps)
    assert out["ram"] == out["heap"]
