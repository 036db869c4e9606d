"""A backend pool on a real server: pooler threads borrow local backends and
run an increment on each under load; the pool never opens more server
sessions than its limit, no increment is lost, and an idle server session
that was ended is replaced instead of reused."""

import threading

import pytest

from crvtest.pooler import probe_server
from crvtest.server import wait_until


@pytest.fixture(scope="module")
def server(pg_module_factory):
    return probe_server(pg_module_factory)


POOLER_SESSIONS = (
    "SELECT count(*) FROM pg_stat_activity "
    "WHERE application_name = 'wendrel' AND backend_type = 'client backend'"
)


@pytest.mark.parametrize("threads,per_thread,rounds,limit", [(4, 6, 25, 3), (2, 8, 20, 1)])
def test_borrowers_under_load_stay_within_the_limit(server, threads, per_thread, rounds, limit):
    with server.connect() as conn:
        conn.execute("DROP TABLE IF EXISTS pool_counter")
        conn.execute("CREATE TABLE pool_counter(n bigint)")
        conn.execute("INSERT INTO pool_counter VALUES (0)")
    result = {}

    def borrow():
        with server.connect() as conn:
            result["report"] = conn.execute(
                "SELECT wendrel_probe.local_pool_borrow(%s, %s, %s, %s, %s, %s)",
                (threads, per_thread, rounds, limit, limit, "UPDATE pool_counter SET n = n + 1"),
            ).fetchone()[0]

    runner = threading.Thread(target=borrow)
    runner.start()
    most = 0
    with server.connect() as watcher:
        while runner.is_alive():
            most = max(most, watcher.execute(POOLER_SESSIONS).fetchone()[0])
            runner.join(timeout=0.02)
    runner.join(timeout=600)
    assert not runner.is_alive()
    report = dict(line.rsplit(" ", 1) for line in result["report"])
    total = 2 * threads * per_thread * rounds
    assert report["threads"] == "ok"
    assert int(report["done"]) == total
    assert int(report["creation failures"]) == 0
    assert int(report["most backends"]) <= limit
    assert 0 < most <= limit
    assert server.sql1("SELECT n FROM pool_counter") == total
    # The ended session was seen as dead when its turn came, and replaced.
    assert int(report["ended pid"]) > 0
    assert int(report["broken replaced"]) == 1
    assert int(report["failed"]) == 0
    # The pool closed its sessions when it ended.
    assert int(report["backends at end"]) <= limit
    wait_until(lambda: server.sql1(POOLER_SESSIONS) == 0, timeout=60, what="pooler sessions closed")
