"""The pooler under test: a server with wendrel preloaded on client ports of
its own, the waits for those ports, clients through the pooler (psql,
pgbench scripts), the coroutine stacks it has mapped and the secret the
nodes prove to each other.  The pooler's tests
and its benchmarks share them."""

import os
import secrets
import socket
import subprocess
import tempfile

from .ports import reserve_port
from .server import wait_until


class Pooler:
    """A server with wendrel preloaded; its two client ports stay reserved."""

    def __init__(self, factory, **conf):
        # The interconnect listens on wendrel.port + 1 unless the cluster
        # configuration says otherwise: that port is kept free too.
        self.p2l = reserve_port(count=2)
        self.p2f = reserve_port()
        settings = {
            "wendrel.port": self.p2l.port,
            "wendrel.p2f_port": self.p2f.port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            # The harness's servers take 40 connections.
            "wendrel.backend_pool_local_total_limit": 10,
            "wendrel.backend_pool_local_bucket_limit": 10,
        }
        settings.update(conf)
        self.server = factory.create(preload=["wendrel"], conf=settings)


def probe_server(factory, **conf):
    """A server with wendrel preloaded and the wendrel_probe extension."""
    srv = Pooler(factory, **conf).server
    srv.sql("CREATE EXTENSION wendrel_probe")
    return srv


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def wait_listening(pooler, up=True):
    wait_until(
        lambda: accepts(pooler.p2l.port) == up and accepts(pooler.p2f.port) == up,
        timeout=60,
        what="client ports " + ("open" if up else "closed"),
    )


def listening_pooler(factory, pool_size):
    """A pooler serving clients on at most pool_size server sessions."""
    p = Pooler(
        factory,
        **{
            "wendrel.backend_pool_local_total_limit": pool_size,
            "wendrel.backend_pool_local_bucket_limit": pool_size,
        },
    )
    wait_listening(p)
    return p


def protected_params_pooler(factory):
    """A pooler whose cached start-up settings split its pools (one server
    session a bucket), with a plain role "plain"."""
    p = Pooler(
        factory,
        **{
            "wendrel.backend_pool_local_bucket_limit": 1,
            "wendrel.protect_startup_params": "on",
        },
    )
    wait_listening(p)
    p.server.sql("CREATE ROLE plain LOGIN")
    return p


def coroutine_stacks(pid):
    """The coroutine stacks process pid has mapped: each is an inaccessible
    guard of four pages directly followed by its readable, writable pages."""
    guard = 4 * os.sysconf("SC_PAGE_SIZE")
    count, guard_end = 0, None
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low == guard_end and fields[1].startswith("rw"):
                count += 1
            guard_end = high if fields[1] == "---p" and high - low == guard else None
    return count


def conninfo(pooler, user="postgres", dbname="postgres"):
    return f"host=127.0.0.1 port={pooler.p2l.port} dbname={dbname} user={user}"


def psql(pooler, sql, check=True, **kw):
    proc = subprocess.run(
        ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", conninfo(pooler, **kw)],
        input=sql,
        capture_output=True,
        text=True,
        timeout=120,
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def pgbench_command(port, script, clients, jobs, *options, host="127.0.0.1"):
    """pgbench running `script` on `clients` sessions through the port, as
    the postgres user on its database; `options` (-t N, -T S, -C, -M ...)
    say how long and how."""
    return [
        "pgbench",
        "-n",
        *options,
        "-c",
        str(clients),
        "-j",
        str(jobs),
        "-f",
        str(script),
        "-h",
        host,
        "-p",
        str(port),
        "-U",
        "postgres",
        "postgres",
    ]


SCRIPTS = {
    "autocommit": "update counter set n = n + 1 where id = 1;\n",
    # A transaction stays on one server session only where the server marks
    # its pooler sessions dedicated while a transaction is open.
    "transaction": "begin;\nupdate counter set n = n + 1 where id = 1;\n"
    "select n from counter where id = 1;\ncommit;\n",
}


def run_increments(pooler, tmp_path, script_text, clients, per_client):
    """pgbench clients each run the script per_client times; every increment
    of the counter row must be there, and no transaction failed."""
    srv = pooler.server
    start = srv.sql1("select n from counter where id = 1")
    script = tmp_path / "inc.sql"
    script.write_text(script_text)
    proc = subprocess.run(
        pgbench_command(pooler.p2l.port, script, clients, 4, "-t", str(per_client)),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert "number of failed transactions: 0" in proc.stdout
    assert "transaction in progress" not in proc.stderr
    assert "WARNING" not in proc.stderr, proc.stderr
    assert srv.sql1("select n from counter where id = 1") == start + clients * per_client


def p2p_token_settings(methods="token"):
    """Node-to-node authentication by a secret every node shares, in a file
    only the server's user may read."""
    directory = tempfile.mkdtemp(prefix="wd-p2p-")
    path = os.path.join(directory, "p2p.token")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(secrets.token_hex(32) + "\n")
    return {"wendrel.p2p_auth_methods": methods, "wendrel.p2p_token_file": path}


def pooled_client(pooler, user="postgres", dbname="postgres", **kw):
    """A psycopg connection (autocommit) through the pooler's P2L port."""
    import psycopg

    return psycopg.connect(
        host="127.0.0.1", port=pooler.p2l.port, user=user, dbname=dbname, autocommit=True, **kw
    )


def direct_client(pooler, user="postgres", dbname="postgres", **kw):
    """The same login straight to the pooler's server, for comparison."""
    import psycopg

    return psycopg.connect(
        host=pooler.server.host,
        port=pooler.server.port,
        user=user,
        dbname=dbname,
        autocommit=True,
        **kw,
    )
