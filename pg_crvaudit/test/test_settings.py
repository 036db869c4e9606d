"""The extension's settings: checked values, where records go, and the
reserved prefix."""

import os
import re
import socket
import threading
import uuid

import psycopg
import pytest

from audit_files import marker, records
from crvtest import wait_until


@pytest.mark.parametrize(
    "value, detail",
    [
        ("csvlog, bogus", 'Unrecognized key word: "bogus".'),
        ('csvlog,"syslog', "List syntax is invalid."),
    ],
)
def test_log_destination_refuses_bad_lists(audit, value, detail):
    with pytest.raises(psycopg.errors.InvalidParameterValue) as e:
        audit.sql(f"alter system set pg_crvaudit.log_destination = '{value}'")
    assert e.value.diag.message_detail == detail


class SyslogListener:
    """A Unix datagram socket read all the time, as a system logger does: a
    sender blocks once the socket's short queue is full."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            with self.lock:
                self.messages.append(data.decode(errors="replace"))

    def take(self):
        with self.lock:
            out, self.messages = self.messages, []
        return out

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


@pytest.fixture(scope="module")
def dest_server(pg_module_factory, tmp_path_factory):
    """An auditing server whose system-log messages reach a listener here."""
    shim = os.environ.get("CRV_SYSLOG_SHIM")
    if not shim:
        pytest.skip("the system logger's stand-in is not built (CRV_SYSLOG_SHIM)")
    listener = SyslogListener(str(tmp_path_factory.mktemp("syslog") / "log.sock"))
    try:
        with pytest.MonkeyPatch.context() as mp:
            mp.setenv("LD_PRELOAD", shim)
            mp.setenv("CRV_TEST_SYSLOG_SOCKET", listener.sock.getsockname())
            server = pg_module_factory.create(preload=["pg_crvaudit"])
        server.sql("create extension pg_crvaudit")
        server.sql("select pg_crvaudit_set_rule('', 'ALL')")
        yield server, listener
    finally:
        listener.close()


def set_and_wait(server, **settings):
    """ALTER SYSTEM (None resets), reload, and wait until new sessions see it."""
    for name, value in settings.items():
        server.sql(
            f"alter system reset {name}"
            if value is None
            else f"alter system set {name} = '{value}'"
        )
    server.sql("select pg_reload_conf()")
    for name, value in settings.items():
        want = (
            value
            if value is not None
            else server.sql1("select boot_val from pg_settings where name = %s", (name,))
        )
        wait_until(lambda: server.sql1(f"show {name}") == want, what=f"{name} = {want!r}")


# (pg_crvaudit.log_destination, where records go, system-log settings,
#  the priority and ident a system-log message carries)
LOCAL0_INFO, LOCAL3_INFO = 16 * 8 + 6, 19 * 8 + 6


@pytest.mark.parametrize(
    "value, sinks, syslog_conf, priority, ident",
    [
        ("csvlog", {"file"}, {}, None, None),
        ("SYSLOG", {"syslog"}, {}, LOCAL0_INFO, "postgres"),
        ("syslog, csvlog", {"file", "syslog"}, {}, LOCAL0_INFO, "postgres"),
        (
            "syslog",
            {"syslog"},
            {"syslog_facility": "local3", "syslog_ident": "crv_audit"},
            LOCAL3_INFO,
            "crv_audit",
        ),
        ("", {"server log"}, {}, None, None),
    ],
)
def test_log_destination_reaches_its_sinks(dest_server, value, sinks, syslog_conf, priority, ident):
    server, listener = dest_server
    listener.take()  # what earlier cases sent
    set_and_wait(server, **{"pg_crvaudit.log_destination": value}, **syslog_conf)
    tag = f"dest-{uuid.uuid4().hex[:8]}"
    statement = f"do $$ begin perform '{tag}'; end $$"
    with server.connect() as c:  # a session that starts with the new settings
        pid = c.info.backend_pid
        c.execute(statement)
    # Back to the file; a marker then follows anything the pipe carried.
    set_and_wait(server, **{"pg_crvaudit.log_destination": None}, **{k: None for k in syslog_conf})
    marker(server, f"{tag}-end")

    in_file = [r for r in records(server) if tag in r["statement"] and "-end" not in r["statement"]]
    assert len(in_file) == ("file" in sinks), in_file
    if in_file:
        assert (in_file[0]["event"], in_file[0]["statement"]) == ("DO", statement)

    # syslog(3) has sent before the statement ended.
    messages = [m for m in listener.take() if f"[{pid}]: AUDIT [" in m]
    if "syslog" in sinks:
        # The DO's record: its header line and its statement line, with one
        # tag (the session's login and end are records of their own).
        [head] = [m for m in messages if "EVENT TYPE: DO," in m]
        prefix = re.match(r"<(\d+)>(\w+)\[\d+\]: (AUDIT \[\d+-1\]) ", head)
        assert prefix and (int(prefix[1]), prefix[2]) == (priority, ident), head
        assert re.search(
            rf"INFO: USER: postgres, DB: postgres, PID: {pid}, EVENT TYPE: DO, "
            r"OBJECT TYPE: , SUCCESS, SESSION USER: postgres, UUID: ",
            head,
        ), head
        assert [m for m in messages if f"]: {prefix[3]} " in m] == [
            head,
            f"<{priority}>{ident}[{pid}]: {prefix[3]} STATEMENT: {statement}",
        ]
    else:
        assert messages == []

    log = server.log_text()
    if "server log" in sinks:
        assert re.search(
            rf"\[\d+-1\] INFO: USER: postgres, DB: postgres, PID: {pid}, "
            r"EVENT TYPE: DO, OBJECT TYPE: , SUCCESS",
            log,
        )
        assert f"STATEMENT: {statement}" in log
    else:
        assert tag not in log


def test_prefix_is_reserved(audit):
    with pytest.raises(psycopg.errors.InvalidName):
        audit.sql("set pg_crvaudit.no_such_setting = 1")


def test_defaults_and_canonical_directory(pg_factory):
    server = pg_factory.create(
        preload=["pg_crvaudit"], conf={"pg_crvaudit.log_directory": "audit//logs/"}
    )
    assert server.sql1("show pg_crvaudit.log_directory") == "audit/logs"
    assert server.sql1("show pg_crvaudit.log_destination") == "csvlog"
    assert server.sql1("show pg_crvaudit.max_rules_count") == "500"
    assert server.sql1("show pg_crvaudit.log_rotation_age") == "1d"
