"""Three keel nodes on loopback, made from one primary and two copies, and
what the cluster tests look at: node views, recovery state, rows, processes."""

import contextlib
import itertools
import os
import select
import signal
import socket
import threading
import time

import psycopg

from crvtest import wait_until
from crvtest.keel_files import block, block_text, conf_block
from crvtest.ports import reserve_port

WAIT = 90  # generous: the machine may be loaded

# The fastest heartbeats (a silent node is offline after 3 x 500 ms), two
# voters to elect, one live follower for a leader to take writes.
FAST_TWO_NODE_QUORUM = {
    "keel.heartbeat_send_period": 500,
    "keel.heartbeat_max_lost": 3,
    "keel.nquorum": 2,
    "keel.minnodes": 2,
    "keel.NodeControllerLog_log_level": "log",
}


def view(server):
    return {
        row[0]: row[1:]
        for row in server.sql(
            "select node_id, leader_id, term, online, state from keel.nc_status()"
        )
    }


def view_or_none(server):
    try:
        return view(server)
    except Exception:  # the server may be restarting
        return None


def has_row(server, table):
    try:
        return server.sql1(f"select count(*) from {table}") == 1
    except Exception:  # not replayed yet
        return False


def in_recovery(server):
    return server.sql1("select pg_is_in_recovery()")


def recovering(server):
    try:
        return in_recovery(server) is True
    except Exception:  # the server may be restarting
        return False


class FrozenProxy:
    """A TCP relay on a loopback port of its own to a target port.  Frozen,
    it stops reading both ways and keeps every connection open, new ones
    included: the peers see a network that stopped carrying packets, not a
    closed connection."""

    def __init__(self, target_port):
        self.target = target_port
        self.reservation = reserve_port()
        self.port = self.reservation.port
        self.flowing = threading.Event()
        self.flowing.set()
        self.held_senders = set()
        self.senders = {}  # client socket -> keel node id, once seen
        self.closed = False
        self.sockets = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def freeze(self):
        self.flowing.clear()

    def thaw(self):
        self.flowing.set()

    def hold_sender(self, node_id, held=True):
        """Holds (or releases) only the connections whose first message is
        from keel node node_id (plain control channel: the sender id follows
        the magic), whatever freeze and thaw do to the others."""
        if held:
            self.held_senders.add(node_id)
        else:
            self.held_senders.discard(node_id)

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=5)
            except OSError:
                client.close()
                continue
            self.sockets += [client, upstream]
            threading.Thread(
                target=self._pump, args=(client, upstream, client), daemon=True
            ).start()
            threading.Thread(
                target=self._pump, args=(upstream, client, client), daemon=True
            ).start()

    def _may_flow(self, client):
        return self.flowing.is_set() and self.senders.get(client) not in self.held_senders

    def _pump(self, src, dst, client):
        try:
            while not self.closed:
                self.flowing.wait()
                if not self._may_flow(client):
                    time.sleep(0.05)
                    continue
                ready, _, _ = select.select([src], [], [], 0.2)
                if not ready or not self._may_flow(client):
                    continue
                data = src.recv(65536)
                if not data:
                    break
                if src is client and client not in self.senders and data[:4] == b"Keel":
                    self.senders[client] = int.from_bytes(data[4:8], "big", signed=True)
                    # A held sender's first message waits with the rest.
                    while not self._may_flow(client) and not self.closed:
                        time.sleep(0.05)
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.flowing.set()
        self.listener.close()
        for s in self.sockets:
            s.close()
        self.reservation.release()


class Cluster:
    def __init__(
        self,
        pg_factory,
        settings,
        sync_standby_names="",
        hosts=None,
        preload=("keel",),
        keel_db_extension=False,
        modes=None,
        proxied=(),
        conf=None,
    ):
        """hosts: each node's address (default 127.0.0.1 for all); a node
        on an address of its own serves on it alone.  keel_db_extension:
        keel's objects in keel_db too, where keel runs its callbacks.
        modes: node id -> mode in keel.conf (default regular).  proxied:
        node ids the others reach (control channel and server) through a
        FrozenProxy each, in self.proxies[id] as (control, server).  conf:
        settings every node has from its first start (the copies inherit
        them), for libraries in `preload` that need some to start."""
        modes = modes or {}
        hosts = hosts or ["127.0.0.1"] * 3
        # The replicas are copied before the leader's slots exist: the WAL
        # they need next is kept by size.
        primary = pg_factory.create(
            preload=list(preload),
            conf={"max_connections": 100, "wal_keep_size": "256MB", **(conf or {})},
        )
        primary.sql("create extension keel")
        primary.sql("create role keel_replication_user replication login")
        # pg_rewind reads the leader's files through keel_db with these
        # rights only.
        primary.sql("create database keel_db")
        if keel_db_extension:
            primary.sql("create extension keel", dbname="keel_db")
        primary.sql(
            """
            grant execute on function pg_catalog.pg_ls_dir(text, boolean, boolean),
                pg_catalog.pg_stat_file(text, boolean), pg_catalog.pg_read_binary_file(text),
                pg_catalog.pg_read_binary_file(text, bigint, bigint, boolean)
            to keel_replication_user""",
            dbname="keel_db",
        )
        replicas = [pg_factory.replica(primary, start=False) for _ in range(2)]
        primary.stop()
        self.servers = [primary] + replicas
        self.reservations = [reserve_port() for _ in self.servers]
        self.proxies = {
            i + 1: (FrozenProxy(r.port), FrozenProxy(s.port))
            for i, (s, r) in enumerate(zip(self.servers, self.reservations))
            if i + 1 in proxied
        }

        def listed(i, s, r):
            if i + 1 in self.proxies:
                control, server = self.proxies[i + 1]
                return control.port, server.port
            return r.port, s.port

        listing = [
            (i + 1, hosts[i], *listed(i, s, r), modes.get(i + 1, "regular"))
            for i, (s, r) in enumerate(zip(self.servers, self.reservations))
        ]
        for i, (srv, res) in enumerate(zip(self.servers, self.reservations)):
            node_id = i + 1
            # keel manages the replication source: no conninfo of the backup.
            auto = os.path.join(srv.datadir, "postgresql.auto.conf")
            with open(auto) as f:
                kept = [l for l in f if not l.startswith("primary_conninfo")]
            with open(auto, "w") as f:
                f.writelines(kept)
            srv.conf.update(
                {"keel.id": node_id, "keel.host": hosts[i], "keel.port": res.port, **settings}
            )
            if hosts[i] != "127.0.0.1":
                srv.conf["listen_addresses"] = hosts[i]
                srv.host = hosts[i]
            srv.write_conf()
            keel_dir = os.path.join(srv.datadir, "pg_keel")
            os.makedirs(keel_dir, exist_ok=True)
            with open(os.path.join(keel_dir, "keel.conf"), "wb") as f:
                f.write(conf_block(listing, sync_standby_names=sync_standby_names))
            if node_id == 1:
                # The first node claims the leadership at its first start.
                open(os.path.join(srv.datadir, "init.signal"), "w").close()
                continue
            # The others know node 1 as leader, as the add command leaves it.
            with open(os.path.join(keel_dir, "keel.state"), "wb") as f:
                f.write(block(f"node_id={node_id}\nterm=0\nleader_id=1\nrewind_state=0\n"))

    def node(self, node_id):
        return self.servers[node_id - 1]

    def state_file(self, node_id):
        path = os.path.join(self.node(node_id).datadir, "pg_keel", "keel.state")
        with open(path, "rb") as f:
            return dict(line.split("=", 1) for line in block_text(f.read()).splitlines())

    def release(self):
        for pair in self.proxies.values():
            for proxy in pair:
                proxy.close()
        for r in self.reservations:
            r.release()


def agreed(cluster, ids, leader, term, states):
    """Every node of `ids` shows every node of `ids` with this leader and
    term, and the states given."""
    for i in ids:
        v = view_or_none(cluster.node(i))
        if v is None:
            return False
        for j in ids:
            if j not in v or v[j][0] != leader or v[j][3] != states[j]:
                return False
            if term is not None and v[j][1] != term:
                return False
            if i != j and v[j][2] != 1:
                return False
    return True


def walreceiver_pid(server):
    return server.sql1("select pid from pg_stat_wal_receiver where status = 'streaming'")


def children_of(pid):
    found = []
    for p in os.listdir("/proc"):
        try:
            with open(f"/proc/{p}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[1] == str(pid):
                    found.append(int(p))
        except (OSError, ValueError, IndexError):
            pass  # not a process, or gone meanwhile
    return found


def kill_postmaster(server):
    """kill -9 of the postmaster; its children end when they notice."""
    pid = server.postmaster_pid()
    children = children_of(pid)
    os.kill(pid, signal.SIGKILL)
    wait_until(
        lambda: not any(os.path.exists(f"/proc/{c}") for c in children),
        timeout=WAIT,
        what="the killed postmaster's children end",
    )


def _signal_if_alive(pid, sig):
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False  # a short-lived child (a callback worker, say) ended meanwhile


@contextlib.contextmanager
def server_stopped(server):
    """The postmaster and every child stopped (SIGSTOP) inside the block,
    woken again at its end. The postmaster is stopped first so that no child
    starts after the list is taken; children that end meanwhile are skipped."""
    postmaster = server.postmaster_pid()
    os.kill(postmaster, signal.SIGSTOP)
    stopped = [postmaster]
    try:
        stopped += [c for c in children_of(postmaster) if _signal_if_alive(c, signal.SIGSTOP)]
        yield stopped
    finally:
        for pid in reversed(stopped):
            _signal_if_alive(pid, signal.SIGCONT)


@contextlib.contextmanager
def receivers_stopped(cluster, ids):
    """The WAL receivers of nodes `ids` stopped (SIGSTOP) once each streams,
    and let go again at the end, whatever happens inside."""
    stopped = []
    try:
        for i in ids:
            wait_until(
                lambda: walreceiver_pid(cluster.node(i)) is not None,
                timeout=WAIT,
                what=f"node {i} streams",
            )
            pid = walreceiver_pid(cluster.node(i))
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
        yield
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)


def keel_worker_pid(server):
    """The pid of the server's keel worker, or None."""
    for pid in children_of(server.postmaster_pid()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"Keel worker" in f.read():
                    return pid
        except OSError:
            pass  # gone meanwhile
    return None


def kill_process_group(server):
    """kill -9 of the postmaster and every child at once: no WAL sender
    outlives it.  Each server process leads a process group of its own, so
    one killpg of the postmaster's group would reach the postmaster alone."""
    pid = server.postmaster_pid()
    children = children_of(pid)
    for p in [pid] + children:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(
        lambda: not any(os.path.exists(f"/proc/{c}") for c in children),
        timeout=WAIT,
        what="the killed server's processes end",
    )


def diverge_and_fail_over(cluster, leader, followers):
    """The leader's followers stop receiving WAL; the leader commits rows they
    never get and dies (kill -9).  A follower takes over.  Returns the id
    of the new leader and the old leader's log size at its death."""
    old = cluster.node(leader)
    with receivers_stopped(cluster, followers):
        # More WAL than the sockets to the stopped receivers can hold.
        old.sql(
            "create table diverged(x int, pad text); "
            "insert into diverged select g, repeat('x', 200) from generate_series(1, 200000) g"
        )
        kill_postmaster(old)
    mark = old.log_size()
    wait_until(
        lambda: any(
            (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3]
            in ("LEADER_RO", "LEADER_RW")
            for i in followers
        ),
        timeout=WAIT,
        what="a follower takes over",
    )
    new_leader = next(
        i
        for i in followers
        if (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3]
        in ("LEADER_RO", "LEADER_RW")
    )
    return new_leader, mark


def rewind_scenario(cluster, leader, followers):
    """A diverged old leader comes back with WAL the new leader never had:
    keel rewinds it with pg_rewind and it follows."""
    new_leader, mark = diverge_and_fail_over(cluster, leader, followers)
    old = cluster.node(leader)
    old.start()
    expect_rewound(cluster, leader, new_leader, followers, mark)


def expect_rewound(cluster, leader, new_leader, followers, mark):
    old = cluster.node(leader)
    wait_for_rewind_before_streaming(old, new_leader, mark)
    old.wait_for_log(r"autorewind scheduled against node", timeout=WAIT, start=mark)
    old.wait_for_log(r"keel_pg_restart: rewind: ok", timeout=WAIT, start=mark)
    old.wait_for_log(r"\[Keel\] rewind was successful", timeout=WAIT, start=mark)
    expect_following_after_rewind(cluster, leader, new_leader, followers)


def expect_following_after_rewind(cluster, leader, new_leader, followers):
    """The rewound node `leader` follows `new_leader` and streams from it;
    the diverged rows are gone."""
    old = cluster.node(leader)
    other = [i for i in followers if i != new_leader][0]
    wait_until(
        lambda: agreed(
            cluster,
            (leader, new_leader, other),
            new_leader,
            None,
            {leader: "FOLLOWER", new_leader: "LEADER_RW", other: "FOLLOWER"},
        ),
        timeout=WAIT,
        what="the rewound node follows the new leader",
    )
    assert cluster.state_file(leader)["rewind_state"] == "3"
    # keel's own files and the node's settings are its own again.
    assert cluster.state_file(leader)["node_id"] == str(leader)
    assert recovering(old)
    assert old.sql1("show port") == str(old.port)
    cluster.node(new_leader).sql(
        "create table after_rewind(x int); insert into after_rewind values (1)"
    )
    wait_until(
        lambda: has_row(old, "after_rewind"),
        timeout=WAIT,
        what="the rewound node streams from the new leader",
    )
    # The rows only the dead leader had are gone with its diverged WAL.
    assert old.sql1("select to_regclass('diverged') is null") is True


# What a WAL receiver or the start-up process logs once it has reached a
# source: none of it may come before keel has judged the histories.
STREAM_ATTEMPTS = (
    "fetching timeline history file",
    "started streaming WAL",
    "could not start WAL streaming",
    "forked off current database system timeline",
    "is not in this server's history",
)


def wait_for_rewind_before_streaming(old, new_id, start):
    """The old leader's replication gate finds its history diverged from the
    new leader's and asks for a rewind before its WAL receiver reaches out."""
    old.wait_for_log(rf"Need to rewind from node-{new_id}\b", timeout=WAIT, start=start)
    log = old.log_text()[start:]
    before = log[: log.index(f"Need to rewind from node-{new_id}")]
    assert "source_history: TLI = " in before
    for line in STREAM_ATTEMPTS:
        assert line not in before, f"{line!r} before the rewind was asked for"


def start_with_node1_leading(cluster):
    """Starts every node; node 1 (init.signal) leads, promotes, and all
    three node views agree on it."""
    for srv in cluster.servers:
        srv.start()
    wait_until(
        lambda: agreed(cluster, (1, 2, 3), 1, 0, {1: "LEADER_RW", 2: "FOLLOWER", 3: "FOLLOWER"}),
        timeout=WAIT,
        what="node 1 leads in every node view",
    )
    return cluster.node(1)


class Writer(threading.Thread):
    """Commits numbered rows into table acked (writer, seq) one at a time
    and keeps the numbers whose commit the server acknowledged.  Stops at
    the first failure, or when asked."""

    def __init__(self, server, number, user="postgres"):
        super().__init__(daemon=True)
        self.server, self.number, self.user = server, number, user
        self.acked = []
        self.stop = threading.Event()
        self.failure = None

    def run(self):
        try:
            with self.server.connect(user=self.user, connect_timeout=10) as conn:
                seq = 0
                while not self.stop.is_set():
                    seq += 1
                    conn.execute("insert into acked values (%s, %s)", (self.number, seq))
                    self.acked.append(seq)
        except psycopg.Error as e:
            self.failure = e


class LoggingWriter(threading.Thread):
    """Commits numbered rows into acked(writer 7) one at a time, as a local
    client of the node would, and logs the time of each acknowledgement;
    a refused commit is retried, on a new connection when need be."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.acked = []  # (seq, time)
        self.refusals = 0
        self.stop = threading.Event()

    def run(self):
        seq = 0
        while not self.stop.is_set():
            try:
                with self.server.connect(connect_timeout=5) as conn:
                    while not self.stop.is_set():
                        seq += 1
                        conn.execute("insert into acked values (7, %s)", (seq,))
                        self.acked.append((seq, time.time()))
            except psycopg.Error:
                self.refusals += 1
                time.sleep(0.05)


def cut_node(cluster, node_id, cut=True):
    """Every link of one node held (or released): the proxies in front of
    it, and its own connections to the nodes in front of which it dials."""
    for i, pair in cluster.proxies.items():
        for proxy in pair:
            if i == node_id:
                if cut:
                    proxy.freeze()
                else:
                    proxy.thaw()
            else:
                proxy.hold_sender(node_id, cut)


_probe_numbers = itertools.count(1000)


def first_write(servers, timeout=WAIT, user="postgres"):
    """Tries a write on each server until one acknowledges it; returns that
    server and the time of the acknowledgement, or (None, None).  No
    statement timeout: a cancelled wait for a synchronous standby would
    report the commit as done."""
    done = threading.Event()
    result = []
    lock = threading.Lock()

    def attempt(server):
        while not done.is_set():
            try:
                with server.connect(user=user, connect_timeout=2) as conn:
                    conn.execute("insert into acked values (-1, %s)", (next(_probe_numbers),))
                with lock:
                    if not done.is_set():
                        result.append((server, time.time()))
                        done.set()
                return
            except psycopg.Error:
                time.sleep(0.05)

    threads = [threading.Thread(target=attempt, args=(s,), daemon=True) for s in servers]
    for t in threads:
        t.start()
    done.wait(timeout)
    done.set()
    return result[0] if result else (None, None)


def final_leader(cluster, timeout=3 * WAIT):
    """The id of the node that leads read-write once every cut healed and
    takes a write."""
    found = []

    def takes_write():
        i = leading(cluster, (1, 2, 3))
        if i is None:
            return False
        try:
            cluster.node(i).sql("insert into acked values (9, 1) on conflict do nothing")
        except Exception:  # not read-write yet
            return False
        found[:] = [i]
        return True

    wait_until(takes_write, timeout=timeout, what="a leader takes writes")
    return found[0]


def lost_writes(server, writers):
    """The acknowledged writes of `writers` that `server` does not have."""
    present = set(server.sql("select writer, seq from acked where writer >= 0"))
    return [(w.number, s) for w in writers for s in w.acked if (w.number, s) not in present]


def leading(cluster, ids, state="LEADER_RW"):
    """The node of `ids` whose own view shows it in `state`, or None."""
    for i in ids:
        if (view_or_none(cluster.node(i)) or {}).get(i, (0, 0, 0, ""))[3] == state:
            return i
    return None


def diverged_old_leader_returns(cluster, leader, acks=50):
    """The leader's followers stop receiving; it writes a large table with
    synchronous_commit = local (its WAL runs far past theirs) and its
    processes are killed.  A follower is elected and acknowledges `acks`
    synchronous commits into acked(writer 0) that the other follower
    replays; then that new leader is killed and the old one started again.
    Returns (old leader id, killed new leader id, the follower that holds
    the acknowledged rows)."""
    old = cluster.node(leader)
    followers = [i for i in (1, 2, 3) if i != leader]
    with receivers_stopped(cluster, followers):
        with old.connect() as conn:
            conn.execute("set synchronous_commit = local")
            conn.execute(
                "create table diverged as select g, repeat('x', 200) pad "
                "from generate_series(1, 200000) g"
            )
        kill_process_group(old)
    wait_until(
        lambda: leading(cluster, followers) is not None,
        timeout=WAIT,
        what="a follower leads read-write",
    )
    second = leading(cluster, followers)
    holder = [i for i in followers if i != second][0]
    new = cluster.node(second)
    with new.connect() as conn:
        for seq in range(1, acks + 1):
            conn.execute("insert into acked values (0, %s)", (seq,))
    wait_until(
        lambda: has_row(cluster.node(holder), f"acked where writer = 0 and seq = {acks}"),
        timeout=WAIT,
        what=f"node {holder} replays the acknowledged rows",
    )
    kill_process_group(new)
    old.start()
    return leader, second, holder
