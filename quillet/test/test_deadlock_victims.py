"""Distributed-deadlock victims: marking, the 40P01 report, stale marks."""

import psycopg
import pytest

from crvtest.threads import in_thread
from crvtest import wait_until

VICTIM_MESSAGE = "canceling statement due to distributed deadlock was found"


def test_busy_victim_gets_the_distributed_deadlock_error(qnode):
    with qnode.connect() as victim:
        pid = victim.info.backend_pid
        t, box = in_thread(lambda: victim.execute("select pg_sleep(60)"))
        wait_until(
            lambda: qnode.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,))
            == "PgSleep"
        )
        assert qnode.sql1("select quillet_probe.break_distributed_deadlock(%s)", (pid,)) is True
        t.join(30)
        err = box.get("error")
        assert isinstance(err, psycopg.errors.DeadlockDetected), box
        assert err.diag.message_primary == VICTIM_MESSAGE
        # The mark is consumed: the next cancel is an ordinary one.
        assert qnode.sql1("select quillet_probe.deadlock_victims()") == 0
        t, box = in_thread(lambda: victim.execute("select pg_sleep(60)"))
        wait_until(
            lambda: qnode.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,))
            == "PgSleep"
        )
        qnode.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(30)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled), box


def test_pid_that_is_no_backend(qnode):
    before = qnode.sql1("select quillet_probe.deadlock_victims()")
    seen = []
    with qnode.connect() as c:
        c.add_notice_handler(lambda d: seen.append(d.message_primary))
        postmaster = qnode.postmaster_pid()
        assert (
            c.execute(
                "select quillet_probe.break_distributed_deadlock(%s)", (postmaster,)
            ).fetchone()[0]
            is False
        )
    assert seen == [f"PID {postmaster} is not a PostgreSQL server process"]
    assert qnode.sql1("select quillet_probe.deadlock_victims()") == before


def test_idle_victim_keeps_its_mark_until_it_is_cancelled(qnode):
    with qnode.connect() as victim:
        pid = victim.info.backend_pid
        assert qnode.sql1("select quillet_probe.break_distributed_deadlock(%s)", (pid,))
        # An idle backend ignores the cancel; its mark waits for the next one.
        assert victim.execute("select 1").fetchone()[0] == 1
        assert qnode.sql1("select quillet_probe.deadlock_victims()") == 1
        # A statement timeout is reported as one, and ends the mark.
        with pytest.raises(psycopg.errors.QueryCanceled, match="statement timeout"):
            victim.execute("set statement_timeout = '50ms'; select pg_sleep(5)")
        assert qnode.sql1("select quillet_probe.deadlock_victims()") == 0
        victim.execute("reset statement_timeout")
        # A later request cancel is then a plain one.
        t, box = in_thread(lambda: victim.execute("select pg_sleep(60)"))
        wait_until(
            lambda: qnode.sql1("select wait_event from pg_stat_activity where pid = %s", (pid,))
            == "PgSleep"
        )
        qnode.sql("select pg_cancel_backend(%s)", (pid,))
        t.join(30)
        assert isinstance(box.get("error"), psycopg.errors.QueryCanceled), box


def test_regression_marks_of_exited_backends_do_not_pile_up(qnode):
    for _ in range(3):
        with qnode.connect() as idle:
            pid = idle.info.backend_pid
            assert qnode.sql1("select quillet_probe.break_distributed_deadlock(%s)", (pid,))
        wait_until(
            lambda: qnode.sql1("select count(*) from pg_stat_activity where pid = %s", (pid,)) == 0
        )
    with qnode.connect() as idle:
        assert qnode.sql1(
            "select quillet_probe.break_distributed_deadlock(%s)", (idle.info.backend_pid,)
        )
        # The three exited victims were swept when the fourth was marked.
        assert qnode.sql1("select quillet_probe.deadlock_victims()") == 1
        with pytest.raises(psycopg.errors.QueryCanceled):
            idle.execute("set statement_timeout = '50ms'; select pg_sleep(5)")
        assert qnode.sql1("select quillet_probe.deadlock_victims()") == 0


def test_regression_mark_of_an_earlier_backend_with_the_same_pid(qnode):
    # A mark whose start time is not this backend's own is dropped, not reported.
    with qnode.connect() as c:
        c.execute("select quillet_probe.mark_stale_victim(pg_backend_pid())")
        with pytest.raises(psycopg.errors.QueryCanceled):
            c.execute("set statement_timeout = '50ms'; select pg_sleep(5)")
        c.execute("reset statement_timeout")
        assert c.execute("select quillet_probe.deadlock_victims()").fetchone()[0] == 0


@pytest.mark.parametrize(
    "marked, pending, holdoff, raises",
    [
        (True, True, False, True),
        (True, False, False, False),
        (True, True, True, False),
        (False, True, False, False),
    ],
)
def test_interrupt_hook(qnode, marked, pending, holdoff, raises):
    with qnode.connect() as c:
        if marked:
            c.execute("select quillet_probe.mark_self_victim()")
        call = "select quillet_probe.check_deadlock_cancelation(%s, %s)"
        if raises:
            with pytest.raises(psycopg.errors.DeadlockDetected) as err:
                c.execute(call, (pending, holdoff))
            assert err.value.diag.message_primary == VICTIM_MESSAGE
        else:
            c.execute(call, (pending, holdoff))
        c.execute("select quillet_probe.clear_victims()")


def test_not_preloaded_is_refused(pg):
    pg.sql("create extension quillet_probe")
    with pytest.raises(
        psycopg.errors.ObjectNotInPrerequisiteState,
        match="quillet must be loaded via shared_preload_libraries",
    ):
        pg.sql("select quillet_probe.break_distributed_deadlock(pg_backend_pid())")
