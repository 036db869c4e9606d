"""Concurrent writers through the view: no change is lost, conflicts end as
they would for the table (or as a serialization failure where a trigger
cannot recompute the statement), and writers that need new partitions do not
deadlock."""

import re
import subprocess
import threading

import psycopg
import pytest

from crvtest import wait_until
from crvtest.server import PGBIN

from conftest import make_view, partitions

ROWS = 10


def waiting_for_lock(db, pid):
    with db.connect() as c:
        return c.execute(
            "select exists (select from pg_locks where pid = %s and not granted)", (pid,)
        ).fetchone()[0]


class Background:
    """Runs one statement on a connection in a thread and keeps its outcome."""

    def __init__(self, conn, sql):
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(conn, sql))
        self.thread.start()

    def _run(self, conn, sql):
        try:
            self.outcome = conn.execute(sql).rowcount
        except psycopg.Error as exc:
            self.outcome = exc

    def done(self):
        return not self.thread.is_alive()

    def join(self):
        self.thread.join(60)
        assert self.done()
        return self.outcome


def counters(c, schema):
    return dict(c.execute(f"select id, n from {schema}.t order by id").fetchall())


def run_pgbench(db, tmp_path, script, clients=8, transactions=100):
    """Runs a custom pgbench script; returns (transactions processed, report)."""
    path = tmp_path / "script.sql"
    path.write_text(script)
    proc = subprocess.run(
        [
            f"{PGBIN}/pgbench",
            "-n",
            "-c",
            str(clients),
            "-j",
            "4",
            "-t",
            str(transactions),
            "--max-tries=1000",
            "--failures-detailed",
            "-f",
            str(path),
            "-h",
            db.host,
            "-p",
            str(db.port),
            "-U",
            "postgres",
            "postgres",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    processed = int(
        re.search(r"number of transactions actually processed: (\d+)", proc.stdout).group(1)
    )
    return processed, proc.stdout


@pytest.mark.parametrize("isolation", ["read committed", "repeatable read"])
@pytest.mark.parametrize("target", ["t", "v"])
def test_concurrent_increments_are_not_lost(db, schema, tmp_path, target, isolation):
    """The same increments through the view and on the table give the same
    totals: every transaction pgbench counts as processed added one."""
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k int not null, id int not null, n int not null," " primary key (k, id)",
            "k",
            "100",
        )
        c.execute(f"insert into {schema}.v select i * 10, i, 0 from generate_series(1, {ROWS}) i")
    processed, report = run_pgbench(
        db,
        tmp_path,
        f"""
\\set id random(1, {ROWS})
begin transaction isolation level {isolation};
update {schema}.{target} set n = n + 1 where id = :id;
commit;
""",
    )
    with db.connect() as c:
        assert sum(counters(c, schema).values()) == processed, report
        assert processed == 800, report


def test_moves_and_inserts_needing_partitions_keep_every_row(db, schema, tmp_path):
    """Moving updates and multi-row inserts, all needing new partitions, from
    many clients: no deadlock, and every row is where its key says."""
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k int not null, id int not null, n int not null," " primary key (k, id)",
            "k",
            "10",
        )
        c.execute(f"insert into {schema}.v select i, i, 0 from generate_series(1, {ROWS}) i")
    log_start = db.log_size()
    processed, report = run_pgbench(
        db,
        tmp_path,
        f"""
\\set id random(1, {ROWS})
\\set a random(1000, 100000)
\\set b random(1000, 100000)
\\set ida random({ROWS + 1}, 1000000000)
\\set idb random({ROWS + 1}, 1000000000)
begin;
insert into {schema}.v values (:a, :ida, 0), (:b, :idb, 0);
update {schema}.v set k = k + 10, n = n + 1 where id = :id;
commit;
""",
        transactions=50,
    )
    assert "deadlock detected" not in db.log_text()[log_start:]
    with db.connect() as c:
        assert sum(counters(c, schema).values()) == processed == 400, report
        assert c.execute(f"select count(*) from {schema}.t").fetchone()[0] == ROWS + 2 * 400
        misplaced = c.execute(
            f"select count(*) from {schema}.t where tableoid::regclass::text <>"
            f" '{schema}.t_' || (k / 10 * 10) || '_' || (k / 10 * 10 + 10)"
        ).fetchone()[0]
        assert misplaced == 0


# (isolation, what another transaction does to the row first, outcome of the
# increment through the view: rows counted or SQLSTATE, final counter or None)
CONFLICTS = {
    "changed, read committed": (
        "read committed",
        "update {s}.t set n = n + 10 where id = 1",
        "40001",
        10,
    ),
    "changed nothing, read committed": (
        "read committed",
        "update {s}.t set n = n where id = 1",
        1,
        1,
    ),
    "rolled back, read committed": (
        "read committed",
        "update {s}.t set n = n + 10 where id = 1;" "rollback",
        1,
        1,
    ),
    "deleted, read committed": ("read committed", "delete from {s}.t where id = 1", 0, None),
    "changed, repeatable read": (
        "repeatable read",
        "update {s}.t set n = n where id = 1",
        "40001",
        0,
    ),
    "deleted, repeatable read": (
        "repeatable read",
        "delete from {s}.t where id = 1",
        "40001",
        None,
    ),
    "moved through the view": (
        "read committed",
        "update {s}.v set k = 150 where id = 1",
        "40001",
        0,
    ),
}


@pytest.mark.parametrize("case", CONFLICTS)
def test_update_conflicts(db, schema, case):
    isolation, change, outcome, final = CONFLICTS[case]
    with db.connect() as c:
        make_view(
            c,
            schema,
            "k int not null, id int not null, n int not null," " primary key (k, id)",
            "k",
            "100",
        )
        c.execute(f"insert into {schema}.v values (5, 1, 0), (6, 2, 0)")
    with db.connect(autocommit=False) as other, db.connect(autocommit=False) as writer:
        writer.execute(f"set transaction isolation level {isolation}")
        writer.execute("select 1")  # the writer's snapshot, taken before the change commits
        statements = change.format(s=schema).split(";")
        other.execute(statements[0])
        increment = Background(writer, f"update {schema}.v set n = n + 1 where id = 1")
        wait_until(
            lambda: increment.done() or waiting_for_lock(db, writer.info.backend_pid),
            what="the increment to wait for the row",
        )
        assert not increment.done()
        if statements[1:] == ["rollback"]:
            other.rollback()
        else:
            other.commit()
        got = increment.join()
        if isinstance(got, psycopg.Error):
            got = got.sqlstate
            writer.rollback()
        else:
            writer.commit()
        assert got == outcome
    with db.connect() as c:
        assert counters(c, schema).get(1) == final
        assert counters(c, schema)[2] == 0


def test_writers_that_need_new_partitions_take_turns(db, schema):
    """Both statements already hold weak locks on the table when each needs a
    partition: creating one must not need a lock the other's blocks."""
    with db.connect() as c:
        make_view(c, schema, "k int, v text", "k", "10")
        c.execute(f"insert into {schema}.v values (1, 'x'), (3, 'y')")
    with db.connect(autocommit=False) as a, db.connect(autocommit=False) as b:
        a.execute(f"insert into {schema}.v values (2, 'a')")
        move = Background(b, f"update {schema}.v set k = 25 where k = 3")
        wait_until(
            lambda: move.done() or waiting_for_lock(db, b.info.backend_pid),
            what="the moving update to finish or wait",
        )
        insert = Background(a, f"insert into {schema}.v values (15, 'a')")
        got_move = move.join()
        if isinstance(got_move, psycopg.Error):
            b.rollback()
        else:
            b.commit()
        got_insert = insert.join()
        if isinstance(got_insert, psycopg.Error):
            a.rollback()
        else:
            a.commit()
        assert (got_move, got_insert) == (1, 1)
    with db.connect() as c:
        assert list(partitions(c, schema)) == ["t_0_10", "t_10_20", "t_20_30"]
        assert c.execute(f"select k, v from {schema}.t order by k").fetchall() == [
            (1, "x"),
            (2, "a"),
            (15, "a"),
            (25, "y"),
        ]


def test_move_skipped_by_a_delete_trigger_leaves_the_row_alone(db, schema):
    """A BEFORE DELETE trigger of the old partition that skips the row stops
    the move: the row is not copied into the new partition."""
    with db.connect() as c:
        make_view(c, schema, "k int, v text", "k", "10")
        c.execute(f"insert into {schema}.v values (1, 'x')")
        c.execute(
            f"create function {schema}.keep() returns trigger language plpgsql"
            " as $$ begin return null; end $$"
        )
        c.execute(
            f"create trigger keep before delete on {schema}.t_0_10 for each row"
            f" execute function {schema}.keep()"
        )
        assert c.execute(f"update {schema}.v set k = 15 where k = 1").rowcount == 0
        assert c.execute(f"select tableoid::regclass::text, k from {schema}.t").fetchall() == [
            (f"{schema}.t_0_10", 1)
        ]
