"""The harness itself: what multi-node tests of later subsystems rely on."""
import os

import pytest

from crvtest import ServerError, wait_until


def test_servers_side_by_side_and_replica(pg_factory):
    a = pg_factory.create("a")
    b = pg_factory.create("b", conf={"work_mem": "8MB"})
    assert a.port != b.port
    assert b.sql1("show work_mem") == "8MB"

    a.sql("create table t(x int)")
    a.sql("insert into t values (1), (2)")
    standby = pg_factory.replica(a, "a-standby")
    assert standby.sql1("select pg_is_in_recovery()") is True
    a.sql("insert into t values (3)")
    lsn = a.sql1("select pg_current_wal_lsn()")
    wait_until(lambda: standby.sql1("select pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,)),
               what="the standby to replay the insert")
    assert standby.sql1("select count(*) from t") == 3


def test_restart_crash_and_cleanup(pg_factory):
    s = pg_factory.create()
    s.restart()
    mark = s.log_size()
    s.kill_backend()
    s.wait_for_log("terminated by signal 9", start=mark)
    s.wait_ready()
    base = s.base
    pg_factory.cleanup()
    assert not os.path.exists(base)


def test_start_failure_reports_the_log(pg_factory):
    with pytest.raises(ServerError) as err:
        pg_factory.create(preload=["no_such_library"])
    assert "no_such_library" in str(err.value)
