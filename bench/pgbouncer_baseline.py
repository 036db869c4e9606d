"""PgBouncer, Debian's package run as installed, as the poolers'
benchmarks' baseline: never copied, nothing of it built into this project."""

import os
import subprocess

from crvtest import wait_until
from crvtest.ports import reserve_port
from pgbench_runs import pooler_answers


class PgBouncer:
    """PgBouncer in transaction mode on a free loopback port, in front of the
    server: a pool of `pool` server sessions per user and database, room for
    every client, and the same trust the harness server gives loopback
    clients (the postgres user with an empty password in its user list)."""

    def __init__(self, server_port, pool, workdir, server_idle_timeout, max_client_conn):
        self.reservation = reserve_port()
        self.port = self.reservation.port
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        users = os.path.join(workdir, "users.txt")
        with open(users, "w") as f:
            f.write('"postgres" ""\n')
        self.log = os.path.join(workdir, "pgbouncer.log")
        self.config = os.path.join(workdir, "pgbouncer.ini")
        idle_line = (
            "" if server_idle_timeout is None else f"server_idle_timeout = {server_idle_timeout}\n"
        )
        with open(self.config, "w") as f:
            f.write(
                f"""[databases]
postgres = host=127.0.0.1 port={server_port} dbname=postgres user=postgres

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {self.port}
unix_socket_dir =
auth_type = trust
auth_file = {users}
pool_mode = transaction
default_pool_size = {pool}
min_pool_size = 0
reserve_pool_size = 0
max_client_conn = {max_client_conn}
max_db_connections = {pool}
{idle_line}logfile = {self.log}
pidfile = {os.path.join(workdir, "pgbouncer.pid")}
log_connections = 0
log_disconnections = 0
"""
            )
        self.proc = None

    def start(self, env=None):
        """Starts PgBouncer with `env` added to its environment."""
        self.reservation.release()
        self.proc = subprocess.Popen(
            ["pgbouncer", self.config],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={**os.environ, **(env or {})},
        )
        try:
            wait_until(
                lambda: self.proc.poll() is None and pooler_answers(self.port),
                timeout=60,
                what="PgBouncer answers",
            )
        except Exception:
            self.stop()
            raise RuntimeError(f"PgBouncer did not start:\n{self.log_tail()}")

    def log_tail(self):
        try:
            with open(self.log) as f:
                return "".join(f.readlines()[-20:])
        except OSError:
            return "(no log)"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
