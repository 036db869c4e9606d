"""Inserters of one key into different partitions: the later waits for the
earlier and then fails or goes on; eight pgbench clients never store a key
twice."""

import os
import subprocess
import threading

import psycopg
import pytest

from conftest import make_table
from crvtest.server import wait_until

PGBIN = os.environ.get("CORVANE_PGBIN", "/usr/lib/postgresql/17/bin")


def wait_until_waiting(db, pid):
    """Polls pg_locks until backend pid waits for a lock."""
    query = "select exists (select from pg_locks where pid = %s and not granted)"
    with db.connect() as c:
        wait_until(
            lambda: c.execute(query, (pid,)).fetchone()[0],
            timeout=60,
            what=f"backend {pid} waiting for a lock",
        )


# What the first session does with key 50, how it ends, and whether the
# second session's insert of 50 into another partition then fails.
@pytest.mark.parametrize(
    "first_action, first_ends, second_fails",
    [
        ("insert", "commit", True),
        ("insert", "rollback", False),
        ("move", "commit", True),  # the key only changes partition
        ("move", "rollback", True),
        ("delete", "commit", False),
        ("delete", "rollback", True),
    ],
)
def test_second_inserter_waits_for_the_first(db, schema, first_action, first_ends, second_fails):
    with db.connect() as c:
        c.execute(f"insert into {schema}.t values (1, 1, 99, 'other'), (9, 3, 50, 'held')")
    first_sql = {
        "insert": f"insert into {schema}.t values (2, 1, 50, 'a')",  # after deleting row 9 below
        "move": f"update {schema}.t set region = 1 where id = 9",
        "delete": f"delete from {schema}.t where id = 9",
    }[first_action]
    if first_action == "insert":
        with db.connect() as c:
            c.execute(f"delete from {schema}.t where id = 9")
    with db.connect(autocommit=False) as a, db.connect() as b:
        a.execute(first_sql)
        outcome = {}

        def second():
            try:
                b.execute(f"insert into {schema}.t values (3, 2, 50, 'b')")
                outcome["ok"] = True
            except psycopg.errors.UniqueViolation as exc:
                outcome["dup"] = exc.diag.message_detail
            except Exception as exc:  # reported below
                outcome["error"] = exc

        worker = threading.Thread(target=second)
        worker.start()
        wait_until_waiting(db, b.info.backend_pid)
        assert worker.is_alive()
        getattr(a, first_ends)()
        worker.join(60)
        assert not worker.is_alive()
        if second_fails:
            assert list(outcome) == ["dup"], outcome
            assert outcome["dup"].startswith("Key (k)=(50) already exists")
        else:
            assert outcome == {"ok": True}
    with db.connect() as c:
        assert c.execute(f"select count(*) from {schema}.t where k = 50").fetchone()[0] == 1


# Few keys and many partitions: inserters of one key meet often, and each
# check, which looks at every partition, takes long enough for them to overlap.
PGBENCH_INSERT = """\
\\set k random(1, 20)
\\set r random(1, 48)
select {schema}.try_insert(:k, :r);
"""
PGBENCH_MOVE = """\
\\set k random(1, 20)
\\set r random(1, 48)
update {schema}.t set region = :r where k = :k;
"""
PGBENCH_DELETE = """\
\\set k random(1, 20)
delete from {schema}.t where k = :k;
"""


def test_pgbench_clients_never_store_a_key_twice(db, tmp_path):
    schema = "bench"
    with db.connect() as c:
        make_table(c, schema, regions=range(1, 49))
        c.execute(f"create sequence {schema}.ids")
        c.execute(
            f"""create function {schema}.try_insert(key int, reg int) returns int
            language plpgsql as $$
            begin
                insert into {schema}.t values (nextval('{schema}.ids'), reg, key, 'x');
                return 1;
            exception when unique_violation then
                return 0;
            end $$"""
        )
    scripts = []
    for name, text, weight in [
        ("insert", PGBENCH_INSERT, 5),
        ("move", PGBENCH_MOVE, 2),
        ("delete", PGBENCH_DELETE, 3),
    ]:
        path = tmp_path / f"{name}.sql"
        path.write_text(text.format(schema=schema))
        scripts += ["-f", f"{path}@{weight}"]
    # A row moved to another partition while a concurrent statement waits for
    # it makes that statement fail with a serialization error: pgbench retries.
    proc = subprocess.run(
        [
            f"{PGBIN}/pgbench",
            "-n",
            "-c",
            "8",
            "-j",
            "4",
            "-t",
            "1000",
            "--max-tries=50",
            *scripts,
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
    assert "number of failed transactions: 0" in proc.stdout, proc.stdout
    with db.connect() as c:
        twice = c.execute(
            f"select k, count(*) from {schema}.t group by k having count(*) > 1"
        ).fetchall()
        assert twice == []
        rows, inserted = c.execute(
            f"select count(*), (select last_value from {schema}.ids)" f" from {schema}.t"
        ).fetchone()
        # plenty of inserts ran into an existing key
        assert 0 < rows < inserted


def test_new_partition_in_a_subtree_holds_other_inserters(db):
    """A partition made under a sub-partitioned table is not seen by other
    transactions until it commits: its creator keeps their inserts waiting."""
    with db.connect() as c:
        c.execute("create schema sub")
        c.execute(
            "create table sub.t (id int, region int, k int, primary key (id, region))"
            " partition by list (region)"
        )
        c.execute(
            "create table sub.t1 partition of sub.t for values in (1) partition by range (id)"
        )
        c.execute("create table sub.t1a partition of sub.t1 for values from (0) to (100)")
        c.execute("create table sub.t2 partition of sub.t for values in (2)")
        c.execute("create index t_k on sub.t using gbtree (k) with (unique = on)")
    with db.connect(autocommit=False) as a, db.connect() as b:
        a.execute("create table sub.t1b partition of sub.t1 for values from (100) to (200)")
        a.execute("insert into sub.t values (150, 1, 7)")
        outcome = {}

        def second():
            try:
                b.execute("insert into sub.t2 values (1, 2, 7)")
                outcome["ok"] = True
            except psycopg.errors.UniqueViolation as exc:
                outcome["dup"] = exc.diag.message_detail

        worker = threading.Thread(target=second)
        worker.start()
        wait_until_waiting(db, b.info.backend_pid)
        a.commit()
        worker.join(60)
        assert not worker.is_alive()
        assert outcome == {"dup": 'Key (k)=(7) already exists (in partition "t1b").'}
