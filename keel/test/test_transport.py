"""The control channel between real keel workers: the dial rule, the status
mirror, dropping and redialling, and peers that are not who they claim."""

import re
import socket
import struct
import threading
import time

import pytest

from crvtest import wait_until

from crvtest.keel_files import conf_block
from crvtest.keel_protocol import kcp_message, kcp_vote_reply, kcp_vote_request


def status(node):
    return {
        row[0]: row[1:]
        for row in node.server.sql(
            "select node_id, host, port, state, since, established from keel.kt_status()"
        )
    }


def listening_node(keel_node, peers, log_setting):
    """Node 1 with its worker listening, `peers` listed after it as
    (id, host) pairs, and one message category logged."""
    node = keel_node(1, start=False, extension=True, conf={log_setting: "log"})
    listing = [(1, "127.0.0.1", node.keel_port, node.server.port)]
    listing += [(i, host, 7000 + i, 5431 + i) for i, host in peers]
    node.write("keel.conf", conf_block(listing))
    node.server.start()
    node.server.wait_for_log(r"Keel server started")
    return node, node.server


@pytest.fixture
def cluster(keel_node):
    """Three nodes that list each other."""
    nodes = [
        keel_node(i, start=False, extension=True, conf={"keel.heartbeat_send_period": 500})
        for i in (1, 2, 3)
    ]
    listing = [(n.node_id, "127.0.0.1", n.keel_port, n.server.port) for n in nodes]
    for n in nodes:
        n.write("keel.conf", conf_block(listing))
    for n in nodes:
        n.server.start()
    return nodes


def test_three_nodes_connect_by_the_dial_rule(cluster):
    for node in cluster:
        wait_until(
            lambda: all(row[2] == "ACTIVE" for i, row in status(node).items() if i != node.node_id)
            and len(status(node)) == 3,
            what=f"node {node.node_id} connected to both peers",
        )
    rows = status(cluster[0])
    assert rows[1] == ("127.0.0.1", cluster[0].keel_port, None, None, None)
    for peer in (2, 3):
        host, port, state, since, established = rows[peer]
        assert (host, port, state) == ("127.0.0.1", cluster[peer - 1].keel_port, "ACTIVE")
        assert since is not None and established >= 1
    # Node 1 dials nobody; node 3 dials both others.
    log1, log3 = cluster[0].server.log_text(), cluster[2].server.log_text()
    assert "connecting to" not in log1
    assert log1.count("waiting connection from node") == 2
    assert "connecting to (127.0.0.1:%d)" % cluster[0].keel_port in log3
    assert "connecting to (127.0.0.1:%d)" % cluster[1].keel_port in log3


def test_a_stopped_peer_is_redialled_when_it_returns(cluster):
    n1, n2 = cluster[0], cluster[1]
    wait_until(lambda: status(n2).get(1, (None,) * 3)[2] == "ACTIVE", what="2 -> 1")
    n1.server.stop()
    wait_until(lambda: status(n2)[1][2] != "ACTIVE", what="2 sees 1 gone")
    n1.server.start()
    wait_until(lambda: status(n2)[1][2] == "ACTIVE" and status(n2)[1][4] >= 2, what="2 redials 1")


class FakePeer:
    """A listening socket that plays node 1 for a real node 2."""

    def __init__(self, reply=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.reply = reply
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(conn)
            if self.reply:
                conn.sendall(self.reply)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.mark.parametrize(
    "reply, message",
    [
        (None, r"data receive timeout has been reached"),
        (
            bytearray(kcp_vote_reply(1))[:17] + b"\xff" + bytearray(kcp_vote_reply(1))[18:],
            r"received invalid message, dropping it",
        ),
    ],
    ids=["silent", "bad-crc"],
)
def test_dialled_connection_is_dropped_and_redialled(keel_node, reply, message):
    peer = FakePeer(bytes(reply) if reply else None)
    try:
        node = keel_node(2, start=False, conf={"keel.KcpTransportDetails_log_level": "log"})
        node.write(
            "keel.conf",
            conf_block(
                [
                    (1, "127.0.0.1", peer.port, 5432),
                    (2, "127.0.0.1", node.keel_port, node.server.port),
                ]
            ),
        )
        node.server.start()
        node.server.wait_for_log(message, timeout=40)
        wait_until(lambda: peer.accepted >= 2, timeout=40, what="redial")
    finally:
        peer.close()


def send_from(source_ip, port, payload):
    s = socket.socket()
    s.bind((source_ip, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(payload)
    return s


def test_accepted_connection_must_come_from_the_claimed_node(keel_node):
    node, srv = listening_node(
        keel_node, [(2, "127.0.0.2"), (3, "127.0.0.3")], "keel.NodeControllerDebug_log_level"
    )

    stranger = send_from("127.0.0.1", node.keel_port, kcp_vote_request(2))
    srv.wait_for_log(
        r"connection from '127.0.0.1' claims node 2, whose host is 127.0.0.2, " r"dropping it"
    )
    unknown = send_from("127.0.0.2", node.keel_port, kcp_vote_reply(9))
    srv.wait_for_log(r"received a message from an unknown node 9")
    assert status(node)[2][2] != "ACTIVE"

    # The real host of node 2 is accepted; its messages reach the node.
    real = send_from("127.0.0.2", node.keel_port, kcp_vote_request(2))
    wait_until(lambda: status(node)[2][2] == "ACTIVE", what="node 2 accepted")
    srv.wait_for_log(r"received VOTE REQUEST from node 2")
    # The connection speaks for node 2 only.
    real.sendall(kcp_vote_request(3))
    srv.wait_for_log(r"received a message from node 3 on this connection")
    for s in (stranger, unknown, real):
        s.close()


def test_split_and_batched_messages_are_dispatched_whole(keel_node):
    node, srv = listening_node(keel_node, [(2, "127.0.0.1")], "keel.NodeControllerDebug_log_level")
    # A leader offering for a configured node, one byte at a time.
    first = kcp_message(2, 4, (2).to_bytes(4, "big"))
    s = send_from("127.0.0.1", node.keel_port, b"")
    for i in range(len(first)):
        s.sendall(first[i : i + 1])
        time.sleep(0.005)
    srv.wait_for_log(r"got leader offering for 2")
    start = srv.log_size()
    s.sendall(kcp_vote_request(2) + kcp_message(2, 0, b"\x01") + kcp_vote_request(2))
    srv.wait_for_log(r"received unknown message: '0'", start=start)
    log = srv.log_text()[start:]
    # The vote request before the refused message was dispatched, the one
    # after it was not: the connection was dropped at the bad message.
    assert log.count("received VOTE REQUEST from node 2") == 1
    assert "Keel message 0 parsing from 2 failed" in log
    s.close()


def test_a_stranger_gets_nothing_and_cannot_hold_the_waiting_slot(keel_node):
    node, srv = listening_node(keel_node, [(2, "127.0.0.2")], "keel.KcpTransportDetails_log_level")

    # Never a whole header: one byte a second for longer than the receive
    # timeout (15 s) must not keep the connection alive, and no heartbeat
    # reaches a connection that has not named its node.
    partial = kcp_vote_request(2)[:23]
    s = send_from("127.0.0.1", node.keel_port, b"")
    s.settimeout(1.0)
    closed = False
    try:
        for i in range(len(partial)):
            s.sendall(partial[i : i + 1])
            try:
                data = s.recv(64)
            except socket.timeout:
                continue
            assert data == b"", "the stranger received %r" % data
            closed = True
            break
    except (ConnectionResetError, BrokenPipeError):
        closed = True
    s.close()
    assert closed, "the trickling stranger kept its connection"
    srv.wait_for_log(r"data receive timeout has been reached")

    # The slot is free again for the real node 2.
    real = send_from("127.0.0.2", node.keel_port, kcp_vote_request(2))
    wait_until(lambda: status(node)[2][2] == "ACTIVE", what="node 2 accepted")
    real.close()


def test_dialled_connection_leaves_from_the_configured_host(keel_node):
    # Node 2's configured host is 127.0.0.2, which is not the address the
    # route to 127.0.0.1 would pick: node 1 accepts it only if node 2 dials
    # from its own host.
    n1 = keel_node(1, start=False, extension=True)
    n2 = keel_node(2, start=False, extension=True, conf={"keel.host": "127.0.0.2"})
    listing = [
        (1, "127.0.0.1", n1.keel_port, n1.server.port),
        (2, "127.0.0.2", n2.keel_port, n2.server.port),
    ]
    for n in (n1, n2):
        n.write("keel.conf", conf_block(listing))
        n.server.start()
    wait_until(
        lambda: status(n1)[2][2] == "ACTIVE" and status(n2)[1][2] == "ACTIVE",
        what="node 2 connected to node 1",
    )
    assert "whose host is 127.0.0.2, dropping it" not in n1.server.log_text()


def test_a_taken_keel_port_fails_as_in_use(keel_node):
    node = keel_node(1, start=False, conf={"keel.KcpTransportWarn_log_level": "log"})
    # Another process on the port, willing to share it.
    taker = socket.socket()
    taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    taker.bind(("127.0.0.1", node.keel_port))
    taker.listen(4)
    try:
        node.server.start()
        node.server.wait_for_log(
            r"binding server socket to \(127.0.0.1:%d\) failed: "
            r"'Address already in use'" % node.keel_port
        )
        node.server.wait_for_log(r"Keel server start on \(127.0.0.1:%d\) failed" % node.keel_port)
        assert "Keel server started" not in node.server.log_text()
    finally:
        taker.close()
    node.server.wait_for_log(r"Keel server started on \(127.0.0.1:%d\)" % node.keel_port)


def test_a_taken_keel_port_is_reported_once_a_minute_at_default_levels(keel_node):
    node = keel_node(1, start=False)
    taker = socket.socket()
    taker.bind(("127.0.0.1", node.keel_port))
    taker.listen(4)
    warning = (
        r"WARNING:  \[Keel KCP -2 NIL\] cannot listen on the control port "
        r"\(127.0.0.1:%d\): Address already in use; retrying every 1 s" % node.keel_port
    )
    try:
        node.server.start()
        node.server.wait_for_log(warning)
        # Retried every second, said once: the next one is a minute away.
        time.sleep(4)
        assert len(re.findall(warning, node.server.log_text())) == 1
        assert "Keel server started" not in node.server.log_text()
    finally:
        taker.close()
    node.server.wait_for_log(r"Keel server started on \(127.0.0.1:%d\)" % node.keel_port)


def test_an_unresolvable_keel_host_is_reported_once_a_minute_and_the_worker_goes_on(keel_node):
    host = "keel-no-such-host.invalid"
    node = keel_node(1, conf={"keel.host": host}, extension=True)
    warning = r"WARNING:  \[Keel KCP -2 NIL\] cannot listen on the control port \(%s:%d\): " % (
        re.escape(host),
        node.keel_port,
    )
    node.server.wait_for_log(warning)

    def loop_passes():
        return (
            node.server.sql1(
                "select sum(ge_3s + ge_2s + ge_1s + ge_100ms + ge_10ms + ge_1ms + ge_100us + ge_10us"
                " + ge_1us + ge_100ns + ge_10ns + lt_10ns) from keel.debug_measure()"
                " where name = 'main_loop'"
            )
            or 0
        )

    # The worker's loop runs (it is not held in the transport's start) and
    # retries every second, saying so once: the next warning is a minute away.
    first = loop_passes()
    wait_until(lambda: loop_passes() >= first + 3, what="the worker's loop runs")
    time.sleep(4)
    assert len(re.findall(warning, node.server.log_text())) == 1


def test_a_peer_that_resets_after_two_messages(keel_node):
    node, srv = listening_node(keel_node, [(2, "127.0.0.1")], "keel.NodeControllerDebug_log_level")
    for round_ in range(3):
        start = srv.log_size()
        s = send_from("127.0.0.1", node.keel_port, kcp_vote_request(2) + kcp_vote_request(2))
        # An abortive close: the node's next send or read meets a reset.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        wait_until(
            lambda: srv.log_text()[start:].count("received VOTE REQUEST from node 2") == 2,
            what="both messages of round %d handled" % round_,
        )
        wait_until(lambda: status(node)[2][2] != "ACTIVE", what="the reset connection closed")
    # The worker lives on and still accepts node 2.
    real = send_from("127.0.0.1", node.keel_port, kcp_vote_request(2))
    wait_until(lambda: status(node)[2][2] == "ACTIVE", what="node 2 accepted again")
    real.close()
    assert "terminated by signal" not in srv.log_text()


# A header that announces more body than any message of ours carries, and
# bytes that are no header at all.
OVERSIZED = struct.pack(">IiIIIiQQI12x", 0x4B65656C, 2, 1, (1 << 20) + 1, 0, 2, 0, 0, 20)
GARBAGE = bytes((i * 131 + 7) % 256 for i in range(4096))


@pytest.mark.parametrize("payload", [OVERSIZED, GARBAGE], ids=["oversized", "garbage"])
def test_hostile_bytes_drop_the_connection_at_once(keel_node, payload):
    node, srv = listening_node(keel_node, [(2, "127.0.0.1")], "keel.KcpTransportDetails_log_level")
    s = send_from("127.0.0.1", node.keel_port, payload)
    s.settimeout(40)
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
    s.close()
    # Dropped for what it sent, not left to wait for the rest of a message
    # until the receive timeout.
    srv.wait_for_log(r"received invalid message, dropping it")
    assert "data receive timeout has been reached" not in srv.log_text()
    assert "terminated by signal" not in srv.log_text()
    real = send_from("127.0.0.1", node.keel_port, kcp_vote_request(2))
    wait_until(lambda: status(node)[2][2] == "ACTIVE", what="node 2 accepted afterwards")
    real.close()
