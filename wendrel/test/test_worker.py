"""The pooler worker on a real server: its name, its log lines, its client
ports, turning it off and on at a reload, stop signals and failed start-ups,
and what a login hears when the pooler stops or cannot start its session."""

import os
import re
import signal
import struct
import subprocess
import threading
import time

import psycopg
import pytest

from crvtest.hba import scram_logins
from crvtest.pgwire import error_fields, login_refusal, raw_message, send_startup
from crvtest.pooler import (
    Pooler,
    accepts,
    conninfo,
    coroutine_stacks,
    listening_pooler,
    pooled_client,
    wait_listening,
)
from crvtest import wait_until


def worker_pid(srv):
    return srv.sql1("select pid from pg_stat_activity where backend_type = 'Wendrel extension'")


@pytest.fixture
def pooler(pg_factory):
    return Pooler(pg_factory)


def test_worker_runs_under_its_name_and_logs_through_the_server(pooler):
    srv = pooler.server
    wait_listening(pooler)
    pid = worker_pid(srv)
    assert pid
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        assert b"wendrel (node-0)" in f.read()
    log = srv.log_text()
    # Every line of the pooler carries the <thread.coroutine> prefix.
    assert re.search(r"\[WENDREL:I\] <[0-9a-zA-Z]+\.[0-9a-zA-Z]+> Starting Wendrel extension", log)
    assert "[guc:0] parameter 'wendrel.port' has initialized" in log
    # Lines of the pooler's own threads, tagged with thread and coroutine.
    srv.wait_for_log(
        r"\[WENDREL:I\] <[0-9a-zA-Z]+\.[0-9a-zA-Z]+> wd_worker=\d+ \(coroutine\) started"
    )
    srv.wait_for_log(r"wendrel interconnector started")


def test_both_ports_serve_sessions_and_a_silent_client_ends_its_own(pooler):
    srv = pooler.server
    wait_listening(pooler)
    for port in (pooler.p2l.port, pooler.p2f.port):
        proc = subprocess.run(
            [
                "psql",
                "-X",
                "-At",
                "-c",
                "select 41 + 1",
                "-d",
                f"host=127.0.0.1 port={port} dbname=postgres user=postgres",
            ],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.strip() == "42"
    mark = srv.log_size()
    assert accepts(pooler.p2l.port)  # connects and closes before any startup packet
    srv.wait_for_log(r"local frontend: failed to read startup packet", start=mark)


def test_turning_it_off_and_on_at_reload_closes_and_reopens_the_ports(pooler):
    srv = pooler.server
    wait_listening(pooler)
    pid = worker_pid(srv)
    srv.set_conf(**{"wendrel.enabled": False})
    srv.reload()
    wait_listening(pooler, up=False)
    srv.wait_for_log(r"\[guc:2\] parameter 'wendrel.enabled' has changed: new value 'false'")
    srv.set_conf(**{"wendrel.enabled": True})
    srv.reload()
    wait_listening(pooler)
    assert worker_pid(srv) == pid  # the same worker, started again


def test_log_level_follows_its_setting_at_reload(pooler):
    srv = pooler.server
    wait_listening(pooler)
    srv.set_conf(**{"wendrel.log_level": "error"})
    srv.reload()
    srv.wait_for_log(r"\[guc:2\] parameter 'wendrel.log_level' has changed: new value 'error'")
    mark = srv.log_size()
    assert accepts(pooler.p2l.port)
    srv.wait_for_log(r"local frontend: failed to read startup packet", start=mark)
    # The info line of the same hand-over is no longer written.
    assert "CMD_CONNECTION_ATTACH" not in srv.log_text()[mark:]


def test_sigterm_stops_it_cleanly_and_the_server_goes_on(pooler):
    srv = pooler.server
    wait_listening(pooler)
    pid = worker_pid(srv)
    os.kill(pid, signal.SIGTERM)
    srv.wait_for_log(r"\[system\]: received interrupt request")
    srv.wait_for_log(r"extension finished \(received signal 15 \(Terminated\)\)")
    assert "terminating any other active server processes" not in srv.log_text()
    assert srv.sql1("select 1") == 1
    # Exit code 1: the server starts it again.
    wait_until(lambda: (worker_pid(srv) or pid) != pid, timeout=60, what="worker restart")
    wait_listening(pooler)


def test_sigterm_under_load_stops_it_cleanly_with_idle_sessions_watched(pooler):
    # Clients on both threads keep asking while the worker stops: the server
    # sessions idle between their queries are watched by the threads that
    # let them go, and each thread lets go of its watches as it ends.
    srv = pooler.server
    wait_listening(pooler)
    pid = worker_pid(srv)
    stop = threading.Event()

    def client():
        while not stop.is_set():
            try:
                with pooled_client(pooler) as c:
                    while not stop.is_set():
                        c.execute("select 1")
            except psycopg.Error:
                time.sleep(0.01)

    clients = [threading.Thread(target=client) for _ in range(6)]
    for t in clients:
        t.start()
    try:
        wait_until(
            lambda: srv.sql1(
                "select count(*) from pg_stat_activity "
                "where backend_type = 'client backend' and pid <> pg_backend_pid()"
            )
            >= 3,
            timeout=60,
            what="pooled server sessions",
        )
        time.sleep(0.5)
        mark = len(srv.log_text())
        os.kill(pid, signal.SIGTERM)
        srv.wait_for_log(r"extension finished \(received signal 15 \(Terminated\)\)", start=mark)
    finally:
        stop.set()
        for t in clients:
            t.join(60)
    assert "terminating any other active server processes" not in srv.log_text()
    wait_until(lambda: (worker_pid(srv) or pid) != pid, timeout=60, what="worker restart")
    wait_listening(pooler)
    with pooled_client(pooler) as c:
        assert c.execute("select 1").fetchone() == (1,)


def asked_for_password(port):
    """A login of "worded" that stops where it is asked for its password."""
    s = send_startup(port, [("user", "worded"), ("database", "postgres")])
    kind, payload = raw_message(s)
    assert (kind, payload[:4]) == (b"R", struct.pack("!I", 10)), (kind, payload)  # SASL
    return s


def last_word(s):
    """The SQLSTATE of the error a cut login is told, past the password
    request it may get first; "closed" when the connection just closes."""
    s.settimeout(60)
    try:
        while (message := raw_message(s))[0] == b"R":
            pass
    except (AssertionError, OSError):  # closed, or reset by the peer
        return "closed"
    assert message[0] == b"E", message
    return error_fields(message[1])["C"]


def stop_the_server(srv, pid):
    """A fast shutdown, which stops the pooler worker with the server; the
    server starts again at the end."""
    stopping = threading.Thread(target=srv.stop)
    stopping.start()

    def after():
        stopping.join()
        srv.start()

    return after


def stop_the_worker(srv, pid):
    """SIGTERM to the pooler worker alone; the server starts it again."""
    os.kill(pid, signal.SIGTERM)

    def after():
        wait_until(lambda: (worker_pid(srv) or pid) != pid, timeout=60, what="worker restart")

    return after


@pytest.mark.parametrize("stop", [stop_the_server, stop_the_worker])
def test_logins_a_stop_cuts_are_told_that_the_pooler_shuts_down(pooler, stop):
    """Logins that wait for their password, and connections that wait in the
    port's queue (the worker stands still meanwhile), when the pooler stops:
    each is told FATAL 57P03, which a client with other hosts to try (libpq)
    takes as "try the next one"; a bare close reads as a server that died.
    (A direct login that waits for its password is closed unanswered by the
    server's fast shutdown.)"""
    srv = pooler.server
    wait_listening(pooler)
    srv.sql("CREATE ROLE worded LOGIN PASSWORD 'pencil'")
    with scram_logins(srv, "worded"):
        held = [asked_for_password(pooler.p2l.port)]
        pid = worker_pid(srv)
        os.kill(pid, signal.SIGSTOP)
        try:
            held += [
                send_startup(pooler.p2l.port, [("user", "worded"), ("database", "postgres")])
                for _ in range(3)
            ]
            after = stop(srv, pid)
        finally:
            os.kill(pid, signal.SIGCONT)
        try:
            assert [last_word(s) for s in held] == ["57P03"] * len(held)
        finally:
            for s in held:
                s.close()
            after()
        wait_listening(pooler)


def turn_it_off(srv, pid):
    """A reload that turns the pooler off; it is turned on again after."""
    srv.set_conf(**{"wendrel.enabled": False})
    srv.reload()

    def after():
        srv.set_conf(**{"wendrel.enabled": True})
        srv.reload()

    return after


@pytest.mark.parametrize("stop", [stop_the_worker, turn_it_off])
def test_a_stop_cuts_logins_queued_behind_a_long_login_trigger_at_once(pooler, stop):
    """The pool starts its server sessions one at a time: logins on both
    workers queue behind the one whose login trigger runs (here for ten
    minutes).  The stop cuts them all at once and each is told 57P03; it is
    not held until the trigger ends by a worker that waited for the other
    one to let go of the queue."""
    srv = pooler.server
    wait_listening(pooler)
    srv.sql("CREATE ROLE plain LOGIN")
    srv.sql("CREATE DATABASE slow")
    srv.sql(
        "CREATE FUNCTION on_login() RETURNS event_trigger LANGUAGE plpgsql "
        "AS $$BEGIN PERFORM pg_sleep(600); END$$",
        dbname="slow",
    )
    srv.sql("CREATE EVENT TRIGGER on_login ON login EXECUTE FUNCTION on_login()", dbname="slow")
    held = [
        send_startup(pooler.p2l.port, [("user", "plain"), ("database", "slow")]) for _ in range(4)
    ]
    try:
        wait_until(
            lambda: srv.sql1("select count(*) from pg_stat_activity where datname = 'slow'") == 1,
            timeout=60,
            what="the first login's trigger running",
        )
        after = stop(srv, worker_pid(srv))
        try:
            assert [last_word(s) for s in held] == ["57P03"] * len(held)
        finally:
            srv.sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = 'slow'")
            after()
    finally:
        for s in held:
            s.close()
    wait_listening(pooler)


def test_a_login_whose_server_session_cannot_start_is_told_why(pooler):
    """The server's UNIX socket, over which the pooler starts its server
    sessions, is gone (renamed away): a login that needs a new one gets no
    word from the server, and is told FATAL 57P03 instead of a bare close;
    it is served again once the socket is back."""
    srv = pooler.server
    wait_listening(pooler)
    socket_file = os.path.join(srv.base, f".s.PGSQL.{srv.port}")
    os.rename(socket_file, socket_file + ".away")
    try:
        # template1: no server session of the pool serves that database yet.
        told = login_refusal(pooler.p2l.port, [("user", "postgres"), ("database", "template1")])
    finally:
        os.rename(socket_file + ".away", socket_file)
    assert told[:2] == ("FATAL", "57P03"), told
    assert "no server session could be started" in told[2]
    with psycopg.connect(conninfo(pooler, dbname="template1"), connect_timeout=60) as c:
        assert c.execute("select 1").fetchone() == (1,)


def test_a_port_it_cannot_use_stops_the_steps_and_undoes_them(pg_factory):
    pooler = Pooler(pg_factory, **{"wendrel.address": "localhost"})
    srv = pooler.server
    srv.wait_for_log(r"\[WENDREL:E\] <[^>]+> failed to create postgres p2l connection listener")
    srv.wait_for_log(r"extension finished \(unexpected\)")
    log = srv.log_text()
    # Steps after the failed one are not tried.
    assert "local frontend registry: not built yet" not in log
    assert not accepts(pooler.p2f.port)
    # Exit code 0: the worker stays down, the server serves on.
    assert (
        srv.sql1("select count(*) from pg_stat_activity where backend_type = 'Wendrel extension'")
        == 0
    )
    assert "terminating any other active server processes" not in srv.log_text()


@pytest.mark.parametrize(
    "limit, line",
    [
        (40, r"\[WENDREL:!\] wendrel.backend_pool_local_total_limit == MaxConnections"),
        (41, r"\[WENDREL:F\] config validation error"),
        # The refusal gives both numbers.
        (41, r"local_total_limit MUST be <= MaxConnections: it is 41, max_connections is 40"),
    ],
)
def test_pool_limits_are_checked_against_max_connections(pg_factory, limit, line):
    pooler = Pooler(
        pg_factory,
        **{
            "wendrel.backend_pool_local_total_limit": limit,
            "wendrel.backend_pool_local_bucket_limit": 10,
        },
    )
    pooler.server.wait_for_log(line)


# Finished coroutines a pooler thread keeps for reuse at most.
COROUTINE_CACHE_LIMIT = 64


def test_clients_that_all_closed_leave_no_stack_each_behind(pg_factory):
    """Every client runs on two coroutines, each with its own stack.  Once a
    crowd of clients has closed, the worker keeps at most a bounded cache of
    finished ones, round after round, instead of one stack per client."""
    pooler = Pooler(pg_factory, **{"wendrel.workers": 1})
    wait_listening(pooler)
    pid = worker_pid(pooler.server)
    start = coroutine_stacks(pid)
    crowd = 3 * COROUTINE_CACHE_LIMIT
    for _ in range(2):
        clients = [
            psycopg.connect(
                host="127.0.0.1",
                port=pooler.p2l.port,
                dbname="postgres",
                user="postgres",
                connect_timeout=60,
            )
            for _ in range(crowd)
        ]
        # The count sees the clients' stacks (two each, the second made just
        # after the login).
        assert coroutine_stacks(pid) >= start + crowd
        for client in clients:
            client.close()
        # The bound holds as soon as the worker has seen the closes.  The wait
        # stays below the 30 s after which finished stacks are freed by age
        # alone, so a thread that kept one stack per client cannot pass it.
        wait_until(
            lambda: coroutine_stacks(pid) <= start + COROUTINE_CACHE_LIMIT,
            timeout=20,
            what="the stacks of the clients that left to be freed",
        )
