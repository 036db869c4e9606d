"""Flow control of the router: a session writing to a link that does not
drain is stopped (the router stops reading it) above four largest messages
queued and resumed at two, with its held message sent first; a link that
delivers to a process that does not read its queue asks the stream's producer
to wait, and is stopped only when a producer that does not wait (this peer)
sends four times as much again;
what the router holds stays bounded; a blocked session's wait ends with its
statement_timeout, a cancel, or the link's failure.  Run with the default
order (round_robin) and without flow control.

The other node is a scripted peer on its transport port (test_weft_streams):
it can stop reading its link, and flood a session's stream with replies."""

import struct
import threading
import time

import psycopg
import pytest

from crvtest.threads import in_thread
from test_weft_streams import (
    MAX_MESSAGE,
    MT_SPI,
    MT_TUPLES,
    FakeNode,
    node_with_scripted_peer,
    text_tuple,
    tuples_body,
)

BLOCK_LIMIT = 4 * MAX_MESSAGE
# What a reader's backlog may hold for a paused stream before its link waits.
PAUSED_STREAM_BOUND = 4 * BLOCK_LIMIT
PAUSE_STREAM = 0x0101


class FloodingNode(FakeNode):
    """Also takes bare requests (no body), whose replies the test floods."""

    def __init__(self, node, port):
        self.bare = []
        super().__init__(node, port)

    def handle(self, m):
        if struct.unpack_from("<H", m, 32)[0] == MT_SPI and len(m) == 34:
            with self.lock:
                self.bare.append(struct.unpack_from("<I", m, 16)[0])
                self.lock.notify_all()
            return
        super().handle(m)

    def flood(self, channel, count, size):
        row = text_tuple(b"f" * size)
        self.flooded = 0
        for i in range(count):
            self.reply(self.msg(MT_TUPLES, 0x41, channel, tuples_body([row])))
            self.flooded += 1


@pytest.fixture(scope="module", params=["round_robin", "none"])
def fnode(request, pg_module_factory):
    return node_with_scripted_peer(
        pg_module_factory, FloodingNode, conf={"quillet.weft_flow_control": request.param}
    )


def remote(conn, query, params=None):
    return conn.execute(
        "select * from quillet_probe.weft_remote_query(2, %s, %s) as t(v text)", (query, params)
    ).fetchall()


def wait_until(fetch, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if predicate(value):
            return value
        assert time.monotonic() < deadline, f"never reached: {value}"
        time.sleep(0.05)


class Monitor:
    """A session that looks at the router through the introspection functions."""

    def __init__(self, node):
        self.conn = node.connect()
        self.conn.autocommit = True

    def backend(self, bk):
        rows = self.conn.execute(
            "select blocked_by, blocks, backlog_bytes from"
            " quillet.weft_backends() where channel = %s",
            (bk,),
        ).fetchall()
        return rows[0] if rows else None

    def link(self, port):
        return self.conn.execute(
            "select link, blocked_by, blocks, queued_bytes from quillet.weft_connects()"
            " where reg_port = %s and state = 'connected'",
            (port,),
        ).fetchone()

    def router_bytes(self):
        return self.conn.execute(
            "select context_bytes from quillet.weft_get_statinfo()"
        ).fetchone()[0]

    def close(self):
        self.conn.close()


@pytest.fixture
def monitor(fnode):
    m = Monitor(fnode)
    yield m
    m.close()


def session_id(conn):
    return conn.execute("select quillet.get_backend_id(), pg_backend_pid()").fetchone()


ROWS = "select g, repeat(''s'', 3000) from generate_series(1, 3000) g"
# About 30 MB: more than loopback's socket buffers take at their largest, so
# a peer that stops reading always blocks the sender.
MORE_THAN_BUFFERS = "select g, repeat(''s'', 3000) from generate_series(1, 10000) g"


def test_a_link_that_stops_reading_blocks_its_writer_until_it_drains(fnode, monitor):
    peer = fnode.peer
    with fnode.connect() as conn:
        assert remote(conn, "params", ["linked"]) == [("linked",)]
        bk, _ = session_id(conn)
        base = monitor.router_bytes()
        peer.reading.clear()
        try:
            t, result = in_thread(
                lambda: conn.execute(
                    f"select quillet_probe.weft_send_rows(2, 'sink', '{ROWS}')"
                ).fetchone()[0]
            )
            # The two looks are separate queries: while the kernel still takes
            # bytes the link may unblock and block the session again between
            # them, so wait for one consistent pair.
            blocked, (link, blocked_by, blocks, queued) = wait_until(
                lambda: (monitor.backend(bk), monitor.link(peer.port)),
                lambda pair: pair[0] and pair[0][0] is not None and pair[1][2] == [bk],
            )
            assert blocked[0] == link and blocks == [bk] and blocked_by is None
            # Not one message past the limit is queued for the link; the
            # router itself holds next to nothing of the 9 MB.
            assert queued <= BLOCK_LIMIT + MAX_MESSAGE, queued
            assert monitor.router_bytes() - base < 1024 * 1024
            # Still held later: the session waits, nothing piles up.
            time.sleep(0.5)
            assert monitor.link(peer.port)[3] <= BLOCK_LIMIT + MAX_MESSAGE
            assert monitor.backend(bk)[0] == link
        finally:
            peer.reading.set()
        t.join(60)
        assert "result" in result, result
        channel = result["result"]
        # Every row arrived, in its order: the held message went first.
        back = conn.execute(
            "select id from quillet_probe.weft_remote_query(2, %s)" " as t(id int, v text)",
            (f"replay:{channel}",),
        ).fetchall()
        assert monitor.backend(bk)[0] is None and monitor.link(peer.port)[2] == []
    assert [r[0] for r in back] == list(range(1, 3001))


def test_a_process_that_does_not_read_blocks_the_link_that_floods_it(fnode, monitor):
    peer = fnode.peer
    count, size = 300, MAX_MESSAGE - 120
    with fnode.connect() as conn:
        bk, _ = session_id(conn)
        channel = conn.execute(
            "select quillet_probe.weft_send(%s, 64, 0)", (peer.port,)
        ).fetchone()[0]
        peer.wait_for(lambda: channel in peer.bare)
        base = monitor.router_bytes()
        flood, result = in_thread(lambda: peer.flood(channel, count, size))
        link = wait_until(lambda: monitor.link(peer.port), lambda r: r and r[1] == bk)
        backend = monitor.backend(bk)
        assert backend[1] == [link[0]]
        assert backend[2] <= PAUSED_STREAM_BOUND, backend
        # The producer was asked to wait first (a real node's router stops
        # reading the worker); this peer went on.  The request may still be
        # on its way to the peer's reader.
        wait_until(
            lambda: [struct.unpack_from("<H", m, 32)[0] for m in peer.others.get(channel, [])],
            lambda types: PAUSE_STREAM in types,
        )
        assert monitor.router_bytes() - base < 1024 * 1024
        assert flood.is_alive(), "the peer could send everything: nothing was held back"
        # The process drains its queue: the link is read again to the end.
        # (g in the argument: a call that does not depend on it would be
        # made once and its row repeated.)
        got = conn.execute(
            "select count(*) from generate_series(1, %s) g,"
            " lateral quillet_probe.weft_receive(10000 + 0 * g) r"
            " where length(r) = %s",
            (count, 34 + 6 + 20 + size),
        ).fetchone()[0]
        flood.join(30)
        assert (got, peer.flooded, flood.is_alive(), result) == (
            count,
            count,
            False,
            {"result": None},
        )
        assert wait_until(lambda: monitor.link(peer.port), lambda r: r[1] is None)


@pytest.mark.parametrize("ending", ["statement_timeout", "cancel", "link_failure"])
def test_a_blocked_session_wait_ends(fnode, monitor, ending):
    peer = fnode.peer
    with fnode.connect() as conn:
        assert remote(conn, "params", ["linked"]) == [("linked",)]
        bk, pid = session_id(conn)
        if ending == "statement_timeout":
            conn.execute("set statement_timeout = '10s'")
        peer.reading.clear()
        try:
            started = time.monotonic()
            t, result = in_thread(
                lambda: conn.execute(
                    f"select quillet_probe.weft_send_rows(2, 'sink', '{MORE_THAN_BUFFERS}')"
                ).fetchone()[0]
            )
            wait_until(
                lambda: monitor.backend(bk), lambda r: (r and r[0] is not None) or not t.is_alive()
            )
            assert t.is_alive(), f"the session ended before it was blocked: {result}"
            if ending == "cancel":
                monitor.conn.execute("select pg_cancel_backend(%s)", (pid,))
            elif ending == "link_failure":
                peer.sock.shutdown(__import__("socket").SHUT_RDWR)
            t.join(30)
            assert not t.is_alive(), "the blocked session never came back"
            assert time.monotonic() - started < 30
        finally:
            peer.reading.set()
        if ending != "link_failure":
            assert isinstance(result.get("error"), psycopg.errors.QueryCanceled), result
        conn.execute("set statement_timeout = 0")
        # Nothing stays blocked, and the session goes on over a link.
        wait_until(lambda: monitor.backend(bk), lambda r: r is None or r[0] is None)
        deadline = time.monotonic() + 30
        while True:
            try:
                assert remote(conn, "params", ["after"]) == [("after",)]
                break
            except psycopg.Error:
                assert time.monotonic() < deadline
                time.sleep(0.2)


def test_a_link_failure_lets_the_sessions_it_blocked_go_on(fnode, monitor):
    # The session sends on a bare channel (it never reads its own queue, so
    # no error from the failed link ends its statement): only the router
    # reading it again after the failure lets it finish.
    peer = fnode.peer
    with fnode.connect() as conn:
        assert remote(conn, "params", ["linked"]) == [("linked",)]
        bk, pid = session_id(conn)
        channel = conn.execute("select quillet_probe.weft_send(%s, 0, 0)", (peer.port,)).fetchone()[
            0
        ]
        peer.reading.clear()
        try:
            t, result = in_thread(
                lambda: conn.execute(
                    "select count(quillet_probe.weft_send(%s, 1, %s)) from generate_series(1, 50000)",
                    (peer.port, channel),
                ).fetchone()[0]
            )
            wait_until(lambda: monitor.backend(bk), lambda r: r and r[0] is not None)
            peer.sock.shutdown(__import__("socket").SHUT_RDWR)
            t.join(30)
            stuck = t.is_alive()
            if stuck:
                monitor.conn.execute("select pg_terminate_backend(%s)", (pid,))
                t.join(30)
            assert not stuck, "the session stayed blocked by the failed link"
        finally:
            peer.reading.set()
        assert result.get("result") == 50000, result
        assert wait_until(lambda: monitor.backend(bk), lambda r: r[0] is None)
