"""Test breakpoints: arming, listing and resetting them, and backends that
stop at an armed event until another session lets them go."""

import psycopg
import pytest

from crvtest import wait_until

from conftest import Passer


@pytest.fixture
def db(ramtab_db):
    yield ramtab_db
    # Leave no armed event behind for the next test.
    for slot in range(1, 17):
        ramtab_db.sql("select reset_breakpoint(%s)", (slot,))


@pytest.fixture
def arming(db):
    """The session that arms events; its session locks live as long as it."""
    with db.connect() as c:
        yield c


@pytest.fixture
def passers(db):
    made = []

    def make(slot):
        p = Passer(db, slot)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


@pytest.mark.parametrize(
    "query, message",
    [
        ("select set_breakpoint(0, 1)", "slot number must be between 1 and 16"),
        ("select set_breakpoint(17, 1)", "slot number must be between 1 and 16"),
        ("select set_breakpoint(1, 0)", "event number must be between 1 and 16"),
        ("select set_breakpoint(1, 17)", "event number must be between 1 and 16"),
        ("select set_breakpoint(1, 1, -1)", "skip count must be a non-negative number"),
        # The slot is checked before the event, the event before the skip.
        ("select set_breakpoint(99, 99, -1)", "slot number must be between 1 and 16"),
        ("select set_breakpoint(1, 99, -1)", "event number must be between 1 and 16"),
        ("select reset_breakpoint(0)", "slot number must be between 1 and 16"),
        ("select reset_breakpoint(17)", "slot number must be between 1 and 16"),
        ("select wait_for_breakpoint(0)", "event number must be between 1 and 16"),
    ],
)
def test_argument_errors(db, query, message):
    with pytest.raises(psycopg.errors.InvalidParameterValue, match=message):
        db.sql(query)


def test_breakpoint_slots_lists_armed_events_in_order(db, arming):
    assert db.sql("select * from breakpoint_slots()") == []
    arming.execute("select set_breakpoint(5, 16)")
    arming.execute("select set_breakpoint(5, 2, 3)")
    arming.execute("select set_breakpoint(1, 9, 7)")
    rows = db.sql("select slot, event, skip_count from breakpoint_slots()")
    assert rows == [(1, 9, 7), (5, 2, 3), (5, 16, 0)]

    assert arming.execute("select reset_breakpoint(5)").fetchone()[0] is True
    assert db.sql("select * from breakpoint_slots()") == [(1, 9, 7)]
    # Nothing armed in the slot any more: nothing to release.
    assert arming.execute("select reset_breakpoint(5)").fetchone()[0] is False


def test_backend_held_at_a_breakpoint_until_reset(db, arming, passers):
    arming.execute("select set_breakpoint(3, 1)")
    held = passers(3).pass_event(1)
    held.wait_blocked()
    assert (
        db.sql1(
            "select count(*) from pg_locks where locktype = 'userlock' "
            "and pid = %s and not granted",
            (held.pid,),
        )
        == 1
    )

    assert arming.execute("select reset_breakpoint(3)").fetchone()[0] is True
    held.wait_done()
    # Disarmed: the next pass goes straight through.
    held.pass_now(1)


def test_skip_count_lets_passes_through_then_blocks(db, arming, passers):
    arming.execute("select set_breakpoint(4, 2, 2)")
    p = passers(4)
    p.pass_now(2)
    p.pass_now(2)
    p.pass_event(2).wait_blocked()
    # Every later pass blocks too, counted down below zero.
    other = passers(4).pass_event(2)
    other.wait_blocked()
    assert db.sql("select skip_count from breakpoint_slots() where slot = 4") == [(-2,)]
    arming.execute("select reset_breakpoint(4)")
    p.wait_done()
    other.wait_done()


def test_rearming_releases_the_held_and_stops_the_next(db, arming, passers):
    arming.execute("select set_breakpoint(6, 1)")
    first = passers(6).pass_event(1)
    first.wait_blocked()

    arming.execute("select set_breakpoint(6, 1)")
    first.wait_done()
    second = passers(6).pass_event(1)
    second.wait_blocked()
    arming.execute("select reset_breakpoint(6)")
    second.wait_done()


def test_backends_of_other_slots_or_events_never_block(db, arming, passers):
    arming.execute("select set_breakpoint(7, 1)")
    passers(0).pass_now(1, timeout=10)  # debug slot 0: hook points do nothing
    passers(8).pass_now(1, timeout=10)  # another slot
    passers(7).pass_now(2, timeout=10)  # another event of the armed slot


def test_arming_session_end_releases_the_held(db, passers):
    arming = db.connect()
    arming.execute("select set_breakpoint(9, 5)")
    held = passers(9).pass_event(5)
    held.wait_blocked()
    arming.close()
    held.wait_done()


def test_breakpoint_functions_are_for_superusers(db):
    db.sql("create role breakpoint_user login")
    with db.connect(user="breakpoint_user") as c:
        for query in (
            "select set_breakpoint(1, 1)",
            "select set_breakpoint(1, 1, 1)",
            "select reset_breakpoint(1)",
            "select * from breakpoint_slots()",
            "select wait_for_breakpoint(1)",
        ):
            with pytest.raises(psycopg.errors.InsufficientPrivilege):
                c.execute(query)


def test_reset_by_another_session_is_refused_and_the_owner_still_releases(db, arming, passers):
    arming.execute("select set_breakpoint(10, 1)")
    held = passers(10).pass_event(1)
    held.wait_blocked()
    with pytest.raises(psycopg.errors.ObjectInUse, match="armed by another session"):
        db.sql("select reset_breakpoint(10)")
    assert db.sql("select slot, event from breakpoint_slots() where slot = 10") == [(10, 1)]
    held.wait_blocked()
    assert arming.execute("select reset_breakpoint(10)").fetchone()[0] is True
    held.wait_done()


def test_event_of_an_ended_session_can_be_reset_by_anyone(db):
    with db.connect() as gone:
        gone.execute("select set_breakpoint(11, 3)")
    assert db.sql("select reset_breakpoint(11)") == [(False,)]
    assert db.sql("select * from breakpoint_slots() where slot = 11") == []
