"""Shared helpers of the ramtab tests: preloaded servers and sessions that
block at breakpoints in a thread of their own."""

import os
import subprocess
import threading

import psycopg
import pytest

from crvtest import wait_until

# The smallest pool and undo ring the settings allow keep each server small.
SMALL = {"ramtab.shared_pool_size": 128, "ramtab.undo_size": 128}


# Drops table t whichever kind (in-memory or heap) the last case made.
DROP_T = """do $$ begin
    execute coalesce((select case relkind when 'f' then 'drop foreign table t cascade'
                                          else 'drop table t cascade' end
                      from pg_class where oid = to_regclass('t')), 'select');
    end $$"""


def make_ramtab_server(factory, conf=None):
    server = factory.create(preload=["ramtab"], conf={**SMALL, **(conf or {})})
    server.sql("create extension ramtab")
    return server


@pytest.fixture
def twins(db):
    """r in memory and h on the heap, with the same rows (db: the module's
    server)."""
    db.sql("drop foreign table if exists r")
    db.sql("drop table if exists h")
    db.sql("create foreign table r (k int not null, v int) server ramtab")
    db.sql("create table h (k int primary key, v int)")
    for t in ("r", "h"):
        db.sql(f"insert into {t} select g, g * 10 from generate_series(1, 4) g")
    yield ("r", "h")


@pytest.fixture(scope="module")
def ramtab_db(pg_module_factory):
    return make_ramtab_server(pg_module_factory)


class Passer:
    """A session with ramtab.debug_slot_number set that passes a hook point
    in a background thread, so the test can watch it block and go on."""

    def __init__(self, server, slot):
        self.server = server
        self.conn = server.connect()
        self.conn.execute("set ramtab.debug_slot_number = %s" % int(slot))
        self.pid = self.conn.execute("select pg_backend_pid()").fetchone()[0]
        self.thread = None
        self.error = None

    def pass_event(self, event):
        """Passes the hook point once, in the background."""
        assert self.thread is None or not self.thread.is_alive()
        self.error = None

        def run():
            try:
                self.conn.execute("select wait_for_breakpoint(%s)", (event,))
            except psycopg.Error as e:
                self.error = e

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        return self

    def pass_now(self, event, timeout=30):
        """Passes the hook point and expects not to be stopped."""
        self.pass_event(event).wait_done(timeout)

    def blocked(self):
        return (
            self.server.sql1(
                "select wait_event_type = 'Lock' and wait_event = 'userlock' "
                "from pg_stat_activity where pid = %s",
                (self.pid,),
            )
            is True
        )

    def wait_blocked(self, timeout=30):
        wait_until(self.blocked, timeout, f"backend {self.pid} to block at a breakpoint")
        assert self.thread.is_alive()

    def wait_done(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), f"backend {self.pid} still stopped"
        if self.error:
            raise self.error

    def close(self):
        self.conn.close()


def run_pgbench(db, tmp_path, scripts, clients, transactions):
    """Runs pgbench with the given scripts ({name: text}) and fails on any
    client error.  Conflicting updates fail as serialization conflicts and
    are retried."""
    bindir = subprocess.run(
        ["pg_config", "--bindir"], capture_output=True, text=True, check=True
    ).stdout.strip()
    args = [
        os.path.join(bindir, "pgbench"),
        "-n",
        "-c",
        str(clients),
        "-j",
        str(clients),
        "-t",
        str(transactions),
        "--max-tries",
        "1000",
    ]
    for name, text in scripts.items():
        path = tmp_path / f"{name}.sql"
        path.write_text(text)
        args += ["-f", str(path)]
    run = subprocess.run(
        args + ["-h", "127.0.0.1", "-p", str(db.port), "-U", "postgres", "postgres"],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "number of failed transactions: 0 " in run.stdout, run.stdout
