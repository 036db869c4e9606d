"""Registrations by other roles: the retry worker changes rows as the table's
owner, so a registration may act only on rows the caller could change
itself.  Row-level security cannot be applied to the worker's statements:
tables where it applies to the caller are refused."""

import psycopg
import pytest

from conftest import consume_and_abort, make_queue, pending, row, wait_for

RLS_REFUSED = "row-level security"


def drop_queue(conn, table):
    conn.execute("delete from crv_queue_data.queues where name = %s", (table.split('"')[1][:-3],))
    conn.execute(f"drop table {table}")


@pytest.fixture
def rls_queue(db):
    """A queue where each role sees its own messages only: alice 1-3, bob 5-6."""
    with db.connect() as c:
        table = make_queue(c, messages=6)
        c.execute(f"update {table} set payload = case when msgid <= 3 then 'alice' else 'bob' end")
        c.execute(f"delete from {table} where msgid = 4")
        for role in ("alice", "bob"):
            c.execute(f"drop role if exists {role}")
            c.execute(f"create role {role} login")
            c.execute(f"grant usage on schema crv_queue_data to {role}")
            c.execute(f"grant select, update, delete on {table} to {role}")
        c.execute(f"alter table {table} enable row level security")
        c.execute(f"create policy own on {table} using (payload = current_user)")
    yield table
    with db.connect() as c:
        drop_queue(c, table)
        c.execute("drop owned by alice, bob")
        c.execute("drop role alice, bob")


def test_rls_hides_other_messages_from_the_role(db, rls_queue):
    """The setting of the attack: what alice herself can reach."""
    with db.connect(user="alice") as a:
        assert [r[0] for r in a.execute(f"select msgid from {rls_queue} order by 1")] == [1, 2, 3]
        assert a.execute(f"delete from {rls_queue} where msgid = 5").rowcount == 0


# (msgid, remaining retries, delay): delete bob's message 5; hide 6 for an hour
@pytest.mark.parametrize("msgid, retries, delay", [(5, -1, 0), (6, 0, 3600), (1, 3, 0)])
def test_registration_on_a_table_with_rls_is_refused(db, rls_queue, msgid, retries, delay):
    with db.connect(user="alice") as a:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match=RLS_REFUSED):
            with a.transaction(force_rollback=True):
                a.execute(
                    "select queue_retry_on_abort(%s::regclass, %s, %s, %s)",
                    (rls_queue, msgid, retries, delay),
                )
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match=RLS_REFUSED):
            a.execute("select queue_retry_pending(%s::regclass, %s)", (rls_queue, msgid))
    # A later registration on a plain queue shows the worker went by: bob's
    # rows are as they were.
    with db.connect() as c:
        probe = make_queue(c)
        consume_and_abort(c, probe, 1, delay=0)
        wait_for(lambda: row(c, probe, 1)[1] == 3, "probe retried")
        rows = c.execute(f"select state, remaining_retries from {rls_queue} order by msgid")
        assert rows.fetchall() == [(0, 9)] * 5
        assert not pending(c, rls_queue, msgid)


def test_roles_that_bypass_rls_still_register(db, rls_queue):
    """The owner (RLS not forced) and a BYPASSRLS role see every row."""
    with db.connect() as c:
        c.execute(f"alter table {rls_queue} owner to bob")
        c.execute("alter role alice bypassrls")
    for role, msgid in (("bob", 2), ("alice", 5)):
        with db.connect(user=role) as r:
            consume_and_abort(r, rls_queue, msgid, retries=4, delay=0)
    with db.connect() as c:
        wait_for(lambda: row(c, rls_queue, 2)[1] == 4 and row(c, rls_queue, 5)[1] == 4, "retried")


def test_forced_rls_refuses_the_owner_too(db, rls_queue):
    with db.connect() as c:
        c.execute(f"alter table {rls_queue} owner to bob")
        c.execute(f"alter table {rls_queue} force row level security")
    with db.connect(user="bob") as b:
        with pytest.raises(psycopg.errors.InsufficientPrivilege, match=RLS_REFUSED):
            b.execute("select queue_retry_on_abort(%s::regclass, 5, 1, 0)", (rls_queue,))


def test_forced_rls_refuses_roles_that_bypass_it(db, rls_queue):
    """The worker acts as the owner, and forced row security applies to the
    owner: a superuser's registration would be carried out on bob's rows
    only, and alice's message would keep its retries or stay undeleted."""
    with db.connect() as c:
        c.execute(f"alter table {rls_queue} owner to bob")
        c.execute(f"alter table {rls_queue} force row level security")
        c.execute("alter role alice bypassrls")
    for role in ("postgres", "alice"):
        with db.connect(user=role) as r:
            with pytest.raises(psycopg.errors.InsufficientPrivilege, match=RLS_REFUSED):
                consume_and_abort(r, rls_queue, 2, retries=4, delay=0)
            with pytest.raises(psycopg.errors.InsufficientPrivilege, match=RLS_REFUSED):
                consume_and_abort(r, rls_queue, 3, retries=-1, delay=0)
    with db.connect() as c:
        rows = c.execute(f"select msgid, state, remaining_retries from {rls_queue} order by 1")
        assert rows.fetchall() == [(m, 0, 9) for m in (1, 2, 3, 5, 6)]


# Rights on some columns only are not the table's rights: the worker writes
# state, next_try_at and remaining_retries, and deletes whole rows.
@pytest.mark.parametrize(
    "grants",
    [
        ["select, delete", "update (state, next_try_at, remaining_retries)"],
        ["select (msgid)", "update, delete"],
        ["select, update"],
        ["select, delete"],
    ],
    ids=["update-on-columns", "select-on-a-column", "no-delete", "no-update"],
)
def test_registration_needs_the_table_rights(db, grants):
    with db.connect() as c:
        table = make_queue(c)
        c.execute("create role carol login")
        try:
            c.execute("grant usage on schema crv_queue_data to carol")
            for rights in grants:
                c.execute(f"grant {rights} on {table} to carol")
            with db.connect(user="carol") as r:
                with pytest.raises(
                    psycopg.errors.InsufficientPrivilege,
                    match="the current user does not have enough privileges",
                ):
                    r.execute("select queue_retry_on_abort(%s::regclass, 1, -1, 0)", (table,))
        finally:
            drop_queue(c, table)
            c.execute("drop owned by carol")
            c.execute("drop role carol")
