"""The rule table against concurrent changes: a reload racing a set and a
save, a load cancelled while it waits for the catalog, and readers while a
save waits for the disk."""

import os
import threading
import time

import psycopg
import pytest

from conftest import rule_file, show
from crvtest import wait_until


def write(server, text):
    with open(rule_file(server), "w") as f:
        f.write(text)


class Session(threading.Thread):
    """Runs statements in a thread of its own; keeps rows or the error."""

    def __init__(self, server, *queries, **connect_args):
        super().__init__(daemon=True)
        self.conn = server.connect(**connect_args)
        self.pid = self.conn.info.backend_pid
        self.queries = queries
        self.result = None
        self.start()

    def run(self):
        try:
            for q in self.queries:
                cur = self.conn.execute(q)
                self.result = cur.fetchall() if cur.description else None
        except Exception as e:  # examined by the test
            self.result = e

    def finish(self, timeout=60):
        self.join(timeout)
        assert not self.is_alive(), "session still blocked"
        self.conn.close()
        return self.result


def waiting_on_lock(server, pid):
    return (
        server.sql1("select wait_event_type from pg_stat_activity where pid = %s", (pid,)) == "Lock"
    )


def extension_oid(server):
    return server.sql1("select oid from pg_extension where extname = 'pg_crvaudit'")


def test_rule_set_and_saved_during_a_reload_is_kept(db):
    # The reload resolves a legacy OID, and waits there for the catalog.
    write(db, f",CREATE EXTENSION,extension,{extension_oid(db)},\n")
    blocker = db.connect(autocommit=False)
    blocker.execute("lock table pg_catalog.pg_extension in access exclusive mode")
    try:
        loader = Session(db, "select pg_crvaudit_reload_conf()")
        wait_until(lambda: waiting_on_lock(db, loader.pid), what="the reload to wait")
        setter = Session(
            db, "select pg_crvaudit_set_rule('', 'DELETE')", "select pg_crvaudit_save_conf()"
        )
        # The setter either waits for the reload or is done.
        wait_until(
            lambda: not setter.is_alive() or waiting_on_lock(db, setter.pid),
            what="the setter to finish or wait",
        )
    finally:
        blocker.rollback()
        blocker.close()
    assert not isinstance(loader.finish(), Exception)
    assert not isinstance(setter.finish(), Exception)
    expected = [
        ("", "create extension", "extension", "pg_crvaudit", "", ""),
        ("", "delete", "ALL", "", "", ""),
    ]
    assert show(db) == expected
    db.sql("select pg_crvaudit_reload_conf()")
    assert show(db) == expected


def test_cancelled_load_installs_nothing(pg_factory):
    server = pg_factory.create(preload=["pg_crvaudit"])
    server.sql("create extension pg_crvaudit")
    write(server, f",INSERT,,0,\n,CREATE EXTENSION,extension,{extension_oid(server)},\n")
    server.restart()
    # The first load after the start resolves the OID, waits for the catalog
    # and is cancelled by its statement timeout.
    blocker = server.connect(autocommit=False)
    try:
        blocker.execute("lock table pg_catalog.pg_extension in access exclusive mode")
        with server.connect(options="-c statement_timeout=500") as c:
            with pytest.raises(psycopg.errors.QueryCanceled):
                c.execute("select * from pg_crvaudit_show_conf()").fetchall()
    finally:
        blocker.rollback()
        blocker.close()
    # Nothing was installed by the cancelled load: the next use reads it all.
    assert show(server) == [
        ("", "insert", "ALL", "", "", ""),
        ("", "create extension", "extension", "pg_crvaudit", "", ""),
    ]


def blocked_opening_fifo(pid):
    try:
        with open(f"/proc/{pid}/wchan") as f:
            return f.read() == "wait_for_partner"
    except OSError:
        return False


def test_readers_do_not_wait_for_a_save(db):
    db.sql("select pg_crvaudit_set_rule('', 'SELECT', '', '', '', 'kept')")
    # A FIFO in the temporary file's place holds the save inside its open.
    fifo = rule_file(db) + ".tmp"
    os.mkfifo(fifo)
    try:
        saver = Session(db, "select pg_crvaudit_save_conf()")
        wait_until(lambda: blocked_opening_fifo(saver.pid), what="the save to wait")
        reader = Session(db, "select comment from pg_crvaudit_show_conf()")
        reader.join(15)
        read_during_save = not reader.is_alive()
    finally:
        # Open the other end: the save goes on (and fails, a FIFO cannot be
        # synced), and a reader that was held goes on too.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            saver.finish()
        finally:
            os.close(fd)
            if os.path.exists(fifo):  # the failed save removes it itself
                os.unlink(fifo)
    assert read_during_save, "a reader waited for the save's disk I/O"
    assert reader.finish() == [("kept",)]
