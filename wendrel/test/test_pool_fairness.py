"""A full local pool beside busy clients: a login of another bucket (its
own start-up variables) whose session is dedicated gets its places in turn.
A place that comes free is handed to the request waiting for it; before,
the busy clients' next queries took it first and such a login waited up to
the pool's 60 s bound."""

import threading
import time

import psycopg
import pytest

from crvtest.pooler import Pooler, wait_listening

POOL = 4
BUSY_CLIENTS = 6
LOGINS = 20
# Far above a login's time on a loaded machine; the fault showed 12-60 s.
SLOWEST_LOGIN = 8.0


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = Pooler(
        pg_module_factory,
        **{
            "wendrel.backend_pool_local_total_limit": POOL,
            "wendrel.backend_pool_local_bucket_limit": POOL,
        },
    )
    wait_listening(p)
    p.server.sql("CREATE ROLE coordinator LOGIN")
    return p


def keep_busy(port, stop, served):
    # No prepared statements: these clients give their session back after
    # each query and dedicate nothing.
    with psycopg.connect(
        host="127.0.0.1", port=port, user="postgres", autocommit=True, prepare_threshold=None
    ) as conn:
        while not stop.wait(0.002):
            conn.execute("select pg_sleep(0.002)")
            served.append(1)


@pytest.mark.parametrize("user", ["postgres", "coordinator"])
def test_dedicated_logins_beside_busy_clients_get_their_turn(pooler, user):
    stop = threading.Event()
    served = [[] for _ in range(BUSY_CLIENTS)]
    busy = [
        threading.Thread(target=keep_busy, args=(pooler.p2l.port, stop, s), daemon=True)
        for s in served
    ]
    for t in busy:
        t.start()
    times = []
    try:
        time.sleep(0.5)
        for _ in range(LOGINS):
            start = time.monotonic()
            with psycopg.connect(
                host="127.0.0.1",
                port=pooler.p2l.port,
                user=user,
                dbname="postgres",
                autocommit=True,
                application_name="coordinator",
            ) as conn:
                conn.execute("set work_mem = '5MB'")
                conn.execute("select 1")
            times.append(time.monotonic() - start)
    finally:
        stop.set()
        for t in busy:
            t.join(timeout=30)
    assert max(times) < SLOWEST_LOGIN, [round(t, 2) for t in times]
    # The busy clients were served too, every one of them.
    assert all(len(s) > 0 for s in served), [len(s) for s in served]
