"""The pooler's services endpoint on a real server, spoken to by a client of
its own frame protocol: the metrics dump, control errors, frames that close
only their own connection, test points of client sessions followed by a
subscriber, the clients metrics under a pgbench run, and the endpoint staying
closed in a normal build (the test build's copy of the pooler,
wendrel_services_test, is the only one that offers the services settings)."""

import os
import socket
import struct
import subprocess
import time

import pytest

from crvtest import wait_until
from crvtest.ports import reserve_port
from crvtest.pooler import accepts, pgbench_command, wait_listening
from test_worker import worker_pid

POOL = 6
DEBUG, METRICS = 1, 2


class ServicesPooler:
    def __init__(self, factory, debug=True, metrics=True):
        self.p2l = reserve_port(count=2)  # the interconnect takes the next port
        self.p2f = reserve_port()
        self.services = reserve_port()
        self.server = factory.create(
            preload=["wendrel_services_test"],
            conf={
                "wendrel.port": self.p2l.port,
                "wendrel.p2f_port": self.p2f.port,
                "wendrel.address": "127.0.0.1",
                "wendrel.workers": 2,
                "wendrel.backend_pool_local_total_limit": POOL,
                "wendrel.backend_pool_local_bucket_limit": POOL,
                "wendrel.services_enabled": True,
                "wendrel.services_debug_enabled": debug,
                "wendrel.services_metrics_enabled": metrics,
                "wendrel.services_port": self.services.port,
            },
        )
        wait_listening(self)
        wait_until(lambda: accepts(self.services.port), timeout=60, what="services port open")


@pytest.fixture(scope="module")
def pooler(pg_module_factory):
    p = ServicesPooler(pg_module_factory)
    p.server.sql("CREATE TABLE counter (id int PRIMARY KEY, n bigint)")
    p.server.sql("INSERT INTO counter VALUES (1, 0)")
    return p


class Client:
    """A client of the services endpoint: u32 length (little-endian) frames."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, payload):
        self.send_raw(struct.pack("<I", len(payload)) + payload)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            try:
                chunk = self.sock.recv(n - len(data))
            except ConnectionResetError:  # closed with our bytes unread
                return None
            if not chunk:
                return None
            data += chunk
        return data

    def frame(self):
        """The next frame's payload, or None at the end of the connection."""
        head = self._exact(4)
        if head is None:
            return None
        return self._exact(struct.unpack("<I", head)[0])

    def reply(self, service, command, args=b""):
        """Sends a request and returns its reply, skipping test points."""
        self.send(bytes([service, command]) + args)
        return self.answer()

    def answer(self):
        """The next frame that is not a test point."""
        while True:
            payload = self.frame()
            assert payload is not None, "connection closed"
            if payload[:3] != b"\x01\xff\xff":
                return payload


def error_text(payload):
    assert payload[2] == 1, payload
    (length,) = struct.unpack_from("<I", payload, 3)
    return payload[7 : 7 + length].decode()


def parse_dump(payload):
    assert payload[:3] == bytes([METRICS, 0, 0])
    metrics, at = [], 3
    while at < len(payload):
        (n,) = struct.unpack_from("<I", payload, at)
        name = payload[at + 4 : at + 4 + n].decode()
        (count,) = struct.unpack_from("<I", payload, at + 4 + n)
        at += 8 + n
        items = []
        for _ in range(count):
            (k,) = struct.unpack_from("<I", payload, at)
            items.append((payload[at + 4 : at + 4 + k].decode(), payload[at + 4 + k : at + 12 + k]))
            at += 12 + k
        metrics.append((name, items))
    return metrics


def dump(client):
    return parse_dump(client.reply(METRICS, 0))


def counters(metrics, name):
    items = dict(metrics)[name]
    return {k: struct.unpack("<Q", v)[0] for k, v in items}


def doubles(metrics, name):
    items = dict(metrics)[name]
    return {k: struct.unpack("<d", v)[0] for k, v in items}


# Field types on the wire.
BOOL, INT, UINT, FLOAT, STRING, BYTES = 1, 2, 3, 4, 5, 6


def typed_testpoint(payload):
    """A test point's name and its fields as {key: (type, value)}."""
    assert payload[:4] == b"\x01\xff\xff\x00"
    (n,) = struct.unpack_from("<I", payload, 4)
    name = payload[8 : 8 + n].decode()
    at = 8 + n + 8
    fields = {}
    while payload[at] != 0:
        kind = payload[at]
        (k,) = struct.unpack_from("<I", payload, at + 1)
        key = payload[at + 5 : at + 5 + k].decode()
        at += 5 + k
        if kind == BOOL:
            value, at = payload[at], at + 1
        elif kind in (INT, UINT, FLOAT):
            value = struct.unpack_from({INT: "<q", UINT: "<Q", FLOAT: "<d"}[kind], payload, at)[0]
            at += 8
        elif kind in (STRING, BYTES):
            (length,) = struct.unpack_from("<I", payload, at)
            value = payload[at + 4 : at + 4 + length]
            value = value.decode() if kind == STRING else value
            at += 4 + length
        else:
            raise AssertionError(f"unknown field type {kind}")
        fields[key] = (kind, value)
    assert at == len(payload) - 1
    return name, fields


def parse_testpoint(payload):
    """A test point's name and its fields, every one of them a string."""
    name, typed = typed_testpoint(payload)
    assert all(kind == STRING for kind, _ in typed.values()), typed
    return name, {key: value for key, (_, value) in typed.items()}


def sessions(client, count):
    """Reads test points until `count` sessions have started and stopped
    (matched by client address); a stop of a session that started before the
    subscription is skipped.  Returns [(started fields, stopped fields)]."""
    started, done = {}, []
    while len(done) < count:
        name, fields = parse_testpoint(client.frame())
        if name == "frontend-started":
            started[fields["address"]] = fields
        elif name == "frontend-stopped" and fields["address"] in started:
            done.append((started.pop(fields["address"]), fields))
    return done


def psql(pooler, sql):
    proc = subprocess.run(
        [
            "psql",
            "-X",
            "-At",
            "-v",
            "ON_ERROR_STOP=1",
            "-c",
            sql,
            "-d",
            f"host=127.0.0.1 port={pooler.p2l.port} dbname=postgres user=postgres",
        ],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def accepts_on(address, port):
    try:
        with socket.create_connection((address, port), timeout=5):
            return True
    except OSError:
        return False


def test_dump_lists_memory_clients_and_the_dedicated_duration(pooler):
    # Bound to wendrel.address only: another loopback address is refused.
    assert not accepts_on("127.0.0.2", pooler.services.port)
    c = Client(pooler.services.port)
    metrics = dump(c)
    assert [name for name, _ in metrics][:3] == ["memory", "clients", "clients.dedicated_duration"]
    memory = dict(metrics)["memory"]
    assert [k for k, _ in memory] == [f"lgist-{i}" for i in range(25)] + ["usage", "traffic"]
    assert list(counters(metrics, "clients")) == [
        "connected",
        "dedicated",
        "transitions_to_dedicated",
        "transitions_from_dedicated",
    ]
    assert list(doubles(metrics, "clients.dedicated_duration")) == [
        "p0",
        "p5",
        "p25",
        "p50",
        "p75",
        "p95",
        "p100",
    ]
    c.close()


@pytest.mark.parametrize(
    "request_bytes,text",
    [
        (bytes([0, 0]), "Failed to change subscription: Incorrect request size."),
        (bytes([0, 1, 1, 1]), "Failed to change subscription: Incorrect request size."),
        (bytes([0, 0, 3]), "Failed to change subscription: Incorrect service number."),
        (bytes([0, 9]), "Failed to process control command: Unexpected command requested."),
        (bytes([3, 0]), "Incorrect service requested"),
        (bytes([255, 0]), "Incorrect service requested"),
        (
            bytes([DEBUG, 4]),
            "Failed to process command (service = 1, command = 4): status = (22) WD_OBJECT_NOT_IMPLEMENTED",
        ),
        (
            bytes([METRICS, 1]),
            "Failed to process command (service = 2, command = 1): status = (23) WD_OBJECT_UNKNOWN_COMMAND",
        ),
    ],
)
def test_bad_requests_get_an_error_and_the_connection_stays(pooler, request_bytes, text):
    c = Client(pooler.services.port)
    c.send(request_bytes)
    reply = c.frame()
    assert reply[:2] == request_bytes[:2]
    assert error_text(reply) == text
    assert dump(c)[0][0] == "memory"  # still served
    c.close()


@pytest.mark.parametrize(
    "frame",
    [
        struct.pack("<I", 1) + b"\x00",
        struct.pack("<I", 1025) + b"\x02\x00" + b"x" * 1023,
        struct.pack("<I", 0xFFFFFFFF) + b"\x02\x00",
        struct.pack("<I", 0),
    ],
    ids=["one_byte", "1025_bytes", "4_GiB", "empty"],
)
def test_a_malformed_frame_closes_only_its_own_connection(pooler, frame):
    srv = pooler.server
    bystander = Client(pooler.services.port)
    bystander.reply(0, 0, bytes([DEBUG]))
    mark = srv.log_size()
    c = Client(pooler.services.port)
    c.send_raw(frame)
    assert c.frame() is None
    srv.wait_for_log(
        r"\[services\] failed to read client request: incorrect message length", start=mark
    )
    srv.wait_for_log(r"\[services\] client connection from 127\.0\.0\.1:\d+ closed", start=mark)
    assert dump(bystander)[1][0] == "clients"
    bystander.close()
    assert accepts(pooler.p2l.port)


def test_trickled_and_pipelined_requests_are_served(pooler):
    c = Client(pooler.services.port)
    c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for byte in struct.pack("<I", 3) + bytes([0, 0, DEBUG]):
        c.send_raw(bytes([byte]))
        time.sleep(0.01)  # separate segments, not synchronisation
    assert c.answer() == bytes([0, 0, 0])
    # Two requests in one segment.
    c.send_raw(
        struct.pack("<I", 2) + bytes([METRICS, 0]) + struct.pack("<I", 3) + bytes([0, 1, DEBUG])
    )
    assert c.answer()[:3] == bytes([METRICS, 0, 0])
    assert c.answer() == bytes([0, 1, 0])
    c.close()


def test_clients_dropping_mid_frame_leave_the_endpoint_serving(pooler):
    srv = pooler.server
    mark = srv.log_size()
    request = struct.pack("<I", 3) + bytes([0, 0, DEBUG])
    count = 120
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", pooler.services.port), timeout=60)
        if i % 6:
            s.sendall(request[: i % 6])
        if i % 2:  # reset rather than an orderly close
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    wait_until(
        lambda: srv.log_text()[mark:].count("[services] client connection from") >= count,
        timeout=120,
        what="every dropped client closed",
    )
    c = Client(pooler.services.port)
    assert dump(c)[0][0] == "memory"
    c.close()


def test_close_command_answers_then_closes(pooler):
    c = Client(pooler.services.port)
    c.send(bytes([0, 2]))
    assert c.frame() == bytes([0, 2, 0])
    assert c.frame() is None
    c.close()


def test_a_client_that_never_reads_is_dropped_not_buffered(pooler):
    srv = pooler.server
    mark = srv.log_size()
    c = Client(pooler.services.port)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    request = struct.pack("<I", 2) + bytes([METRICS, 0])
    # Dumps of about 800 bytes each, 40 MB in all: more than the socket
    # buffers hold, so the replies pile up.
    try:
        for _ in range(50000):
            c.send_raw(request)
    except OSError:
        pass
    srv.wait_for_log(
        r"\[services\] client 127\.0\.0\.1:\d+ does not read its replies, " r"connection closed",
        start=mark,
        timeout=60,
    )
    c.close()
    other = Client(pooler.services.port)
    assert dump(other)[0][0] == "memory"
    other.close()


def test_frontend_test_points_reach_only_subscribers(pooler):
    follower, bystander = Client(pooler.services.port), Client(pooler.services.port)
    assert follower.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    assert psql(pooler, "select 6 * 7") == "42"
    [(fields, fields2)] = sessions(follower, 1)
    assert fields == fields2
    assert fields["database"] == "postgres" and fields["user"] == "postgres"
    assert fields["type"] == "local"
    assert fields["address"].startswith("127.0.0.1:")
    # The bystander's first frame is the reply to its own request.
    assert bystander.reply(METRICS, 0)[:3] == bytes([METRICS, 0, 0])
    bystander.send(bytes([METRICS, 0]))
    assert bystander.frame()[:3] == bytes([METRICS, 0, 0])
    # Unsubscribed, the follower hears no more test points.
    assert follower.reply(0, 1, bytes([DEBUG])) == bytes([0, 1, 0])
    assert psql(pooler, "select 1") == "1"
    follower.send(bytes([METRICS, 0]))
    assert follower.frame()[:3] == bytes([METRICS, 0, 0])
    follower.close()
    bystander.close()


def test_many_subscribers_each_get_every_test_point(pooler):
    subscribers = [Client(pooler.services.port) for _ in range(32)]
    for c in subscribers:
        assert c.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    assert psql(pooler, "select 1") == "1"
    for c in subscribers:
        assert sessions(c, 1)[0][0]["type"] == "local"
        c.close()


@pytest.mark.parametrize("protocol", ["simple", "extended"])
def test_clients_metrics_follow_a_pgbench_run(pooler, tmp_path, protocol):
    clients, transactions = 8, 40
    watcher = Client(pooler.services.port)
    before = counters(dump(watcher), "clients")
    assert watcher.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    script = tmp_path / "txn.sql"
    script.write_text("BEGIN;\nUPDATE counter SET n = n + 1 WHERE id = 1;\nEND;\n")
    os.chmod(tmp_path, 0o755)
    os.chmod(script, 0o644)
    proc = subprocess.run(
        pgbench_command(
            pooler.p2l.port, script, clients, 2, "-M", protocol, "-t", str(transactions)
        ),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    # One session per pgbench client at least, each started and stopped.
    assert len(sessions(watcher, clients)) == clients
    wait_until(
        lambda: counters(dump(watcher), "clients")["connected"] == before["connected"],
        timeout=60,
        what="connected back to where it was",
    )
    after = counters(dump(watcher), "clients")
    done = clients * transactions
    assert after["dedicated"] == before["dedicated"] == 0
    assert after["transitions_to_dedicated"] - before["transitions_to_dedicated"] == done
    assert after["transitions_from_dedicated"] - before["transitions_from_dedicated"] == done
    assert pooler.server.sql1("select n from counter where id = 1") >= done
    duration = doubles(dump(watcher), "clients.dedicated_duration")
    assert 0 < duration["p0"] <= duration["p50"] <= duration["p100"] < 60
    watcher.close()


def test_clients_killed_mid_transaction_leave_the_counters_balanced(pooler):
    watcher = Client(pooler.services.port)
    before = counters(dump(watcher), "clients")
    clients = []
    for _ in range(3):
        p = subprocess.Popen(
            [
                "psql",
                "-X",
                "-d",
                f"host=127.0.0.1 port={pooler.p2l.port} "
                "dbname=postgres user=postgres application_name=victim",
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        p.stdin.write("BEGIN;\nUPDATE counter SET n = n + 1 WHERE id = 1;\n")
        p.stdin.flush()
        clients.append(p)
    wait_until(
        lambda: counters(dump(watcher), "clients")["dedicated"] == before["dedicated"] + 3,
        timeout=60,
        what="all three inside their transactions",
    )
    # The server session of the one holding the row lock ends under it...
    pooler.server.sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE state = 'idle in transaction'"
    )
    # ... and the waiting clients are killed outright.
    for p in clients:
        p.kill()
        p.wait()
    wait_until(
        lambda: counters(dump(watcher), "clients")["connected"] == before["connected"],
        timeout=60,
        what="connected back to where it was",
    )
    wait_until(
        lambda: counters(dump(watcher), "clients")["dedicated"] == before["dedicated"],
        timeout=60,
        what="dedicated back to where it was",
    )
    after = counters(dump(watcher), "clients")
    assert (
        after["transitions_to_dedicated"] - before["transitions_to_dedicated"]
        == after["transitions_from_dedicated"] - before["transitions_from_dedicated"]
        >= 1
    )
    watcher.close()


def test_turning_the_pooler_off_under_load_with_stuck_clients(pooler, tmp_path):
    srv = pooler.server
    stuck = Client(pooler.services.port)  # never reads its replies
    stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sock.settimeout(5)
    try:
        for _ in range(400):
            stuck.send(bytes([METRICS, 0]))
    except OSError:
        pass
    half = Client(pooler.services.port)
    half.send_raw(struct.pack("<I", 3) + b"\x00")  # a frame it never finishes
    follower = Client(pooler.services.port)
    assert follower.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    script = tmp_path / "one.sql"
    script.write_text("SELECT 1;\n")
    os.chmod(tmp_path, 0o755)
    os.chmod(script, 0o644)
    bench = subprocess.Popen(
        pgbench_command(pooler.p2l.port, script, 4, 2, "-C", "-T", "60"),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        # Test points are firing when the pooler goes off.
        assert parse_testpoint(follower.frame())[0].startswith("frontend-")
        srv.set_conf(**{"wendrel.enabled": False})
        srv.reload()
        wait_until(
            lambda: not accepts(pooler.services.port), timeout=60, what="services port closed"
        )
        srv.set_conf(**{"wendrel.enabled": True})
        srv.reload()
        wait_listening(pooler)
        wait_until(lambda: accepts(pooler.services.port), timeout=60, what="services port open")
    finally:
        bench.kill()
        bench.wait()
    for c in (stuck, half, follower):
        c.close()
    c = Client(pooler.services.port)
    # The killed pgbench's sessions end on their own time, each with a
    # "frontend-stopped" (see the next test).
    wait_until(
        lambda: counters(dump(c), "clients")["connected"] == 0,
        timeout=60,
        what="the pgbench sessions ended",
    )
    assert c.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    assert psql(pooler, "select 1") == "1"
    assert parse_testpoint(c.frame())[0] == "frontend-started"
    c.close()


def test_turning_the_pooler_off_closes_the_clients_and_on_serves_again(pooler):
    srv = pooler.server
    c = Client(pooler.services.port)
    # The sessions of the tests before (the last psql) end on their own
    # time; each sends "frontend-stopped" before it stops counting, so once
    # none is counted none can reach the subscription below.
    wait_until(
        lambda: counters(dump(c), "clients")["connected"] == 0,
        timeout=60,
        what="the sessions of earlier tests ended",
    )
    assert c.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    srv.set_conf(**{"wendrel.enabled": False})
    srv.reload()
    assert c.frame() is None  # the stop closed it
    wait_until(lambda: not accepts(pooler.services.port), timeout=60, what="services port closed")
    srv.set_conf(**{"wendrel.enabled": True})
    srv.reload()
    wait_listening(pooler)
    wait_until(lambda: accepts(pooler.services.port), timeout=60, what="services port open")
    c = Client(pooler.services.port)
    assert [name for name, _ in dump(c)][:3] == ["memory", "clients", "clients.dedicated_duration"]
    assert c.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])
    assert psql(pooler, "select 1") == "1"
    assert parse_testpoint(c.frame())[0] == "frontend-started"
    c.close()


def test_services_left_off_answer_not_started_and_send_no_test_points(pg_factory):
    p = ServicesPooler(pg_factory, debug=False, metrics=False)
    c = Client(p.services.port)
    for service in (DEBUG, METRICS):
        assert error_text(c.reply(service, 0)) == "Service not started"
    assert c.reply(0, 0, bytes([DEBUG])) == bytes([0, 0, 0])  # subscribing is allowed
    assert psql(p, "select 1") == "1"
    # The next frame is the reply to this request, not a test point.
    c.send(bytes([0, 9]))
    assert c.frame()[:3] == bytes([0, 9, 1])
    c.close()


def listening_ports(pid):
    """TCP ports the process listens on, read from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def test_the_endpoint_stays_closed_in_a_normal_build(pg_factory):
    p2l, p2f, services = reserve_port(count=2), reserve_port(), reserve_port()
    srv = pg_factory.create(
        preload=["wendrel"],
        conf={
            "wendrel.port": p2l.port,
            "wendrel.p2f_port": p2f.port,
            "wendrel.address": "127.0.0.1",
            "wendrel.workers": 2,
            "wendrel.backend_pool_local_total_limit": 4,
            "wendrel.backend_pool_local_bucket_limit": 4,
            # Lines a user might write: the installed pooler does not offer them.
            "wendrel.services_enabled": True,
            "wendrel.services_debug_enabled": True,
            "wendrel.services_metrics_enabled": True,
            "wendrel.services_port": services.port,
        },
    )
    wait_until(lambda: accepts(p2l.port) and accepts(p2f.port), timeout=60, what="client ports")
    # The client ports only: a standalone pooler has no interconnect port.
    assert listening_ports(worker_pid(srv)) == {p2l.port, p2f.port}
    assert not accepts(services.port)
    assert "[services]" not in srv.log_text()
