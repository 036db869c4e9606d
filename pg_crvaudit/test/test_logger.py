"""The logger worker: rotation, a stopped logger, failed writes, crashes."""

import csv
import io
import os
import re
import signal
import subprocess
import time

import psycopg
import pytest

from audit_files import audit_dir, audit_files, marker, records, wait_records
from crvtest import wait_until
from crvtest.server import PGBIN

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def audited_server(factory, **conf):
    server = factory.create(preload=["pg_crvaudit"], conf=conf)
    server.sql("create extension pg_crvaudit")
    server.sql("select pg_crvaudit_set_rule('', 'ALL')")
    return server


def logger_pid(server):
    """The logger worker among the postmaster's children (by process title)."""
    postmaster = server.postmaster_pid()

    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    title = f.read()
            except (OSError, IndexError, ValueError):
                continue
            if ppid == postmaster and b"pg_crvaudit logging worker" in title:
                return int(entry)
        return None

    found = []
    wait_until(lambda: found.append(find()) or found[-1] is not None, what="the logger")
    return found[-1]


def raw_rows(server):
    """Every CSV row of every audit file, unsplit into fields."""
    rows = []
    for path in audit_files(server):
        with open(path, newline="") as f:
            rows.extend(row for row in csv.reader(io.StringIO(f.read())) if row)
    return rows


def numbered(i):
    return f"rec-{i}-end"


def count_numbered(texts, n):
    """How often each of the records 0 .. n-1 occurs in `texts`."""
    return [sum(t.count(numbered(i)) for t in texts) for i in range(n)]


@pytest.mark.parametrize("truncate", ["off", "on"])
def test_rotation_by_size_loses_and_doubles_nothing(pg_factory, truncate):
    server = audited_server(
        pg_factory,
        **{
            "pg_crvaudit.log_rotation_size": 1,
            "pg_crvaudit.log_truncate_on_rotation": truncate,
            "pg_crvaudit.log_filename": "audit-%H%M%S.log",
        },
    )
    n = 40
    pad = "p" * 200
    with server.connect() as c:
        for i in range(n):
            c.execute(f"do $$ begin perform '{pad}-{numbered(i)}'; end $$")
            if i % 10 == 9:
                time.sleep(1.1)  # later files get other names
    marker(server, "last")
    # Several files, each left once it held 1 kB, and a file reopened under
    # the same name (truncation on) keeps what it holds.
    assert len(audit_files(server)) >= 3
    rows = raw_rows(server)
    assert all(len(r) == 18 for r in rows), [r for r in rows if len(r) != 18][:1]
    assert count_numbered([r[12] for r in rows], n) == [1] * n


def test_failed_writes_reach_the_server_log_and_lose_nothing(pg_factory):
    """A file size limit stops the audit file mid-record: the failure is
    logged once, every record it did not take is in the server log, and
    the file holds whole lines only, the next record starting clean."""
    server = audited_server(pg_factory)
    # A big audit file first, so that the limit below stays far above the
    # size of the server log, which the logger writes as well.
    server.sql("do $$ begin perform '" + "b" * 100000 + "'; end $$")
    marker(server, "before-the-limit")
    [path] = audit_files(server)
    pid = logger_pid(server)
    limit = os.path.getsize(path) + 3000
    n = 20
    pad = "y" * 300
    subprocess.run(["prlimit", f"--pid={pid}", f"--fsize={limit}:"], check=True)
    try:
        with server.connect() as c:
            for i in range(n):
                c.execute(f"do $$ begin perform '{pad}-{numbered(i)}'; end $$")
                # One record at a time: the first ones fit below the limit
                # however the logger would batch them on a busy machine.
                wait_until(
                    lambda: numbered(i) in server.log_text() or numbered(i) in open(path).read(),
                    what=f"record {i}",
                )
        assert os.path.getsize(path) <= limit
    finally:
        subprocess.run(["prlimit", f"--pid={pid}", "--fsize=unlimited:"], check=True)
    # Writing into the file goes on once it can be written again.
    marker(server, "after-the-limit")

    log = server.log_text()
    assert len(log) < limit
    # Logged once per run of failed writes: a batch of records that still
    # fits below the limit may be written between two such runs.
    events = [
        ("fail" if "could not write to log file" in line else "resume")
        for line in log.splitlines()
        if "could not write to log file" in line or "are written to log file" in line
    ]
    assert events and events[0] == "fail" and events[-1] == "resume", events
    assert all(a != b for a, b in zip(events, events[1:])), events
    rows = raw_rows(server)
    assert all(len(r) == 18 for r in rows), [r for r in rows if len(r) != 18][:1]
    in_file = count_numbered([r[12] for r in rows], n)
    in_log = count_numbered([line for line in log.splitlines() if "DETAIL:" in line], n)
    assert [a + b for a, b in zip(in_file, in_log)] == [1] * n, (in_file, in_log)
    assert 0 < sum(in_file) < n
    assert "audit records are written to log file" in server.log_text()


def test_logger_restarted_after_a_cut_record_starts_a_new_line(pg_factory):
    """The logger killed in the middle of a record leaves a cut line; the
    logger the postmaster starts again appends to the same file and must
    not glue its first record onto that line."""
    server = audited_server(pg_factory, **{"pg_crvaudit.log_filename": "audit.log"})
    server.sql("select pg_crvaudit_save_conf()")  # the rules outlive the crash
    marker(server, "before-the-kill")
    [path] = audit_files(server)
    cut = "2030-01-01 00:00:00.000 UTC,postgres,postgres,1,INFO,1,1,DO,,,SUCCESS,,do $$ beg"
    pid = logger_pid(server)
    os.kill(pid, signal.SIGSTOP)
    with open(path, "a") as f:
        f.write(cut)
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: logger_pid(server) != pid, timeout=60, what="a new logger")
    server.wait_ready()
    marker(server, "after-the-kill")
    with open(path) as f:
        lines = f.read().splitlines()
    assert cut in lines
    [after] = [line for line in lines if "after-the-kill" in line]
    assert re.match(r"\d{4}-\d\d-\d\d ", after), after


@pytest.mark.skipif(not os.path.exists(FAKETIME), reason="libfaketime is not installed")
def test_rotation_by_age_at_the_hour(pg_factory, monkeypatch):
    # The server's clock starts just before a full hour.
    monkeypatch.setenv("LD_PRELOAD", FAKETIME)
    monkeypatch.setenv("FAKETIME", "@2030-01-01 10:59:52")
    monkeypatch.setenv("FAKETIME_DONT_RESET", "1")
    server = audited_server(
        pg_factory,
        **{
            "pg_crvaudit.log_rotation_age": 60,
            "pg_crvaudit.log_filename": "audit-%H.log",
            "log_timezone": "UTC",
        },
    )
    marker(server, "before-the-hour")
    wait_until(
        lambda: server.sql1("select extract(hour from now())") == 11,
        timeout=60,
        what="the full hour",
    )
    marker(server, "after-the-hour")
    names = [os.path.basename(p) for p in audit_files(server)]
    assert names == ["audit-10.log", "audit-11.log"]
    with open(os.path.join(audit_dir(server), "audit-11.log")) as f:
        text = f.read()
    assert "after-the-hour" in text and "before-the-hour" not in text


def test_stopped_logger_does_not_hang_backends(pg_factory):
    server = audited_server(pg_factory)
    pid = logger_pid(server)
    os.kill(pid, signal.SIGSTOP)
    try:
        # Far more than the pipe holds (1 MB where the system grants it);
        # each record waits a bounded time.
        big = "x" * 3000
        start = time.time()
        with server.connect() as c:
            for i in range(600):
                c.execute(f"do $$ begin perform '{big}-{i}'; end $$")
        elapsed = time.time() - start
    finally:
        os.kill(pid, signal.SIGCONT)
    assert elapsed < 30
    log = server.log_text()
    assert "the audit logger did not take a record" in log
    # What the logger did not take is in the server log, not lost.
    assert f"{big}-599" in log
    # The logger goes on once it runs again.
    marker(server, "after-the-stop")


def test_record_cut_by_a_stopped_logger_is_not_glued_to_the_next(pg_factory):
    """The pipe fills in the middle of a record: the record goes whole to
    the server log, and the chunks of it already in the pipe must not join
    the same session's next record in the audit file."""
    server = audited_server(pg_factory)
    pid = logger_pid(server)
    n = 120  # three chunks each: far more than the pipe holds
    pad = "z" * 9000
    with server.connect() as c:
        # This session's records are all written: the pipe is empty.
        c.execute("do $$ begin perform 'before-the-stop'; end $$")
        wait_records(
            server,
            lambda rs: any("before-the-stop" in r["statement"] for r in rs),
            "the record before the stop",
        )
        os.kill(pid, signal.SIGSTOP)
        try:
            for i in range(n):
                c.execute(f"do $$ begin perform '{numbered(i)} {pad}'; end $$")
        finally:
            os.kill(pid, signal.SIGCONT)
        in_log = count_numbered(
            [line for line in server.log_text().splitlines() if "DETAIL:" in line], n
        )
        assert 0 < in_log.index(1) < n, in_log
        # Once the logger has caught up, the session's next record finds room.
        last_in_pipe = numbered(in_log.index(1) - 1)
        wait_records(
            server,
            lambda rs: any(last_in_pipe in r["statement"] for r in rs),
            "the records the pipe held",
        )
        c.execute("do $$ begin perform 'after-the-stop'; end $$")
        wait_records(
            server,
            lambda rs: any("after-the-stop" in r["statement"] for r in rs),
            "the record after the stop",
        )
    rows = raw_rows(server)
    assert all(len(r) == 18 for r in rows), [r[:12] for r in rows if len(r) != 18][:1]
    in_file = count_numbered([r[12] for r in rows], n)
    assert [a + b for a, b in zip(in_file, in_log)] == [1] * n, (in_file, in_log)


def anon_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"RssAnon:\s+(\d+) kB", f.read()).group(1))


def test_huge_record_leaves_no_room_behind_in_the_logger(pg_factory):
    """The logger gathers records in a buffer it keeps; an 8 MB record must
    not keep its room there for the logger's life."""
    server = audited_server(pg_factory)
    logger = logger_pid(server)
    marker(server, "before-the-huge-one")
    before = anon_kb(logger)
    server.sql("do $$ begin perform 'huge'; end $$ -- " + "h" * (8 << 20))
    marker(server, "after-the-huge-one")
    assert any(r["statement"].endswith("h" * 100) for r in records(server))
    grown = anon_kb(logger) - before
    assert grown < 4 << 10, grown


def test_backend_crash_loses_no_written_record(pg_factory):
    server = audited_server(pg_factory)
    pid = logger_pid(server)
    os.kill(pid, signal.SIGSTOP)  # records stay in the pipe
    try:
        server.sql("do $$ begin perform 'written-before-the-crash'; end $$")
        server.kill_backend()
        # The stopped logger dies with the crash (killed once the postmaster
        # tires of waiting) and a new one starts with the new pipe.
        wait_until(lambda: logger_pid(server) != pid, timeout=60, what="a new logger")
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
    server.wait_ready()
    wait_records(
        server,
        lambda rs: any("written-before-the-crash" in r["statement"] for r in rs),
        "the record written before the crash",
    )


def test_settings_change_at_reload(pg_factory):
    server = audited_server(pg_factory)
    marker(server, "in-the-first-directory")
    # A new directory is made and written to at once.
    server.set_conf(**{"pg_crvaudit.log_directory": "audit_two"})
    server.reload()
    wait_until(
        lambda: os.path.isdir(os.path.join(server.datadir, "audit_two")), what="the new directory"
    )
    server.sql("do $$ begin perform 'in-the-second-directory'; end $$")
    wait_until(
        lambda: any(
            "in-the-second-directory" in open(os.path.join(d, f)).read()
            for d in [os.path.join(server.datadir, "audit_two")]
            for f in os.listdir(d)
        ),
        what="a record in the new directory",
    )
    assert os.stat(os.path.join(server.datadir, "audit_two")).st_mode & 0o077 == 0
    # Without a destination the text form reaches the server log.
    server.set_conf(**{"pg_crvaudit.log_destination": ""})
    server.reload()
    wait_until(lambda: server.sql1("show pg_crvaudit.log_destination") == "", what="the reload")
    server.sql("do $$ begin perform 'to-the-server-log'; end $$")
    server.wait_for_log(
        r"\[\d+-1\] INFO: USER: postgres, DB: postgres, PID: \d+, "
        r"EVENT TYPE: DO, OBJECT TYPE: , SUCCESS"
    )
    server.wait_for_log("STATEMENT: do \\$\\$ begin perform 'to-the-server-log'")


def test_concurrent_long_records_arrive_whole(pg_factory, tmp_path):
    """Clients at once, each record longer than a chunk: every record is one
    whole line, none lost."""
    server = audited_server(pg_factory)
    server.sql("create table cnt (a int)")
    pad = "x" * 9000  # three chunks per record
    script = tmp_path / "insert.sql"
    script.write_text(f"insert into cnt values (1) -- {pad}\n")
    subprocess.run(
        [
            f"{PGBIN}/pgbench",
            "-h",
            server.host,
            "-p",
            str(server.port),
            "-U",
            "postgres",
            "-n",
            "-c",
            "8",
            "-j",
            "4",
            "-t",
            "100",
            "-f",
            str(script),
            "postgres",
        ],
        check=True,
        capture_output=True,
    )
    assert server.sql1("select count(*) from cnt") == 800
    rs = wait_records(
        server,
        lambda rs: sum(r["object_name"] == "public.cnt" and r["event"] == "INSERT" for r in rs)
        >= 800,
        "every insert record",
    )
    inserts = [r for r in rs if r["event"] == "INSERT" and r["object_name"] == "public.cnt"]
    assert len(inserts) == 800
    bad = [r for r in inserts if len(r) != 18 or not r["statement"].rstrip().endswith(pad)]
    assert bad == [], bad[0]["statement"][:100]


def test_rotation_into_a_vanished_directory_is_disabled_once(pg_factory):
    import shutil

    server = audited_server(
        pg_factory,
        **{"pg_crvaudit.log_rotation_size": 1, "pg_crvaudit.log_filename": "audit-%H%M%S.log"},
    )
    marker(server, "before")
    shutil.rmtree(audit_dir(server))
    for i in range(3):
        time.sleep(1.1)  # each rotation wants another name
        server.sql(f"do $$ begin perform 'after-{i}'; end $$")
    server.wait_for_log("disabling automatic rotation")
    time.sleep(1)
    assert server.log_text().count("disabling automatic rotation") == 1


@pytest.mark.parametrize("existing", [True, False], ids=["unwritable", "uncreatable"])
def test_directory_unusable_at_first_open_loses_nothing(pg_factory, tmp_path, existing):
    """The first file cannot be opened (its directory is not writable, or
    cannot be made): the records go to the server log, the cause is said
    once, the logger keeps running, and the file is used once it can be."""
    parent = tmp_path / "locked"
    parent.mkdir()
    target = parent / "audit"
    if existing:
        target.mkdir()
    locked = target if existing else parent
    os.chmod(locked, 0o500)
    try:
        server = audited_server(pg_factory, **{"pg_crvaudit.log_directory": str(target)})
        for i in range(3):
            server.sql(f"do $$ begin perform 'unopened-{i}'; end $$")
        wait_until(
            lambda: all(f"unopened-{i}'" in server.log_text() for i in range(3)),
            what="the records in the server log",
        )
        pid = logger_pid(server)
        time.sleep(6)  # a worker that ended would be started again by now
        server.sql("do $$ begin perform 'unopened-late'; end $$")
        wait_until(lambda: "unopened-late'" in server.log_text(), what="the late record")
        log = server.log_text()
        assert logger_pid(server) == pid
        assert "FATAL" not in log
        assert log.count("Audit records are written to the server log until") == 1, log
    finally:
        os.chmod(locked, 0o700)
    server.sql("do $$ begin perform 'opened-at-last'; end $$")

    def in_file():
        return any("opened-at-last" in open(p).read() for p in target.glob("*"))

    wait_until(in_file, what="the record in the audit file")
    assert not any("unopened-" in open(p).read() for p in target.glob("*"))
