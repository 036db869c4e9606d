"""Aborted consumers get their message retried after the delay; committed
ones do not; subtransactions, rejections, remaining retries, dropped tables."""

import datetime

import psycopg
import pytest

from conftest import consume_and_abort, make_queue, pending, row, wait_for


def test_aborted_message_waits_then_becomes_ready(db):
    with db.connect() as c:
        table = make_queue(c)
        before = c.execute("select now()").fetchone()[0]
        consume_and_abort(c, table, 1, retries=4, delay=3)
        assert pending(c, table, 1)
        # the worker makes it wait until abort time + delay
        wait_for(lambda: row(c, table, 1)[0] == 1, "waiting row")
        _, remaining, at = row(c, table, 1)
        assert remaining == 4
        assert (
            before + datetime.timedelta(seconds=3) <= at <= before + datetime.timedelta(seconds=30)
        )
        # then ready, and the entry is gone
        wait_for(lambda: row(c, table, 1)[0] == 0, "ready row")
        assert c.execute("select now()").fetchone()[0] >= at
        wait_for(lambda: not pending(c, table, 1), "entry removed")
        assert row(c, table, 2)[:2] == (0, 9)  # untouched


def test_committed_message_is_not_retried(db):
    with db.connect() as c:
        table = make_queue(c)
        # The consumer commits with the message still in the table and a long
        # delay: an entry wrongly made for it would stay pending, and the
        # worker would make the row wait, rather than drop an entry whose row
        # is gone.
        with c.transaction():
            c.execute(f"update {table} set payload = 'done' where msgid = 1")
            c.execute("select queue_retry_on_abort(%s::regclass, 1, 3, 3600)", (table,))
        # An aborted consumer after it: once the worker made its row wait, the
        # worker has passed over whatever the commit could have entered.
        consume_and_abort(c, table, 2, retries=3, delay=3600)
        wait_for(lambda: row(c, table, 2)[0] == 1, "the aborted message waiting")
        assert not pending(c, table, 1)
        assert row(c, table, 1) == (0, 9, None)


# (what happens inside the savepoint, how the top transaction ends, retried?)
@pytest.mark.parametrize(
    "sub_ends, top_ends, retried",
    [
        ("rollback", "commit", True),  # entered at the subtransaction's abort
        ("release", "rollback", True),  # handed to the parent, entered at its abort
        ("release", "commit", False),
    ],
)
def test_subtransactions(db, sub_ends, top_ends, retried):
    with db.connect(autocommit=False) as c:
        table = make_queue(c)
        c.commit()
        c.execute("savepoint s")
        c.execute("select queue_retry_on_abort(%s::regclass, 2, 3, 0)", (table,))
        c.execute("rollback to savepoint s" if sub_ends == "rollback" else "release savepoint s")
        getattr(c, top_ends)()
        if retried:
            wait_for(lambda: row(c, table, 2)[1] == 3, "retried row")
            c.commit()
            wait_for(lambda: not pending(c, table, 2) and not c.commit(), "entry removed")
        else:
            assert not pending(c, table, 2)
            assert row(c, table, 2)[1] == 9


def test_rejection_before_registration_keeps_it_out(db):
    with db.connect() as c:
        table = make_queue(c)
        with c.transaction(force_rollback=True):
            c.execute("select queue_reject_retry(%s::regclass, 1)", (table,))
            c.execute("select queue_retry_on_abort(%s::regclass, 1, 3, 0)", (table,))
            c.execute("select queue_retry_on_abort(%s::regclass, 2, 3, 0)", (table,))
            c.execute("select queue_reject_retry(%s::regclass, 2)", (table,))  # too late for 2
        wait_for(lambda: row(c, table, 2)[1] == 3, "message 2 retried")
        assert row(c, table, 1)[1] == 9
        # the rejection ended with its transaction
        consume_and_abort(c, table, 1, delay=0)
        wait_for(lambda: row(c, table, 1)[1] == 3, "message 1 retried later")


def test_no_retry_left_deletes_the_message(db):
    with db.connect() as c:
        table = make_queue(c)
        consume_and_abort(c, table, 3, retries=-1, delay=0)
        wait_for(lambda: row(c, table, 3) is None, "message deleted")
        wait_for(lambda: not pending(c, table, 3), "entry removed")
        assert row(c, table, 4) is not None


def test_dropped_queue_table_drops_its_entries(db):
    with db.connect() as c:
        table = make_queue(c)
        relid = c.execute("select %s::regclass::oid", (table,)).fetchone()[0]
        offset = db.log_size()
        # The worker's statement waits for this lock, then finds the table gone.
        with c.transaction():
            c.execute(f"lock table {table}")
            with c.transaction(force_rollback=True):
                c.execute("select queue_retry_on_abort(%s, 1, 3, 0)", (relid,))
                c.execute("select queue_retry_on_abort(%s, 2, 3, 0)", (relid,))
            wait_for(
                lambda: c.execute(
                    "select exists (select from pg_locks where relation = %s and not granted)",
                    (relid,),
                ).fetchone()[0],
                "worker waiting for the table",
            )
            c.execute(
                "delete from crv_queue_data.queues where name = %s", (table.split('"')[1][:-3],)
            )
            c.execute(f"drop table {table}")
        probe = make_queue(c)  # a later abort shows the worker went on
        consume_and_abort(c, probe, 1, delay=0)
        wait_for(lambda: row(c, probe, 1)[1] == 3, "later message retried")
    assert "ERROR" not in db.log_text()[offset:]


def test_names_that_need_quoting(db):
    with db.connect() as c:
        table = make_queue(c, name='we"ird; drop table x --')
        consume_and_abort(c, table, 1, retries=2, delay=0)
        wait_for(lambda: row(c, table, 1)[1] == 2, "retried row")
        consume_and_abort(c, table, 2, retries=-1, delay=0)
        wait_for(lambda: row(c, table, 2) is None, "deleted row")


def test_worker_runs_as_the_table_owner(db):
    with db.connect() as c:
        c.execute("create role qowner")
        c.execute("grant usage, create on schema crv_queue_data to qowner")
        c.execute("create table public.seen (who text, sec text)")
        c.execute("grant insert on public.seen to qowner")
        table = make_queue(c)
        c.execute(f"alter table {table} owner to qowner")
        c.execute(
            """create function crv_queue_data.note() returns trigger language plpgsql as $$
                     begin
                         insert into public.seen values (current_user, current_setting('search_path'));
                         return new;
                     end $$"""
        )
        c.execute(
            f"create trigger note before update on {table} for each row"
            f" execute function crv_queue_data.note()"
        )
        consume_and_abort(c, table, 1, delay=0)
        wait_for(lambda: row(c, table, 1)[1] == 3, "retried row")
        assert c.execute("select who, sec from public.seen").fetchall() == [
            ("qowner", "pg_catalog, pg_temp")
        ]


def test_debug_print_notice(db):
    with db.connect() as c:
        table = make_queue(c)
        notices = []
        c.add_notice_handler(lambda d: notices.append(d.message_primary))
        c.execute("set crv_queue.debug_print = on")
        with c.transaction(force_rollback=True):
            c.execute("savepoint a")
            c.execute("select queue_retry_on_abort(%s::regclass, 5, 1, 0)", (table,))
            c.execute("rollback to savepoint a")
        assert notices == [
            "[crv_queue] a new msg with id 5 added to shared_retry_list:"
            " retry nest level 2, retry nest level ATX 0"
        ]


QUEUE_CHECKS = [
    ("0", "specified invalid Oid", psycopg.errors.InvalidParameterValue),
    (
        "4294967295",
        "specified relation Oid has invalid schema Oid",
        psycopg.errors.InvalidParameterValue,
    ),
    (
        "'public.plain_qt'::regclass",
        "specified Oid does not relate to queue",
        psycopg.errors.InvalidParameterValue,
    ),
    (
        "'crv_queue_data.queues'::regclass",
        "specified Oid does not relate to queue",
        psycopg.errors.InvalidParameterValue,
    ),
]


@pytest.mark.parametrize("oid, message, error", QUEUE_CHECKS)
@pytest.mark.parametrize(
    "call",
    [
        "queue_retry_on_abort(%s, 1, 1, 1)",
        "queue_reject_retry(%s, 1)",
        "queue_retry_pending(%s, 1)",
    ],
)
def test_queue_checks(db, oid, message, error, call):
    with db.connect() as c:
        c.execute("create table if not exists public.plain_qt (msgid bigint)")
        with pytest.raises(error, match=message):
            c.execute("select " + call % oid)


def test_rights_are_checked(db):
    with db.connect() as c:
        table = make_queue(c)
        c.execute("drop role if exists qreader")
        c.execute("create role qreader login")
        c.execute("grant usage on schema crv_queue_data to qreader")
        c.execute(f"grant select on {table} to qreader")
    with db.connect(user="qreader") as r:
        assert r.execute("select queue_retry_pending(%s::regclass, 1)", (table,)).fetchone() == (
            False,
        )
        for call in [
            "queue_retry_on_abort(%s::regclass, 1, 1, 1)",
            "queue_reject_retry(%s::regclass, 1)",
        ]:
            with pytest.raises(
                psycopg.errors.InsufficientPrivilege,
                match="the current user does not have enough privileges",
            ):
                r.execute("select " + call, (table,))
        assert r.execute("select queue_check_consistency()").fetchone() == (True,)


def test_message_entered_again_waits_for_its_new_time(db):
    """A waiting message aborted again gets the new delay; the launcher wakes
    for the new time, not only for the old one."""
    with db.connect() as c:
        table = make_queue(c)
        consume_and_abort(c, table, 1, retries=5, delay=2)
        wait_for(lambda: row(c, table, 1)[0] == 1, "waiting row")
        again = c.execute("select now()").fetchone()[0]
        consume_and_abort(c, table, 1, retries=4, delay=6)
        wait_for(lambda: row(c, table, 1)[1] == 4, "waiting with the new delay")
        wait_for(lambda: row(c, table, 1)[0] == 0, "ready after the new delay")
        assert c.execute("select now()").fetchone()[0] >= again + datetime.timedelta(seconds=6)
        wait_for(lambda: not pending(c, table, 1), "entry removed")
