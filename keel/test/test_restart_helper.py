"""The restart helper (keel_pg_restart) on plain servers: a standby whose WAL
receiver fetched the history of a timeline its own WAL went past the start
of.  When pg_rewind's dry run fails, the helper still starts the server (it
must not be left unable to start), and a later rewind from that timeline's
leader works."""

import os
import shutil
import subprocess

import pytest

from crvtest import wait_until
from crvtest.server import PGBIN


def helper_path():
    pg_config = os.path.join(PGBIN, "pg_config")
    if not os.path.exists(pg_config):
        pg_config = shutil.which("pg_config")
    libdir = subprocess.run(
        [pg_config, "--pkglibdir"], check=True, capture_output=True, text=True
    ).stdout.strip()
    return os.path.join(libdir, "keel_pg_restart")


def run_helper(server, source):
    # The server it starts writes to the helper's standard error: a file,
    # never a pipe that would be waited on.
    with open(server.logfile, "a") as log:
        return subprocess.run(
            [helper_path(), "rewind", server.datadir, PGBIN, source],
            stdout=log,
            stderr=log,
            timeout=600,
        ).returncode


def verdict(server):
    with open(os.path.join(server.datadir, "pg_keel", "keel.rewind_result")) as f:
        return f.read().strip()


def test_a_failed_dry_run_leaves_a_server_that_starts_and_is_rewound_later(pg_factory):
    primary = pg_factory.create(conf={"wal_log_hints": "on", "wal_keep_size": "256MB"})
    primary.sql("create table t(x int); insert into t values (1)")
    behind = pg_factory.replica(primary)
    other = pg_factory.replica(primary)
    for srv in (behind, other):
        wait_until(lambda: srv.sql1("select count(*) from t") == 1, what="the standby replays")

    # Timeline 2 leaves timeline 1 here; the standby goes on past that point
    # on timeline 1, up to a restartpoint.
    other.sql("select pg_promote()")
    wait_until(lambda: other.sql1("select pg_is_in_recovery()") is False, what="promotion")
    other.sql("insert into t values (-1)")
    primary.sql("insert into t select generate_series(2, 1000); checkpoint")
    wait_until(
        lambda: behind.sql1("select count(*) from t") == 1000,
        what="the standby replays past the fork",
    )
    behind.sql("checkpoint")
    # keel manages the source: the standby starts without one.
    behind.sql("alter system reset primary_conninfo")
    behind.stop()
    os.makedirs(os.path.join(behind.datadir, "pg_keel"), exist_ok=True)

    # What a WAL receiver that reached the new timeline's leader fetches.
    history = os.path.join(behind.datadir, "pg_wal", "00000002.history")
    shutil.copy(os.path.join(other.datadir, "pg_wal", "00000002.history"), history)
    with pytest.raises(Exception):
        behind.start()  # recovery would take timeline 2, which cannot hold it
    assert "requested timeline 2" in behind.log_text()

    # The dry run fails (no such role at the source): nothing was rewound,
    # and the server starts on its own timeline all the same.
    mark = behind.log_size()
    assert (
        run_helper(behind, f"host=127.0.0.1 port={other.port} user=no_such_role " "dbname=postgres")
        == 0
    )
    assert verdict(behind).startswith("pg_rewind --dry-run ended with code")
    assert not os.path.exists(history)
    assert "keel_pg_restart: removed" in behind.log_text()[mark:]
    assert behind.sql1("select pg_is_in_recovery()") is True
    assert behind.sql1("select count(*) from t") == 1000

    # Later the rewind from the new timeline's leader succeeds.
    behind.stop()
    assert (
        run_helper(behind, f"host=127.0.0.1 port={other.port} user=postgres " "dbname=postgres")
        == 0
    )
    assert verdict(behind) == "ok"
    wait_until(
        lambda: behind.sql1("select count(*) from t where x = -1") == 1,
        what="the rewound server replays the new timeline",
    )
    assert behind.sql1("select count(*) from t") == 2
