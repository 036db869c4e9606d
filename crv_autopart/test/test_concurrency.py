"""Sessions that need the same new partition at the same time create it once:
the others wait for the creator's lock, find the partition and use it."""

import threading
import time

import pytest

from conftest import Notices, make_view, partitions


def wait_until_waiting(db, pid, timeout=30):
    """Polls pg_locks until backend pid waits for a lock."""
    deadline = time.time() + timeout
    with db.connect() as c:
        while time.time() < deadline:
            if c.execute(
                "select exists (select from pg_locks where pid = %s and not granted)", (pid,)
            ).fetchone()[0]:
                return
            time.sleep(0.05)
    raise AssertionError(f"backend {pid} never waited for a lock")


# The partition goes with the transaction that created it: a session that
# waited for a creator that rolled back creates it itself.
@pytest.mark.parametrize(
    "creator_ends, waiter_creates, rows",
    [
        ("commit", False, [("a",), ("b",)]),
        ("rollback", True, [("b",)]),
    ],
)
def test_waiting_session_uses_or_creates_the_partition(
    db, schema, creator_ends, waiter_creates, rows
):
    created = [f'New partition "{schema}"."t_2024_05" created']
    with db.connect() as c:
        make_view(c, schema, "k date, v text", "k", "month")
    with db.connect(autocommit=False) as a, db.connect() as b:
        notices_a, notices_b = Notices(a), Notices(b)
        a.execute(f"insert into {schema}.v values ('2024-05-17', 'a')")

        outcome = {}

        def insert_b():
            try:
                b.execute(f"insert into {schema}.v values ('2024-05-20', 'b')")
                outcome["ok"] = True
            except Exception as exc:  # reported below
                outcome["error"] = exc

        worker = threading.Thread(target=insert_b)
        worker.start()
        # b blocks on the partitioned table while a's new partition is uncommitted.
        wait_until_waiting(db, b.info.backend_pid)
        getattr(a, creator_ends)()
        worker.join(60)
        assert not worker.is_alive()
        assert outcome == {"ok": True}
        assert notices_a.created() == created
        assert notices_b.created() == (created if waiter_creates else [])
    with db.connect() as c:
        assert list(partitions(c, schema)) == ["t_2024_05"]
        assert c.execute(f"select v from {schema}.t order by v").fetchall() == rows


def test_racing_sessions_create_the_partition_once(db, schema):
    sessions = 6
    with db.connect() as c:
        make_view(c, schema, "k int, v int", "k", "1000")
    barrier = threading.Barrier(sessions)
    created, errors = [], []
    lock = threading.Lock()

    def insert(n):
        try:
            with db.connect() as conn:
                notices = Notices(conn)
                barrier.wait(30)
                conn.execute(f"insert into {schema}.v values (%s, %s)", (5000 + n, n))
                with lock:
                    created.extend(notices.created())
        except Exception as exc:  # reported below
            with lock:
                errors.append(exc)

    workers = [threading.Thread(target=insert, args=(n,)) for n in range(sessions)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert errors == []
    assert created == [f'New partition "{schema}"."t_5000_6000" created']
    with db.connect() as c:
        assert list(partitions(c, schema)) == ["t_5000_6000"]
        assert c.execute(f"select count(*) from {schema}.t_5000_6000").fetchone()[0] == sessions
