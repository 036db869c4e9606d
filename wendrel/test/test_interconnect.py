"""Three poolers on loopback node addresses (127.0.0.1, .2 and .3) in guc
mode, linked by the interconnect: every pooler connects to the two others
from its own node address and serves their connections; a restarted peer is
reconnected; a node removed from and added back to wendrel.cluster_config at
a reload loses and regains its links while the other links stay; the
interconnect stops with the pooler at SIGTERM."""

import os
import re
import secrets
import signal
import socket
import struct
import time

import pytest

from crvtest.pgwire import raw_message, raw_session, send_query
from crvtest.pooler import Pooler, p2p_token_settings, psql, wait_listening
from crvtest.ports import reserve_port
from crvtest.sockets import recv_exact

NODES = (1, 2, 3)
TIMEOUT = 120
# Connections a pooler keeps unread from one address: a quarter of 1024, as
# the poolers here may open far more than eight times that many descriptors.
UNREAD_PER_ADDRESS = 256


def address(node):
    return f"127.0.0.{node}"


def cluster_config(ports, nodes=NODES):
    return "".join(f"{n},{address(n)},{ports[n]},{'P' if n == 1 else 'S'};" for n in nodes)


def synced(peer, side):
    """The log line of a link to `peer` that finished its synchronisation."""
    return (
        rf"\[node-{peer}-{side}\] synchronization complete|"
        rf"\[node-{peer}-{side}\] resetting all channels"
    )


@pytest.fixture(scope="module")
def cluster(pg_module_factory):
    reservations = {n: reserve_port() for n in NODES}
    ports = {n: r.port for n, r in reservations.items()}
    # Nothing but the poolers may take these ports while the tests run; the
    # reservations only keep other test processes off them.
    config = cluster_config(ports)
    # The nodes prove the token to one another; trust stays on (explicitly)
    # so that a stranger can ask for it.
    auth = {**p2p_token_settings("token,trust"), "wendrel.p2p_allow_trust": "on"}
    poolers = {}
    for n in NODES:
        poolers[n] = Pooler(
            pg_module_factory,
            **{
                "wendrel.cluster_mode": "guc",
                "wendrel.cluster_node_id": n,
                "wendrel.cluster_config": config,
                **auth,
            },
        )
    for p in poolers.values():
        wait_listening(p)
    yield poolers, ports
    for r in reservations.values():
        r.release()


def wait_links_up(poolers, start=None, nodes=NODES):
    start = start or {}
    for n in nodes:
        srv = poolers[n].server
        for peer in nodes:
            if peer == n:
                continue
            for side in ("cli", "srv"):
                srv.wait_for_log(synced(peer, side), timeout=TIMEOUT, start=start.get(n, 0))


def test_every_pooler_links_to_every_other_from_its_own_address(cluster):
    poolers, ports = cluster
    wait_links_up(poolers)
    for n in NODES:
        log = poolers[n].server.log_text()
        assert f"[wendrel server] server started and listening on '{address(n)}:{ports[n]}'" in log
        # Each peer came from its own node address, so the server admitted it.
        for peer in NODES:
            if peer != n:
                assert f"connection from '{address(peer)}' rejected" not in log
        assert "rejected, client address does not agree" not in log


def test_a_restarted_peer_is_reconnected(cluster):
    poolers, _ = cluster
    wait_links_up(poolers)
    marks = {n: poolers[n].server.log_size() for n in NODES}
    poolers[2].server.restart()
    wait_listening(poolers[2])
    # The restarted pooler has new generations: both of its links start over
    # on the peers' side, and node 1's worker for node 2 gets the new
    # connection attached.
    for n in (1, 3):
        srv = poolers[n].server
        srv.wait_for_log(r"\[node-2-cli\] resetting all channels", timeout=TIMEOUT, start=marks[n])
        srv.wait_for_log(
            rf"connection from '{address(2)}' attached to existing server worker",
            timeout=TIMEOUT,
            start=marks[n],
        )
        srv.wait_for_log(r"\[node-2-srv\] resetting all channels", timeout=TIMEOUT, start=marks[n])
    wait_links_up(poolers, start={2: 0})
    # The link between the two poolers that stayed up was not touched.
    for n, peer in ((1, 3), (3, 1)):
        tail = poolers[n].server.log_text()[marks[n] :]
        assert f"[node-{peer}-cli] connection established" not in tail
        assert f"[node-{peer}-srv] client unexpectedly disconnected" not in tail


def test_reload_removes_and_adds_a_node_and_keeps_the_other_links(cluster):
    poolers, ports = cluster
    wait_links_up(poolers)
    one, three = poolers[1].server, poolers[3].server
    mark1, mark3 = one.log_size(), three.log_size()
    first_mark = mark1
    one.set_conf(**{"wendrel.cluster_config": cluster_config(ports, nodes=(1, 2))})
    one.reload()
    # Node 1 drops its client to node 3: node 3's worker for node 1 sees the
    # connection go.  Node 3's own client is refused from now on: node 1 no
    # longer knows its address.
    three.wait_for_log(
        r"\[node-1-srv\] client unexpectedly disconnected", timeout=TIMEOUT, start=mark3
    )
    one.wait_for_log(
        rf"connection from '{address(3)}' rejected, client address does not agree",
        timeout=TIMEOUT,
        start=mark1,
    )
    mark1 = one.log_size()
    one.set_conf(**{"wendrel.cluster_config": cluster_config(ports)})
    one.reload()
    one.wait_for_log(r"\[node-3-cli\] connection established", timeout=TIMEOUT, start=mark1)
    one.wait_for_log(synced(3, "cli"), timeout=TIMEOUT, start=mark1)
    one.wait_for_log(synced(3, "srv"), timeout=TIMEOUT, start=mark1)
    # Node 2's links on node 1 went on through both reloads.
    tail = one.log_text()[first_mark:]
    for side in ("cli", "srv"):
        assert f"[node-2-{side}] resetting all channels" not in tail
    assert "[node-2-cli] connection established" not in tail
    assert "[node-2-srv] client unexpectedly disconnected" not in tail


def worker_pid(srv):
    return int(
        srv.sql1("select pid from pg_stat_activity " "where backend_type = 'Wendrel extension'")
    )


def test_a_peer_killed_mid_link_is_reconnected(cluster):
    poolers, _ = cluster
    wait_links_up(poolers)
    marks = {n: poolers[n].server.log_size() for n in NODES}
    # The postmaster restarts every process after a crashed worker.
    os.kill(worker_pid(poolers[2].server), signal.SIGKILL)
    for n in (1, 3):
        srv = poolers[n].server
        srv.wait_for_log(
            r"\[node-2-srv\] client unexpectedly disconnected", timeout=TIMEOUT, start=marks[n]
        )
        srv.wait_for_log(r"\[node-2-cli\] resetting all channels", timeout=TIMEOUT, start=marks[n])
        srv.wait_for_log(r"\[node-2-srv\] resetting all channels", timeout=TIMEOUT, start=marks[n])
    wait_listening(poolers[2])
    wait_links_up(poolers, start={2: marks[2]})


def test_a_reload_storm_then_sigterm_mid_hand_shake(cluster):
    """Reloads that drop and re-add a node faster than its links come up,
    then SIGTERM while links are still in their hand-shakes: the pooler
    stops without a crash and every link comes back."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    mark = one.log_size()
    for i in range(12):
        nodes = NODES if i % 2 else (1, 2)
        one.set_conf(**{"wendrel.cluster_config": cluster_config(ports, nodes=nodes)})
        one.reload()
    one.set_conf(**{"wendrel.cluster_config": cluster_config(ports)})
    one.reload()
    # The link to node 3 is coming up again: its connection may be older
    # than the mark (the pooler's log lines come in batches), its proof not.
    one.wait_for_log(
        r"\[node-3-cli\](: \[auth\]: authentication success| connection established)",
        timeout=TIMEOUT,
        start=mark,
    )
    os.kill(worker_pid(one), signal.SIGTERM)
    one.wait_for_log(r"wendrel interconnector stopped", timeout=TIMEOUT, start=mark)
    one.wait_for_log(r"extension finished \(received signal 15", timeout=TIMEOUT, start=mark)
    stopped = one.log_size()
    assert not re.search(
        r"terminated by signal|was terminated by|PANIC|wd_panic", one.log_text()[mark:]
    )
    wait_listening(poolers[1])
    wait_links_up(poolers, start={1: stopped})


def test_the_interconnect_stops_with_the_pooler_at_sigterm(cluster):
    poolers, _ = cluster
    wait_links_up(poolers)
    srv = poolers[3].server
    mark = srv.log_size()
    os.kill(worker_pid(srv), signal.SIGTERM)
    srv.wait_for_log(r"wendrel interconnector stopped", timeout=TIMEOUT, start=mark)
    srv.wait_for_log(r"extension finished \(received signal 15", timeout=TIMEOUT, start=mark)
    tail = srv.log_text()[mark:]
    assert not re.search(r"terminated by signal|was terminated by|PANIC|wd_panic", tail)
    # The server restarts the worker, which links up again.
    wait_listening(poolers[3])
    wait_links_up(poolers, start={3: mark})


def rogue_hello(as_node, ports, to_node, mask):
    """A process at node as_node's address claiming to be it to to_node's
    interconnect: the start-up exchange and the method mask; returns the
    socket and the method the server chose (None: no answer)."""
    s = socket.socket()
    s.bind((address(as_node), 0))
    s.connect((address(to_node), ports[to_node]))
    s.settimeout(TIMEOUT)
    record = struct.pack("<IIH", 10, 3, ports[as_node])
    s.sendall(struct.pack("<II", 4 + len(record), 1) + record)
    (length,) = struct.unpack("<I", recv_exact(s, 4))
    recv_exact(s, length)
    s.sendall(struct.pack("<H", mask))
    choice = recv_exact(s, 4)
    return s, (struct.unpack("<I", choice)[0] if len(choice) == 4 else None)


TRUST, TOKEN = 2, 4


@pytest.mark.parametrize("method", ["trust", "token"])
def test_a_rogue_at_a_nodes_address_neither_replaces_its_link_nor_gets_in(cluster, method):
    """Any local user can send from 127.0.0.2.  Posing as node 2 while node
    2's link is live: under trust it proves no more than the live link did,
    so the link stays ("already registered"); under token it cannot answer
    the challenge.  Node 2's client in the middle of a transaction on node 1
    loses nothing either way."""
    poolers, ports = cluster
    wait_links_up(poolers)
    one = poolers[1].server
    one.sql("CREATE TABLE IF NOT EXISTS rogue_probe (i int)")
    s, _ = raw_session(poolers[2].p2l.port)
    send_query(s, "BEGIN; INSERT INTO rogue_probe VALUES (1)")
    mark = one.log_size()
    for _ in range(3):
        rogue, chosen = rogue_hello(2, ports, 1, TRUST if method == "trust" else TOKEN)
        with rogue:
            if method == "trust":
                assert chosen == TRUST
            else:
                assert chosen == TOKEN
                rogue.sendall(secrets.token_bytes(32))  # its nonce
                assert len(recv_exact(rogue, 32)) == 32  # the server's
                rogue.sendall(secrets.token_bytes(32))  # a guessed proof
            # Refused: the connection ends without a word of the link.
            assert recv_exact(rogue, 1) == b""
    tail = lambda: one.log_text()[mark:]
    if method == "trust":
        one.wait_for_log(
            r"connection from '127\.0\.0\.2' already registered", timeout=TIMEOUT, start=mark
        )
    else:
        one.wait_for_log(
            r"\[node-2-srv\]: \[auth: token\]: the client did not prove the " r"token",
            timeout=TIMEOUT,
            start=mark,
        )
    assert "replaces the stale connection" not in tail()
    assert "[node-2-srv] resetting all channels" not in tail()
    send_query(s, "COMMIT")
    kinds = []
    while b"Z" not in kinds or kinds.count(b"Z") < 2:
        kind, payload = raw_message(s)
        assert kind != b"E", payload
        kinds.append(kind)
    s.close()
    assert one.sql1("SELECT count(*) FROM rogue_probe") >= 1


def test_silent_hand_shakes_do_not_hold_a_real_peer_back(cluster):
    """Strangers at one configured address (node 3's) open more connections
    than node 1 keeps unread from one address and say nothing: each is closed
    within a few seconds, at most the bound stay open at once (a newcomer
    from that address takes the place of the oldest), and a peer at another
    address is answered at once.  The refusals reach the log, in full or
    counted."""
    poolers, ports = cluster
    wait_links_up(poolers)
    mark = poolers[1].server.log_size()
    silent = []
    try:
        for _ in range(UNREAD_PER_ADDRESS + 44):
            s = socket.socket()
            s.bind((address(3), 0))
            s.connect((address(1), ports[1]))
            silent.append(s)
        time.sleep(0.5)
        # Long before their time is up: at most the bound still open, the
        # others pushed out for newcomers.
        still_open = 0
        for s in silent:
            s.setblocking(False)
            try:
                still_open += s.recv(1) != b""
            except BlockingIOError:
                still_open += 1
            except ConnectionResetError:
                pass
            s.setblocking(True)
        assert still_open <= UNREAD_PER_ADDRESS, still_open
        started = time.monotonic()
        rogue, chosen = rogue_hello(2, ports, 1, TRUST)
        answered = time.monotonic() - started
        rogue.close()
        assert chosen == TRUST
        assert answered < 2, answered
        # Silent ones are dropped long before the hand-shake's 30 s.
        silent[0].settimeout(TIMEOUT)
        started = time.monotonic()
        assert silent[0].recv(1) == b""
        assert time.monotonic() - started < 10
    finally:
        for s in silent:
            s.close()
    assert re.search(
        r"connection from '127\.0\.0\.3' closed, the oldest silent one gives way to a "
        r"newcomer|\d+ more connections refused before their proof",
        poolers[1].server.log_text()[mark:],
    )
