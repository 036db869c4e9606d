"""The transport's router worker on a real server: backends attach to it by
descriptor hand-over, detach when they end, survive its restart; bad or
foreign hand-over requests are refused without stopping it; real-time
scheduling is asked for and refused plainly; a descriptor limit too small
for the slots is refused at start."""

import concurrent.futures
import os
import re
import resource
import signal
import socket
import stat
import struct
import subprocess

import psycopg
import pytest

from crvtest.quillet_cluster import quillet_server
from crvtest.server import wait_until

PGBIN_PGBENCH = "pgbench"
MAX_PROC_NUMBER = 262142


@pytest.fixture(scope="module")
def rnode(pg_module_factory):
    server = quillet_server(
        pg_module_factory,
        conf={"quillet.weft_tracelog": True, "quillet.weft_tracelog_categories": "shmem, events"},
    )
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    wait_router(server)
    return server


def wakeup_fd(conn):
    return conn.execute("select quillet_probe.weft_wakeup_fd()").fetchone()[0]


def router_state(server):
    return server.sql1("select quillet_probe.weft_router_state()")


def wait_router(server, timeout=60):
    wait_until(lambda: _quiet(lambda: router_state(server) == "1 idle"), timeout, "router ready")


def router_pid(server):
    """The process id of the router that started last."""
    found = re.findall(r"weftroad started\.\.\. MyProcPid=(\d+)", server.log_text())
    return int(found[-1]) if found else None


def fds_paths(server):
    pid = server.postmaster_pid()
    directory = os.path.join(server.base, f".weftroad-fds-{pid}.d")
    return directory, os.path.join(directory, f".weftroad-fds-{pid}.sock")


def raw_request(server, number):
    """Sends one hand-over request as a process that is no backend; returns
    what the router answered (b"" when it closed without a reply)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(fds_paths(server)[1])
        s.sendall(struct.pack("=i", number))
        data, ancdata, _, _ = s.recvmsg(1, socket.CMSG_SPACE(16))
        for _, _, fds in ancdata:
            for fd in struct.unpack(f"={len(fds) // 4}i", fds):
                os.close(fd)
        return data


def test_socket_lives_in_a_directory_only_the_server_user_enters(rnode):
    directory, sock = fds_paths(rnode)
    st = os.lstat(directory)
    assert stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid()
    assert stat.S_IMODE(st.st_mode) == 0o700
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)
    assert stat.S_IMODE(os.lstat(sock).st_mode) == 0o600


def test_many_backends_attach_at_once(rnode):
    # More sessions than the listening backlog, all asking at the same moment.
    conns = [rnode.connect() for _ in range(30)]
    try:
        with concurrent.futures.ThreadPoolExecutor(len(conns)) as pool:
            ids = list(
                pool.map(
                    lambda c: c.execute("select quillet_probe.weft_attach()").fetchone()[0], conns
                )
            )
        assert len(set(ids)) == len(conns)
        assert [c.execute("select quillet.get_backend_id()").fetchone()[0] for c in conns] == ids
        # Attached sessions stay attached: a second call asks nothing.
        fds = [wakeup_fd(c) for c in conns]
        again = [c.execute("select quillet_probe.weft_attach()").fetchone()[0] for c in conns]
        assert again == ids
        assert [wakeup_fd(c) for c in conns] == fds
    finally:
        for c in conns:
            c.close()


def test_pgbench_attach_detach_churn(rnode, tmp_path):
    script = tmp_path / "attach.sql"
    script.write_text("select quillet_probe.weft_attach();\n")
    proc = subprocess.run(
        [
            PGBIN_PGBENCH,
            "-n",
            "-C",
            "-c",
            "8",
            "-t",
            "25",
            "-f",
            str(script),
            "-h",
            rnode.host,
            "-p",
            str(rnode.port),
            "-U",
            "postgres",
            "postgres",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert "number of failed transactions: 0" in proc.stdout
    assert router_state(rnode) == "1 idle"


def test_ended_backend_is_detached_and_its_slot_reused(rnode):
    with rnode.connect() as c:
        number = c.execute("select quillet_probe.weft_attach()").fetchone()[0]
        mark = rnode.log_size()
    rnode.wait_for_log(rf"TRACE DETACH on (read|write) \({number}\), final", start=mark)
    # The next holder of the number gets fresh queues from the same slot
    # (the server hands process numbers out in turn).
    for _ in range(200):
        with rnode.connect() as c:
            if c.execute("select quillet_probe.weft_attach()").fetchone()[0] == number:
                break
    else:
        pytest.fail(f"process number {number} was not handed out again")


@pytest.mark.parametrize(
    "number, detail",
    [
        (-1, r"Got backend process -1 which is out of range \[0, (\d+)\]"),
        (MAX_PROC_NUMBER + 1, r"Got backend process 262143 which is out of range \[0, (\d+)\]"),
        (MAX_PROC_NUMBER, r"Got backend process 262142 which is out of range \[0, (\d+)\]"),
        (3, r"Process \d+ does not hold backend process number 3\."),
    ],
    ids=["negative", "beyond-slots", "beyond-table", "not-held"],
)
def test_bad_requests_are_refused_and_the_router_goes_on(rnode, number, detail):
    mark = rnode.log_size()
    assert raw_request(rnode, number) == b""
    rnode.wait_for_log(
        r"ERROR:  message received from weftroad is invalid\n.*DETAIL:  " + detail, start=mark
    )
    bound = re.search(detail, rnode.log_text()[mark:])
    if bound.groups():
        # Numbers index the router's table, which is smaller than the slots.
        assert int(bound.group(1)) < MAX_PROC_NUMBER
    assert rnode.sql1("select quillet_probe.weft_attach()") >= 0


def test_silent_peer_does_not_stop_the_router(rnode):
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.connect(fds_paths(rnode)[1])
    mark = rnode.log_size()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        attach = pool.submit(rnode.sql1, "select quillet_probe.weft_attach()")
        try:
            # Served once the router gives up on the silent peer.
            assert attach.result(timeout=60) >= 0
        finally:
            silent.close()
    rnode.wait_for_log(
        r"ERROR:  could not receive message from weftroad\n.*"
        r"DETAIL:  Accept_cb: recv: Resource temporarily unavailable",
        start=mark,
    )


def test_request_for_a_live_backends_number_is_refused(rnode):
    # A process of the right user may not take over another backend's slot.
    with rnode.connect() as c:
        number = c.execute("select quillet_probe.weft_attach()").fetchone()[0]
        mark = rnode.log_size()
        assert raw_request(rnode, number) == b""
        rnode.wait_for_log(rf"does not hold backend process number {number}\.", start=mark)
        assert c.execute("select quillet_probe.weft_attach()").fetchone()[0] == number


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_request_from_another_user_is_refused(rnode):
    directory, _ = fds_paths(rnode)
    code = (
        "import socket,sys,struct;s=socket.socket(socket.AF_UNIX);"
        f"s.connect({fds_paths(rnode)[1]!r});s.sendall(struct.pack('=i',0));"
        "sys.exit(0 if s.recv(1)==b'' else 1)"
    )
    proc = subprocess.run(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "python3", "-c", code],
        capture_output=True,
        text=True,
    )
    # Refused before the socket: the directory keeps other users out.
    assert proc.returncode != 0 and "Permission denied" in proc.stderr, proc.stderr
    assert os.path.isdir(directory)


def test_router_restart_after_sigterm_old_backend_reattaches(rnode):
    with rnode.connect() as c:
        number = c.execute("select quillet_probe.weft_attach()").fetchone()[0]
        fd = wakeup_fd(c)
        old = router_pid(rnode)
        mark = rnode.log_size()
        os.kill(old, signal.SIGTERM)
        rnode.wait_for_log(r"FATAL:  weftroad exit due to administrator command", start=mark)
        wait_until(lambda: router_pid(rnode) not in (None, old), 60, "router restarted")
        wait_router(rnode)
        # Its queues were found detached: it asked the new router again.
        assert c.execute("select quillet_probe.weft_attach()").fetchone()[0] == number
        assert wakeup_fd(c) != fd


def test_kill9_of_router_restarts_it_and_backends_attach(rnode):
    old = router_pid(rnode)
    os.kill(old, signal.SIGKILL)
    wait_until(lambda: router_pid(rnode) not in (None, old), 90, "router restarted after crash")
    wait_router(rnode)
    assert rnode.sql1("select quillet_probe.weft_attach()") >= 0


def test_kill9_of_attached_backend(rnode):
    c = rnode.connect()
    c.execute("select quillet_probe.weft_attach()")
    pid = c.execute("select pg_backend_pid()").fetchone()[0]
    os.kill(pid, signal.SIGKILL)
    c.close()
    wait_until(
        lambda: _quiet(lambda: router_state(rnode) == "1 idle"), 90, "router ready after crash"
    )
    ids = [rnode.sql1("select quillet_probe.weft_attach()") for _ in range(3)]
    assert all(i >= 0 for i in ids)


# A lost interrupt is only rescued by some unrelated signal seconds later
# (the wait itself has no timeout); one that is seen ends the wait at once.
INTERRUPT_BOUND = 5


@pytest.mark.parametrize(
    "signal_sql, conf, expected",
    [
        (
            "select pg_cancel_backend(%s)",
            None,
            (psycopg.errors.QueryCanceled, "canceling statement due to user request"),
        ),
        (
            "select pg_terminate_backend(%s)",
            None,
            (psycopg.OperationalError, "terminating connection due to administrator command"),
        ),
        (
            None,
            "set statement_timeout = 1000",
            (psycopg.errors.QueryCanceled, "canceling statement due to statement timeout"),
        ),
    ],
    ids=["cancel", "terminate", "statement-timeout"],
)
def test_interrupt_that_came_before_a_queue_wait_ends_it(rnode, signal_sql, conf, expected):
    # The interrupt lands while the backend works between two interrupt
    # checks (the probe's 3 s without any); its wait on the queue's latch that
    # follows must still end.
    conn = rnode.connect()
    pid = conn.execute("select pg_backend_pid()").fetchone()[0]
    if conf:
        conn.execute(conf)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        call = pool.submit(conn.execute, "select quillet_probe.weft_wait_incoming(3000)")
        try:
            if signal_sql:
                wait_until(
                    lambda: rnode.sql1(
                        "select query like '%%weft_wait_incoming%%' from pg_stat_activity "
                        "where pid = %s",
                        (pid,),
                    ),
                    30,
                    "probe running",
                )
                assert rnode.sql1(signal_sql, (pid,))
                bound = INTERRUPT_BOUND
            else:
                bound = 1 + INTERRUPT_BOUND
            with pytest.raises(expected[0], match=expected[1]):
                call.result(timeout=bound)
        finally:
            if not call.done():
                rnode.sql("select pg_terminate_backend(%s)", (pid,))
            conn.close()


def _quiet(check):
    try:
        return check()
    except psycopg.OperationalError:
        return False


def test_realtime_scheduling_refused_plainly(pg_module_factory):
    server = quillet_server(
        pg_module_factory,
        conf={
            "quillet.weft_scheduler_mode": "fifo",
            "quillet.weftroad_sched_priority": 5,
            "quillet.weft_set_affinity": True,
            "log_min_messages": "info",
        },
    )
    _probe(server)
    wait_router(server)
    server.wait_for_log(
        r"WARNING:  insufficient privileges for setting scheduling policy " r"for weftroad"
    )
    server.wait_for_log(r"HINT:  Make sure that you binary has SYS_CAP_NICE capability.")
    allowed = sorted(os.sched_getaffinity(0))
    server.wait_for_log(rf"INFO:  pin weftroad to cores: {allowed[0]} \n")
    assert os.sched_getscheduler(router_pid(server)) == os.SCHED_OTHER
    assert server.sql1("show quillet.weft_scheduler_mode") == "fifo"
    assert "starting weftroad" in server.log_text()
    assert os.sched_getaffinity(router_pid(server)) == {allowed[0]}


def _probe(server):
    server.sql("create extension quillet cascade")
    server.sql("create extension quillet_probe")
    return True


def test_scheduler_mode_parsing(pg_module_factory):
    # An unknown mode is refused with the choices, and the router runs with
    # the regular policy: nothing asks for real-time scheduling.
    server = quillet_server(pg_module_factory, conf={"quillet.weft_scheduler_mode": "rr"})
    assert 'invalid value for parameter "quillet.weft_scheduler_mode": "rr"' in server.log_text()
    assert "HINT:  Available values: none, fifo." in server.log_text()
    assert server.sql1("show quillet.weft_scheduler_mode") == "none"
    with pytest.raises(psycopg.errors.CantChangeRuntimeParam):
        server.sql("set quillet.weft_scheduler_mode = fifo")
    server.wait_for_log(r"weftroad started")
    assert "scheduling policy" not in server.log_text()
    assert os.sched_getscheduler(router_pid(server)) == os.SCHED_OTHER


def test_descriptor_limit_too_small_is_refused_at_start(pg_module_factory):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard == resource.RLIM_INFINITY or hard > 40000:
        pytest.skip("the open-files limit is too large to exceed with backend slots")
    server = quillet_server(pg_module_factory, conf={"max_connections": hard // 4 + 200})
    server.wait_for_log(
        r"ERROR:  weftroad needs \d+ file descriptors for \d+ backend slots, "
        r"but the process limit is \d+",
        timeout=60,
    )
    _probe(server)
    assert router_state(server).startswith("0 ")
