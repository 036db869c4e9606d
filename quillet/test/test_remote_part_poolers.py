"""A group reached through a pooler in transaction mode: every connection
proves its session to the other group, however the pooler spreads the
requests of its clients over its few server sessions."""

import contextlib
import os
import subprocess
import threading

import psycopg
import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port
from crvtest.quillet_cluster import (
    CLUSTER_UUID,
    PRELOAD,
    QUILLET_CONF,
    free_weft_port,
    join_groups,
    on_each,
    quillet_server,
)

POOL = 10
BUSY_CLIENTS = 6
EXCHANGES = 40


class PgBouncer:
    """Debian's PgBouncer in transaction mode in front of a server, with a
    pool of POOL sessions and the trust the harness gives loopback clients."""

    def __init__(self, server, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.reservation = reserve_port()
        self.port = self.reservation.port
        config = os.path.join(workdir, "pgbouncer.ini")
        users = os.path.join(workdir, "users.txt")
        with open(users, "w") as f:
            f.write('"postgres" ""\n')
        with open(config, "w") as f:
            f.write(
                f"[databases]\npostgres = host=127.0.0.1 port={server.port} dbname=postgres\n"
                f"[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = {self.port}\n"
                f"unix_socket_dir =\nauth_type = trust\nauth_file = {users}\n"
                f"pool_mode = transaction\ndefault_pool_size = {POOL}\nmax_client_conn = 100\n"
                "ignore_startup_parameters = extra_float_digits\n"
                f"logfile = {os.path.join(workdir, 'pgbouncer.log')}\n"
            )
        self.reservation.release()
        self.proc = subprocess.Popen(
            ["pgbouncer", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )
        wait_until(self.answers, timeout=60, what="PgBouncer answers")

    def answers(self):
        try:
            psycopg.connect(host="127.0.0.1", port=self.port, user="postgres").close()
            return True
        except psycopg.Error:
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


@pytest.fixture(scope="module")
def groups(pg_module_factory, tmp_path_factory):
    """Group 1 plain; group 2's node runs a standalone pooler of POOL server
    sessions, and PgBouncer stands in front of it too."""
    pooler_ports = reserve_port(count=2), reserve_port()
    n1 = quillet_server(
        pg_module_factory, conf={"quillet.rgid": 1, "max_prepared_transactions": 10}
    )
    n2 = pg_module_factory.create(
        preload=(*PRELOAD, "wendrel"),
        conf={
            **QUILLET_CONF,
            "quillet.weft_use_port": free_weft_port(),
            "quillet.rgid": 2,
            "quillet.cluster_uuid": CLUSTER_UUID,
            "max_prepared_transactions": 10,
            "wendrel.port": pooler_ports[0].port,
            "wendrel.p2f_port": pooler_ports[1].port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": POOL,
            "wendrel.backend_pool_local_bucket_limit": POOL,
        },
    )
    join_groups([n1, n2])
    for node in (n1, n2):
        node.sql("insert into quillet.users values ('postgres')")
    n1.sql("create table gt (id int primary key, v int) with (global)")
    bouncer = PgBouncer(n2, str(tmp_path_factory.mktemp("pgbouncer")))
    yield n1, n2, {"wendrel": pooler_ports[0].port, "pgbouncer": bouncer.port}
    bouncer.stop()


def keep_busy(port, stop):
    """A client through the pooler that takes a server session for a moment
    and gives it back, again and again."""
    with psycopg.connect(host="127.0.0.1", port=port, user="postgres", autocommit=True) as c:
        while not stop.wait(0.002):
            c.execute("select pg_sleep(0.002)")


@contextlib.contextmanager
def busy_through(port):
    """BUSY_CLIENTS clients keep the pooler's sessions busy for the block."""
    stop = threading.Event()
    busy = [
        threading.Thread(target=keep_busy, args=(port, stop), daemon=True)
        for _ in range(BUSY_CLIENTS)
    ]
    for t in busy:
        t.start()
    try:
        yield
    finally:
        stop.set()
        for t in busy:
            t.join(timeout=30)


@pytest.mark.parametrize("pooler", ["wendrel", "pgbouncer"])
def test_every_connection_proves_itself_through_a_busy_pooler(groups, pooler):
    n1, n2, ports = groups
    n1.sql(f"alter server quillet_rg_2 options (set port '{ports[pooler]}')")
    base = 1000 if pooler == "wendrel" else 2000
    try:
        with busy_through(ports[pooler]):
            # A new session each time: a new connection to group 2, proven
            # anew.  A session left unproven acts as a coordinator and ships
            # the write back: the timeout ends the wait.
            for key in range(base, base + EXCHANGES):
                with n1.connect(options="-c statement_timeout=10s") as c:
                    c.execute("insert into gt values (%s, 1)", (key,))
                    c.execute("update gt set v = 2 where id = %s", (key,))
    finally:
        n1.sql(f"alter server quillet_rg_2 options (set port '{n2.port}')")
    query = "select count(*), sum(v) from gt where id between %s and %s"
    assert on_each([n1, n2], query, (base, base + EXCHANGES)) == [[(EXCHANGES, 2 * EXCHANGES)]] * 2


ROUNDS = 6


def test_statements_outside_a_transaction_run_once_on_each_group_through_a_busy_pooler(groups):
    """A statement that cannot run in a transaction block goes to the other
    group on its own: it must reach the proven session (wendrel keeps it for
    its client), or the other group runs it as its own and sends it back."""
    n1, n2, ports = groups
    n1.sql(f"alter server quillet_rg_2 options (set port '{ports['wendrel']}')")
    try:
        with busy_through(ports["wendrel"]):
            for k in range(ROUNDS):
                with n1.connect(autocommit=True, options="-c statement_timeout=20s") as c:
                    c.execute(f"create index concurrently gt_a{k} on gt (v)")
                    c.execute("vacuum gt")
                    c.execute(f"drop index concurrently gt_a{k}")
                    c.execute(f"create index concurrently gt_b{k} on gt (v)")
                    c.execute(f"reindex index concurrently gt_b{k}")
                    # The management functions' own path, group 2 alone.
                    c.execute("select quillet.broadcast_sql('vacuum gt', false, false, false)")
    finally:
        n1.sql(f"alter server quillet_rg_2 options (set port '{n2.port}')")
    query = "select indexname from pg_indexes where tablename = 'gt' and indexname ~ '^gt_[ab]' order by 1"
    assert on_each([n1, n2], query) == [[(f"gt_b{k}",) for k in range(ROUNDS)]] * 2
    assert on_each([n1, n2], "select count(*) from pg_index where not indisvalid") == [[(0,)]] * 2
    # Group 1 vacuumed once a round, group 2 twice (the statement, the function).
    vacuums = "select vacuum_count from pg_stat_user_tables where relname = 'gt'"
    wait_until(
        lambda: on_each([n1, n2], vacuums) == [[(ROUNDS,)], [(2 * ROUNDS,)]],
        timeout=30,
        what="each vacuum counted once on each group",
    )
