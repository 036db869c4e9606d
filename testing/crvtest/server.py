"""One PostgreSQL 17 server in a temporary folder, and a factory of them."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import psycopg

from . import reaper
from .ports import reserve_port

PGBIN = os.environ.get("CORVANE_PGBIN", "/usr/lib/postgresql/17/bin")
TMP = os.environ.get("CORVANE_TEST_TMP", "/tmp")
# With CORVANE_TEST_KEEP set, the folders of the servers of a failing test
# (data and server.log) are kept, the servers stopped; ./dev then points
# CORVANE_TEST_TMP at a folder that outlives the run.
KEEP = bool(os.environ.get("CORVANE_TEST_KEEP"))

_live = []


def live_servers():
    """Servers of this process that have not been cleaned up yet."""
    return list(_live)


class ServerError(RuntimeError):
    pass


def wait_until(predicate, timeout=30, what="condition"):
    """Polls `predicate` until it is true; fails the test after `timeout` s."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def _quote_conf(value):
    if isinstance(value, bool):
        return "on" if value else "off"
    if isinstance(value, (int, float)):
        return str(value)
    return "'" + str(value).replace("'", "''") + "'"


class Server:
    """A server with its own data folder, port, socket folder and log file."""

    def __init__(self, name, preload=(), conf=None, initdb_args=(), datadir=None, base=None):
        self.name = name
        self.base = base or tempfile.mkdtemp(prefix=f"crvpg-{name}-", dir=TMP)
        self.datadir = datadir or os.path.join(self.base, "data")
        self.logfile = os.path.join(self.base, "server.log")
        self.preload = list(preload)
        self.conf = dict(conf or {})
        self._reservation = reserve_port()
        self.port = self._reservation.port
        self.host = "127.0.0.1"
        self.initdb_args = list(initdb_args)
        self.keep = False
        _live.append(self)
        reaper.watch(self.datadir)

    # -- life cycle ---------------------------------------------------------
    def initdb(self):
        self._run(
            [
                f"{PGBIN}/initdb",
                "-D",
                self.datadir,
                "-U",
                "postgres",
                "-A",
                "trust",
                "-E",
                "UTF8",
                "--locale=C.UTF-8",
                "--no-sync",
                "--no-instructions",
                *self.initdb_args,
            ],
            "initdb",
        )
        self.write_conf()
        return self

    def write_conf(self):
        """(Re)writes the harness's settings into postgresql.auto.conf's neighbour."""
        settings = {
            "listen_addresses": "127.0.0.1",
            "port": self.port,
            "unix_socket_directories": self.base,
            "fsync": False,
            "max_connections": 40,
            "log_line_prefix": "%m [%p] %q%a ",
            "shared_preload_libraries": ",".join(self.preload),
        }
        settings.update(self.conf)
        lines = [f"{k} = {_quote_conf(v)}" for k, v in settings.items()]
        with open(os.path.join(self.datadir, "crvtest.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")
        conf = os.path.join(self.datadir, "postgresql.conf")
        with open(conf) as f:
            text = f.read()
        if "include_if_exists = 'crvtest.conf'" not in text:
            with open(conf, "a") as f:
                f.write("\ninclude_if_exists = 'crvtest.conf'\n")

    def set_conf(self, **settings):
        """Changes settings in the harness's file; takes effect at reload/restart."""
        self.conf.update({k.replace("__", "."): v for k, v in settings.items()})
        self.write_conf()

    def start(self, wait=True, timeout=60, env=None):
        """Starts the server; `env` is added to the environment its
        processes inherit (a preloaded library and its settings)."""
        args = [f"{PGBIN}/pg_ctl", "-D", self.datadir, "-l", self.logfile, "-t", str(timeout)]
        args += ["-w"] if wait else ["-W"]
        for attempt in range(5):
            mark = self.log_size()
            try:
                self._run(args + ["start"], "pg_ctl start", env)
                return self
            except ServerError:
                # A process outside the harness took the port after it was
                # reserved: move to another port, unless the test chose it.
                lost_port = "Address already in use" in self.log_text()[mark:]
                if not lost_port or "port" in self.conf or attempt == 4:
                    raise
                self.move_to_new_port()
        return self

    def move_to_new_port(self):
        self._reservation.release()
        self._reservation = reserve_port()
        self.port = self._reservation.port
        self.write_conf()

    def stop(self, mode="fast"):
        self._run([f"{PGBIN}/pg_ctl", "-D", self.datadir, "-m", mode, "-w", "stop"], "pg_ctl stop")

    def restart(self, mode="fast"):
        self.stop(mode)
        self.start()

    def reload(self):
        self._run([f"{PGBIN}/pg_ctl", "-D", self.datadir, "reload"], "pg_ctl reload")

    def is_running(self):
        return (
            subprocess.run(
                [f"{PGBIN}/pg_ctl", "-D", self.datadir, "status"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            ).returncode
            == 0
        )

    def postmaster_pid(self):
        with open(os.path.join(self.datadir, "postmaster.pid")) as f:
            return int(f.readline())

    def kill_backend(self, pid=None):
        """SIGKILLs a backend: the postmaster then reinitialises shared memory
        without a clean shutdown, which is the server's crash path.  Returns
        once the postmaster has ended every other process, so that a later
        connection cannot still reach the server from before the crash."""
        mark = self.log_size()
        if pid is None:
            with self.connect() as c:
                pid = c.execute("select pg_backend_pid()").fetchone()[0]
                os.kill(pid, signal.SIGKILL)
        else:
            os.kill(pid, signal.SIGKILL)
        self.wait_for_log(
            "all server processes terminated; reinitializing", timeout=120, start=mark
        )

    def wait_ready(self, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with self.connect(connect_timeout=2):
                    return
            except psycopg.OperationalError:
                time.sleep(0.2)
        raise ServerError(
            f"{self.name}: not accepting connections after {timeout}s\n" + self.log_tail()
        )

    def cleanup(self):
        if os.path.exists(os.path.join(self.datadir, "postmaster.pid")):
            subprocess.run(
                [f"{PGBIN}/pg_ctl", "-D", self.datadir, "-m", "immediate", "-w", "stop"],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        reaper.forget(self.datadir)
        self._reservation.release()
        if not (KEEP and self.keep):
            shutil.rmtree(self.base, ignore_errors=True)
        if self in _live:
            _live.remove(self)

    # -- clients ------------------------------------------------------------
    def conninfo(self, dbname="postgres", user="postgres"):
        return f"host={self.host} port={self.port} dbname={dbname} user={user}"

    def connect(self, dbname="postgres", user="postgres", autocommit=True, **kw):
        return psycopg.connect(
            host=self.host, port=self.port, dbname=dbname, user=user, autocommit=autocommit, **kw
        )

    def sql(self, query, params=None, dbname="postgres", user="postgres"):
        """Runs one statement; returns its rows (or None when it returns none)."""
        with self.connect(dbname=dbname, user=user) as c:
            cur = c.execute(query, params)
            return cur.fetchall() if cur.description is not None else None

    def sql1(self, query, params=None, **kw):
        """Runs one statement and returns the first column of its first row."""
        rows = self.sql(query, params, **kw)
        return rows[0][0] if rows else None

    def psql(self, *args, dbname="postgres", check=True, input=None):
        proc = subprocess.run(
            ["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo(dbname), *args],
            input=input,
            capture_output=True,
            text=True,
        )
        if check and proc.returncode != 0:
            raise ServerError(f"psql failed ({proc.returncode}): {proc.stderr}")
        return proc

    # -- logs ---------------------------------------------------------------
    def log_text(self):
        try:
            with open(self.logfile, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_tail(self, lines=60):
        return "\n".join(self.log_text().splitlines()[-lines:])

    def wait_for_log(self, pattern, timeout=30, start=0):
        """Waits until the log, from offset `start`, matches the regex."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if rx.search(self.log_text()[start:]):
                return True
            time.sleep(0.1)
        raise ServerError(
            f"{self.name}: {pattern!r} not in log after {timeout}s\n" + self.log_tail()
        )

    def log_size(self):
        return len(self.log_text())

    # -- internals ----------------------------------------------------------
    def _run(self, args, what, env=None):
        environment = {**os.environ, **env} if env else None
        proc = subprocess.run(args, capture_output=True, text=True, env=environment)
        if proc.returncode != 0:
            stuck = self._processes() if what == "pg_ctl stop" else ""
            raise ServerError(
                f"{self.name}: {what} failed ({proc.returncode})\n"
                f"{proc.stdout}{proc.stderr}{stuck}\n--- server log ---\n"
                + self.log_tail(300 if stuck else 60)
            )
        return proc

    def _processes(self):
        """The server's processes and where they wait: what a stop that does
        not end is stuck on."""
        try:
            ps = subprocess.run(
                ["ps", "-o", "pid,stat,wchan:32,cmd", "--ppid", str(self.postmaster_pid())],
                capture_output=True,
                text=True,
            )
            return "\n--- processes left ---\n" + ps.stdout
        except (OSError, ValueError):
            return ""

    def __repr__(self):
        return f"<Server {self.name} port={self.port} dir={self.base}>"


class ServerFactory:
    """Creates servers and cleans all of them up, also when a test fails."""

    def __init__(self):
        self.servers = []

    def create(
        self,
        name=None,
        preload=(),
        conf=None,
        initdb_args=(),
        start=True,
        extensions=(),
        dbname="postgres",
    ):
        """A new started server; `extensions` are created in `dbname`."""
        server = Server(name or f"n{len(self.servers) + 1}", preload, conf, initdb_args)
        self.servers.append(server)
        server.initdb()
        if start:
            server.start()
            for ext in extensions:
                server.sql(f'create extension "{ext}"', dbname=dbname)
        return server

    def replica(self, primary, name=None, conf=None, start=True, slot=None):
        """A streaming standby of `primary`, made with pg_basebackup -R."""
        server = Server(
            name or f"n{len(self.servers) + 1}", primary.preload, {**primary.conf, **(conf or {})}
        )
        self.servers.append(server)
        args = [
            f"{PGBIN}/pg_basebackup",
            "-D",
            server.datadir,
            "-R",
            "-X",
            "stream",
            "-c",
            "fast",
            "-d",
            primary.conninfo(),
        ]
        if slot:
            args += ["-S", slot, "-C"]
        server._run(args, "pg_basebackup")
        server.write_conf()
        if start:
            server.start()
        return server

    def cleanup(self):
        for server in reversed(self.servers):
            server.cleanup()
        self.servers.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
